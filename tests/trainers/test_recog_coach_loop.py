"""ASRTrainer's epoch loop and evaluation: bookkeeping with scripted epochs, a
tiny recognizer that learns, evaluation tables, and resuming a run."""

import json
import math

import pandas
import pytest
import torch

from speech_kit import (
    BEST, LAST, equip, loader, make_corpus, make_lm, make_model, make_trainer, printed,
)
from vornic.trainers.recog_coach import ASRTrainer

pytestmark = pytest.mark.usefixtures("workdir")

WORDS = ["abc", "dab", "cd", "bca"]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    # Few distinct words, so a tiny recognizer learns them within a few epochs.
    return make_corpus(tmp_path_factory.mktemp("speech"), {
        "train": (16, 3, WORDS), "dev": (6, 4, WORDS), "test-clean": (3, 5)})


class Scripted(ASRTrainer):
    """Epochs that return given validation CERs and attention maps, and record
    what the loop hands to the services."""

    cers = []
    attention = {}

    def _train_epoch(self, dataloader):
        return {"ce_loss": 1.0}, self.attention

    def _validate_epoch(self, dataloader):
        return {"cer": self.cers.pop(0)}, [{"generated": "ab", "score": -1.0}]

    def _save_attention_plot(self, attn_weights, epoch, attn_type="self"):
        self.plots.append((attn_weights, epoch, attn_type))

    def save_checkpoint(self, filename):
        self.saved.append((filename, self.current_epoch, self.best_metric))


def scripted(corpus, cers, attention=None, plateau=False):
    trainer = equip(make_trainer(corpus, cls=Scripted), plateau=plateau)
    trainer.cers, trainer.plots, trainer.saved = list(cers), [], []
    trainer.attention = attention if attention is not None else {}
    return trainer


# ---------------------------------------------------------------------------
# The loop with scripted epochs


@pytest.mark.parametrize("optimizer, scheduler, message", [
    (False, False, "Scheduler is not initialized, initialize it first!"),
    (False, True, "Optimizer is not initialized, initialize it first!"),
    (True, False, "Scheduler is not initialized, initialize it first!"),
])
def test_loop_refuses_to_start_without_optimizer_or_scheduler(corpus, optimizer, scheduler,
                                                              message):
    trainer = equip(make_trainer(corpus))
    trainer.optimizer = trainer.optimizer if optimizer else None
    trainer.scheduler = trainer.scheduler if scheduler else None
    with pytest.raises(ValueError) as refused:
        trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 0)
    assert str(refused.value) == message and not hasattr(trainer, "text_max_len")


def test_epochs_are_converted_on_entry(corpus):
    trainer = scripted(corpus, [])
    with pytest.raises(TypeError) as refused:
        trainer.train(None, None, "2")
    assert str(refused.value) == "Argument 'epochs' has incorrect type (expected int, got str)"
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 0)
    assert trainer.current_epoch == 0 and trainer.training_history == []
    # The longer of the two sets sets the decoding length.
    assert trainer.text_max_len == max(corpus[2]["train"].text_max_len,
                                       corpus[2]["dev"].text_max_len)


def test_loop_numbers_epochs_and_keeps_the_best_within_the_call(corpus, workdir):
    maps = {"layer1_enc_self": torch.rand(2, 3, 3), "layer1_dec_self": torch.rand(2, 4, 4),
            "layer1_dec_cross": torch.rand(2, 4, 3), "layer2_dec_self": torch.rand(2, 4, 4),
            "layer2_dec_cross": torch.rand(2, 4, 3)}
    trainer = scripted(corpus, [20.0, 20.0, 15.0, math.nan, 30.0], maps, plateau=True)
    plateau_steps = []
    trainer.scheduler.step = plateau_steps.append
    trainer.current_epoch = 3
    trainer.best_metric = 1.0  # an earlier call's best does not count
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 3.9)

    assert trainer.current_epoch == 6 and plateau_steps == [20.0, 20.0, 15.0]
    assert [entry["epoch"] for entry in trainer.training_history] == [3, 4, 5]
    assert trainer.training_history[0]["val"] == {"cer": 20.0}
    assert trainer.saved == [(LAST, 3, 1.0), (BEST, 3, 20.0), (LAST, 4, 20.0), (LAST, 5, 20.0),
                             (BEST, 5, 15.0)]
    assert trainer.best_metric == 15.0
    # The first decoder self-attention and the last cross-attention, first utterance.
    assert [(epoch, kind) for _, epoch, kind in trainer.plots] == [
        (e, kind) for e in (3, 4, 5) for kind in ("decoder_self", "decoder_cross")]
    assert torch.equal(trainer.plots[0][0], maps["layer1_dec_self"][0])
    assert torch.equal(trainer.plots[1][0], maps["layer2_dec_cross"][0])
    texts = sorted(p.name for p in (workdir / "expts" / "run" / "text").iterdir())
    assert texts == ["text_val_epoch_3.json", "text_val_epoch_4.json", "text_val_epoch_5.json"]

    # A second call starts its best value afresh, and a NaN never improves.
    trainer.saved.clear()
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 2)
    assert trainer.saved == [(LAST, 6, 15.0), (LAST, 7, 15.0), (BEST, 7, 30.0)]
    assert trainer.best_metric == 30.0 and trainer.current_epoch == 8


def test_missing_decoder_maps_draw_nothing(corpus):
    trainer = scripted(corpus, [5.0], {"layer1_enc_self": torch.rand(1, 2, 2)})
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 1)
    assert trainer.plots == [] and trainer.current_epoch == 1


# ---------------------------------------------------------------------------
# Real runs


def test_tiny_recognizer_learns_to_transcribe(corpus):
    trainer = equip(make_trainer(corpus, model=make_model(seed=3, d_model=32)), lr=1e-2)
    # Heat maps cost more than the epochs here; the other tests draw them.
    trainer._save_attention_plot = lambda *args: None
    torch.manual_seed(0)
    trainer.train(loader(corpus[2]["train"], shuffle=True), loader(corpus[2]["dev"]), 6)
    cers = [entry["val"]["cer"] for entry in trainer.training_history]
    assert cers[-1] < cers[0] / 2, cers
    losses = [entry["train"]["ce_loss"] for entry in trainer.training_history]
    assert losses[-1] < losses[0] / 2, losses


def test_train_evaluate_and_resume(corpus, workdir, capsys):
    trainer = equip(make_trainer(corpus))
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 2)
    root = workdir / "expts" / "run"
    assert sorted(p.name for p in (root / "attn").iterdir()) == [
        f"decoder_{kind}_attention_epoch{e}.png" for kind in ("cross", "self") for e in (0, 1)]
    assert {p.name for p in (root / "checkpoints").iterdir()} == {LAST, BEST}
    records = json.loads((root / "text" / "text_val_epoch_1.json").read_text())
    assert len(records) == 6 and list(records[0]) == ["target", "generated", "score"]

    capsys.readouterr()
    tables = trainer.evaluate(loader(corpus[2]["test-clean"], batch_size=2))
    lines = [line for line in printed(capsys) if line.startswith(("Evaluating", "Error"))]
    assert lines == [f"Evaluating with {name} config" for name in ("greedy", "beam_10", "beam_20")]
    assert list(tables) == ["greedy", "beam_10", "beam_20"]
    for name, table in tables.items():
        written = json.loads((root / "text" / f"text_test_{name}_results.json").read_text())
        assert type(table) is pandas.DataFrame and list(table.columns) == ["id", "transcription"]
        assert table["id"].tolist() == list(table.index) == [0, 1, 2]
        assert table["transcription"].tolist() == [record["generated"] for record in written]
        assert all(list(record) == ["generated", "score"] for record in written)

    # The checkpoint holds the index of the epoch it ends: a resumed run trains it again.
    resumed = equip(make_trainer(corpus))
    resumed.load_checkpoint(LAST)
    assert resumed.current_epoch == 1 and len(resumed.training_history) == 2
    weights = {k: v.clone() for k, v in resumed.model.state_dict().items()}
    assert all(torch.equal(weights[k], v) for k, v in trainer.model.state_dict().items())
    resumed.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 1)
    assert [entry["epoch"] for entry in resumed.training_history] == [0, 1, 1]
    assert resumed.current_epoch == 2


# ---------------------------------------------------------------------------
# Evaluation settings and failures


def test_evaluation_settings(corpus):
    trainer = make_trainer(corpus)
    lm = make_lm()
    configs = trainer._get_evaluation_recognition_configs(lm, 1)
    assert list(configs) == ["greedy", "beam_10", "beam_20"]
    for name, width in zip(configs, (1, 10, 20)):
        assert list(configs[name]) == ["num_batches", "temperature", "repeat_penalty", "lm_weight",
                                       "lm_model", "beam_width"]
        assert configs[name] == {"num_batches": None, "temperature": 1.0, "repeat_penalty": 1.0,
                                 "lm_weight": 1.0, "lm_model": lm, "beam_width": width}
        assert type(configs[name]["lm_weight"]) is float and configs[name]["lm_model"] is lm
    configs["greedy"]["beam_width"] = 5
    assert configs["beam_10"]["beam_width"] == 10
    assert trainer._get_evaluation_recognition_configs()["greedy"]["lm_model"] is None
    # Numbers only: a text, even one that float() would read, names the parameter.
    assert trainer._get_evaluation_recognition_configs(None, 2)["greedy"]["lm_weight"] == 2.0
    for value, given in (([1], "list"), ("heavy", "str"), ("0.5", "str")):
        with pytest.raises(TypeError) as refused:
            trainer._get_evaluation_recognition_configs(None, value)
        assert str(refused.value) == \
            f"Argument 'lm_weight' has incorrect type (expected float, got {given})"


def test_evaluation_without_a_length_fails_every_setting_and_says_so(corpus, capsys):
    trainer = make_trainer(corpus)
    capsys.readouterr()
    with pytest.raises(RuntimeError) as failed:
        trainer.evaluate(loader(corpus[2]["dev"]))
    message = ("text_max_len is not set. Please run training loop first or provide a max_length")
    names = ("greedy", "beam_10", "beam_20")
    assert printed(capsys) == [line for name in names for line in (
        f"Evaluating with {name} config", f"Error evaluating with {name} config: {message}")]
    assert str(failed.value) == "Evaluation failed with every decoding setting: " + "; ".join(
        f"{name}: {message}" for name in names)


def test_one_failing_setting_leaves_the_others(corpus, workdir, capsys):
    class BeamsFail(ASRTrainer):
        def recognize(self, dataloader, recognition_config=None, config_name=None,
                      max_length=None):
            if recognition_config["beam_width"] > 10:
                raise IndexError("no beams today")
            return super().recognize(dataloader, recognition_config, config_name, max_length)

    trainer = make_trainer(corpus, cls=BeamsFail)
    capsys.readouterr()
    tables = trainer.evaluate(loader(corpus[2]["dev"], batch_size=3), 5.5)
    assert list(tables) == ["greedy", "beam_10"] and len(tables["greedy"]) == 6
    assert "Error evaluating with beam_20 config: no beams today" in printed(capsys)
    written = sorted(p.name for p in (workdir / "expts" / "run" / "text").iterdir())
    assert written == ["text_test_beam_10_results.json", "text_test_greedy_results.json"]
    records = json.loads((workdir / "expts" / "run" / "text" /
                          "text_test_greedy_results.json").read_text())
    assert list(records[0]) == ["target", "generated", "score"]


def test_empty_loader_gives_empty_tables(corpus):
    tables = make_trainer(corpus).evaluate(loader([]), 4)
    assert all(list(table.columns) == ["id", "transcription"] and len(table) == 0
               for table in tables.values()) and len(tables) == 3
