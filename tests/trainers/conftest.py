"""Fixtures of the trainer tests: a working directory per test, the trainers
written in C++ for the tests, the corpus of the language-model tests and a
recorder of progress bars."""

from pathlib import Path
from types import SimpleNamespace

import matplotlib.pyplot as plt
import pytest
import tqdm

from coach_kit import make_trainer
from lm_kit import TEXTS, load_partition, tokenizer, write_partition


@pytest.fixture(scope="session")
def trainer_probe(build_probe):
    return build_probe(Path(__file__).resolve().with_name("trainer_probe.cpp"))


@pytest.fixture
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


@pytest.fixture(scope="session")
def lm_corpus(tmp_path_factory):
    """The tokenizer and the text partitions of the language-model tests, loaded
    once: `train` (seven sentences) and `short` (none longer than ten ids)."""
    root = tmp_path_factory.mktemp("lm_corpus")
    write_partition(root, "train", TEXTS)
    write_partition(root, "short", ["tea at ten", "an ant"])
    tok = tokenizer()
    return SimpleNamespace(tokenizer=tok, train=load_partition(root, "train", tok),
                           short=load_partition(root, "short", tok))


@pytest.fixture
def bars(monkeypatch):
    """Every progress bar made while the test runs, with the arguments it was
    made with and the postfix values it was given."""
    made = []

    class RecordingBar(tqdm.tqdm):
        def __init__(self, *args, **kwargs):
            self.made_with, self.postfixes = (args, kwargs), []
            made.append(self)
            super().__init__(*args, **kwargs)

        def set_postfix(self, *args, **kwargs):
            self.postfixes.append(kwargs)
            super().set_postfix(*args, **kwargs)

    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    return made
