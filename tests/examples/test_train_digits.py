"""The example script: its checks before anything trains, and whole runs on the spoken digits and
on a corpus of the user's own with other partition names."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
import yaml

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
SCRIPT = EXAMPLES / "train_digits.py"
sys.path.insert(0, str(EXAMPLES))
import digits_config  # noqa: E402
import digits_data  # noqa: E402
import train_digits  # noqa: E402

needs_espeak = pytest.mark.skipif(shutil.which("espeak-ng") is None,
                                  reason="espeak-ng is not installed (apt-get install espeak-ng)")

NUM_FEATS = 16
WORDS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "oh")


def run_script(config, cwd):
    env = dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=str(ROOT))
    return subprocess.run([sys.executable, str(SCRIPT), "--config", str(config)], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=900)


def shrink(config):
    """Tiny model sizes, one epoch each and no warm-up: a run of seconds."""
    lm, asr = config["language_model"], config["recognizer"]
    lm["epochs"] = asr["epochs"] = 1
    lm["model"].update(num_layers=1, d_model=32, num_heads=2, d_ff=64)
    asr["model"].update(num_context_blocks=1, num_encoder_heads=2, d_ff_encoder=64,
                        num_causal_blocks=1, num_decoder_heads=2, d_ff_decoder=64, d_model=32)
    lm["data"]["batch_size"] = asr["data"]["batch_size"] = 8
    lm["scheduler"]["warmup"]["enabled"] = asr["scheduler"]["warmup"]["enabled"] = False
    return config


def tiny_config(tmp_path):
    config = shrink(yaml.safe_load((EXAMPLES / "digits.yaml").read_text()))
    config["corpus"].update(dir=str(tmp_path / "digits"), workers=2, sizes={
        "speech": {"train": 16, "dev": 8, "test-clean": 6},
        "text": {"train": 64, "dev": 16, "test-clean": 16},
    })
    path = tmp_path / "tiny.yaml"
    path.write_text(yaml.safe_dump(config))
    return path


@needs_espeak
def test_script_trains_both_models_and_prints_error_rates(tmp_path):
    config = tiny_config(tmp_path)
    run = run_script(config, tmp_path)
    assert run.returncode == 0, run.stderr[-3000:]

    table = run.stdout[run.stdout.rindex("WER %"):].splitlines()
    settings = [line.split()[0] for line in table[2:5]]
    assert settings == ["greedy", "beam", "beam"] and "LM" in table[4]

    for run_name in ("digits-lm", "digits-asr"):
        run_dir = tmp_path / "expts" / run_name
        assert (run_dir / "config.yaml").read_bytes() == config.read_bytes()
        assert (run_dir / "model_arch.txt").stat().st_size > 0
        assert {p.name for p in (run_dir / "checkpoints").iterdir()} == {
            "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"}
        assert any((run_dir / "attn").iterdir()) and any((run_dir / "text").iterdir())


# ---------------------------------------------------------------------------
# a corpus of one's own, written here: random features, digit-word transcripts


def sentence(rng):
    # Longer than the 20 characters of the language model's generation prompts.
    return " ".join(WORDS[i] for i in rng.integers(len(WORDS), size=int(rng.integers(6, 9))))


def save_text(path, text):
    np.save(path, np.array(list(text), dtype="<U1"))


def write_speech(directory, count, rng, transcribed=True):
    """Utterances utt000.npy, ... under directory/fbank and, when transcribed, directory/text."""
    os.makedirs(directory / "fbank")
    if transcribed:
        os.makedirs(directory / "text")
    for index in range(count):
        name = f"utt{index:03d}.npy"
        frames = int(rng.integers(40, 80))
        np.save(directory / "fbank" / name, rng.standard_normal((NUM_FEATS, frames)).astype(np.float32))
        if transcribed:
            save_text(directory / "text" / name, sentence(rng))


@pytest.fixture
def own_corpus(tmp_path):
    """Speech partitions train-clean-100, dev-clean, test-other (a transcribed copy of dev-clean) and
    test-clean (features only, with references.tsv beside them); text partitions train and valid."""
    rng = np.random.default_rng(5)
    speech, text = tmp_path / "corpus" / "speech", tmp_path / "corpus" / "text"
    write_speech(speech / "train-clean-100", 12, rng)
    write_speech(speech / "dev-clean", 6, rng)
    shutil.copytree(speech / "dev-clean", speech / "test-other")
    write_speech(speech / "test-clean", 4, rng, transcribed=False)
    references = speech / "test-clean" / "references.tsv"
    references.write_text("".join(f"utt{index:03d}\t{sentence(rng)}\n" for index in range(4)))
    for partition, count in (("train", 40), ("valid", 12)):
        os.makedirs(text / partition)
        for index in range(count):
            save_text(text / partition / f"{index:04d}.npy", sentence(rng))
    return {"speech": speech, "text": text, "references": references}


def own_config(corpus):
    """digits.yaml without its corpus section, pointed at the corpus above, with tiny sizes."""
    config = shrink(yaml.safe_load((EXAMPLES / "digits.yaml").read_text()))
    del config["corpus"]
    lm, asr = config["language_model"], config["recognizer"]
    lm["run_name"], asr["run_name"] = "own-lm", "own-asr"
    lm["data"].update(root=str(corpus["text"]), partitions={"train": "train", "dev": "valid", "test": None})
    asr["data"].update(root=str(corpus["speech"]), num_feats=NUM_FEATS, batch_size=4,
                       partitions={"train": "train-clean-100", "dev": "dev-clean", "test": "test-clean"})
    asr["model"]["input_dim"] = NUM_FEATS
    config["evaluation"]["references"] = str(corpus["references"])
    return config


def write_config(path, config):
    path.write_text(yaml.safe_dump(config))
    return path


def test_own_corpus_with_other_partition_names_runs_and_decodes_the_best_checkpoint(tmp_path, own_corpus):
    config = own_config(own_corpus)
    config["recognizer"]["epochs"] = 2
    config["recognizer"]["data"]["partitions"]["test"] = "test-other"
    del config["evaluation"]["references"]  # test-other is scored against its own transcripts
    run = run_script(write_config(tmp_path / "own.yaml", config), tmp_path)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "its evaluation is skipped" in run.stdout  # no test partition for the language model

    lines = run.stdout[run.stdout.rindex("WER %"):].splitlines()
    assert [line.split()[0] for line in lines[2:5]] == ["greedy", "beam", "beam"]
    assert "6 test utterances of test-other, scored against the test partition's transcripts." in lines
    run_dir = Path("expts") / "own-asr"
    best = torch.load(tmp_path / run_dir / "checkpoints" / "checkpoint-best-metric-model.pth",
                      weights_only=True)
    assert (f"Decoded with {run_dir / 'checkpoints' / 'checkpoint-best-metric-model.pth'}, the best-metric "
            f"checkpoint: epoch {best['epoch']} of 0-1, validation CER {best['best_metric']:.2f}%.") in lines

    text_dir = tmp_path / run_dir / "text"
    names = [f"utt{index:03d}" for index in range(6)]
    transcriptions = {setting: json.loads((text_dir / f"text_test_{setting}_results.json").read_text())
                      for setting in ("greedy", "beam_10", "beam_10_lm")}
    assert all([record["name"] for record in records] == names for records in transcriptions.values())
    # test-other is dev-clean: the greedy test transcriptions are the validation ones of the epoch
    # whose checkpoint was decoded, whichever epoch that was.
    validation = json.loads((text_dir / f"text_val_epoch_{best['epoch']}.json").read_text())
    assert [record["generated"] for record in transcriptions["greedy"]] == \
        [record["generated"] for record in validation]


# ---------------------------------------------------------------------------
# the configuration, checked whole before anything trains


def parent_and_key(config, path):
    *sections, key = path.split(".")
    for section in sections:
        config = config[section]
    return config, key


def remove(path):
    def change(config):
        parent, key = parent_and_key(config, path)
        del parent[key]
    return change


def assign(path, value):
    def change(config):
        parent, key = parent_and_key(config, path)
        parent[key] = value
    return change


@pytest.mark.parametrize("change, problem", [
    (remove("evaluation"), "evaluation: missing"),
    (remove("evaluation.lm_weight"), "evaluation.lm_weight: missing"),
    (remove("recognizer.loss"), "recognizer.loss: missing"),
    (remove("recognizer.data.norm"), "recognizer.data.norm: missing"),
    (remove("recognizer.run_name"), "recognizer.run_name: missing"),
    (remove("recognizer.data.specaug_conf.num_time_mask"), "recognizer.data.specaug_conf.num_time_mask: missing"),
    (assign("recognizer.optimizer.lr", float("nan")), "recognizer.optimizer.lr: Input should be a finite number"),
    (assign("language_model.optimizer.lr", "fast"), "language_model.optimizer.lr: Input should be a valid number"),
    (assign("recognizer.optimizer.adamw.eps", "1e-8"), "recognizer.optimizer.adamw.eps: Input should be a valid "
                                                       "number (YAML reads numbers in quotes"),
    (assign("recognizer.epochs", -1), "recognizer.epochs: Input should be greater than or equal to 1"),
    (assign("language_model.epochs", 0), "language_model.epochs: Input should be greater than or equal to 1"),
    (assign("recognizer.data.batch_size", 0), "recognizer.data.batch_size: Input should be greater than or equal"),
    (assign("recognizer.training.gradient_accumulation_steps", 0.5),
     "recognizer.training.gradient_accumulation_steps: Input should be a valid integer"),
    (assign("recognizer.training.use_wandb", "false"), "recognizer.training.use_wandb: Input should be a valid boolean"),
    (assign("recognizer.model.dropout", 1.5), "recognizer.model.dropout: Input should be less than 1"),
    (assign("recognizer.model.reduction_method", "cnn"), "recognizer.model.reduction_method: Input should be 'conv'"),
    (assign("recognizer.optimizer", [{"name": "adamw"}]), "recognizer.optimizer: expected a section of keys, got list"),
    (assign("language_model.data", "corpus/text"), "language_model.data: expected a section of keys, got str"),
    (assign("recognizer.loss", None), "recognizer.loss: expected a section of keys, got nothing"),
    (assign("recognizer.scheduler.cosine", {"T_maks": 6}), "recognizer.scheduler.cosine.T_maks: unknown key"),
    (assign("recognizer.data.num_feats", 80), "recognizer.data: num_feats (80) differs from recognizer.model.input_dim"),
    (assign("recognizer.model.max_len", 200), "recognizer.model.max_len: 200 is below 250 (1000 // time_reduction)"),
    (assign("recognizer.model.num_encoder_heads", 5), "recognizer.model.num_encoder_heads: d_model (32) must be a "
                                                      "multiple of num_encoder_heads (5)"),
    (assign("recognizer.model.d_ff_decoder", 128), "recognizer: model.d_ff_decoder (128) differs from "
                                                   "language_model.model.d_ff (64)"),
    (assign("recognizer.run_name", "own-lm"), "recognizer: run_name 'own-lm' is the language model's too"),
    (assign("recognizer.optimizer.name", "sgd"), "recognizer.optimizer: name 'sgd' needs its settings"),
    (assign("recognizer.scheduler.name", "reduce_lr"), "recognizer.scheduler: reduce_lr cannot follow a warm-up"),
    (assign("language_model.scheduler.warmup", {"enabled": True, "epochs": 1}),
     "language_model.scheduler: warmup.epochs (1) must be fewer than epochs (1)"),
    (assign("recognizer.data.partitions", {"train": "train-clean-100", "test": None}),
     "recognizer.data.partitions.test: Input should be a valid string"),
])
def test_a_configuration_mistake_is_one_line_naming_its_key(own_corpus, change, problem):
    config = own_config(own_corpus)
    config["recognizer"]["scheduler"]["warmup"]["enabled"] = True  # the reduce_lr case needs one
    config["recognizer"]["epochs"] = 3
    change(config)
    problems = digits_config.problems_of(config)
    assert len(problems) == 1 and problems[0].startswith(problem), problems


def test_every_configuration_mistake_is_reported_at_once(own_corpus):
    config = own_config(own_corpus)
    remove("evaluation.lm_weight")(config)
    assign("recognizer.optimizer.lr", "fast")(config)
    assign("language_model.training", ["gradient_accumulation_steps", 1])(config)
    assert [problem.split(":")[0] for problem in digits_config.problems_of(config)] == [
        "language_model.training", "recognizer.optimizer.lr", "evaluation.lm_weight"]


def test_left_out_keys_take_the_script_defaults(own_corpus):
    config = own_config(own_corpus)
    del config["language_model"]["data"]["partitions"]
    config["recognizer"]["epochs"] = 30
    config["recognizer"]["scheduler"] = {"name": "CoSiNe_WaRm", "warmup": {"enabled": True, "epochs": 3}}
    filled = digits_config.with_defaults(config)
    assert filled["language_model"]["data"]["partitions"] == {"train": "train", "dev": "dev", "test": "test-clean"}
    assert filled["recognizer"]["scheduler"]["cosine_warm"] == {"T_0": 30}
    assert filled["language_model"]["scheduler"]["cosine"]["T_max"] == config["language_model"]["epochs"]


# ---------------------------------------------------------------------------
# the corpus on disk and the references, checked before anything trains


def run_in_process(config, tmp_path, monkeypatch, capsys):
    """The script's main on `config`: (exit status, stderr lines); the run must stop before training."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        train_digits.main(["--config", str(write_config(tmp_path / "own.yaml", config))])
    output = capsys.readouterr()
    assert not (tmp_path / "expts").exists() and "Language model" not in output.out
    return stopped.value.code, output.err.splitlines()


def rename_test_partition(config, corpus):
    config["recognizer"]["data"]["partitions"]["test"] = "test-other"
    del config["evaluation"]["references"]
    shutil.rmtree(corpus["speech"] / "test-other" / "text")


def drop_transcript(config, corpus):
    os.remove(corpus["speech"] / "dev-clean" / "text" / "utt003.npy")


def wrong_feature_size(config, corpus):
    config["recognizer"]["data"]["num_feats"] = config["recognizer"]["model"]["input_dim"] = 20


def references_lines(lines):
    def change(config, corpus):
        corpus["references"].write_text("".join(line + "\n" for line in lines))
    return change


@pytest.mark.parametrize("change, problems", [
    (lambda config, corpus: config["recognizer"]["data"].update(root=f"{corpus['speech']}-moved"),
     "recognizer.data.root: {speech}-moved is not a directory"),
    (lambda config, corpus: shutil.rmtree(corpus["text"]), "language_model.data.root: {text} is not a directory"),
    (lambda config, corpus: config["recognizer"]["data"]["partitions"].update(dev="dev"),
     "recognizer.data.partitions.dev: {speech}/dev/fbank does not exist"),
    (lambda config, corpus: config["language_model"]["data"]["partitions"].update(test="test-clean"),
     "language_model.data.partitions.test: {text}/test-clean does not exist (null skips"),
    (rename_test_partition, "recognizer.data.partitions.test: {speech}/test-other/text does not exist; the speech "
                            "dataset reads a partition without transcripts only under the name test-clean"),
    (drop_transcript, "recognizer.data.partitions.dev: {speech}/dev-clean: fbank/ and text/ must hold the same file "
                      "names, as they are paired in sorted order; no transcript for 1 of the feature files (utt003.npy)"),
    (wrong_feature_size, "recognizer.data.num_feats: 20 (and recognizer.model.input_dim), but feature files are "
                         "num_feats x frames and {speech}/train-clean-100/fbank/utt000.npy has shape (16, "),
    (lambda config, corpus: os.remove(corpus["references"]), "evaluation.references: {references} does not exist"),
    (references_lines(["utt000\tone", "utt001\ttwo", "utt003\tfour"]),
     "{references}: no reference for 1 of the feature files of {speech}/test-clean: utt002"),
    (references_lines(["utt000\tone", "utt001\ttwo", "utt002\tthree", "utt003\tfour", "utt004\tfive"]),
     "{references}: no feature file of {speech}/test-clean for 1 of its names: utt004"),
    (references_lines(["utt000\tone", "utt001 two", "utt002\tthree", "utt003\tfour"]),
     ["{references}: line 2: expected 'name<TAB>text'",
      "{references}: no reference for 1 of the feature files of {speech}/test-clean: utt001"]),
    (references_lines(["utt000\tone", "utt001\ttwo", "utt002.npy\tthree", "utt002\tthree", "utt003\tfour"]),
     "{references}: names given more than once: utt002 (lines 3, 4)"),
])
def test_a_corpus_mistake_stops_the_script_before_training(tmp_path, monkeypatch, capsys, own_corpus,
                                                          change, problems):
    config = own_config(own_corpus)
    change(config, own_corpus)
    status, lines = run_in_process(config, tmp_path, monkeypatch, capsys)
    expected = [problems] if isinstance(problems, str) else problems
    assert status == 2 and lines[-1].startswith(f"{len(expected)} problem(s) with ")
    assert len(lines) == len(expected) + 1 and all(
        line.startswith("error: " + problem.format(**own_corpus)) for line, problem in zip(lines, expected)), lines


def empty_file(path, corpus):
    path.write_text("")


def broken_sections(path, corpus):
    config = own_config(corpus)
    assign("recognizer.data.specaug_conf", [])(config)
    assign("recognizer.optimizer.lr", float("nan"))(config)
    remove("evaluation.lm_weight")(config)
    write_config(path, config)


def unmatched_references(path, corpus):
    references_lines(["utt000\tone", "utt002\tthree", "utt003\tfour"])(None, corpus)
    write_config(path, own_config(corpus))


@pytest.mark.parametrize("write, problems", [
    (empty_file, ["{config}: the file is empty"]),
    (broken_sections, ["recognizer.data.specaug_conf: expected a section of keys, got list",
                       "recognizer.optimizer.lr: Input should be a finite number, got nan",
                       "evaluation.lm_weight: missing"]),
    (unmatched_references, ["{references}: no reference for 1 of the feature files of {speech}/test-clean: utt001"]),
])
def test_the_command_stops_before_training_with_a_line_per_mistake(tmp_path, own_corpus, write, problems):
    config = tmp_path / "config.yaml"
    write(config, own_corpus)
    run = run_script(config, tmp_path)
    lines = run.stderr.splitlines()
    assert run.returncode == 2 and not (tmp_path / "expts").exists() and "Language model" not in run.stdout
    assert len(lines) == len(problems) + 1 and all(
        line.startswith("error: " + problem.format(config=config, **own_corpus))
        for line, problem in zip(lines, problems)), lines


def test_references_in_any_order_are_matched_to_the_decoding_order(own_corpus):
    references_lines(["utt002.npy\tthree", "utt000\tone", "utt003\tfour", "utt001\ttwo"])(None, own_corpus)
    files = sorted(str(path) for path in (own_corpus["speech"] / "test-clean" / "fbank").iterdir())
    assert digits_data.references_in_order(own_corpus["references"], files) == ["one", "two", "three", "four"]
