"""Runs every benchmark script of bench/ and prints their headline figures as one table.

Each script is imported as a module and its `main(argv)` called: it measures,
prints its own tables (sent to stderr here, where they show how the run goes)
and returns its headline numbers as (figure, unit, value) rows
(bench/figures.py), so nothing here depends on the layout of printed text.
`--quick` hands each script its own QUICK_ARGS, fewer rounds of the same
settings (a smaller corpus for data loading, whose figures name its size), so
the whole table takes a few minutes.  A script that fails becomes a row naming
its error, the others still run, and the exit status is 1.

    python bench/run_all.py [--quick] [--only NAME ...]
"""

import argparse
import contextlib
import importlib.util
import math
import os
import sys
import time
import traceback
from pathlib import Path

import torch

BENCH = Path(__file__).resolve().parent
# A script run as a program finds its helpers in its own folder; give the
# scripts imported from here the same.
if str(BENCH) not in sys.path:
    sys.path.insert(0, str(BENCH))

from figures import Figure  # noqa: E402

# Files of bench/ that are not benchmarks themselves.
HELPERS = {"run_all.py", "figures.py"}


def scripts():
    return sorted(path for path in BENCH.glob("*.py") if path.name not in HELPERS)


def load(path):
    """The script at `path` as a fresh module, under a name no installed module has."""
    located = importlib.util.spec_from_file_location(f"bench_{path.stem}", path)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    return module


def collect(module, argv):
    """Runs the script's `main(argv)`; returns the figures it measured."""
    if not callable(getattr(module, "main", None)):
        raise RuntimeError("has no main(argv) to call")
    figures = module.main(argv)
    if not figures:
        raise RuntimeError("main() returned no figures")
    return [Figure(str(figure), str(unit), float(value)) for figure, unit, value in figures]


@contextlib.contextmanager
def isolated():
    """Gives each script the working directory and torch thread count the run
    started with, whatever the previous script left behind; the script's own
    tables go to stderr, keeping stdout for the collected table."""
    directory, threads = os.getcwd(), torch.get_num_threads()
    try:
        with contextlib.redirect_stdout(sys.stderr):
            yield
    finally:
        os.chdir(directory)
        torch.set_num_threads(threads)


def run(paths, quick):
    """(rows, failures): the figures of every script in order as (figure, unit,
    value text) rows, a failed script giving one row with its error instead."""
    rows, failures = [], 0
    for index, path in enumerate(paths, 1):
        progress = f"[{index}/{len(paths)}] {path.name}"
        start = time.perf_counter()
        try:
            with isolated():
                module = load(path)
                argv = list(getattr(module, "QUICK_ARGS", [])) if quick else []
                print(f"{progress} {' '.join(argv)}".rstrip(), file=sys.stderr, flush=True)
                figures = collect(module, argv)
        # SystemExit too: argparse and the scripts' own consistency checks exit
        # through it, and one script must not end the whole run.
        except (Exception, SystemExit) as error:
            traceback.print_exc()
            failures += 1
            message = " ".join(f"{type(error).__name__}: {error}".split())
            rows.append((f"{path.stem}: failed", "error", message))
            print(f"{progress} failed after {time.perf_counter() - start:.0f} s",
                  file=sys.stderr, flush=True)
            continue
        rows += [(figure, unit, format_value(value)) for figure, unit, value in figures]
        print(f"{progress}: {len(figures)} figures in {time.perf_counter() - start:.0f} s",
              file=sys.stderr, flush=True)
    return rows, failures


def format_value(value):
    """Three significant digits, and every digit of the integer part."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    decimals = min(max(0, 2 - math.floor(math.log10(abs(value)))), 6)
    return f"{value:,.{decimals}f}"


def table(rows):
    """Figures and units left-aligned, values right-aligned; an error message,
    left out of the width, runs on past the column."""
    rows = [("figure", "unit", "value"), *rows]
    figure_width, unit_width = (max(len(row[column]) for row in rows) for column in (0, 1))
    value_width = max(len(value) for _, unit, value in rows if unit != "error")
    return "\n".join(f"{figure:<{figure_width}}  {unit:<{unit_width}}  {value:>{value_width}}"
                     for figure, unit, value in rows)


def main(argv=None):
    available = scripts()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="each script's short settings (its QUICK_ARGS), a few minutes in all")
    parser.add_argument("--only", nargs="+", metavar="NAME", choices=[p.stem for p in available],
                        help="run only these scripts (file names without .py)")
    options = parser.parse_args(argv)
    chosen = [path for path in available if not options.only or path.stem in options.only]

    rows, failures = run(chosen, options.quick)
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"torch {torch.__version__}, {cpus} usable CPUs, "
          f"{torch.get_num_threads()} intra-op threads by default, "
          f"{'quick' if options.quick else 'full'} settings")
    print(table(rows))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
