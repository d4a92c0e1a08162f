"""Forward and backward time of tavrix's array Softmax beside plain NumPy.

The NumPy version is the same arithmetic written directly (shift by the maximum,
exponential, normalise; a * (g - sum(g * a))), so the ratio is the cost of
driving NumPy from C++ through the interpreter plus the axis moves and reshapes
of the backward pass.  Each round times both versions back to back, in
alternating order; the figures are medians over the rounds.

    python bench/array_softmax.py [--rounds N] [--calls N] [--dtype float32|float64]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from figures import compared
from tavrix.nn.activation import Softmax

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "3", "--calls", "5"]

CASES = [
    ((64, 1000), -1),
    ((64, 1000), 0),
    ((32, 128, 128), -1),
    ((32, 128, 128), 1),
    ((8, 16, 50, 50), 1),
]


def numpy_forward(z, axis):
    exps = np.exp(z - z.max(axis=axis, keepdims=True))
    return exps / exps.sum(axis=axis, keepdims=True)


def numpy_backward(a, grad, axis):
    return a * (grad - (grad * a).sum(axis=axis, keepdims=True))


def ms_per_call(run, calls):
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return 1000.0 * (time.perf_counter() - start) / calls


def interleaved_medians(ours, plain, rounds, calls):
    """Median ms per call of each, timed in alternating order round by round."""
    ours(), plain()  # warm-up: first-touch allocations, caches
    ours_ms, plain_ms = [], []
    for round_index in range(rounds):
        if round_index % 2 == 0:
            ours_ms.append(ms_per_call(ours, calls))
            plain_ms.append(ms_per_call(plain, calls))
        else:
            plain_ms.append(ms_per_call(plain, calls))
            ours_ms.append(ms_per_call(ours, calls))
    return statistics.median(ours_ms), statistics.median(plain_ms)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--dtype", default="float32", choices=["float32", "float64"])
    options = parser.parse_args(argv)

    rng = np.random.default_rng(0)
    print(f"{options.dtype}, median of {options.rounds} interleaved rounds of "
          f"{options.calls} calls")
    figures = []
    print(f"{'shape':<18}{'axis':>5}  {'pass':<9}{'tavrix ms':>10}{'numpy ms':>10}{'ratio':>8}")
    for shape, axis in CASES:
        z = (rng.standard_normal(shape) * 5).astype(options.dtype)
        grad = rng.standard_normal(shape).astype(options.dtype)
        layer = Softmax(axis)
        a = layer.forward(z)
        np.testing.assert_allclose(a, numpy_forward(z, axis), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(layer.backward(grad), numpy_backward(a, grad, axis),
                                   rtol=1e-4, atol=1e-6)
        passes = [
            ("forward", lambda: layer.forward(z), lambda: numpy_forward(z, axis)),
            ("backward", lambda: layer.backward(grad), lambda: numpy_backward(a, grad, axis)),
        ]
        setting = f"array_softmax {options.dtype} {'x'.join(map(str, shape))} axis {axis}"
        for name, ours, plain in passes:
            ours_ms, plain_ms = interleaved_medians(ours, plain, options.rounds, options.calls)
            print(f"{str(shape):<18}{axis:>5}  {name:<9}{ours_ms:>10.3f}{plain_ms:>10.3f}"
                  f"{ours_ms / plain_ms:>8.2f}")
            figures += compared(f"{setting} {name}", "ms/call", ("tavrix", ours_ms),
                                ("numpy", plain_ms), ("tavrix/numpy", ours_ms / plain_ms))
    return figures


if __name__ == "__main__":
    main()
