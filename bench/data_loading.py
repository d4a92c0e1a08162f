"""Throughput of the datasets beside a straightforward NumPy/PyTorch loader of the same layout.

Writes a synthetic speech partition (80 filterbank rows, 300-1,500 frames per
utterance, transcripts as string-object arrays) and a text partition into a
temporary directory.  Each round builds both speech datasets (global mean and
variance statistics on) and both text datasets, and runs one shuffled loader
epoch over each (batch size 16, SpecAugment on for speech, loading in the main
process); the order of the two contenders alternates between rounds.  Prints
the median time of every measurement and the ratio NumPy / vornic (above 1:
vornic is faster).  On a machine shared with other work, --threads 1 keeps
torch's intra-op thread pool from turning the comparison into a measure of
the load.

    python bench/data_loading.py [--rounds 5] [--utterances 2000] [--transcripts 20000] [--threads 1]
"""

import argparse
import contextlib
import gc
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import torchaudio.transforms
from torch.nn.utils.rnn import pad_sequence

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from figures import compared, threads_label
from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset
from vornic.data.tokenizer import LexaTokenizer

BATCH_SIZE = 16
WORDS = ["THE", "SPEECH", "MODEL", "READS", "A", "LONG", "TRANSCRIPT", "OF", "WORDS", "AND", "NUMBERS"]
SPEECH_PARTITION = "train-clean-100"
TEXT_PARTITION = "lm-train"

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "1", "--utterances", "200", "--transcripts", "2000"]


# ---------------------------------------------------------------------------
# the plain loaders: NumPy file reading, PyTorch arithmetic, one Python loop


def npy_names(directory):
    return [os.path.join(directory, name) for name in sorted(os.listdir(directory)) if name.endswith(".npy")]


def read_text(path):
    return "".join(np.load(path, allow_pickle=True).tolist())


class NumpySpeechDataset(torch.utils.data.Dataset):
    def __init__(self, partition, config, tokenizer):
        self.config = config
        self.sos, self.eos, self.pad = tokenizer.sos_id, tokenizer.eos_id, tokenizer.pad_id
        fbank_files = npy_names(os.path.join(config["root"], partition, "fbank"))
        text_files = npy_names(os.path.join(config["root"], partition, "text"))
        num_feats = config["num_feats"]
        self.feats, self.shifted, self.golden = [], [], []
        count, mean, m2 = 0, torch.zeros(num_feats, dtype=torch.float64), torch.zeros(num_feats, dtype=torch.float64)
        for fbank_file, text_file in zip(fbank_files, text_files):
            kept = np.load(fbank_file)[:num_feats]
            self.feats.append(kept)
            # Welford's update, one utterance at a time, in 64-bit floats.
            x = torch.from_numpy(kept).float()
            count += x.shape[1]
            delta = x - mean[:, None]
            mean = mean + delta.sum(1) / count
            m2 = m2 + (delta * (x - mean[:, None])).sum(1)
            tokens = tokenizer.encode(read_text(text_file))
            self.shifted.append([self.sos] + tokens)
            self.golden.append(tokens + [self.eos])
        self.global_mean = mean.float()
        self.global_std = torch.sqrt(m2 / (count - 1) + 1e-8).float()
        conf = config["specaug_conf"]
        self.time_mask = torchaudio.transforms.TimeMasking(conf["time_mask_width_range"], iid_masks=True)
        self.freq_mask = torchaudio.transforms.FrequencyMasking(conf["freq_mask_width_range"], iid_masks=True)

    def __len__(self):
        return len(self.feats)

    def __getitem__(self, idx):
        x = torch.from_numpy(self.feats[idx]).float()
        x = (x - self.global_mean[:, None]) / (self.global_std[:, None] + 1e-8)
        return x, torch.LongTensor(self.shifted[idx]), torch.LongTensor(self.golden[idx])

    def collate_fn(self, batch):
        feats = pad_sequence([item[0].T for item in batch], batch_first=True, padding_value=0.0)
        feat_lengths = torch.LongTensor([item[0].shape[1] for item in batch])
        shifted = [item[1] for item in batch]
        golden = [item[2] for item in batch]
        lengths = torch.LongTensor([len(s) for s in shifted])
        shifted = pad_sequence(shifted, batch_first=True, padding_value=self.pad)
        golden = pad_sequence(golden, batch_first=True, padding_value=self.pad)
        if self.config["specaug"]:
            conf = self.config["specaug_conf"]
            feats = feats.permute(0, 2, 1)
            for _ in range(conf["num_freq_mask"] if conf["apply_freq_mask"] else 0):
                feats = self.freq_mask(feats)
            for _ in range(conf["num_time_mask"] if conf["apply_time_mask"] else 0):
                feats = self.time_mask(feats)
            feats = feats.permute(0, 2, 1)
        return feats, shifted, golden, feat_lengths, lengths


class NumpyTextDataset(torch.utils.data.Dataset):
    def __init__(self, partition, config, tokenizer):
        self.sos, self.eos, self.pad = tokenizer.sos_id, tokenizer.eos_id, tokenizer.pad_id
        self.shifted, self.golden = [], []
        for path in npy_names(os.path.join(config["root"], partition)):
            tokens = tokenizer.encode(read_text(path))
            self.shifted.append([self.sos] + tokens)
            self.golden.append(tokens + [self.eos])

    def __len__(self):
        return len(self.shifted)

    def __getitem__(self, idx):
        return torch.LongTensor(self.shifted[idx]), torch.LongTensor(self.golden[idx])

    def collate_fn(self, batch):
        shifted, golden = zip(*batch)
        lengths = torch.LongTensor([len(s) for s in shifted])
        return (pad_sequence(shifted, batch_first=True, padding_value=self.pad),
                pad_sequence(golden, batch_first=True, padding_value=self.pad), lengths)


# ---------------------------------------------------------------------------
# corpus and measurements


def random_sentence(rng):
    return " ".join(rng.choice(WORDS, size=rng.integers(5, 40)))


def write_speech_partition(root, count, min_frames, max_frames, rng):
    for sub in ("fbank", "text"):
        os.makedirs(os.path.join(root, SPEECH_PARTITION, sub))
    for i in range(count):
        frames = int(rng.integers(min_frames, max_frames + 1))
        np.save(os.path.join(root, SPEECH_PARTITION, "fbank", f"{i:06d}.npy"),
                rng.standard_normal((80, frames), dtype=np.float32))
        np.save(os.path.join(root, SPEECH_PARTITION, "text", f"{i:06d}.npy"),
                np.array(list(random_sentence(rng)), dtype=object), allow_pickle=True)


def write_text_partition(root, count, rng):
    os.makedirs(os.path.join(root, TEXT_PARTITION))
    for i in range(count):
        np.save(os.path.join(root, TEXT_PARTITION, f"{i:06d}.npy"), np.array(list(random_sentence(rng))))


def timed(function):
    gc.collect()
    start = time.perf_counter()
    result = function()
    return result, time.perf_counter() - start


def quietly(function):
    """Runs `function` without its loading line and progress bar."""
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return function()


def one_epoch(dataset):
    torch.manual_seed(0)
    loader = torch.utils.data.DataLoader(dataset, batch_size=BATCH_SIZE, shuffle=True,
                                         collate_fn=dataset.collate_fn)
    for _ in loader:
        pass


def measure(label, build, times):
    dataset, seconds = timed(lambda: quietly(build))
    times.setdefault((label, "construction"), []).append(seconds)
    _, seconds = timed(lambda: one_epoch(dataset))
    times.setdefault((label, "one epoch"), []).append(seconds)
    return dataset


def check_statistics(ours, plain):
    """The two loaders must agree, or the comparison means nothing."""
    for name in ("global_mean", "global_std"):
        difference = (getattr(ours, name) - getattr(plain, name)).abs().max().item()
        if difference > 1e-6:
            raise SystemExit(f"{name} differs from the NumPy loader's by {difference}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--utterances", type=int, default=2000)
    parser.add_argument("--transcripts", type=int, default=20000)
    parser.add_argument("--min-frames", type=int, default=300)
    parser.add_argument("--max-frames", type=int, default=1500)
    parser.add_argument("--threads", type=int, default=None,
                        help="torch intra-op threads (default: torch's own choice)")
    options = parser.parse_args(argv)
    if options.threads:
        torch.set_num_threads(options.threads)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} intra-op threads, {os.cpu_count()} CPUs")
    rng = np.random.default_rng(0)
    tokenizer = LexaTokenizer()
    with tempfile.TemporaryDirectory() as root:
        write_speech_partition(root, options.utterances, options.min_frames, options.max_frames, rng)
        write_text_partition(root, options.transcripts, rng)
        size = sum(f.stat().st_size for f in Path(root, SPEECH_PARTITION, "fbank").iterdir())
        print(f"speech: {options.utterances} utterances, {size / 1e6:.0f} MB of features; "
              f"text: {options.transcripts} transcripts; {options.rounds} rounds, medians below")

        speech_config = {
            "root": root, "norm": "global_mvn", "num_feats": 80, "specaug": True,
            "specaug_conf": {"apply_freq_mask": True, "num_freq_mask": 2, "freq_mask_width_range": 27,
                             "apply_time_mask": True, "num_time_mask": 2, "time_mask_width_range": 40}}
        contenders = {
            "speech": {
                "vornic": lambda: ASRDataset(SPEECH_PARTITION, speech_config, tokenizer, True),
                "numpy": lambda: NumpySpeechDataset(SPEECH_PARTITION, speech_config, tokenizer),
            },
            "text": {
                "vornic": lambda: LMDataset(TEXT_PARTITION, {"root": root}, tokenizer),
                "numpy": lambda: NumpyTextDataset(TEXT_PARTITION, {"root": root}, tokenizer),
            },
        }
        times = {}
        for round_index in range(options.rounds):
            for kind, builders in contenders.items():
                order = ["vornic", "numpy"] if round_index % 2 == 0 else ["numpy", "vornic"]
                built = {name: measure((kind, name), builders[name], times) for name in order}
                if kind == "speech" and round_index == 0:
                    check_statistics(built["vornic"], built["numpy"])
                del built

    print(f"{'':26}{'vornic':>10}{'numpy':>10}{'numpy/vornic':>14}")
    figures = []
    corpus = {"speech": f"{options.utterances} utterances", "text": f"{options.transcripts} transcripts"}
    for kind in contenders:
        for step in ("construction", "one epoch"):
            ours = statistics.median(times[((kind, "vornic"), step)])
            plain = statistics.median(times[((kind, "numpy"), step)])
            print(f"{kind + ' ' + step:26}{ours:>9.3f}s{plain:>9.3f}s{plain / ours:>13.2f}x")
            figures += compared(
                f"data_loading {kind} {step}, {corpus[kind]}, {threads_label(torch.get_num_threads())}",
                "s", ("vornic", ours), ("numpy", plain), ("numpy/vornic", plain / ours))
    return figures


if __name__ == "__main__":
    main()
