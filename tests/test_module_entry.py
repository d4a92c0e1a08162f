import subprocess
import sys
import textwrap
from pathlib import Path


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    ).stdout


def test_error_while_a_module_loads_reaches_the_importer_unchanged():
    # A dependency that fails to import must surface as its own error, not as a
    # generic "initialization failed" ImportError wrapped around it.
    out = run_python(
        """
        import sys
        sys.modules["torchaudio"] = None
        try:
            import vornic.data.speech_corpus
        except BaseException as error:
            print(type(error).__name__, error, error.__cause__, sep="|")
        """
    )
    assert out.startswith("ModuleNotFoundError|No module named 'torchaudio.transforms'")
    assert out.rstrip().endswith("|None")


def compiled_modules():
    """Every extension module of the package, by the source tree: csrc/<pkg>/.../<name>.cpp."""
    csrc = Path(__file__).resolve().parents[1] / "csrc"
    return sorted(
        ".".join(source.relative_to(csrc).with_suffix("").parts)
        for package in ("vornic", "tavrix")
        for source in (csrc / package).rglob("*.cpp")
    )


def test_every_module_is_a_compiled_extension():
    out = run_python(
        f"""
        import importlib, importlib.machinery
        for name in {compiled_modules()!r}:
            module = importlib.import_module(name)
            assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader), name
        print("ok")
        """
    )
    assert out == "ok\n"
