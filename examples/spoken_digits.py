"""Spoken-digits corpus: a small synthetic speech and text corpus for the toolkit's example run.

Digit strings ("four oh seven", "twenty one nine") are spoken by espeak-ng with a mix of English
voices, speeds and pitches, resampled to 16 kHz and stored as 80-band log-mel filterbanks, in the
layout that `ASRDataset` and `LMDataset` read:

    <out>/speech/<partition>/fbank/<name>.npy   float32 (80, frames), 25 ms windows, 10 ms hop
    <out>/speech/<partition>/text/<name>.npy    the transcript's characters, fixed-width unicode
    <out>/speech/test-clean/references.tsv      "name<TAB>text" per utterance, in sorted name order
    <out>/text/<partition>/<name>.npy           language-model sentences, one file each
    <out>/manifest.json                         written last: marks a complete corpus

"test-clean" has no "text" directory (the speech dataset reads none there); its transcripts are
the references file, whose row i belongs to evaluation id i because both follow sorted names.

Everything random is drawn in the parent process from streams keyed by the seed, the corpus kind
and the partition, so the output does not depend on the number of workers, and a partition's
content does not change when another partition's size does.

    python examples/spoken_digits.py OUT_DIR [--seed 0] [--workers N] [--speech-train 3000] ...
"""

import argparse
import contextlib
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
from typing import List, NamedTuple, Optional

import numpy as np
import torch
import torchaudio.compliance.kaldi as kaldi
import torchaudio.functional as audio_functional
from tqdm import tqdm

# Bump when the sentences, voices or features change, so an older corpus is not reused.
FORMAT_VERSION = 1

PARTITIONS = ("train", "dev", "test-clean")
UNTRANSCRIBED_PARTITION = "test-clean"
DEFAULT_SIZES = {
    "speech": {"train": 3000, "dev": 300, "test-clean": 300},
    "text": {"train": 10000, "dev": 1000, "test-clean": 1000},
}

MANIFEST_NAME = "manifest.json"
# Present from the first deletion to the manifest's arrival: the directory is ours to rewrite.
INCOMPLETE_MARKER = ".spoken_digits_incomplete"
REFERENCES_NAME = "references.tsv"

DIGIT_WORDS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "oh")
TEENS = ("ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
         "nineteen")
TENS = ("twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety")
MIN_WORDS, MAX_WORDS = 3, 8

ESPEAK = "espeak-ng"
# espeak-ng's own English dialects; each is also spoken through its male and female variants.
VOICES = ("en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan", "en-gb-x-gbcwmd", "en-029", "en-us-nyc")
VARIANTS = ("", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5")
SPEED_RANGE = (140, 210)  # words per minute; espeak-ng's default is 175
PITCH_RANGE = (25, 75)  # 0-99; the default is 50

SAMPLE_RATE = 16000
NUM_MEL_BINS = 80
FRAME_LENGTH_MS = 25.0
FRAME_SHIFT_MS = 10.0
# Kaldi's default dither (one unit of 16-bit amplitude), drawn from the utterance's own seed instead
# of the global generator: it keeps espeak's digital silence off the log floor and stays reproducible.
DITHER = 1.0

# Separate seed streams, so the language-model sentences are not a replay of the spoken ones (a short
# digit string may still occur in both by chance, as it would in any digit corpus).
SPEECH_STREAM, TEXT_STREAM = 0, 1


class CorpusError(RuntimeError):
    """A corpus cannot be made: a missing tool or an output directory that is not ours."""


class CorpusPaths(NamedTuple):
    speech_root: str
    text_root: str
    references: str


class Utterance(NamedTuple):
    """Everything one worker needs to render one utterance; drawn in the parent."""
    partition: str
    fbank_path: str
    text_path: Optional[str]
    text: str
    voice: str
    speed: int
    pitch: int
    noise_seed: int


def corpus_paths(out_dir) -> CorpusPaths:
    speech_root = os.path.join(out_dir, "speech")
    return CorpusPaths(speech_root, os.path.join(out_dir, "text"),
                       os.path.join(speech_root, UNTRANSCRIBED_PARTITION, REFERENCES_NAME))


def resolve_sizes(sizes=None) -> dict:
    """The default sizes with `sizes` (a partial {"speech"|"text": {partition: count}}) laid over them."""
    resolved = {kind: dict(counts) for kind, counts in DEFAULT_SIZES.items()}
    if not isinstance(sizes or {}, dict):
        raise TypeError(f"sizes must be a dict like {{'speech': {{'train': 100}}}}, got {type(sizes).__name__}")
    for kind, counts in (sizes or {}).items():
        if kind not in resolved:
            raise ValueError(f"sizes: unknown corpus kind {kind!r}; expected 'speech' or 'text'")
        if not isinstance(counts, dict):
            raise TypeError(f"sizes[{kind!r}] must be a dict of partition counts, got {type(counts).__name__}")
        for partition, count in counts.items():
            if partition not in resolved[kind]:
                raise ValueError(f"sizes[{kind!r}]: unknown partition {partition!r}; "
                                 f"expected one of {', '.join(resolved[kind])}")
            if isinstance(count, bool) or not isinstance(count, int) or count < 0:
                raise ValueError(f"sizes[{kind!r}][{partition!r}] must be a non-negative integer, got {count!r}")
            resolved[kind][partition] = count
    return resolved


def available_cores() -> int:
    # The affinity mask, not the machine's core count: `taskset -c 0,1` means two workers.
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def draw_sentence(rng) -> str:
    """3 to 8 words: mostly single digits ("oh" included), some teens, tens and "twenty one" pairs."""
    target = int(rng.integers(MIN_WORDS, MAX_WORDS + 1))
    words: List[str] = []
    while len(words) < target:
        kind = rng.random()
        if kind < 0.70:
            words.append(pick(rng, DIGIT_WORDS))
        elif kind < 0.80:
            words.append(pick(rng, TEENS))
        elif kind < 0.88:
            words.append(pick(rng, TENS))
        elif len(words) + 2 <= target:
            words += [pick(rng, TENS), pick(rng, DIGIT_WORDS[1:10])]
        else:
            words.append(pick(rng, DIGIT_WORDS))
    return " ".join(words)


def file_names(count: int) -> List[str]:
    # Zero-padded to a common width, so sorted names are index order: the loaders pair and number by it.
    width = max(6, len(str(count)))
    return [f"{index:0{width}d}.npy" for index in range(count)]


def transcript_array(text: str) -> np.ndarray:
    # One character per element, fixed-width unicode: loads without pickle, joins back to the text.
    return np.array(list(text), dtype="<U1")


def require_espeak() -> None:
    if shutil.which(ESPEAK) is None:
        raise CorpusError(f"{ESPEAK} was not found on PATH; the spoken-digits corpus is synthesised with it. "
                          f"Install it with `apt-get install espeak-ng` (Debian/Ubuntu) and run again.")


def synthesize(utterance: Utterance):
    """Speaks the text with espeak-ng; returns (int16 samples, sample rate)."""
    with tempfile.TemporaryDirectory(prefix="spoken_digits_") as scratch:
        wav_path = os.path.join(scratch, "utterance.wav")
        # An argument list and the text on stdin: no shell, and the text can never read as an option.
        command = [ESPEAK, "-v", utterance.voice, "-s", str(utterance.speed), "-p", str(utterance.pitch),
                   "-z", "-w", wav_path, "--stdin"]
        done = subprocess.run(command, input=utterance.text.encode("utf-8"), capture_output=True)
        if done.returncode != 0 or not os.path.exists(wav_path):
            raise RuntimeError(f"{ESPEAK} failed (exit {done.returncode}) on {utterance.text!r} with voice "
                               f"{utterance.voice!r}: {done.stderr.decode(errors='replace').strip()}")
        with wave.open(wav_path, "rb") as wav:
            if wav.getnchannels() != 1 or wav.getsampwidth() != 2:
                raise RuntimeError(f"{ESPEAK} wrote {wav.getnchannels()} channel(s) of {8 * wav.getsampwidth()}-bit "
                                   f"samples; expected mono 16-bit")
            rate = wav.getframerate()
            samples = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    return samples, rate


def filterbank(samples: np.ndarray, rate: int, noise_seed: int) -> np.ndarray:
    """80-band log-mel filterbank (Kaldi's definition) at 16 kHz, as float32 (80, frames)."""
    # Kept on the 16-bit scale, as Kaldi computes features: the dither is one unit of that scale.
    waveform = torch.from_numpy(samples.astype(np.float32))[None]
    waveform = audio_functional.resample(waveform, rate, SAMPLE_RATE)
    noise = np.random.default_rng(noise_seed).standard_normal(waveform.shape, dtype=np.float32)
    waveform = waveform + DITHER * torch.from_numpy(noise)
    features = kaldi.fbank(waveform, num_mel_bins=NUM_MEL_BINS, frame_length=FRAME_LENGTH_MS,
                           frame_shift=FRAME_SHIFT_MS, sample_frequency=SAMPLE_RATE, dither=0.0)
    return features.T.contiguous().numpy()


def render(utterance: Utterance):
    """Synthesises one utterance and writes its files; returns (partition, frames, seconds of audio)."""
    samples, rate = synthesize(utterance)
    features = filterbank(samples, rate, utterance.noise_seed)
    if features.shape[1] == 0:
        raise RuntimeError(f"{ESPEAK} produced no audio for {utterance.text!r} with voice {utterance.voice!r}")
    np.save(utterance.fbank_path, features)
    if utterance.text_path is not None:
        np.save(utterance.text_path, transcript_array(utterance.text))
    return utterance.partition, features.shape[1], len(samples) / rate


def torch_for_small_work() -> None:
    """Settings for rendering thousands of short utterances one at a time.

    One intra-op thread: the work is split across processes, and threads per utterance only contend for
    the cores (badly so on a busy machine). No oneDNN: it caches a convolution primitive per input
    length, which grew a process by about half a megabyte per utterance in resampling, and PyTorch's
    own kernel is faster for this one-channel filter anyway.
    """
    torch.set_num_threads(1)
    torch.backends.mkldnn.enabled = False


def start_worker() -> None:
    # Ctrl-C is the parent's to handle: it stops the pool, and the workers leave without tracebacks.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    torch_for_small_work()


@contextlib.contextmanager
def small_work():
    """`torch_for_small_work` for the calling process, restored afterwards."""
    threads, mkldnn = torch.get_num_threads(), torch.backends.mkldnn.enabled
    torch_for_small_work()
    try:
        yield
    finally:
        torch.set_num_threads(threads)
        torch.backends.mkldnn.enabled = mkldnn


def plan_speech(speech_root: str, seed: int, sizes: dict):
    """Draws every utterance of every speech partition; returns (utterances, test-clean references)."""
    utterances, references = [], []
    for index, partition in enumerate(PARTITIONS):
        rng = np.random.default_rng([seed, SPEECH_STREAM, index])
        transcribed = partition != UNTRANSCRIBED_PARTITION
        for name in file_names(sizes[partition]):
            text = draw_sentence(rng)
            voice = pick(rng, VOICES) + pick(rng, VARIANTS)
            speed = int(rng.integers(SPEED_RANGE[0], SPEED_RANGE[1] + 1))
            pitch = int(rng.integers(PITCH_RANGE[0], PITCH_RANGE[1] + 1))
            noise_seed = int(rng.integers(2 ** 63))
            text_path = os.path.join(speech_root, partition, "text", name) if transcribed else None
            utterances.append(Utterance(partition, os.path.join(speech_root, partition, "fbank", name), text_path,
                                        text, voice, speed, pitch, noise_seed))
            if not transcribed:
                references.append((name, text))
    return utterances, references


def write_speech(speech_root: str, seed: int, sizes: dict, workers: int) -> dict:
    """Renders the speech partitions in `workers` processes; returns per-partition counts and durations."""
    for partition in PARTITIONS:
        os.makedirs(os.path.join(speech_root, partition, "fbank"))
        if partition != UNTRANSCRIBED_PARTITION:
            os.makedirs(os.path.join(speech_root, partition, "text"))
    utterances, references = plan_speech(speech_root, seed, sizes)
    with open(os.path.join(speech_root, UNTRANSCRIBED_PARTITION, REFERENCES_NAME), "w", encoding="utf-8") as handle:
        handle.writelines(f"{name}\t{text}\n" for name, text in references)

    stats = {partition: {"utterances": sizes[partition], "frames": 0, "seconds": 0.0}
             for partition in PARTITIONS}
    with tqdm(total=len(utterances), desc="Synthesising speech", unit="utt", dynamic_ncols=True) as progress:
        for partition, frames, seconds in rendered(utterances, workers):
            entry = stats[partition]
            entry["frames"] += frames
            entry["seconds"] += seconds
            progress.update()
    for entry in stats.values():
        entry["seconds"] = round(entry["seconds"], 3)
    return stats


def rendered(utterances, workers: int):
    """Yields what `render` returns, in order of completion; in this process for a single worker."""
    if workers == 1 or len(utterances) <= 1:
        with small_work():
            yield from map(render, utterances)
        return
    # Forked workers start at once and inherit the loaded torch; elsewhere the platform default is used.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    with context.Pool(min(workers, len(utterances)), initializer=start_worker) as pool:
        yield from pool.imap_unordered(render, utterances, chunksize=8)


def write_text(text_root: str, seed: int, sizes: dict) -> dict:
    """Draws and writes the language-model sentences, directly inside each partition directory."""
    total = sum(sizes.values())
    stats = {}
    with tqdm(total=total, desc="Writing LM sentences", unit="sent", dynamic_ncols=True) as progress:
        for index, partition in enumerate(PARTITIONS):
            rng = np.random.default_rng([seed, TEXT_STREAM, index])
            directory = os.path.join(text_root, partition)
            os.makedirs(directory)
            characters = 0
            for name in file_names(sizes[partition]):
                text = draw_sentence(rng)
                characters += len(text)
                np.save(os.path.join(directory, name), transcript_array(text))
                progress.update()
            stats[partition] = {"sentences": sizes[partition], "characters": characters}
    return stats


def read_references(path) -> List[str]:
    """The test-clean transcripts in sorted file-name order: entry i is the reference of evaluation id i."""
    texts, previous = [], None
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 2:
                raise ValueError(f"{path}, line {number}: expected 'file name<TAB>text', got {line.rstrip()!r}")
            name, text = fields
            if previous is not None and name <= previous:
                raise ValueError(f"{path}, line {number}: {name!r} does not follow {previous!r} in sorted order, "
                                 f"so rows would not match evaluation ids")
            texts.append(text)
            previous = name
    return texts


def read_manifest(out_dir) -> Optional[dict]:
    try:
        with open(os.path.join(out_dir, MANIFEST_NAME), encoding="utf-8") as handle:
            manifest = json.load(handle)
    except (FileNotFoundError, json.JSONDecodeError):
        return None
    return manifest if isinstance(manifest, dict) else None


def count_npy(directory: str) -> int:
    try:
        return sum(1 for entry in os.scandir(directory) if entry.name.endswith(".npy"))
    except FileNotFoundError:
        return -1


def expected_files(paths: CorpusPaths, sizes: dict):
    """(directory, number of ".npy" files) for every directory of a complete corpus."""
    for partition, count in sizes["speech"].items():
        yield os.path.join(paths.speech_root, partition, "fbank"), count
        if partition != UNTRANSCRIBED_PARTITION:
            yield os.path.join(paths.speech_root, partition, "text"), count
    for partition, count in sizes["text"].items():
        yield os.path.join(paths.text_root, partition), count


def is_reusable(out_dir, manifest: Optional[dict], seed: int, sizes: dict) -> bool:
    """The manifest matches and every partition still holds its files (a user may have deleted some)."""
    if manifest is None or (manifest.get("format"), manifest.get("seed"), manifest.get("sizes")) != \
            (FORMAT_VERSION, seed, sizes):
        return False
    paths = corpus_paths(out_dir)
    return os.path.isfile(paths.references) and \
        all(count_npy(directory) == count for directory, count in expected_files(paths, sizes))


def clear_output(out_dir) -> None:
    """Removes an earlier corpus, refusing to delete directories that this generator did not write."""
    paths = corpus_paths(out_dir)
    ours = os.path.exists(os.path.join(out_dir, MANIFEST_NAME)) or \
        os.path.exists(os.path.join(out_dir, INCOMPLETE_MARKER))
    present = [path for path in (paths.speech_root, paths.text_root) if os.path.lexists(path)]
    if present and not ours:
        raise CorpusError(f"{out_dir} already holds {' and '.join(present)} without a spoken-digits manifest; "
                          f"refusing to overwrite it. Choose a new or empty output directory.")
    os.makedirs(out_dir, exist_ok=True)
    # The marker goes down before the manifest is removed: at every moment one of them claims the directory.
    with open(os.path.join(out_dir, INCOMPLETE_MARKER), "w", encoding="utf-8"):
        pass
    manifest_path = os.path.join(out_dir, MANIFEST_NAME)
    if os.path.exists(manifest_path):
        os.remove(manifest_path)
    for path in present:
        shutil.rmtree(path)


def write_manifest(out_dir, manifest: dict) -> None:
    # Written to a scratch name and renamed: a manifest is either absent or complete.
    final_path = os.path.join(out_dir, MANIFEST_NAME)
    scratch_path = final_path + ".partial"
    with open(scratch_path, "w", encoding="utf-8") as handle:
        json.dump(manifest, handle, indent=2)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(scratch_path, final_path)
    os.remove(os.path.join(out_dir, INCOMPLETE_MARKER))


def disk_bytes(*roots: str) -> int:
    return sum(os.path.getsize(os.path.join(folder, name))
               for root in roots for folder, _, names in os.walk(root) for name in names)


def make_corpus(out_dir, seed: int = 0, sizes: Optional[dict] = None, workers: Optional[int] = None) -> CorpusPaths:
    """Makes the spoken-digits corpus in `out_dir` unless a complete one for this seed and these sizes is there.

    `sizes` overrides entries of DEFAULT_SIZES, e.g. {"speech": {"train": 100}}; `workers` defaults to every
    core this process may use. Returns the speech root, the text root and the test-clean references file.
    """
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, got {seed!r}")
    if workers is None:
        workers = available_cores()
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive integer, got {workers!r}")
    sizes = resolve_sizes(sizes)
    out_dir = os.fspath(out_dir)
    paths = corpus_paths(out_dir)

    if is_reusable(out_dir, read_manifest(out_dir), seed, sizes):
        print(f"Spoken-digits corpus in {out_dir} is complete for seed {seed} and these sizes: reusing it.")
        return paths
    require_espeak()
    if os.path.exists(os.path.join(out_dir, INCOMPLETE_MARKER)):
        print(f"Spoken-digits corpus in {out_dir} is incomplete (an interrupted run): making it again.")
    clear_output(out_dir)

    print(f"Making the spoken-digits corpus in {out_dir} (seed {seed}, {workers} worker(s))...")
    start = time.perf_counter()
    speech = write_speech(paths.speech_root, seed, sizes["speech"], workers)
    text = write_text(paths.text_root, seed, sizes["text"])
    manifest = {"format": FORMAT_VERSION, "seed": seed, "sizes": sizes, "speech": speech, "text": text,
                "bytes": disk_bytes(paths.speech_root, paths.text_root),
                "seconds_to_make": round(time.perf_counter() - start, 1)}
    write_manifest(out_dir, manifest)
    print_summary(out_dir, manifest)
    return paths


def print_summary(out_dir, manifest: dict) -> None:
    rows = [f"speech/{partition}: {entry['utterances']} utterances, {entry['seconds'] / 60:.1f} min of audio, "
            f"{entry['frames']} frames" for partition, entry in manifest["speech"].items()]
    rows.append("text: " + ", ".join(f"{partition} {entry['sentences']}"
                                     for partition, entry in manifest["text"].items()) + " sentences")
    rows.append(f"{manifest['bytes'] / 1e6:.1f} MB on disk, made in {manifest['seconds_to_make']} s")
    print(f"Spoken-digits corpus written to {out_dir}:")
    for index, row in enumerate(rows):
        print(("└── " if index == len(rows) - 1 else "├── ") + row)


def integer_from(minimum: int):
    def integer(value: str) -> int:
        number = int(value)
        if number < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return number
    return integer


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description="Make the spoken-digits corpus (espeak-ng speech and digit "
                                                 "sentences) in the layout the toolkit's datasets read.")
    parser.add_argument("out_dir", help="output directory (reused when it already holds the same corpus)")
    parser.add_argument("--seed", type=integer_from(0), default=0, help="corpus seed (default: 0)")
    parser.add_argument("--workers", type=integer_from(1), default=None, metavar="N",
                        help=f"worker processes (default: all {available_cores()} available cores)")
    for kind, counts in DEFAULT_SIZES.items():
        for partition, count in counts.items():
            flag = f"--{kind}-{partition.split('-')[0]}"
            unit = "utterances" if kind == "speech" else "sentences"
            parser.add_argument(flag, type=integer_from(0), default=count, dest=f"{kind}:{partition}", metavar="N",
                                help=f"{unit} in {kind}/{partition} (default: {count})")
    return parser.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    sizes = {kind: {partition: getattr(args, f"{kind}:{partition}") for partition in counts}
             for kind, counts in DEFAULT_SIZES.items()}
    try:
        paths = make_corpus(args.out_dir, seed=args.seed, sizes=sizes, workers=args.workers)
    except CorpusError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ninterrupted: the corpus is incomplete and will be made again by the next run", file=sys.stderr)
        return 130
    print(f"speech root: {paths.speech_root}\ntext root: {paths.text_root}\nreferences: {paths.references}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
