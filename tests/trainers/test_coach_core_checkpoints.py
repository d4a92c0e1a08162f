"""BaseTrainer checkpoints: the record, the round trip, damaged and partial
files, and writes that fail half-way."""

import copy
import os
import pathlib

import pytest
import torch

from coach_kit import (
    LAST, make_lm, make_trainer, printed, same_state, trained, weights, with_optimizer,
)

pytestmark = pytest.mark.usefixtures("workdir")


# ---------------------------------------------------------------------------
# Checkpoints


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


def test_optimizer_state_of_another_width_is_refused_and_training_goes_on(trainer, capsys):
    # The same number of parameters in the same group, but every shape twice as wide: PyTorch
    # would take the saved Adam moments, and the next step would fail on a size mismatch.
    trained(trainer).save_checkpoint(LAST)
    other = trained(make_trainer(make_lm(seed=1, d_model=16, d_ff=32)), steps=1)
    optimizer_state = copy.deepcopy(other.optimizer.state_dict())
    capsys.readouterr()
    other.load_checkpoint(LAST)
    lines = printed(capsys)
    assert lines[0].startswith("Warning: Failed to load model state:")
    assert ("Warning: Failed to load optimizer state: the saved state does not fit this model: "
            "parameter 0 has shape [48, 16] here, its saved exp_avg has shape [24, 8]") in lines
    assert lines[-1] == "Failed to load: model, optimizer"
    assert same_state(other.optimizer.state_dict(), optimizer_state)
    trained(other, steps=1)  # the optimizer still fits its own model


@pytest.mark.parametrize("groups, message", [
    ("two", "the saved optimizer has 1 parameter groups, this one 2"),
    ("fewer", "parameter group 0 holds 17 parameters in the checkpoint and 4 here"),
])
def test_optimizer_groups_that_do_not_pair_up_are_refused(trainer, capsys, groups, message):
    trained(trainer).save_checkpoint(LAST)
    parameters = list(trainer.model.parameters())
    if groups == "two":
        trainer.optimizer = torch.optim.Adam([{"params": parameters[:2]},
                                              {"params": parameters[2:]}])
    else:
        trainer.optimizer = torch.optim.Adam(parameters[:4])
    capsys.readouterr()
    trainer.load_checkpoint(LAST)
    assert f"Warning: Failed to load optimizer state: {message}" in printed(capsys)


def test_interrupt_during_a_component_is_not_a_warning(trainer, monkeypatch, capsys):
    with_optimizer(trainer).save_checkpoint(LAST)

    def interrupted(state):
        raise KeyboardInterrupt

    monkeypatch.setattr(trainer.optimizer, "load_state_dict", interrupted)
    with pytest.raises(KeyboardInterrupt):
        trainer.load_checkpoint(LAST)
    assert capsys.readouterr().out == ""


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
