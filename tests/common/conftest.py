"""Builds the probe extension of the shared C++ layer once per test session."""

import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    from torch.utils.cpp_extension import include_paths

    out = tmp_path_factory.mktemp("probe") / ("layer_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shutil.which("ccache") and "/usr/lib/ccache/g++"
    command = [
        compiler if compiler and os.path.exists(compiler) else "g++",
        "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
        "-I", str(ROOT / "csrc"), "-I", include_paths()[0],
        "-I", sysconfig.get_paths()["include"],
        str(Path(__file__).with_name("layer_probe.cpp")), "-o", str(out),
    ]
    subprocess.run(command, check=True)
    spec = importlib.util.spec_from_file_location("layer_probe", out)
    module = importlib.util.module_from_spec(spec)
    sys.modules["layer_probe"] = module
    spec.loader.exec_module(module)
    yield module
    del sys.modules["layer_probe"]
