"""The rows every benchmark script hands back from `main()`, for bench/run_all.py.

A bench script prints its own table for a reader and returns the same headline
numbers as (figure, unit, value) rows, so the collected table never depends on
the layout of any script's printed text.  A figure's name carries the script,
the setting and the side it measures, so a row still reads unambiguously when
set beside the rows of every other script.
"""

from typing import NamedTuple


class Figure(NamedTuple):
    figure: str
    unit: str
    value: float


def compared(name, unit, ours, plain, ratio):
    """The rows of one side-by-side measurement: each side in `unit`, then the ratio.

    `ours`, `plain` and `ratio` are (label, value) pairs, e.g. ("vornic", 0.8),
    ("plain", 1.6), ("plain/vornic", 2.0); the ratio's label says which way it
    reads, since the scripts differ in the direction they print.
    """
    return [Figure(f"{name}: {label}", unit, float(value)) for label, value in (ours, plain)] + [
        Figure(f"{name}: {ratio[0]}", "x", float(ratio[1]))]


def threads_label(count):
    """The thread count as figure names carry it: "1 thread", "4 threads"."""
    return f"{count} thread{'' if count == 1 else 's'}"
