"""Throughput of the datasets: construction and one pass over a DataLoader.

Builds a synthetic speech partition (80 filterbank rows, 300-1,500 frames per
utterance) and a text partition in a temporary directory, then prints how long
construction takes and how many utterances per second one epoch over a loader
with batch size 16 delivers, with and without worker processes.

    python bench/data_loading.py [--utterances 2000] [--transcripts 20000]
"""

import argparse
import contextlib
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset
from vornic.data.tokenizer import LexaTokenizer

BATCH_SIZE = 16
WORDS = ["THE", "SPEECH", "MODEL", "READS", "A", "LONG", "TRANSCRIPT", "OF", "WORDS", "AND", "NUMBERS"]


def random_sentence(rng):
    return " ".join(rng.choice(WORDS, size=rng.integers(5, 40)))


def write_speech_partition(root, name, count, min_frames, max_frames, rng):
    for sub in ("fbank", "text"):
        os.makedirs(os.path.join(root, name, sub))
    for i in range(count):
        frames = int(rng.integers(min_frames, max_frames + 1))
        np.save(os.path.join(root, name, "fbank", f"{i:06d}.npy"),
                rng.standard_normal((80, frames), dtype=np.float32))
        np.save(os.path.join(root, name, "text", f"{i:06d}.npy"), np.array(list(random_sentence(rng)), dtype=object),
                allow_pickle=True)


def write_text_partition(root, name, count, rng):
    os.makedirs(os.path.join(root, name))
    for i in range(count):
        np.save(os.path.join(root, name, f"{i:06d}.npy"), np.array(list(random_sentence(rng))))


def timed(function):
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def quietly(function):
    """Runs `function` without its loading line and progress bar."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return function()


def one_epoch(dataset, num_workers):
    loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH_SIZE, shuffle=True,
                                         collate_fn=dataset.collate_fn, num_workers=num_workers)
    for _ in loader:
        pass


def report(label, dataset, build_seconds):
    print(f"{label}: {len(dataset)} items built in {build_seconds:.2f} s "
          f"({len(dataset) / build_seconds:,.0f} items/s)")
    for workers in (0, 2):
        _, seconds = timed(lambda: one_epoch(dataset, workers))
        print(f"  one epoch, batch {BATCH_SIZE}, num_workers={workers}: {seconds:.2f} s "
              f"({len(dataset) / seconds:,.0f} items/s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--utterances", type=int, default=2000)
    parser.add_argument("--transcripts", type=int, default=20000)
    parser.add_argument("--min-frames", type=int, default=300)
    parser.add_argument("--max-frames", type=int, default=1500)
    options = parser.parse_args()

    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads in the main process")
    rng = np.random.default_rng(0)
    tokenizer = LexaTokenizer()
    with tempfile.TemporaryDirectory() as root:
        _, seconds = timed(lambda: write_speech_partition(
            root, "train-clean-100", options.utterances, options.min_frames, options.max_frames, rng))
        print(f"wrote {options.utterances} utterances in {seconds:.1f} s")
        write_text_partition(root, "lm-train", options.transcripts, rng)

        config = {"root": root, "norm": "global_mvn", "num_feats": 80, "specaug": True,
                  "specaug_conf": {"apply_freq_mask": True, "num_freq_mask": 2, "freq_mask_width_range": 27,
                                   "apply_time_mask": True, "num_time_mask": 2, "time_mask_width_range": 40}}
        speech, seconds = timed(lambda: quietly(lambda: ASRDataset("train-clean-100", config, tokenizer, True)))
        report("speech (global_mvn statistics, SpecAugment)", speech, seconds)

        text, seconds = timed(lambda: quietly(lambda: LMDataset("lm-train", {"root": root}, tokenizer)))
        report("text", text, seconds)


if __name__ == "__main__":
    main()
