"""Utterances per second of the speech trainer beside plain-PyTorch loops.

One training epoch (`ASRTrainer._train_epoch`: float16 autocast, joint
cross-entropy and CTC loss, gradient scaler) and one recognition pass
(`ASRTrainer.recognize`: greedy and beam 10, with and without language-model
fusion) of a mid-size recognizer on 80-band features.  The plain versions are
the references of the tests (tests/trainers/speech_reference.py): the same
model, criteria, optimizer, scaler and SequenceGenerator driven from Python,
with the encoder output repeated for the beams at every step.  The end token
is made unreachable, so every search runs all its steps in both versions.
Each figure is the median of interleaved rounds, at a fixed thread count and
at torch's default.  Last, where the time of a beam-10 pass goes.

    python bench/asr_epoch.py [--rounds N] [--threads 2 0]   (0: torch's default)
"""

import argparse
import contextlib
import copy
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import torch

# Run from a checkout with the extensions built in place.
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "trainers")]
os.environ.setdefault("WANDB_MODE", "disabled")

import speech_reference as plain  # noqa: E402
from figures import compared, threads_label  # noqa: E402
from vornic.data.tokenizer import LexaTokenizer  # noqa: E402
from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer  # noqa: E402
from vornic.trainers import recog_coach  # noqa: E402

FEATS, BATCH, MAX_LENGTH, BEAM, LM_WEIGHT = 80, 4, 24, 10, 0.5
# On the CPU the float16 backward pass of the convolutional front-end takes
# about 0.1 s per utterance-frame, against milliseconds in float32, so the
# training pass runs on short utterances; recognition runs in inference mode
# on utterances of realistic length.
TRAIN_UTTERANCES, TRAIN_FRAMES = 4, (100, 120)
RECOGNITION_UTTERANCES, RECOGNITION_FRAMES = 8, (300, 400)

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "1"]


class Batches(list):
    """Pre-collated SpeechBatches with the dataset members the trainer reads."""

    def __init__(self, batches):
        super().__init__(batches)
        self.dataset = self

    def get_avg_chars_per_token(self):
        return 1.0


def make_batches(tokenizer, generator, utterances, frame_range):
    batches = []
    for _ in range(utterances // BATCH):
        frames = torch.randint(frame_range[0], frame_range[1] + 1, (BATCH,), generator=generator)
        lengths = torch.randint(20, 31, (BATCH,), generator=generator)
        feats = torch.randn(BATCH, int(frames.max()), FEATS, generator=generator)
        tokens = torch.full((BATCH, int(lengths.max()) + 1), tokenizer.pad_id)
        golden = tokens.clone()
        for row, length in enumerate(lengths.tolist()):
            text = torch.randint(4, tokenizer.num_classes, (length,), generator=generator)
            tokens[row, :length + 1] = torch.cat([torch.tensor([tokenizer.sos_id]), text])
            golden[row, :length + 1] = torch.cat([text, torch.tensor([tokenizer.eos_id])])
        batches.append((feats, tokens, golden, frames, lengths + 1))
    return Batches(batches)


def without_end_token(model, eos_id):
    """The end token never wins, so every search runs to MAX_LENGTH."""
    with torch.no_grad():
        model.final_linear.bias[eos_id] = -1e4
    return model


def build(workdir):
    tokenizer = LexaTokenizer()
    torch.manual_seed(0)
    model = without_end_token(EncoderDecoderTransformer(
        FEATS, 4, "conv", 6, 4, 1024, 3, 4, 1024, 256, 0.1, 512, tokenizer.num_classes),
        tokenizer.eos_id)
    lm = DecoderOnlyTransformer(4, 256, 4, 1024, 0.1, MAX_LENGTH, tokenizer.num_classes)
    config = {"training": {"gradient_accumulation_steps": 1},
              "data": {"batch_size": BATCH, "num_feats": FEATS},
              "loss": {"ctc_weight": 0.3}}
    (workdir / "config.yaml").write_text("bench: true\n")
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = recog_coach.ASRTrainer(copy.deepcopy(model), tokenizer, config, "bench",
                                         str(workdir / "config.yaml"), "cpu")
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-4)
    trainer.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=100)
    generator = torch.Generator().manual_seed(1)
    batches = (make_batches(tokenizer, generator, TRAIN_UTTERANCES, TRAIN_FRAMES),
               make_batches(tokenizer, generator, RECOGNITION_UTTERANCES, RECOGNITION_FRAMES))
    return trainer, model, lm, tokenizer, batches


def cases(trainer, model, lm, tokenizer, batches):
    """(name, utterances, ours, plain): each callable does one pass over its batches."""
    training, recognizing = batches
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-4)
    scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=100)
    scaler = torch.amp.GradScaler("cpu")
    ce = torch.nn.CrossEntropyLoss(ignore_index=tokenizer.pad_id)
    ctc = torch.nn.CTCLoss(blank=tokenizer.pad_id, zero_infinity=True)

    def recognition(width, fused):
        config = {"num_batches": None, "beam_width": width, "temperature": 1.0,
                  "repeat_penalty": 1.0, "lm_weight": LM_WEIGHT, "lm_model": lm if fused else None}
        return (RECOGNITION_UTTERANCES,
                lambda: trainer.recognize(recognizing, config, "bench", MAX_LENGTH),
                lambda: plain.recognize(model, recognizing, tokenizer, MAX_LENGTH, width,
                                        lm if fused else None, LM_WEIGHT))

    return [
        ("training epoch", TRAIN_UTTERANCES, lambda: trainer._train_epoch(training),
         lambda: plain.train_epoch(model, training, optimizer, scheduler, scaler, ce, ctc, 0.3)),
        ("greedy", *recognition(1, False)),
        ("greedy + LM", *recognition(1, True)),
        (f"beam {BEAM}", *recognition(BEAM, False)),
        (f"beam {BEAM} + LM", *recognition(BEAM, True)),
    ]


def seconds(run):
    start = time.perf_counter()
    with contextlib.redirect_stderr(io.StringIO()):
        run()
    return time.perf_counter() - start


def measure(runs, rounds):
    """Median seconds of ours and plain per case, the two interleaved round by round."""
    timings = {name: ([], []) for name, _, _, _ in runs}
    for _, _, ours, reference in runs:
        seconds(ours), seconds(reference)  # warm-up
    for round_index in range(rounds):
        for name, _, ours, reference in runs:
            order = ((0, ours), (1, reference)) if round_index % 2 == 0 else (
                (1, reference), (0, ours))
            for slot, run in order:
                timings[name][slot].append(seconds(run))
    return {name: (statistics.median(a), statistics.median(b)) for name, (a, b) in timings.items()}


class Timed:
    """Wraps a method on one object and sums the time spent in it."""

    def __init__(self, owner, name):
        self.owner, self.name, self.real, self.total = owner, name, getattr(owner, name), 0.0
        setattr(owner, name, self)

    def __call__(self, *args):
        start = time.perf_counter()
        try:
            return self.real(*args)
        finally:
            self.total += time.perf_counter() - start

    def remove(self):
        delattr(self.owner, self.name)


def beam_breakdown(trainer, lm, batches):
    """Shares of one fused beam pass: encoder, recognizer decoder, language model, the rest."""
    config = {"num_batches": None, "beam_width": BEAM, "temperature": 1.0, "repeat_penalty": 1.0,
              "lm_weight": LM_WEIGHT, "lm_model": lm}
    parts = [Timed(trainer.model, "encode"), Timed(trainer.model, "score"), Timed(lm, "score")]
    total = seconds(lambda: trainer.recognize(batches[1], config, "bench", MAX_LENGTH))
    for part in parts:
        part.remove()
    encode, decode, fused = (part.total for part in parts)
    return total, [("encoder, once per batch", encode),
                   (f"recognizer decoder, {BATCH * BEAM} prefixes a step", decode),
                   ("language model, the same prefixes", fused),
                   ("search, expansion, post-processing, text", total - encode - decode - fused)]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 0])
    options = parser.parse_args(argv)
    default_threads = torch.get_num_threads()
    # The trainer's run directory goes under "expts" there; the caller's working
    # directory comes back before the temporary one goes.
    with tempfile.TemporaryDirectory() as directory, contextlib.chdir(directory):
        return report(options, default_threads, Path(directory))


def report(options, default_threads, directory):
    """Prints the tables of every thread count and returns their figures."""
    trainer, model, lm, tokenizer, batches = build(directory)
    runs = cases(trainer, model, lm, tokenizer, batches)
    print(f"torch {torch.__version__}; recognizer d_model 256, 6+3 layers, {FEATS} features, "
          f"batches of {BATCH}; training on {TRAIN_UTTERANCES} utterances of "
          f"{TRAIN_FRAMES[0]}-{TRAIN_FRAMES[1]} frames, recognition of "
          f"{RECOGNITION_UTTERANCES} of {RECOGNITION_FRAMES[0]}-{RECOGNITION_FRAMES[1]} "
          f"frames to {MAX_LENGTH} tokens; median of {options.rounds} interleaved rounds")
    figures = []
    for threads in options.threads:
        torch.set_num_threads(threads or default_threads)
        medians = measure(runs, options.rounds)
        print(f"\n{torch.get_num_threads()} threads{'' if threads else ' (default)'}")
        print(f"{'pass':<18}{'ours utt/s':>12}{'plain utt/s':>13}{'ratio':>8}")
        for name, utterances, _, _ in runs:
            ours, reference = medians[name]
            print(f"{name:<18}{utterances / ours:>12.2f}{utterances / reference:>13.2f}"
                  f"{reference / ours:>8.2f}")
            figures += compared(f"asr_epoch {name}, {threads_label(torch.get_num_threads())}",
                                "utt/s", ("ours", utterances / ours),
                                ("plain", utterances / reference), ("time plain/ours", reference / ours))
        total, shares = beam_breakdown(trainer, lm, batches)
        print(f"beam {BEAM} + LM pass, {total:.2f} s:")
        for part, spent in shares:
            print(f"  {part:<46}{spent:>7.2f} s {100 * spent / total:>5.1f}%")
    return figures


if __name__ == "__main__":
    main()
