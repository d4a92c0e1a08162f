"""BaseTrainer: the abstract-class rule, construction, run directory, metric
report, heat maps and generated-text files, and a whole tiny run."""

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
from torch import nn
from torchinfo import summary

from coach_kit import (
    ABSTRACT, ASR_SIZES, LAST, RECORDS, Settings, TinyTrainer, calls_of, make_config, make_lm,
    make_trainer, printed, same_state, tree, weights, with_optimizer,
)
from vornic.model import EncoderDecoderTransformer
from vornic.trainers import coach_core
from vornic.trainers.coach_core import BaseTrainer

pytestmark = pytest.mark.usefixtures("workdir")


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
    assert all(getattr(BaseTrainer, name).__isabstractmethod__ for name in ABSTRACT)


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


@pytest.mark.parametrize("run_name", ["../outside", "a/../../outside", "a/./../../outside",
                                      "ABSOLUTE"])
def test_run_name_that_leaves_expts_is_refused_before_anything_is_written(workdir, run_name):
    outside = workdir / "elsewhere" / "outside"
    run_name = str(outside) if run_name == "ABSOLUTE" else run_name
    with pytest.raises(ValueError) as refused:
        make_trainer(run_name=run_name)
    assert str(refused.value) == (f"run_name {run_name!r} leads outside the experiments folder "
                                  "\"expts\"; give a name inside it, such as 'digits' or "
                                  "'group/run'")
    assert tree(workdir) == ["experiment.yaml"]


@pytest.mark.parametrize("run_name, folder", [("group/run", "group/run"), ("a/../b", "b"),
                                              ("./run", "run")])
def test_run_names_that_stay_inside_expts_work(workdir, run_name, folder):
    trainer = make_trainer(run_name=run_name)
    assert (workdir / "expts" / folder / "config.yaml").is_file()
    assert trainer.expt_root.resolve() == (workdir / "expts" / folder).resolve()


class Vocabulary:
    def __init__(self, num_classes):
        self.num_classes, self.pad_id = num_classes, 0


@pytest.mark.parametrize("trainer_class", ["TinyTrainer", "LMTrainer", "ASRTrainer"])
def test_model_of_another_vocabulary_is_refused_at_construction(workdir, trainer_class):
    from vornic.trainers.recog_coach import ASRTrainer
    from vornic.trainers.textmodel_coach import LMTrainer
    cls = {"TinyTrainer": TinyTrainer, "LMTrainer": LMTrainer, "ASRTrainer": ASRTrainer}[
        trainer_class]
    model = EncoderDecoderTransformer(**ASR_SIZES) if cls is ASRTrainer else make_lm()
    config = make_config(data={"batch_size": 2, "num_feats": 16})
    config["loss"] = {}
    with pytest.raises(ValueError) as refused:
        cls(model, Vocabulary(78), config, "run", "experiment.yaml", "cpu")
    assert str(refused.value) == ("The model's output size (num_classes=11) differs from the "
                                  "tokenizer's vocabulary of 78 tokens: build the model with "
                                  "num_classes=tokenizer.num_classes")
    assert tree(workdir) == ["experiment.yaml"]
    # The same vocabulary passes.
    cls(model, Vocabulary(11), config, "run", "experiment.yaml", "cpu")


@pytest.mark.parametrize("method", ["conv", "lstm", "both"])
def test_speech_feature_size_other_than_the_models_is_refused(workdir, capsys, method):
    model = EncoderDecoderTransformer(**{**ASR_SIZES, "reduction_method": method})
    with pytest.raises(ValueError) as refused:
        make_trainer(model, config=make_config(data={"batch_size": 2, "num_feats": 80}))
    assert str(refused.value) == ("data.num_feats is 80 but the speech model takes 16 features "
                                  "per frame (its input_dim)")
    assert tree(workdir) == ["experiment.yaml"]
    make_trainer(model, config=make_config(data={"batch_size": 2, "num_feats": 16}))
    assert "Total params" in (workdir / "expts" / "run" / "model_arch.txt").read_text("utf-8")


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
