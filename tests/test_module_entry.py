import subprocess
import sys
import textwrap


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


def test_every_module_is_a_compiled_extension():
    out = run_python(
        """
        import importlib, importlib.machinery
        names = ["vornic.model.masks", "vornic.model.place_signal", "vornic.model.residual_units",
                 "vornic.model.context_blocks", "vornic.model.causal_blocks",
                 "vornic.model.acoustic_front", "vornic.model.transformers",
                 "vornic.decoding.token_search", "vornic.data.tokenizer",
                 "vornic.data.speech_corpus", "vornic.data.text_corpus",
                 "vornic.data.batch_report", "vornic.utils.step_rule", "vornic.utils.rate_plan",
                 "tavrix.nn.activation"]
        for name in names:
            module = importlib.import_module(name)
            assert isinstance(module.__spec__.loader, importlib.machinery.ExtensionFileLoader), name
        print("ok")
        """
    )
    assert out == "ok\n"
