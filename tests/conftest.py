"""Shared test set-up: headless plotting, tracking off, and small corpora on disk."""

import os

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
def cpp_probes(request, tmp_path_factory):
    """tests/cpp_probes.cpp compiled against csrc/, built once and kept in pytest's
    cache (ninja rebuilds it when the source or a header it includes changes)."""
    from torch.utils import cpp_extension

    cache = getattr(request.config, "cache", None)
    build = cache.mkdir("cpp_probes") if cache else tmp_path_factory.mktemp("cpp_probes")
    here = os.path.dirname(os.path.abspath(__file__))
    return cpp_extension.load(name="cpp_probes", sources=[os.path.join(here, "cpp_probes.cpp")],
                              extra_include_paths=[os.path.join(os.path.dirname(here), "csrc")],
                              extra_cflags=["-O0"], build_directory=str(build))
