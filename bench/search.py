"""Milliseconds per step of greedy, beam and sampling search, beside plain PyTorch.

The plain version is the literal Python form of the same rules
(tests/decoding/reference_search.py).  The score function is a table look-up by
last token, so the search itself is what is timed; the end token never wins, so
every search runs all its steps.  Each figure is the median over interleaved
rounds (project, plain, project, plain, ...), so a drift of the machine's speed
touches both sides alike; the ratio is plain / project, higher is better.

    python bench/search.py [--rounds N] [--threads 1 0]   (0: PyTorch's default count)
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import torch

# Run from a checkout with the extensions built in place.
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "decoding"))

import reference_search as plain  # noqa: E402
from figures import compared, threads_label  # noqa: E402
from vornic.decoding.token_search import SequenceGenerator  # noqa: E402

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "1"]

BATCH, BEAM_WIDTH, VOCAB, MAX_LENGTH, PROMPT_LENGTH = 50, 10, 1000, 60, 4


class Tokenizer:
    eos_id, pad_id, num_classes = VOCAB - 1, 0, VOCAB


class TableScores:
    """Next-token logits by last token; counts its calls (one per step)."""

    def __init__(self):
        generator = torch.Generator().manual_seed(0)
        self.table = torch.randn(VOCAB, VOCAB, generator=generator)
        self.table[:, Tokenizer.eos_id] = -1e4
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return self.table[x[:, -1]]


def cases(score_fn, prompts):
    """(name, project search, plain search) for every setting."""
    generator = SequenceGenerator(score_fn, Tokenizer(), MAX_LENGTH)
    same = (score_fn, Tokenizer(), MAX_LENGTH, prompts)
    for penalty in (1.0, 1.2):
        yield (
            f"greedy  repeat penalty {penalty}",
            lambda p=penalty: generator.generate_greedy(prompts, repeat_penalty=p),
            lambda p=penalty: plain.greedy(*same, penalty=p),
        )
    for penalty in (1.0, 1.2):
        yield (
            f"beam    repeat penalty {penalty}",
            lambda p=penalty: generator.generate_beam(prompts, BEAM_WIDTH, repeat_penalty=p),
            lambda p=penalty: plain.beam(*same, BEAM_WIDTH, penalty=p),
        )
    yield ("sample  no filter", lambda: generator.generate_sample(prompts), lambda: plain.sample(*same))
    yield (
        "sample  top_k 50, top_p 0.9",
        lambda: generator.generate_sample(prompts, 1.0, 50, 0.9),
        lambda: plain.sample(*same, 1.0, 50, 0.9),
    )


def ms_per_step(search, score_fn):
    score_fn.calls = 0
    start = time.perf_counter()
    search()
    return 1000.0 * (time.perf_counter() - start) / score_fn.calls


def measure(score_fn, prompts, rounds):
    """Prints one row per setting, medians of `rounds` interleaved rounds; returns
    them as figures."""
    settings = list(cases(score_fn, prompts))
    times = {name: ([], []) for name, _, _ in settings}
    for name, project, reference in settings:  # warm-up, untimed
        project()
        reference()
    for round_index in range(rounds):
        for name, project, reference in settings:
            # Alternate which side runs first, so neither always meets a warm cache.
            order = [(0, project), (1, reference)]
            for side, search in order if round_index % 2 == 0 else order[::-1]:
                times[name][side].append(ms_per_step(search, score_fn))
    figures, threads = [], threads_label(torch.get_num_threads())
    for name, (project_ms, plain_ms) in times.items():
        ours, theirs = statistics.median(project_ms), statistics.median(plain_ms)
        print(f"  {name:<30} {ours:8.3f} {theirs:9.3f} {theirs / ours:7.2f}x")
        figures += compared(f"search {' '.join(name.split())}, {threads}", "ms/step",
                            ("vornic", ours), ("plain", theirs), ("plain/vornic", theirs / ours))
    return figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 0])
    options = parser.parse_args(argv)

    default_threads = torch.get_num_threads()
    torch.manual_seed(0)
    score_fn = TableScores()
    prompts = torch.randint(1, VOCAB - 1, (BATCH, PROMPT_LENGTH))
    print(f"B={BATCH}, K={BEAM_WIDTH}, V={VOCAB}, max_length={MAX_LENGTH}, prompt length {PROMPT_LENGTH}, cpu")
    figures = []
    with torch.inference_mode():
        for threads in options.threads:
            torch.set_num_threads(threads or default_threads)
            print(f"\n{torch.get_num_threads()} thread(s), median of {options.rounds} rounds, ms/step:")
            print(f"  {'':<30} {'vornic':>8} {'plain':>9} {'ratio':>8}")
            figures += measure(score_fn, prompts, options.rounds)
    torch.set_num_threads(default_threads)
    return figures


if __name__ == "__main__":
    main()
