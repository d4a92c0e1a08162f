"""Shared test set-up: headless plotting, tracking off, small corpora on disk, and
the builder of the test-only probe extensions."""

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

# Tests never open windows or reach the tracking service.
os.environ.setdefault("MPLBACKEND", "Agg")
os.environ.setdefault("WANDB_MODE", "disabled")


def save_transcript(path, text, as_objects):
    """One transcript file: its characters as string objects or as a fixed-width array."""
    chars = list(text)
    array = np.array(chars, dtype=object) if as_objects else np.array(chars, dtype="<U1")
    np.save(path, array, allow_pickle=as_objects)


@pytest.fixture
def speech_partition(tmp_path):
    """Writes <root>/<name>/fbank and text; transcripts alternate between both storage forms."""

    def write(name, features, texts=None, names=None):
        names = names or [f"{i}.npy" for i in range(len(features))]
        os.makedirs(tmp_path / name / "fbank")
        for file_name, matrix in zip(names, features):
            np.save(tmp_path / name / "fbank" / file_name, matrix)
        if texts is not None:
            os.makedirs(tmp_path / name / "text")
            for i, (file_name, text) in enumerate(zip(names, texts)):
                save_transcript(tmp_path / name / "text" / file_name, text, as_objects=i % 2 == 1)
        return str(tmp_path)

    return write


@pytest.fixture
def text_partition(tmp_path):
    """Writes <root>/<name>/<i>.npy transcripts, alternating both storage forms."""

    def write(name, texts, names=None):
        names = names or [f"{i}.npy" for i in range(len(texts))]
        os.makedirs(tmp_path / name, exist_ok=True)
        for i, (file_name, text) in enumerate(zip(names, texts)):
            save_transcript(tmp_path / name / file_name, text, as_objects=i % 2 == 1)
        return str(tmp_path)

    return write


def speech_config(root, **overrides):
    config = {
        "root": root,
        "norm": "none",
        "num_feats": 4,
        "specaug": False,
        "specaug_conf": {
            "apply_freq_mask": True,
            "num_freq_mask": 2,
            "freq_mask_width_range": 2,
            "apply_time_mask": True,
            "num_time_mask": 2,
            "time_mask_width_range": 3,
        },
    }
    config.update(overrides)
    return config


@pytest.fixture
def make_speech_config():
    return speech_config


@pytest.fixture(scope="session")
def build_probe(tmp_path_factory):
    """build_probe(source) compiles one C++ test source against csrc/ into an
    extension module named after the file, imports it and returns it.  The
    probes use pybind11 and the shared headers only, so they skip the torch
    libraries.  Compiling and linking are separate steps because ccache caches
    compilations only."""
    from torch.utils.cpp_extension import include_paths

    root = Path(__file__).resolve().parents[1]
    built = []

    def build(source):
        source = Path(source)
        name = source.stem
        directory = tmp_path_factory.mktemp(name)
        out = directory / (name + sysconfig.get_config_var("EXT_SUFFIX"))
        cached = shutil.which("ccache") and "/usr/lib/ccache/g++"
        compiler = cached if cached and os.path.exists(cached) else "g++"
        subprocess.run([
            compiler, "-std=c++17", "-O0", "-fPIC", "-fvisibility=hidden", "-c",
            "-I", str(root / "csrc"), "-I", include_paths()[0],
            "-I", sysconfig.get_paths()["include"],
            str(source), "-o", str(directory / (name + ".o")),
        ], check=True)
        subprocess.run(["g++", "-shared", str(directory / (name + ".o")), "-o", str(out)],
                       check=True)
        located = importlib.util.spec_from_file_location(name, out)
        module = importlib.util.module_from_spec(located)
        sys.modules[name] = module
        built.append(name)
        located.loader.exec_module(module)
        return module

    yield build
    for name in built:
        del sys.modules[name]
