"""Fixtures of the trainer tests: a working directory per test and the trainers
written in C++ for the tests."""

from pathlib import Path

import matplotlib.pyplot as plt
import pytest

from coach_kit import make_trainer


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
