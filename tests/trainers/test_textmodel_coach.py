"""LMTrainer: the module and the class, construction, the training and
validation epochs against plain PyTorch, gradient accumulation, and the epoch
loop (checks, best rule, files, plateau stepping)."""

import contextlib
import inspect
import math

import pytest
import torch
from torch import nn

from lm_kit import (
    BEST, FIGURES, LAST, STEP, Batches, batches_of, equip, figures, lm_config, loader,
    make_lm_trainer, recorded_moves,
)
from vornic.decoding import token_search
from vornic.trainers import coach_core, textmodel_coach
from vornic.trainers.textmodel_coach import LMTrainer

pytestmark = pytest.mark.usefixtures("workdir")

# Uneven batches: the last holds one sequence, so token weighting matters.
GROUPS = [[0, 1], [2, 3, 4], [5], [6]]


# ---------------------------------------------------------------------------
# Module, class and construction


def test_module_binds_its_imports_in_order_then_the_class():
    names = [name for name in vars(textmodel_coach) if not name.startswith("__")]
    assert names == ["BaseTrainer", "torch", "nn", "tqdm", "Dict", "Tuple", "Any", "Optional",
                     "List", "create_scheduler", "SequenceGenerator", "LMTrainer"]
    assert textmodel_coach.BaseTrainer is coach_core.BaseTrainer
    assert textmodel_coach.SequenceGenerator is token_search.SequenceGenerator
    assert issubclass(LMTrainer, coach_core.BaseTrainer) and not LMTrainer.__abstractmethods__
    assert LMTrainer.__doc__ == ("\n    Language Model Trainer class that handles the training, "
                                 "validation, and generation loops.\n    ")
    assert [name for name in vars(LMTrainer) if callable(vars(LMTrainer)[name])] == [
        "__init__", "_train_epoch", "_validate_epoch", "train", "evaluate", "generate",
        "_get_evaluation_generation_configs"]


@pytest.mark.parametrize("name, signature, annotations", [
    ("__init__", "(self, model, tokenizer, config, run_name, config_file, device=None)", {}),
    ("_train_epoch", "(self, dataloader) -> 'Tuple[Dict[str, float], Dict[str, torch.Tensor]]'",
     {"return": "Tuple[Dict[str, float], Dict[str, torch.Tensor]]"}),
    ("_validate_epoch", "(self, dataloader)", {}),
    ("train", "(self, train_dataloader, val_dataloader, epochs: 'int')", {"epochs": "int"}),
    ("evaluate", "(self, test_dataloader)", {}),
    ("generate", "(self, dataloader, generation_config: 'Optional[Dict[str, Any]]' = None) -> "
                 "'List[Dict[str, Any]]'",
     {"generation_config": "Optional[Dict[str, Any]]", "return": "List[Dict[str, Any]]"}),
    ("_get_evaluation_generation_configs", "(self) -> 'Dict[str, Dict[str, Any]]'",
     {"return": "Dict[str, Dict[str, Any]]"}),
])
def test_methods_publish_their_signatures_and_declared_types(name, signature, annotations):
    method = getattr(LMTrainer, name)
    assert str(inspect.signature(method)) == signature
    assert method.__annotations__ == annotations


@pytest.mark.parametrize("training, smoothing", [
    ({}, 0.0),
    ({"label_smoothing": 0.1}, 0.1),
])
def test_criterion_ignores_padding_with_the_training_label_smoothing(lm_corpus, training,
                                                                     smoothing):
    tok = lm_corpus.tokenizer
    config = {"training": training, "loss": {"label_smoothing": 0.3}, "data": {"batch_size": 2}}
    trainer = make_lm_trainer(tok, config)
    criterion = trainer.criterion
    assert type(criterion) is nn.CrossEntropyLoss and criterion.reduction == "mean"
    assert (criterion.ignore_index, criterion.label_smoothing) == (tok.pad_id, smoothing)

    torch.manual_seed(1)
    logits, targets = torch.randn(5, tok.num_classes), torch.tensor([5, 7, 9, 2, tok.pad_id])
    padded = torch.cat([targets, torch.full((3,), tok.pad_id)])
    assert torch.equal(criterion(torch.cat([logits, torch.randn(3, tok.num_classes)]), padded),
                       criterion(logits[:4], targets[:4]))


def test_construction_by_keyword_and_wrong_argument_counts(lm_corpus, capsys):
    tok = lm_corpus.tokenizer
    trainer = make_lm_trainer(tok)
    keyword = LMTrainer(model=trainer.model, tokenizer=tok, config=lm_config(),
                        run_name="other", config_file="experiment.yaml")
    assert keyword.device == "cpu" and keyword.criterion.ignore_index == tok.pad_id
    with pytest.raises(TypeError) as refused:
        LMTrainer(trainer.model, tok, lm_config(), "run")
    assert str(refused.value) == ("LMTrainer.__init__() missing 1 required positional "
                                  "argument: 'config_file'")
    with pytest.raises(TypeError) as refused:
        LMTrainer(trainer.model, tok, lm_config(), "run", "experiment.yaml", "cpu", None)
    assert str(refused.value) == ("LMTrainer.__init__() takes from 6 to 7 positional "
                                  "arguments but 8 were given")


# ---------------------------------------------------------------------------
# The epochs


def plain_figures(trainer, batches, autocast):
    """The epoch's figures by plain PyTorch: each batch's mean loss weighted by
    its token count, over the dataset's characters per token for the
    character level, perplexities as single-precision exponentials."""
    total, tokens = 0.0, 0
    region = (torch.autocast("cpu", dtype=torch.float16) if autocast
              else contextlib.nullcontext())
    with torch.no_grad():
        for shifted, golden, lengths in batches:
            with region:
                logits, _ = trainer.model(shifted, target_lengths=lengths)
                loss = trainer.criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
            total += loss.item() * int(lengths.sum())
            tokens += int(lengths.sum())
    token = total / tokens
    char = token / batches.dataset.get_avg_chars_per_token()
    return {"ce_loss_token": token, "ce_loss_char": char,
            "perplexity_token": torch.exp(torch.tensor(token)).item(),
            "perplexity_char": torch.exp(torch.tensor(char)).item()}


@pytest.mark.parametrize("method, autocast, mode, description", [
    ("_train_epoch", True, True, "[Training LM]"),
    ("_validate_epoch", False, False, "[Validating LM]"),
])
def test_epoch_figures_equal_plain_pytorch(lm_corpus, bars, method, autocast, mode, description):
    # Learning rate 0: the weights stay, so the plain pass sees the same model.
    trainer = make_lm_trainer(lm_corpus.tokenizer, lm_config(label_smoothing=0.1))
    recorded_moves(trainer, lr=0.0)
    batches = batches_of(lm_corpus.train, GROUPS)
    metrics, attention = getattr(trainer, method)(batches)

    assert trainer.model.training is mode
    assert list(metrics) == FIGURES and all(type(v) is float for v in metrics.values())
    assert metrics == pytest.approx(plain_figures(trainer, batches, autocast), rel=1e-12)
    assert lm_corpus.train.get_avg_chars_per_token() > 1
    assert metrics["perplexity_token"] == torch.exp(torch.tensor(metrics["ce_loss_token"])).item()
    # The maps of the last batch (one sequence), as the model returned them.
    assert list(attention) == ["layer1_dec_self", "layer2_dec_self"]
    assert attention["layer1_dec_self"].shape[0] == 1
    assert attention["layer1_dec_self"].is_inference() is not mode

    [bar] = bars
    assert bar.made_with == ((), dict(total=4, dynamic_ncols=True, leave=False, position=0,
                                      desc=description))
    assert bar.n == 4 and bar.disable  # advanced per batch, then closed
    assert bar.postfixes[-1]["ce_loss_token"] == f"{metrics['ce_loss_token']:.4f}"
    assert bar.postfixes[-1]["perplexity_token"] == f"{metrics['perplexity_token']:.4f}"


@pytest.mark.parametrize("batches, accumulation, plateau", [
    (5, 2, False),  # steps after batches 2 and 4, and one final step
    (4, 2, False),  # no final step
    (3, 4, False),  # only the final step
    (3, 1, False),
    (5, 2, True),   # a plateau scheduler is left to the epoch loop
])
def test_accumulation_steps_optimizer_scheduler_and_scaler(lm_corpus, bars, batches,
                                                           accumulation, plateau):
    trainer = make_lm_trainer(lm_corpus.tokenizer, lm_config(accumulation))
    moves = recorded_moves(trainer, plateau=plateau)
    before = [p.detach().clone() for p in trainer.model.parameters()]
    trainer._train_epoch(batches_of(lm_corpus.train, [[i] for i in range(batches)]))

    step = [move for move in STEP if not (plateau and move[0] == "scheduler")]
    assert moves == ["zero_grad"] + step * math.ceil(batches / accumulation)
    assert [p["acc_step"] for p in bars[0].postfixes] == [
        f"{i % accumulation + 1}/{accumulation}" for i in range(batches)]
    assert not any(torch.equal(a, b) for a, b in zip(before, trainer.model.parameters()))
    assert all(p.grad is None for p in trainer.model.parameters())


def test_accumulated_gradients_are_the_sum_of_divided_losses(lm_corpus):
    # One window of three batches with G = 4: the single final step applies
    # the sum of the three losses, each divided by 4.
    trainer = make_lm_trainer(lm_corpus.tokenizer, lm_config(4))
    batches = batches_of(lm_corpus.train, [[0], [1, 2], [3]])
    recorded_moves(trainer, lr=1.0)
    trainer.optimizer.zero_grad = lambda set_to_none=True: None  # keep the gradients
    trainer._train_epoch(batches)
    # The same backward passes by hand, at the scaler's scale, unscaled after.
    expected, scale = make_lm_trainer(lm_corpus.tokenizer), trainer.scaler.get_scale()
    for shifted, golden, lengths in batches:
        with torch.autocast("cpu", dtype=torch.float16):
            logits, _ = expected.model(shifted, target_lengths=lengths)
            loss = expected.criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
        (loss / 4 * scale).backward()
    for ours, plain in zip(trainer.model.parameters(), expected.model.parameters()):
        torch.testing.assert_close(ours.grad, plain.grad / scale, rtol=1e-6, atol=1e-9)


def empty_dataset():
    return type("NoCharacters", (), {"get_avg_chars_per_token": staticmethod(lambda: 0)})()


@pytest.mark.parametrize("accumulation, groups, dataset, error, message, steps", [
    (-1, GROUPS, None, ValueError,
     "gradient_accumulation_steps must be a finite number of at least 1 batch per optimizer "
     "step, got -1", None),
    (0.5, GROUPS, None, ValueError,
     "gradient_accumulation_steps must be a finite number of at least 1 batch per optimizer "
     "step, got 0.5", None),
    (0, GROUPS, None, ZeroDivisionError, None, 0),
    ("missing", GROUPS, None, KeyError, "'gradient_accumulation_steps'", 0),
    (1, [], None, ZeroDivisionError, "float division by zero", 0),
    (2, GROUPS, empty_dataset(), ZeroDivisionError, "float division by zero", 2),
])
def test_training_epoch_refusals_and_division_errors(lm_corpus, accumulation, groups, dataset,
                                                     error, message, steps):
    config = lm_config(accumulation)
    if accumulation == "missing":
        del config["training"]["gradient_accumulation_steps"]
    trainer = make_lm_trainer(lm_corpus.tokenizer, config)
    moves = recorded_moves(trainer)
    batches = batches_of(lm_corpus.train, groups)
    if dataset is not None:
        batches.dataset = dataset
    trainer.model.eval()
    with pytest.raises(error) as raised:
        trainer._train_epoch(batches)
    if message is not None:
        assert str(raised.value) == message
    if steps is None:  # refused before anything ran
        assert moves == [] and not trainer.model.training
    else:
        assert moves == ["zero_grad"] + STEP * steps


def test_validation_of_an_empty_loader_divides_by_zero(lm_corpus):
    trainer = make_lm_trainer(lm_corpus.tokenizer)
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        trainer._validate_epoch(Batches(lm_corpus.train, []))
    assert not trainer.model.training


# ---------------------------------------------------------------------------
# The epoch loop, over scripted epochs


class ScriptedTrainer(LMTrainer):
    """Epochs and generation that return scripted values and record the calls;
    heat maps recorded instead of drawn; checkpoints recorded with the best
    metric they carry."""

    def script(self, values, train_maps=None):
        self.values, self.calls, self.saved, self.plots = list(values), [], [], []
        self.train_maps = {"layer2_dec_self": torch.rand(2, 3, 3),
                           "layer1_dec_self": torch.rand(2, 3, 3)} if train_maps is None else {}
        return self

    def _train_epoch(self, dataloader):
        self.calls.append(("_train_epoch", dataloader))
        return figures(1.0), self.train_maps

    def _validate_epoch(self, dataloader):
        self.calls.append(("_validate_epoch", dataloader))
        self.val_maps = {"layer1_dec_self": torch.rand(2, 4, 4),
                         "layer2_dec_self": torch.rand(2, 4, 4)}
        return figures(self.values.pop(0)), self.val_maps

    def _save_attention_plot(self, attn_weights, epoch, attn_type="self"):
        self.plots.append((attn_weights, epoch, attn_type))

    def generate(self, *args, **kwargs):
        self.calls.append(("generate", args, kwargs))
        return [{"prompt": "p", "original": "o", "generated": "g", "score": -1.5}]

    def save_checkpoint(self, filename):
        self.saved.append((filename, self.current_epoch, self.best_metric))
        super().save_checkpoint(filename)


def scripted(lm_corpus, values, plateau=False, **kwargs):
    trainer = make_lm_trainer(lm_corpus.tokenizer, cls=ScriptedTrainer).script(values, **kwargs)
    return equip(trainer, plateau=plateau)


def test_train_refuses_to_start_without_scheduler_or_optimizer(lm_corpus):
    trainer = scripted(lm_corpus, [])
    trainer.optimizer = trainer.scheduler = None
    with pytest.raises(ValueError, match="^Scheduler is not initialized, initialize it first!$"):
        trainer.train("train", "val", 1)
    trainer.scheduler = "set"
    with pytest.raises(ValueError, match="^Optimizer is not initialized, initialize it first!$"):
        trainer.train("train", "val", 1)
    assert trainer.calls == [] and trainer.current_epoch == 0
    with pytest.raises(TypeError, match=r"^Argument 'epochs' has incorrect type \(expected int, "
                                        r"got str\)$"):
        equip(trainer).train("train", "val", "2")


@pytest.mark.parametrize("values, best_saves, best", [
    ([2.0, 2.0, 1.5], [0, 2], 1.5),      # equal is no improvement
    ([math.nan, 1.0], [1], 1.0),         # NaN never improves
    ([math.inf], [], math.inf),          # nor does infinity in the first epoch
])
def test_best_rule_of_one_call(lm_corpus, values, best_saves, best):
    trainer = scripted(lm_corpus, values)
    trainer.train("train", "val", len(values))
    assert [epoch for name, epoch, _ in trainer.saved if name == BEST] == best_saves
    assert trainer.best_metric == best
    # The last-epoch checkpoint comes first and carries the earlier best.
    last = [(epoch, metric) for name, epoch, metric in trainer.saved if name == LAST]
    assert [epoch for epoch, _ in last] == list(range(len(values)))
    assert trainer.saved[0] == (LAST, 0, math.inf)


def test_validation_without_prompts_to_draw_is_refused_when_train_starts(lm_corpus, workdir):
    # Every epoch ends with generation from 20-token prompts of the validation data; with
    # no sentence that long it would fail only after the epoch's training and validation.
    trainer = equip(make_lm_trainer(lm_corpus.tokenizer))
    longest = lm_corpus.short.text_max_len
    assert longest <= 20
    with pytest.raises(ValueError) as refused:
        trainer.train(loader(lm_corpus.train), loader(lm_corpus.short), 1)
    assert str(refused.value) == (
        "val_dataloader: no sentence of the validation data is longer than the 20 tokens of the "
        f"prompts that generation draws after every epoch (the longest has {longest} with its "
        "start token)")
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert not any((workdir / "expts" / "run" / "checkpoints").iterdir())


def test_each_call_starts_its_best_afresh_and_continues_the_epoch_count(lm_corpus, workdir):
    trainer = scripted(lm_corpus, [1.0, 3.0, 2.0])
    trainer.train("train", "val", 1)
    trainer.current_epoch = 3
    trainer.train("train", "val", 2.9)  # two epochs, indices 3 and 4
    assert trainer.current_epoch == 5 and trainer.best_metric == 2.0
    assert [(name, epoch) for name, epoch, _ in trainer.saved] == [
        (LAST, 0), (BEST, 0), (LAST, 3), (BEST, 3), (LAST, 4), (BEST, 4)]
    assert [entry["epoch"] for entry in trainer.training_history] == [0, 3, 4]
    assert [plot[1:] for plot in trainer.plots] == [
        (i, kind) for i in (0, 3, 4) for kind in ("train_self", "val_self")]
    assert sorted(p.name for p in (workdir / "expts" / "run" / "text").iterdir()) == [
        f"text_val_epoch_{i}.json" for i in (0, 3, 4)]
    trainer.train("train", "val", 0)
    assert trainer.current_epoch == 5 and len(trainer.training_history) == 3


def test_one_epoch_calls_in_order_with_plateau_step_before_the_report(lm_corpus, capsys):
    trainer = scripted(lm_corpus, [0.75], plateau=True)
    moves = recorded_moves(trainer, plateau=True)
    trainer.train("train loader", "val loader", 1)
    assert trainer.calls == [("_train_epoch", "train loader"), ("_validate_epoch", "val loader"),
                             ("generate", ("val loader",), {})]
    assert moves == [("scheduler", (0.75,))]
    entry = trainer.training_history[0]
    assert list(entry) == ["epoch", "train", "val", "lr"]
    assert entry["val"] == figures(0.75) and entry["train"] == figures(1.0)
    assert "\n📊 Metrics (Epoch 0):" in capsys.readouterr().out


def test_a_cosine_scheduler_is_not_stepped_by_the_loop(lm_corpus):
    trainer = scripted(lm_corpus, [1.0, 2.0])
    moves = recorded_moves(trainer)
    trainer.train("train", "val", 2)
    assert moves == []


def test_heat_maps_show_the_first_sample_of_the_first_map(lm_corpus):
    trainer = scripted(lm_corpus, [1.0])
    trainer.train("train", "val", 1)
    (train_map, _, _), (val_map, _, _) = trainer.plots
    # The model's own order, not the sorted one: the first entry is drawn.
    assert torch.equal(train_map, trainer.train_maps["layer2_dec_self"][0])
    assert torch.equal(val_map, trainer.val_maps["layer1_dec_self"][0])


def test_training_maps_without_entries_draw_no_image(lm_corpus):
    trainer = scripted(lm_corpus, [1.0], train_maps="empty")
    trainer.train("train", "val", 1)
    assert [plot[1:] for plot in trainer.plots] == [(0, "val_self")]
    assert trainer.current_epoch == 1
