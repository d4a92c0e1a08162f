"""BaseTrainer run tracking: the calls of the wandb client, and the real client
in offline mode."""

import json
import struct

import pytest
import torch
import wandb

from coach_kit import LAST, RECORDS, calls_of, make_config, make_trainer, with_optimizer
from vornic.trainers import coach_core

pytestmark = pytest.mark.usefixtures("workdir")


@pytest.mark.parametrize("use_wandb, on", [(True, True), (1, True), (0, False), (None, False)])
def test_use_wandb_counts_for_its_truth(monkeypatch, use_wandb, on):
    # The session's tracking client is disabled (tests/conftest.py): init is a no-op run.
    inits = calls_of(monkeypatch, coach_core.wandb, "init")
    finishes = calls_of(monkeypatch, coach_core.wandb, "finish")
    trainer = make_trainer(config=make_config(use_wandb=use_wandb))
    assert trainer.use_wandb is use_wandb and hasattr(trainer, "wandb_run") is on
    trainer.cleanup()
    assert (len(inits), len(finishes)) == ((1, 1) if on else (0, 0))


@pytest.mark.parametrize("use_wandb", ["false", "true", "", b"false"])
def test_use_wandb_given_as_text_is_refused_before_anything_is_written(monkeypatch, workdir,
                                                                         use_wandb):
    # YAML reads a quoted "false" as a text, whose truth would turn tracking on.
    inits = calls_of(monkeypatch, coach_core.wandb, "init")
    with pytest.raises(TypeError) as refused:
        make_trainer(config=make_config(use_wandb=use_wandb))
    assert str(refused.value) == ("use_wandb in the training section must be true or false, "
                                  f"got the text {use_wandb!r}")
    assert inits == [] and not (workdir / "expts").exists()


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
