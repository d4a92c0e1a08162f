"""Builds the probe extensions of the shared C++ layer once per test session."""

from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="session")
def probe(build_probe):
    return build_probe(HERE / "layer_probe.cpp")


@pytest.fixture(scope="session")
def context_probe(build_probe):
    return build_probe(HERE / "context_probe.cpp")
