"""Builds the trainers written in C++ for the tests, once per test session."""

from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def trainer_probe(build_probe):
    return build_probe(Path(__file__).resolve().with_name("trainer_probe.cpp"))
