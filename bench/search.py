"""Milliseconds per step of greedy, beam and sampling search.

The score function is a table look-up by last token, so the search itself is what
is timed.  The end token never wins, so every search runs all its steps.

    python bench/search.py [--repeats N] [--device cpu|cuda]
"""

import argparse
import sys
import time
from pathlib import Path

import torch

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vornic.decoding.token_search import SequenceGenerator

BATCH, BEAM_WIDTH, VOCAB, MAX_LENGTH, PROMPT_LENGTH = 50, 10, 1000, 60, 4


class Tokenizer:
    eos_id, pad_id, num_classes = VOCAB - 1, 0, VOCAB


class TableScores:
    """Next-token logits by last token; counts its calls (one per step)."""

    def __init__(self, device):
        generator = torch.Generator().manual_seed(0)
        self.table = torch.randn(VOCAB, VOCAB, generator=generator).to(device)
        self.table[:, Tokenizer.eos_id] = -1e4
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return self.table[x[:, -1]]


def ms_per_step(search, score_fn, repeats):
    """Best of `repeats` runs after one untimed warm-up, in ms per score-function call."""
    search()
    best = float("inf")
    for _ in range(repeats):
        score_fn.calls = 0
        start = time.perf_counter()
        search()
        if torch.cuda.is_available():
            torch.cuda.synchronize()
        elapsed = time.perf_counter() - start
        best = min(best, 1000.0 * elapsed / score_fn.calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")
    options = parser.parse_args()

    torch.manual_seed(0)
    score_fn = TableScores(options.device)
    generator = SequenceGenerator(score_fn, Tokenizer(), MAX_LENGTH)
    prompts = torch.randint(1, VOCAB - 1, (BATCH, PROMPT_LENGTH), device=options.device)
    runs = [
        (f"greedy  B={BATCH}", "repeat penalty 1.0", lambda: generator.generate_greedy(prompts)),
        (
            f"greedy  B={BATCH}",
            "repeat penalty 1.2",
            lambda: generator.generate_greedy(prompts, repeat_penalty=1.2),
        ),
        (f"beam    B={BATCH} K={BEAM_WIDTH}", "repeat penalty 1.0", lambda: generator.generate_beam(prompts, BEAM_WIDTH)),
        (
            f"beam    B={BATCH} K={BEAM_WIDTH}",
            "repeat penalty 1.2",
            lambda: generator.generate_beam(prompts, BEAM_WIDTH, repeat_penalty=1.2),
        ),
        (f"sample  B={BATCH}", "no filter", lambda: generator.generate_sample(prompts)),
        (f"sample  B={BATCH}", "top_k 50, top_p 0.9", lambda: generator.generate_sample(prompts, 1.0, 50, 0.9)),
    ]
    print(f"V={VOCAB}, max_length={MAX_LENGTH}, prompt length {PROMPT_LENGTH}, device {options.device}")
    with torch.inference_mode():
        for name, setting, search in runs:
            print(f"{name:<20} {setting:<22} {ms_per_step(search, score_fn, options.repeats):8.3f} ms/step")


if __name__ == "__main__":
    main()
