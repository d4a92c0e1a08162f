"""LMTrainer: generation from sampled prompts (settings, choice of search,
records), evaluation over its three settings, and whole runs that train,
validate, generate, evaluate and resume."""

import json
import math

import pytest
import torch

from coach_kit import Settings, printed
from lm_kit import (
    BEST, FIGURES, LAST, equip, lm_config, loader, make_lm_trainer,
)
from vornic.decoding.token_search import SequenceGenerator
from vornic.trainers import textmodel_coach
from vornic.trainers.textmodel_coach import LMTrainer

pytestmark = pytest.mark.usefixtures("workdir")

SEARCHES = {"generate_greedy": "Generating with greedy search...",
            "generate_beam": "Generating with beam search...",
            "generate_sample": "Generating with sampling..."}


class PromptSpy:
    """A loader whose dataset records how prompts are drawn."""

    def __init__(self, dataset):
        self.dataset, self.drawn, self.real = self, [], dataset

    def sample_prompts(self, *args, **kwargs):
        self.drawn.append((args, kwargs))
        return self.real.sample_prompts(*args, **kwargs)


@pytest.fixture
def searches(monkeypatch):
    """The generators made through the module's SequenceGenerator, with their
    construction keywords and the searches they ran (method, keywords,
    inference mode, results)."""
    made = []

    class RecordingGenerator(SequenceGenerator):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.made_with, self.ran = (args, kwargs), []
            made.append(self)

    def recording(name):
        def search(self, x, **kwargs):
            results = getattr(SequenceGenerator, name)(self, x, **kwargs)
            self.ran.append((name, kwargs, torch.is_inference_mode_enabled(), results))
            return results
        return search

    for name in SEARCHES:
        setattr(RecordingGenerator, name, recording(name))
    monkeypatch.setattr(textmodel_coach, "SequenceGenerator", RecordingGenerator)
    return made


@pytest.fixture
def trainer(lm_corpus, capsys):
    built = make_lm_trainer(lm_corpus.tokenizer)
    capsys.readouterr()
    return built


@pytest.mark.parametrize("config, drawn, search, keywords", [
    (None, (10, 20), "generate_greedy", dict(temperature=1.0, repeat_penalty=1.0)),
    ({}, (10, 10), "generate_greedy", dict(temperature=1.0, repeat_penalty=1.0)),
    ({"top_p": 0.5}, (10, 10), "generate_sample", dict(temperature=1.0, top_k=0, top_p=0.5)),
    ({"top_k": 5, "num_samples": 3}, (3, 10), "generate_sample",
     dict(temperature=1.0, top_k=5, top_p=1.0)),
    ({"beam_width": 4, "top_k": 3, "top_p": 0.9}, (10, 10), "generate_sample",
     dict(temperature=1.0, top_k=3, top_p=0.9)),
    ({"beam_width": 1, "max_length": 5}, (10, 10), "generate_greedy",
     dict(temperature=1.0, repeat_penalty=1.0)),
    ({"beam_width": 2, "temperature": 0.7, "repeat_penalty": 1.3, "prompt_length": 12,
      "seed": 7}, (10, 12), "generate_beam",
     dict(beam_width=2, temperature=0.7, repeat_penalty=1.3)),
])
def test_settings_choose_the_search(trainer, lm_corpus, searches, capsys, config, drawn,
                                    search, keywords):
    spy = PromptSpy(lm_corpus.train)
    seed = (config or {}).get("seed", 24680)
    records = trainer.generate(spy, config)

    assert spy.drawn == [((), dict(num_samples=drawn[0], prompt_length=drawn[1], seed=seed))]
    [generator] = searches
    assert list(generator.made_with[1]) == ["score_fn", "tokenizer", "max_length", "device"]
    assert generator.max_length == trainer.model.max_len == 40 and generator.device == "cpu"
    [(name, used, inference, _)] = generator.ran
    assert (name, used, inference) == (search, keywords, True)
    assert printed(capsys) == [SEARCHES[search]]
    longer = sum(len(lm_corpus.train[i][0]) > drawn[1] for i in range(len(lm_corpus.train)))
    assert len(records) == min(drawn[0], longer)
    assert not trainer.model.training


@pytest.mark.parametrize("config", [None, {"beam_width": 3, "prompt_length": 6}])
def test_records_hold_prompt_continuations_and_best_scores(trainer, lm_corpus, searches, config):
    tok = lm_corpus.tokenizer
    records = trainer.generate(loader(lm_corpus.train), config)
    length = (config or {}).get("prompt_length", 20)
    prompts, wholes = lm_corpus.train.sample_prompts(10, length, 24680)
    [(name, _, _, (sequences, scores))] = searches[0].ran
    if name == "generate_beam":
        sequences, scores = sequences[:, 0], scores[:, 0]

    assert len(records) == len(prompts) > 0
    for record, prompt, whole, row, score in zip(records, prompts, wholes, sequences, scores):
        assert list(record) == ["prompt", "original", "generated", "score"]
        cut = row.tolist()
        cut = cut[:cut.index(tok.eos_id) + 1] if tok.eos_id in cut else cut
        assert record == {"prompt": tok.decode(prompt.tolist()),
                          "original": tok.decode(whole[length:].tolist()),
                          "generated": tok.decode(cut[length:]),
                          "score": score.item()}
        assert type(record["score"]) is float
    json.dumps(records)


def test_score_function_asks_the_trainers_current_model(trainer, lm_corpus, searches):
    trainer.generate(loader(lm_corpus.train), {"num_samples": 1})
    score_fn = searches[0].score_fn
    prefixes = torch.tensor([[1, 5, 4]])
    trainer.model = make_lm_trainer(lm_corpus.tokenizer, run_name="other", seed=3).model.eval()
    assert torch.equal(score_fn(prefixes), trainer.model.score(prefixes))


def test_same_seed_draws_the_same_prompts(trainer, lm_corpus):
    texts = [[(r["prompt"], r["original"]) for r in trainer.generate(loader(lm_corpus.train),
                                                                    {"seed": 5})]
             for _ in range(2)]
    assert texts[0] == texts[1]


@pytest.mark.parametrize("config, error, message", [
    ({"top_k": 5, "top_p": 0.0}, ValueError, "top_p must be > 0 and <= 1.0"),
    ({"prompt_length": 41}, RuntimeError, None),  # nothing that long to draw from
    (Settings(), TypeError,
     "Argument 'generation_config' has incorrect type (expected dict, got Settings)"),
])
def test_generation_errors_propagate(trainer, lm_corpus, config, error, message):
    with pytest.raises(error) as raised:
        trainer.generate(loader(lm_corpus.train), config)
    if message is not None:
        assert str(raised.value) == message


# ---------------------------------------------------------------------------
# Evaluation


def test_evaluation_settings_are_fresh_mappings(trainer):
    settings = trainer._get_evaluation_generation_configs()
    common = dict(num_samples=50, prompt_length=10, seed=24680, max_length=40)
    assert settings == {
        "greedy": {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0,
                   "top_k": 0, "top_p": 0.0},
        "beam": {**common, "temperature": 1.0, "beam_width": 10, "repeat_penalty": 1.2,
                 "top_k": 0, "top_p": 0.0},
        "sample": {**common, "temperature": 1.0, "beam_width": 1, "repeat_penalty": 1.0,
                   "top_k": 10, "top_p": 0.95},
    }
    assert all(list(s) == list(settings["greedy"]) for s in settings.values())
    again = trainer._get_evaluation_generation_configs()
    assert again == settings and again["beam"] is not settings["beam"]
    settings["greedy"]["seed"] = 1
    assert settings["beam"]["seed"] == 24680


def test_evaluate_reports_draws_and_writes_every_setting(trainer, lm_corpus, workdir, capsys):
    equip(trainer)
    trainer.current_epoch = 12
    metrics, results = trainer.evaluate(loader(lm_corpus.train))

    assert list(metrics) == FIGURES and list(results) == ["greedy", "beam", "sample"]
    assert all(len(records) == len(lm_corpus.train) for records in results.values())
    prompts = [[(r["prompt"], r["original"]) for r in records] for records in results.values()]
    assert prompts[0] == prompts[1] == prompts[2]
    [entry] = trainer.training_history
    assert entry["epoch"] == 12 and list(entry) == ["epoch", "test", "lr"]
    assert entry["test"] == metrics and trainer.current_epoch == 12
    run = workdir / "expts" / "run"
    assert [p.name for p in (run / "attn").iterdir()] == ["test_self_attention_epoch12.png"]
    for name, records in results.items():
        assert json.loads((run / "text" / f"text_test_epoch_12_{name}.json").read_text()) == records
    out = printed(capsys)
    assert [line for line in out if line.startswith("Generating")] == list(SEARCHES.values())
    assert "\n".join(out).startswith("\n📊 Metrics (Epoch 12):\n└── TEST:")


class Undrawn(LMTrainer):
    """Heat maps are the slowest part of a tiny run: tests that do not look at
    them leave them out."""

    def _save_attention_plot(self, attn_weights, epoch, attn_type="self"):
        pass


class FailingTrainer(Undrawn):
    """Fails at one step of the named setting."""

    failing, where, error = "beam", "generate", RuntimeError("no beam today")

    def generate(self, dataloader, generation_config=None):
        if self.where == "generate" and generation_config["beam_width"] == 10:
            raise self.error
        return [{"prompt": "p", "original": "o", "generated": "g", "score": -1.0}]

    def _save_generated_text(self, text, suffix):
        if self.where == "write" and suffix.endswith("_beam"):
            raise OSError("disk full")
        super()._save_generated_text(text, suffix)


@pytest.mark.parametrize("where, kept, message", [
    ("generate", ["greedy", "sample"], "Could not generate results for beam: no beam today"),
    ("write", ["greedy", "beam", "sample"], "Could not generate results for beam: disk full"),
])
def test_a_failing_setting_is_reported_and_the_rest_go_on(lm_corpus, capsys, where, kept,
                                                          message):
    trainer = equip(make_lm_trainer(lm_corpus.tokenizer, cls=FailingTrainer))
    trainer.where = where
    capsys.readouterr()
    _, results = trainer.evaluate(loader(lm_corpus.train))
    assert list(results) == kept
    assert [line for line in printed(capsys) if line.startswith("Could")] == [message]


def test_evaluate_returns_the_metrics_when_every_setting_fails(trainer, lm_corpus, capsys):
    equip(trainer)
    metrics, results = trainer.evaluate(loader(lm_corpus.short))
    assert list(metrics) == FIGURES and results == {}
    failures = [line for line in printed(capsys) if line.startswith("Could")]
    assert [line.split(":")[0] for line in failures] == [
        f"Could not generate results for {name}" for name in ("greedy", "beam", "sample")]


def test_an_interrupt_ends_evaluation(lm_corpus):
    trainer = equip(make_lm_trainer(lm_corpus.tokenizer, cls=FailingTrainer))
    trainer.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        trainer.evaluate(loader(lm_corpus.train))


# ---------------------------------------------------------------------------
# Whole runs


def test_a_tiny_model_trains_validates_generates_and_writes_its_files(lm_corpus, workdir):
    trainer = equip(make_lm_trainer(lm_corpus.tokenizer, lm_config(2)), lr=0.02)
    train = loader(lm_corpus.train)
    trainer.train(train, train, 3)

    history = trainer.training_history
    assert [entry["epoch"] for entry in history] == [0, 1, 2] and trainer.current_epoch == 3
    losses = [entry["train"]["ce_loss_token"] for entry in history]
    assert losses[2] < losses[1] < losses[0]
    assert history[2]["val"]["ce_loss_char"] < history[0]["val"]["ce_loss_char"]
    for split in ("train", "val"):
        figures = history[2][split]
        assert figures["ce_loss_char"] == figures["ce_loss_token"] / (
            lm_corpus.train.get_avg_chars_per_token())
        for level in ("token", "char"):
            assert figures[f"perplexity_{level}"] == torch.exp(
                torch.tensor(figures[f"ce_loss_{level}"])).item()

    run = workdir / "expts" / "run"
    assert sorted(p.name for p in (run / "checkpoints").iterdir()) == [BEST, LAST]
    assert sorted(p.name for p in (run / "attn").iterdir()) == [
        f"{kind}_self_attention_epoch{i}.png" for kind in ("train", "val") for i in range(3)]
    assert sorted(p.name for p in (run / "text").iterdir()) == [
        f"text_val_epoch_{i}.json" for i in range(3)]
    records = json.loads((run / "text" / "text_val_epoch_2.json").read_text())
    assert len(records) == 6 and list(records[0]) == ["prompt", "original", "generated", "score"]
    last = torch.load(run / "checkpoints" / LAST, weights_only=True)
    assert last["epoch"] == 2 and last["training_history"] == history


def test_a_resumed_run_continues_with_the_restored_optimizer_and_scheduler_then_evaluates(lm_corpus, capsys):
    def trainer_of(run_name):
        trainer = make_lm_trainer(lm_corpus.tokenizer, lm_config(2), Undrawn, run_name)
        trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=0.02)
        trainer.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, 6)
        return trainer

    train = loader(lm_corpus.train)
    straight = trainer_of("straight")
    straight.train(train, train, 2)

    first = trainer_of("resumed")
    first.train(train, train, 1)
    resumed = trainer_of("resumed")
    resumed.load_checkpoint(LAST)
    # The checkpoint holds the index of the epoch it ends, so that index runs again.
    assert resumed.current_epoch == 0 and resumed.scheduler.last_epoch == 2
    assert "Successfully loaded: model, optimizer, scheduler, scaler, training_state" in (
        capsys.readouterr().out)
    resumed.train(train, train, 1)

    assert resumed.current_epoch == 1 and [e["epoch"] for e in resumed.training_history] == [0, 0]
    assert resumed.scheduler.state_dict() == straight.scheduler.state_dict()
    assert resumed.training_history[1]["train"] == straight.training_history[1]["train"]
    for ours, theirs in zip(resumed.model.parameters(), straight.model.parameters()):
        assert torch.equal(ours, theirs)
    for ours, theirs in zip(resumed.optimizer.state.values(), straight.optimizer.state.values()):
        assert all(torch.equal(ours[key], theirs[key]) for key in ours)
    # ... and the resumed model evaluates like any other.
    metrics, results = resumed.evaluate(train)
    assert list(metrics) == FIGURES and list(results) == ["greedy", "beam", "sample"]
