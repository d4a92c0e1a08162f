"""bench/run_all.py: the rows it collects from a bench script, and how a failing
script shows in the table without stopping the others."""

import importlib.util
import math
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.fixture(scope="module")
def run_all():
    located = importlib.util.spec_from_file_location("run_all", BENCH / "run_all.py")
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


def test_collects_named_numeric_rows_from_a_script(run_all):
    # The cheapest script, one call per round: only the rows' shape is checked.
    figures = run_all.collect(run_all.load(BENCH / "array_softmax.py"),
                              ["--rounds", "1", "--calls", "1"])
    assert figures
    for row in figures:
        assert len(row) == 3
        figure, unit, value = row
        assert figure.strip() and unit.strip()
        assert isinstance(value, float) and math.isfinite(value) and value > 0
    assert len({figure for figure, _, _ in figures}) == len(figures)
    # Each measurement gives both sides and their ratio.
    assert [unit for _, unit, _ in figures[:3]] == ["ms/call", "ms/call", "x"]


@pytest.mark.parametrize("body, message", [
    ("def main(argv=None):\n    raise ValueError('corpus too small')\n",
     "ValueError: corpus too small"),
    # argparse and the scripts' own checks leave through SystemExit.
    ("def main(argv=None):\n    raise SystemExit('the plain twin disagrees')\n",
     "SystemExit: the plain twin disagrees"),
    ("def main(argv=None):\n    print('figures printed only')\n",
     "RuntimeError: main() returned no figures"),
    ("FIGURES = []\n", "RuntimeError: has no main(argv) to call"),
])
def test_a_failing_script_is_one_error_row_and_the_rest_still_run(run_all, tmp_path, body,
                                                                  message):
    broken, working = tmp_path / "broken.py", tmp_path / "working.py"
    broken.write_text(body)
    working.write_text("QUICK_ARGS = ['--short']\n"
                       "def main(argv=None):\n    return [('working ' + ' '.join(argv), 'ms', 2)]\n")
    rows, failures = run_all.run([broken, working], quick=True)
    assert failures == 1
    assert rows == [("broken: failed", "error", message), ("working --short", "ms", "2.00")]
