"""BaseTrainer: abstract-class rule, run directory, tracking, metric report,
checkpoints, heat maps and generated-text files."""

import abc
import builtins
import gc
import json
import math
import os
import pathlib
import shutil
import struct
import warnings

import matplotlib.pyplot as plt
import numpy as np
import pytest
import torch
import wandb
from torch import nn
from torchinfo import summary

from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from vornic.trainers import coach_core
from vornic.trainers.coach_core import BaseTrainer

LM_SIZES = dict(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=12,
                num_classes=11)
ASR_SIZES = dict(input_dim=16, time_reduction=4, reduction_method="conv", num_context_blocks=1,
                 num_encoder_heads=2, d_ff_encoder=8, num_causal_blocks=1, num_decoder_heads=2,
                 d_ff_decoder=8, d_model=8, dropout=0.0, max_len=300, num_classes=11)
ABSTRACT = ["_train_epoch", "_validate_epoch", "evaluate", "train"]
LAST = "checkpoint-last-epoch-model.pth"


class TinyTrainer(BaseTrainer):
    """The four abstract methods and nothing else."""

    def _train_epoch(self, dataloader):
        return {"loss": 1.0}, {}

    def _validate_epoch(self, dataloader):
        return {"loss": 2.0}

    def train(self, train_dataloader, val_dataloader):
        return "trained"

    def evaluate(self, dataloader):
        return {"loss": 3.0}


class Settings(dict):
    """A mapping that is not exactly a dict."""


def make_lm(seed=0, **overrides):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(**{**LM_SIZES, **overrides})


def make_config(data=None, **training):
    return {"training": training, "data": {"batch_size": 2} if data is None else data}


def make_trainer(model=None, config=None, run_name="run", cls=TinyTrainer, device="cpu"):
    model = make_lm() if model is None else model
    return cls(model, None, make_config() if config is None else config, run_name,
               "experiment.yaml", device)


def printed(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def tree(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    """Runs each test in its own working directory, with the configuration file
    the trainers copy, and closes what pyplot leaves open."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "experiment.yaml").write_text("training:\n  use_wandb: false\n")
    yield tmp_path
    plt.close("all")


@pytest.fixture
def trainer(capsys):
    built = make_trainer()
    capsys.readouterr()
    return built


def with_optimizer(trainer, lr=0.0005):
    trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=lr)
    return trainer


def calls_of(monkeypatch, owner, name):
    """Records the arguments of owner.<name> while still calling it."""
    calls, real = [], getattr(owner, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    return calls


# ---------------------------------------------------------------------------
# The class


def test_abstract_base_and_incomplete_subclass_refuse_to_instantiate(workdir, capsys):
    class Partial(BaseTrainer):
        def train(self, train_dataloader, val_dataloader):
            pass

    assert type(BaseTrainer) is abc.ABCMeta and BaseTrainer.__bases__ == (abc.ABC,)
    assert sorted(BaseTrainer.__abstractmethods__) == ABSTRACT
    with pytest.raises(TypeError) as refused:
        make_trainer(cls=BaseTrainer)
    assert str(refused.value) == ("Can't instantiate abstract class BaseTrainer with abstract "
                                  "methods _train_epoch, _validate_epoch, evaluate, train")
    with pytest.raises(TypeError) as refused:
        make_trainer(cls=Partial)
    assert str(refused.value) == ("Can't instantiate abstract class Partial with abstract "
                                  "methods _train_epoch, _validate_epoch, evaluate")
    assert capsys.readouterr().out == "" and not (workdir / "expts").exists()


def test_python_subclass_runs_and_base_bodies_return_none(trainer):
    assert trainer.train(None, None) == "trained" and trainer.evaluate(None) == {"loss": 3.0}
    assert BaseTrainer.train(trainer, [], []) is None
    for name in ("_train_epoch", "_validate_epoch", "evaluate"):
        assert getattr(BaseTrainer, name)(trainer, []) is None
    assert BaseTrainer.train.__isabstractmethod__ and not TinyTrainer.train.__dict__.get(
        "__isabstractmethod__")


def test_subclasses_built_from_cpp_follow_the_abstract_rule(trainer_probe, workdir, capsys):
    with pytest.raises(TypeError) as refused:
        make_trainer(cls=trainer_probe.PartialTrainer)
    assert str(refused.value) == ("Can't instantiate abstract class PartialTrainer with "
                                  "abstract method evaluate")
    assert not (workdir / "expts").exists()
    trainer = make_trainer(cls=trainer_probe.CompleteTrainer)
    assert isinstance(trainer, BaseTrainer)
    assert trainer.train(None, None) == "trained" and trainer._validate_epoch(None) == {"loss": 2.0}
    assert (workdir / "expts" / "run" / "model_arch.txt").is_file()


def test_constructor_calls_overridden_init_experiment_on_the_object(workdir, capsys):
    class OwnLayout(TinyTrainer):
        def _init_experiment(self, run_name, config_file):
            self.seen = (run_name, config_file, self.device, self.use_wandb)
            return tuple(pathlib.Path(run_name, str(i)) for i in range(6))

    class ShortLayout(TinyTrainer):
        def _init_experiment(self, run_name, config_file):
            return (1, 2, 3, 4, 5)

    trainer = make_trainer(cls=OwnLayout, run_name="own")
    assert trainer.seen == ("own", "experiment.yaml", "cpu", False)
    assert trainer.last_model_path == pathlib.Path("own", "5")
    assert not (workdir / "expts").exists()
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 6, got 5\)$"):
        make_trainer(cls=ShortLayout)


# ---------------------------------------------------------------------------
# Construction


def test_construction_sets_every_attribute_in_order(workdir, capsys):
    model, config = make_lm(), make_config()
    trainer = TinyTrainer(model, "tok", config, "run", "experiment.yaml", "cpu")
    assert printed(capsys)[0] == "Using device: cpu"
    root = workdir / "expts" / "run"
    assert list(vars(trainer)) == [
        "device", "model", "tokenizer", "config", "optimizer", "scheduler", "scaler", "use_wandb",
        "expt_root", "checkpoint_dir", "attn_dir", "text_dir", "best_model_path",
        "last_model_path", "current_epoch", "best_metric", "training_history"]
    assert trainer.device == "cpu" and trainer.model is model and trainer.tokenizer == "tok"
    assert trainer.config is config and trainer.optimizer is None and trainer.scheduler is None
    assert type(trainer.scaler) is torch.amp.GradScaler and trainer.scaler._device == "cpu"
    assert trainer.use_wandb is False and not hasattr(trainer, "wandb_run")
    assert (trainer.expt_root, trainer.checkpoint_dir, trainer.attn_dir, trainer.text_dir) == (
        root, root / "checkpoints", root / "attn", root / "text")
    assert trainer.best_model_path == root / "checkpoints" / "checkpoint-best-metric-model.pth"
    assert trainer.last_model_path == root / "checkpoints" / LAST
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert trainer.best_metric == math.inf and type(trainer.best_metric) is float
    trainer.cleanup()


@pytest.mark.parametrize("cuda", [False, True])
def test_device_defaults_to_what_torch_reports(monkeypatch, capsys, cuda):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    if cuda:
        # No GPU here: the model move fails, after the device line.
        with pytest.raises((AssertionError, RuntimeError)):
            make_trainer(device=None)
        assert printed(capsys) == ["Using device: cuda"]
    else:
        assert make_trainer(device=None).device == "cpu"
        assert printed(capsys)[0] == "Using device: cpu"


def test_given_device_wins_without_asking_torch(monkeypatch):
    # Neither the trainer nor the summary (which would move the model to a GPU
    # it finds) may ask.
    monkeypatch.setattr(torch.cuda, "is_available", lambda: pytest.fail("GPU queried"))
    trainer = make_trainer(device="cpu")
    assert trainer.scaler._device == "cpu"
    assert {p.device.type for p in trainer.model.parameters()} == {"cpu"}


@pytest.mark.parametrize("arguments, message", [
    (dict(config=Settings(training={}), run_name=None),
     "Argument 'config' has incorrect type (expected dict, got Settings)"),
    (dict(run_name=None, config_file=1), "Argument 'run_name' has incorrect type (expected str, "
                                         "got NoneType)"),
    (dict(config_file=pathlib.Path("experiment.yaml"), device=0),
     "Argument 'config_file' has incorrect type (expected str, got PosixPath)"),
    (dict(device=0), "Argument 'device' has incorrect type (expected str, got int)"),
])
def test_argument_types_are_checked_before_anything_happens(workdir, capsys, arguments, message):
    given = dict(model=make_lm(), tokenizer=None, config=make_config(), run_name="run",
                 config_file="experiment.yaml", device="cpu")
    with pytest.raises(TypeError) as refused:
        TinyTrainer(**{**given, **arguments})
    assert str(refused.value) == message
    assert capsys.readouterr().out == "" and not (workdir / "expts").exists()


def test_missing_training_section_fails_after_the_device_line(workdir, capsys):
    with pytest.raises(KeyError, match="^'training'$"):
        make_trainer(config={"data": {}})
    assert printed(capsys) == ["Using device: cpu"] and not (workdir / "expts").exists()


@pytest.mark.parametrize("use_wandb, on", [
    ("false", True), (1, True), (0, False), ("", False), (None, False)])
def test_use_wandb_counts_for_its_truth(monkeypatch, use_wandb, on):
    # The session's tracking client is disabled (tests/conftest.py): init is a no-op run.
    inits = calls_of(monkeypatch, coach_core.wandb, "init")
    finishes = calls_of(monkeypatch, coach_core.wandb, "finish")
    trainer = make_trainer(config=make_config(use_wandb=use_wandb))
    assert trainer.use_wandb is use_wandb and hasattr(trainer, "wandb_run") is on
    trainer.cleanup()
    assert (len(inits), len(finishes)) == ((1, 1) if on else (0, 0))


@pytest.mark.parametrize("run_id, resumed", [
    (None, None), ("", None), ("none", None), ("NoNe", None),
    ("3f9a2b1c", "3f9a2b1c"),
    (20240518, "20240518"),  # YAML reads an all-digit id as an integer
])
def test_tracking_run_is_resumed_by_id_or_started_by_name(monkeypatch, run_id, resumed):
    inits = calls_of(monkeypatch, coach_core.wandb, "init")
    config = make_config(use_wandb=True, wandb_run_id=run_id)
    trainer = make_trainer(config=config, run_name="named")
    if resumed is None:
        assert inits == [((), dict(project="default-project", config=config, name="named"))]
    else:
        assert inits == [((), dict(project="default-project", id=resumed, resume="must",
                                   config=config))]
        assert type(inits[0][1]["id"]) is str
    trainer.cleanup()


def test_tracking_off_reads_no_tracking_keys(monkeypatch):
    inits = calls_of(monkeypatch, coach_core.wandb, "init")
    trainer = make_trainer(config=make_config(wandb_run_id=12, wandb_project=object()))
    trainer.cleanup()
    assert inits == [] and not hasattr(trainer, "wandb_run")


# ---------------------------------------------------------------------------
# Run directory


def test_run_directory_holds_every_file(workdir, monkeypatch, capsys):
    os.utime("experiment.yaml", (1_000_000, 1_000_000))
    opened = calls_of(monkeypatch, builtins, "open")
    model = make_lm()
    trainer = make_trainer(model, config=make_config(data={}))
    root = workdir / "expts" / "run"
    assert tree(root) == ["attn", "checkpoints", "config.yaml", "model_arch.txt", "text"]
    assert (root / "config.yaml").read_bytes() == (workdir / "experiment.yaml").read_bytes()
    assert (root / "config.yaml").stat().st_mtime == 1_000_000
    # Without a batch size the summary runs on 8 sequences of the model's full length.
    expected = str(summary(model, input_size=[(8, 12), (8,)], dtypes=[torch.long] * 2, verbose=0))
    arch = (root / "model_arch.txt").read_bytes()
    assert arch.decode("utf-8") == expected and "├─".encode() in arch
    # Box-drawing characters need UTF-8, whatever the platform's default encoding.
    arch_opens = [kw for args, kw in opened if str(args[0]).endswith("model_arch.txt")]
    assert arch_opens == [{"encoding": "utf-8"}]
    assert all(p.is_absolute() for p in (trainer.expt_root, trainer.last_model_path))


def test_speech_summary_runs_on_random_features_and_targets(monkeypatch):
    summaries = calls_of(monkeypatch, coach_core, "summary")
    torch.manual_seed(0)
    model = EncoderDecoderTransformer(**ASR_SIZES)
    torch.manual_seed(5)
    make_trainer(model, config=make_config(data={"batch_size": 2, "num_feats": 16}))
    (given, keywords), = summaries
    assert given == (model,) and list(keywords) == ["input_data", "dtypes"]
    assert keywords["dtypes"] == [torch.float32, torch.long, torch.long, torch.long]
    torch.manual_seed(5)
    expected = [torch.randn(2, 1000, 16), torch.randint(0, 11, (2, 100)),
                torch.randint(500, 1000, (2,)), torch.randint(50, 100, (2,))]
    for drawn, reference in zip(keywords["input_data"], expected, strict=True):
        assert drawn.dtype == reference.dtype and torch.equal(drawn, reference)


def test_second_trainer_reuses_the_run_directory(workdir, capsys):
    first = with_optimizer(make_trainer())
    first.save_checkpoint(LAST)
    first._save_generated_text([], "val_epoch_0")
    (workdir / "experiment.yaml").write_text("changed: true\n")
    second = make_trainer(make_lm(max_len=10), run_name="run")
    root = workdir / "expts" / "run"
    assert (root / "config.yaml").read_text() == "changed: true\n"
    assert "[2, 10, 11]" in (root / "model_arch.txt").read_text(encoding="utf-8")
    assert sorted(os.listdir(root / "checkpoints")) == [LAST]
    assert os.listdir(root / "text") == ["text_val_epoch_0.json"]
    assert second.expt_root == first.expt_root


def test_nested_run_name_and_later_working_directory_change(workdir, monkeypatch):
    trainer = make_trainer(run_name="asr/base/seed1")
    monkeypatch.chdir(workdir / "expts")
    assert trainer.text_dir == workdir / "expts" / "asr" / "base" / "seed1" / "text"
    trainer._save_generated_text([], "x")
    assert (workdir / "expts" / "asr" / "base" / "seed1" / "text" / "text_x.json").is_file()


@pytest.mark.parametrize("model, config, config_file, error, message, files", [
    (nn.Linear(2, 2), make_config(), "experiment.yaml", NotImplementedError,
     "Model architecture summary not implemented", ["config.yaml", "model_arch.txt"]),
    (None, {"training": {}}, "experiment.yaml", KeyError, "'data'",
     ["config.yaml", "model_arch.txt"]),
    ("speech", make_config(data={"batch_size": 2}), "experiment.yaml", KeyError, "'num_feats'",
     ["config.yaml", "model_arch.txt"]),
    (None, make_config(), "absent.yaml", FileNotFoundError,
     "[Errno 2] No such file or directory: 'absent.yaml'", []),
])
def test_run_directory_failures_keep_what_was_made(workdir, model, config, config_file, error,
                                                    message, files):
    model = EncoderDecoderTransformer(**ASR_SIZES) if model == "speech" else model or make_lm()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error) as failed:
            TinyTrainer(model, None, config, "run", config_file, "cpu")
        failed.value.__traceback__ = None
        gc.collect()
    assert str(failed.value) == message
    assert tree(workdir / "expts" / "run") == files
    if files:
        assert (workdir / "expts" / "run" / "model_arch.txt").read_bytes() == b""
    # The summary file is closed on the way out, not left to the collector.
    assert not [w for w in caught if issubclass(w.category, ResourceWarning)]


# ---------------------------------------------------------------------------
# Metric report


def test_metric_report_worked_example(trainer, capsys):
    with_optimizer(trainer, lr=0.0005)
    metrics = {"train": {"ce_loss": 2.345678, "ctc_loss": 1.2}, "val": {"wer": 31.25, "cer": 12.0}}
    assert trainer._log_metrics(metrics, 3) is None
    assert printed(capsys) == [
        "",
        "📊 Metrics (Epoch 3):",
        "├── TRAIN:",
        "│   ├── ce_loss: 2.3457",
        "│   └── ctc_loss: 1.2000",
        "└── VAL:",
        "    ├── cer: 12.0000",
        "    └── wer: 31.2500",
        "└── TRAINING:",
        "    └── learning_rate: 0.000500",
    ]
    entry, = trainer.training_history
    assert list(entry.items()) == [("epoch", 3), ("train", metrics["train"]),
                                   ("val", metrics["val"]), ("lr", 0.0005)]
    assert entry["train"] is metrics["train"]


@pytest.mark.parametrize("metrics, step, keys, lines", [
    ({}, 0, ["epoch", "lr"], ["📊 Metrics (Epoch 0):"]),
    ({"val": {"b": 1e7, "a": math.nan}, "train": {}}, 2.9, ["epoch", "val", "train", "lr"],
     ["📊 Metrics (Epoch 2):", "├── TRAIN:", "└── VAL:", "    ├── a: nan",
      "    └── b: 10000000.0000"]),
    ({"test": {"x": math.inf}, "epoch": {}}, 5, ["epoch", "test", "lr"],
     ["📊 Metrics (Epoch 5):", "├── EPOCH:", "└── TEST:", "    └── x: inf"]),
])
def test_metric_report_orders_and_edge_values(trainer, capsys, metrics, step, keys, lines):
    with_optimizer(trainer, lr=1e-7)._log_metrics(metrics, step)
    assert printed(capsys) == ["", *lines, "└── TRAINING:", "    └── learning_rate: 0.000000"]
    entry, = trainer.training_history
    assert list(entry) == keys and entry["lr"] == 1e-7


@pytest.mark.parametrize("metrics, step, error, message", [
    (Settings(), 1, TypeError, "Argument 'metrics' has incorrect type (expected dict, got "
                               "Settings)"),
    ({}, "1", TypeError, "Argument 'step' has incorrect type (expected int, got str)"),
    ({"train": {"a": 1.0}}, 1, AttributeError, "'NoneType' object has no attribute 'param_groups'"),
])
def test_metric_report_refusals_record_nothing(trainer, capsys, metrics, step, error, message):
    with pytest.raises(error) as refused:
        trainer._log_metrics(metrics, step)
    assert str(refused.value) == message
    assert trainer.training_history == [] and capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Checkpoints


def trained(trainer, steps=3):
    """Optimizer, scheduler and scaler with state from a few steps of training."""
    model = trainer.model
    trainer.optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    trainer.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=10)
    tokens = torch.randint(0, 11, (2, 12))
    for _ in range(steps):
        logits, _ = model(tokens, torch.tensor([12, 7]))
        trainer.scaler.scale(logits.float().pow(2).mean()).backward()
        trainer.scaler.step(trainer.optimizer)
        trainer.scaler.update()
        trainer.optimizer.zero_grad()
        trainer.scheduler.step()
    return trainer


def same_state(a, b):
    if isinstance(a, torch.Tensor):
        return type(b) is torch.Tensor and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return type(b) is type(a) and list(a) == list(b) and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(b) is type(a) and len(a) == len(b) and all(map(same_state, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


def weights(model):
    return {name: value.clone() for name, value in model.state_dict().items()}


def test_checkpoint_round_trip_restores_everything_bit_for_bit(workdir, capsys):
    source = trained(make_trainer())
    source._log_metrics({"val": {"loss": 1.5}}, 4)
    source.current_epoch, source.best_metric = 4, 1.25
    source.save_checkpoint(LAST)
    record = torch.load(source.last_model_path, weights_only=True)
    assert list(record) == ["epoch", "model_state_dict", "optimizer_state_dict",
                            "scheduler_state_dict", "scaler_state_dict", "best_metric",
                            "training_history", "config"]
    assert record["config"] == source.config

    target = trained(make_trainer(make_lm(seed=1)), steps=1)
    capsys.readouterr()
    assert target.load_checkpoint(LAST) is None
    assert printed(capsys) == ["Checkpoint loaded from epoch 4",
                               "Successfully loaded: model, optimizer, scheduler, scaler, "
                               "training_state"]
    for part in ("model", "optimizer", "scheduler", "scaler"):
        assert same_state(getattr(target, part).state_dict(), getattr(source, part).state_dict())
    assert (target.current_epoch, target.best_metric) == (4, 1.25)
    assert target.training_history == source.training_history


def saved_record(trainer, **changes):
    """The record save_checkpoint writes, with entries replaced or (None) removed."""
    trainer.save_checkpoint(LAST)
    record = torch.load(trainer.last_model_path, weights_only=True)
    for key, value in changes.items():
        if value is None:
            del record[key]
        else:
            record[key] = value
    torch.save(record, trainer.last_model_path)
    return record


@pytest.mark.parametrize("changes, setup, lines, failed", [
    (dict(scheduler_state_dict=None), None,
     ["Checkpoint loaded from epoch 7", "Successfully loaded: model, optimizer, scaler, "
      "training_state"], None),
    ({}, "no optimizer",
     ["Warning: Failed to load optimizer state: 'NoneType' object has no attribute "
      "'load_state_dict'", "Checkpoint loaded from epoch 7",
      "Successfully loaded: model, scheduler, scaler, training_state", "Failed to load: optimizer"],
     "optimizer"),
    (dict(best_metric=None), None,
     ["Warning: Failed to load training state: 'best_metric'", "Checkpoint loaded from epoch 7",
      "Successfully loaded: model, optimizer, scheduler, scaler", "Failed to load: training_state"],
     "training_state"),
    (dict(epoch=None), None,
     ["Warning: Failed to load training state: 'epoch'", "Checkpoint loaded from epoch unknown",
      "Successfully loaded: model, optimizer, scheduler, scaler", "Failed to load: training_state"],
     "training_state"),
    (dict(scaler_state_dict={"scale": 8.0}), None,
     ["Warning: Failed to load scaler state: 'growth_factor'", "Checkpoint loaded from epoch 7",
      "Successfully loaded: model, optimizer, scheduler, training_state",
      "Failed to load: scaler"], "scaler"),
])
def test_partial_checkpoints_warn_and_restore_the_rest(trainer, capsys, changes, setup, lines,
                                                        failed):
    trained(trainer)
    trainer.current_epoch, trainer.best_metric = 7, 0.5
    saved_record(trainer, **changes)
    trainer.current_epoch, trainer.best_metric = 0, 9.0
    if setup == "no optimizer":
        trainer.optimizer = None
    scaler_before = trainer.scaler.state_dict()
    capsys.readouterr()
    trainer.load_checkpoint(LAST)
    assert printed(capsys) == lines
    # A failed component is left exactly as it was.
    if failed == "scaler":
        assert trainer.scaler.state_dict() == scaler_before
    if failed == "training_state" and "best_metric" in changes:
        assert (trainer.current_epoch, trainer.best_metric) == (7, 9.0)


@pytest.mark.parametrize("sizes, failed", [
    (dict(num_layers=2), "model, optimizer"),  # missing keys (and optimizer groups differ)
    (dict(d_ff=32), "model"),  # mis-shaped keys
])
def test_mismatched_model_warns_and_keeps_its_weights(trainer, capsys, sizes, failed):
    with_optimizer(trainer).save_checkpoint(LAST)
    other = with_optimizer(make_trainer(make_lm(seed=1, **sizes)))
    before = weights(other.model)
    capsys.readouterr()
    other.load_checkpoint(LAST)
    lines = printed(capsys)
    assert lines[0].startswith("Warning: Failed to load model state: Error(s) in loading "
                               "state_dict for DecoderOnlyTransformer:")
    assert lines[-1] == f"Failed to load: {failed}"
    # PyTorch's strict load copies every matching tensor before it raises;
    # none of them may stay behind.
    assert same_state(weights(other.model), before)


def test_record_without_any_component_fails(trainer, capsys):
    torch.save({"other": 1}, trainer.checkpoint_dir / LAST)
    with pytest.raises(RuntimeError, match="^Failed to load any checkpoint components$"):
        trainer.load_checkpoint(LAST)
    assert [line.split(":")[0] for line in printed(capsys)] == [
        "Warning", "Warning", "Warning", "Warning"]


class WritesMarker:
    """Unpickling calls pathlib.Path.touch on the marker: code run by loading."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return pathlib.Path.touch, (pathlib.Path(self.marker),)


@pytest.mark.parametrize("content, message", [
    (b"not a checkpoint", "Failed to load checkpoint file: "),
    ("marker", "Failed to load checkpoint file: Weights only load failed."),
    ([1, 2], "Failed to load checkpoint file: expected a mapping of checkpoint entries, got list"),
])
def test_unreadable_checkpoint_changes_nothing(trainer, workdir, capsys, content, message):
    path = trainer.checkpoint_dir / LAST
    if content == "marker":
        torch.save({"epoch": 3, "payload": WritesMarker(workdir / "ran")}, path)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        torch.save(content, path)
    with_optimizer(trainer)
    before = weights(trainer.model)
    with pytest.raises(RuntimeError) as refused:
        trainer.load_checkpoint(LAST)
    assert str(refused.value).startswith(message)
    assert not (workdir / "ran").exists()
    assert capsys.readouterr().out == "" and trainer.current_epoch == 0
    assert same_state(weights(trainer.model), before)
    if content == "marker":  # the file does run code when loaded without the restriction
        torch.load(path, weights_only=False)
        assert (workdir / "ran").exists()


def test_missing_checkpoint_is_reported_with_its_path(trainer, capsys):
    with pytest.raises(FileNotFoundError) as missing:
        trainer.load_checkpoint("nope.pth")
    assert str(missing.value) == f"No checkpoint found at {trainer.checkpoint_dir / 'nope.pth'}"
    assert capsys.readouterr().out == ""


def test_interrupted_checkpoint_write_keeps_the_previous_file(trainer, monkeypatch, capsys):
    with_optimizer(trainer).save_checkpoint(LAST)
    good = trainer.last_model_path.read_bytes()
    real_save = torch.save

    def full_disk(record, file):
        real_save(record, file)
        file.truncate(len(good) // 2)
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(torch, "save", full_disk)
    trainer.current_epoch = 5
    with pytest.raises(OSError, match="No space left on device"):
        trainer.save_checkpoint(LAST)
    monkeypatch.setattr(torch, "save", real_save)
    assert os.listdir(trainer.checkpoint_dir) == [LAST]
    assert trainer.last_model_path.read_bytes() == good
    trainer.load_checkpoint(LAST)
    assert trainer.current_epoch == 0


def test_checkpoint_save_replaces_and_keeps_permissions(trainer):
    with_optimizer(trainer).save_checkpoint(LAST)
    trainer.last_model_path.chmod(0o640)
    trainer.current_epoch = 2
    trainer.save_checkpoint(LAST)
    assert torch.load(trainer.last_model_path, weights_only=True)["epoch"] == 2
    assert trainer.last_model_path.stat().st_mode & 0o777 == 0o640
    assert os.listdir(trainer.checkpoint_dir) == [LAST]


def test_checkpoint_save_failures_name_the_problem(trainer):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'state_dict'"):
        trainer.save_checkpoint(LAST)
    with_optimizer(trainer)
    with pytest.raises(FileNotFoundError) as missing:
        trainer.save_checkpoint("absent/x.pth")
    assert missing.value.filename == str(trainer.checkpoint_dir / "absent" / "x.pth")
    with pytest.raises(TypeError, match=r"^Argument 'filename' has incorrect type \(expected "
                                        r"str, got PosixPath\)$"):
        trainer.save_checkpoint(pathlib.Path(LAST))
    assert os.listdir(trainer.checkpoint_dir) == []


# ---------------------------------------------------------------------------
# Heat maps and generated text


def png_size(path):
    width, height = struct.unpack(">II", path.read_bytes()[16:24])
    return width, height


def test_attention_heat_maps(trainer):
    weights = torch.rand(4, 6, requires_grad=True) @ torch.ones(6, 6)
    trainer._save_attention_plot(weights, 2.9, "decoder_self")
    trainer._save_attention_plot([[0.5, 0.5], [1.0, 0.0]], epoch=0)
    assert sorted(os.listdir(trainer.attn_dir)) == ["decoder_self_attention_epoch2.png",
                                                    "self_attention_epoch0.png"]
    assert png_size(trainer.attn_dir / "self_attention_epoch0.png") == (1000, 800)
    assert plt.get_fignums() == []


@pytest.mark.parametrize("weights, epoch, attn_type, error, message", [
    (np.zeros((2, 2, 2)), 1, "self", ValueError, "Must pass 2-d input. shape=(2, 2, 2)"),
    (np.zeros((2, 2)), "1", "self", TypeError,
     "Argument 'epoch' has incorrect type (expected int, got str)"),
    (np.zeros((2, 2)), 1, None, TypeError,
     "Argument 'attn_type' has incorrect type (expected str, got NoneType)"),
])
def test_attention_heat_map_failures_leave_no_file_or_figure(trainer, weights, epoch, attn_type,
                                                              error, message):
    with pytest.raises(error) as failed:
        trainer._save_attention_plot(weights, epoch, attn_type)
    assert str(failed.value) == message
    assert os.listdir(trainer.attn_dir) == [] and plt.get_fignums() == []


RECORDS = [{"target": "café", "generated": "cafe 😀", "score": -1.25},
           {"generated": "", "score": math.nan}]


@pytest.mark.parametrize("value", [RECORDS, [], {"inf": -math.inf}])
def test_generated_text_is_indented_ascii_json(trainer, value):
    trainer._save_generated_text(value, "val_epoch_0")
    content = (trainer.text_dir / "text_val_epoch_0.json").read_bytes()
    assert content.decode("ascii") == json.dumps(value, indent=4)


def test_generated_text_that_cannot_be_serialised_keeps_the_previous_file(trainer):
    trainer._save_generated_text(RECORDS, "greedy")
    path = trainer.text_dir / "text_greedy.json"
    before = path.read_bytes()
    with pytest.raises(TypeError, match="^Object of type Tensor is not JSON serializable$"):
        trainer._save_generated_text([{"score": torch.tensor(1.0)}], "greedy")
    assert path.read_bytes() == before and os.listdir(trainer.text_dir) == ["text_greedy.json"]
    with pytest.raises(TypeError, match=r"^Argument 'suffix' has incorrect type \(expected str, "
                                        r"got int\)$"):
        trainer._save_generated_text([], 0)
    shutil.rmtree(trainer.text_dir)
    with pytest.raises(FileNotFoundError) as missing:
        trainer._save_generated_text([], "greedy")
    assert missing.value.filename == str(path)


# ---------------------------------------------------------------------------
# A whole run


class EpochTrainer(TinyTrainer):
    """A miniature of the trainers' epoch loop over the base's services."""

    def _train_epoch(self, dataloader):
        logits, attention = self.model(dataloader, torch.tensor([12, 9]))
        loss = nn.functional.cross_entropy(logits.transpose(1, 2), dataloader)
        self.scaler.scale(loss).backward()
        self.scaler.step(self.optimizer)
        self.scaler.update()
        self.optimizer.zero_grad()
        return {"ce_loss": loss.item()}, attention

    def _validate_epoch(self, dataloader):
        return {"ce_loss_char": 1.0 / (self.current_epoch + 1)}

    def train(self, train_dataloader, val_dataloader, epochs=2):
        for _ in range(epochs):
            train_metrics, attention = self._train_epoch(train_dataloader)
            val_metrics = self._validate_epoch(val_dataloader)
            epoch = self.current_epoch
            self._log_metrics({"train": train_metrics, "val": val_metrics}, epoch)
            self._save_attention_plot(attention["layer1_dec_self"][0], epoch, "train_self")
            self._save_generated_text([{"prompt": "a", "generated": "b", "score": -0.5}],
                                      f"val_epoch_{epoch}")
            self.save_checkpoint("checkpoint-last-epoch-model.pth")
            if val_metrics["ce_loss_char"] < self.best_metric:
                self.best_metric = val_metrics["ce_loss_char"]
                self.save_checkpoint("checkpoint-best-metric-model.pth")
            self.current_epoch += 1


def test_tiny_run_leaves_every_file_and_resumes(workdir, capsys):
    trainer = with_optimizer(make_trainer(cls=EpochTrainer))
    trainer.train(torch.randint(0, 11, (2, 12)), None)
    trainer.cleanup()
    assert tree(workdir / "expts" / "run") == [
        "attn", "attn/train_self_attention_epoch0.png", "attn/train_self_attention_epoch1.png",
        "checkpoints", "checkpoints/checkpoint-best-metric-model.pth", "checkpoints/" + LAST,
        "config.yaml", "model_arch.txt",
        "text", "text/text_val_epoch_0.json", "text/text_val_epoch_1.json"]

    resumed = with_optimizer(make_trainer(make_lm(seed=3), cls=EpochTrainer))
    capsys.readouterr()
    resumed.load_checkpoint(LAST)
    assert printed(capsys) == ["Checkpoint loaded from epoch 1",
                               "Successfully loaded: model, optimizer, scaler, training_state"]
    # The last-epoch file is written before the epoch's improvement is taken.
    assert (resumed.current_epoch, resumed.best_metric) == (1, 1.0)
    assert [entry["epoch"] for entry in resumed.training_history] == [0, 1]
    assert same_state(weights(resumed.model), weights(trainer.model))


# ---------------------------------------------------------------------------
# Tracking, offline


@pytest.fixture
def offline_wandb(tmp_path, monkeypatch):
    """The real client in offline mode, every directory under tmp_path, and any
    attempt to reach a server pointed at a closed local port."""
    home = tmp_path / "wandb-home"
    home.mkdir()
    for name in ("WANDB_DIR", "WANDB_CACHE_DIR", "WANDB_CONFIG_DIR", "WANDB_DATA_DIR"):
        monkeypatch.setenv(name, str(home))
    monkeypatch.setenv("WANDB_MODE", "offline")
    monkeypatch.setenv("WANDB_SILENT", "true")
    monkeypatch.setenv("WANDB_BASE_URL", "http://127.0.0.1:9")
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        monkeypatch.setenv(name, "http://127.0.0.1:9")
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    wandb.teardown()  # settings are read when the client's session starts
    yield home / "wandb"
    wandb.teardown()


def run_log(run_dir):
    """The records of an offline run's log (.wandb: a LevelDB-style log of protobufs)."""
    from wandb.proto import wandb_internal_pb2

    data = next(run_dir.glob("run-*.wandb")).read_bytes()
    assert data[:4] == b":W&B"
    position, block, pending = 7, 32768, b""
    while position + 7 <= len(data):
        if block - position % block < 7:
            position += block - position % block
            continue
        _, length, kind = struct.unpack("<IHB", data[position:position + 7])
        if kind == 0:
            break
        pending += data[position + 7:position + 7 + length]
        position += 7 + length
        if kind in (1, 4):  # a whole record, or the last piece of one
            record = wandb_internal_pb2.Record()
            record.ParseFromString(pending)
            pending = b""
            yield record


def logged(run_dir):
    """Runs, history steps and uploaded file names of an offline run directory."""
    wandb.teardown()  # the client's service writes the log out when it stops
    runs, history, files = [], [], []
    for record in run_log(run_dir):
        kind = record.WhichOneof("record_type")
        if kind == "run":
            runs.append(record.run)
        elif kind == "history":
            history.append({item.key or "/".join(item.nested_key): json.loads(item.value_json)
                            for item in record.history.item})
        elif kind == "files":
            files.extend(item.path for item in record.files.files)
    return runs, history, files


def test_offline_tracking_run_records_metrics_images_and_files(offline_wandb, capsys):
    config = make_config(use_wandb=True, wandb_project="coach-tests")
    trainer = with_optimizer(make_trainer(config=config, run_name="tracked"), lr=0.25)
    trainer._log_metrics({"train": {"loss": 1.5}, "val": {"loss": 2.5}}, 1)
    trainer._save_attention_plot(torch.eye(3), 1, "val_self")
    trainer._save_generated_text(RECORDS, "val_epoch_1")
    trainer.save_checkpoint(LAST)
    trainer.cleanup()

    run_dir, = offline_wandb.glob("offline-run-*")
    runs, history, files = logged(run_dir)
    assert [(r.run_id, r.project, r.display_name) for r in runs] == [
        (trainer.wandb_run.id, "coach-tests", "tracked")]
    metrics = [step for step in history if "learning_rate" in step]
    assert [(s["_step"], s["train/loss"], s["val/loss"], s["learning_rate"]) for s in metrics] == [
        (1, 1.5, 2.5, 0.25)]
    image, = [step for step in history if "val_self_attention/_type" in step]
    assert image["_step"] == 1 and image["val_self_attention/format"] == "png"
    assert {"checkpoints/" + LAST, "text/text_val_epoch_1.json"} <= set(files)
    assert (run_dir / "files" / "text" / "text_val_epoch_1.json").read_bytes() == (
        trainer.text_dir / "text_val_epoch_1.json").read_bytes()
    assert (run_dir / "files" / image["val_self_attention/path"]).is_file()


def test_offline_runs_resume_by_id(offline_wandb, capsys):
    first = make_trainer(config=make_config(use_wandb=True), run_name="first")
    first_id = first.wandb_run.id
    first.cleanup()
    # Offline, the client cannot ask the server about the id: it opens a new
    # local run directory under the same id, to be joined when synced.
    for run_id in (first_id, 424242):
        trainer = make_trainer(config=make_config(use_wandb=True, wandb_run_id=run_id))
        assert trainer.wandb_run.id == str(run_id)
        trainer.cleanup()
    ids = sorted(logged(run_dir)[0][0].run_id for run_dir in offline_wandb.glob("offline-run-*"))
    assert ids == sorted([first_id, first_id, "424242"])
