"""Training-step cost of the two models on the CPU, beside two twins of each written in
plain PyTorch.

One step is a forward pass, the loss, the backward pass and an AdamW step, as in
training (without mixed precision).  Both twins hold the project model's weights:

- plain: PyTorch's own pre-LN Transformer layers (tests/model/layer_reference.py).
  They return no attention weights, so their attention takes the fused kernel;
  plain/project therefore also carries the cost of what our layers' interface
  promises (head-averaged weights from every attention).
- same-work: our models transliterated to Python (tests/model/python_twin.py), the
  same modules called in the same order, so same-work/project measures our glue
  alone.  Its losses are checked to be ours bit for bit, in evaluation and in
  training mode, before timing; the plain twin's outputs to agree within 1e-4.

Timing rotates the three sides round by round (each side runs first, second and
third in turn, so none always runs on a warmer cache); the figures are the medians
over the rounds of ms/step and of the per-round ratios twin/project (above 1: the
project is faster).
On a machine shared with other work, `--clock cpu` counts the CPU time of the
process instead of the time that passes, which other processes' load disturbs less.

    python bench/model_step.py [--rounds N] [--steps N] [--threads N ...] [--clock cpu]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path
from typing import Callable, NamedTuple

import torch
import torch.nn.functional as F

# Run from a checkout with the extensions built in place; the twins live with the tests.
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "model")]

from figures import Figure, compared, threads_label
from layer_reference import PlainBLSTMEmbedding, PlainLanguageModel, PlainSpeechRecognizer
from python_twin import PythonLanguageModel, PythonSpeechRecognizer
from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "3", "--steps", "1"]

SIZES = {
    "tiny": dict(d_model=64, heads=4, d_ff=256, layers=2, batch=8, tokens=32, frames=80),
    "mid": dict(d_model=256, heads=4, d_ff=1024, layers=4, batch=16, tokens=128, frames=160),
}
VOCAB = 1000
FEATS = 40
DROPOUT = 0.1


class Case(NamedTuple):
    """The three sides of one comparison, each a (model, loss function) pair, and
    the check that the plain twin's outputs agree with ours (in evaluation mode)."""

    project: tuple
    plain: tuple
    same_work: tuple
    plain_agrees: Callable[[], bool]


def padded_lengths(batch, size, generator):
    """Lengths between half and all of `size`, the longest exactly `size`."""
    lengths = torch.randint(size // 2, size + 1, (batch,), generator=generator)
    lengths[0] = size
    return lengths


def language_model_case(size, generator):
    model = DecoderOnlyTransformer(size["layers"], size["d_model"], size["heads"], size["d_ff"],
                                   DROPOUT, size["tokens"], VOCAB)
    twin, same_work = PlainLanguageModel(model, DROPOUT), PythonLanguageModel(model)
    tokens = torch.randint(1, VOCAB, (size["batch"], size["tokens"] + 1), generator=generator)
    inputs, golden = tokens[:, :-1], tokens[:, 1:]
    lengths = padded_lengths(size["batch"], size["tokens"], generator)

    def loss_of(language_model):
        def loss():
            logits, _ = language_model(inputs, lengths)
            return F.cross_entropy(logits.transpose(1, 2), golden, ignore_index=0)
        return loss

    def plain_loss():
        return F.cross_entropy(twin(inputs, lengths).transpose(1, 2), golden, ignore_index=0)

    def plain_agrees():
        return logits_agree(model(inputs, lengths)[0], twin(inputs, lengths), lengths)

    return Case((model, loss_of(model)), (twin, plain_loss), (same_work, loss_of(same_work)),
                plain_agrees)


def speech_model_case(size, generator):
    layers, heads, d_ff = size["layers"], size["heads"], size["d_ff"]
    # The recurrent front-end: the convolutional one (d_model channels at full
    # frequency resolution) would outweigh the Transformer layers several times.
    model = EncoderDecoderTransformer(FEATS, 4, "lstm", layers, heads, d_ff, layers, heads, d_ff,
                                      size["d_model"], DROPOUT, size["frames"], VOCAB)
    front_end = PlainBLSTMEmbedding(model.source_embedding.blstm)
    twin = PlainSpeechRecognizer(model, front_end, DROPOUT)
    same_work = PythonSpeechRecognizer(model)
    batch = size["batch"]
    features = torch.randn(batch, size["frames"], FEATS, generator=generator)
    frames = padded_lengths(batch, size["frames"], generator)
    tokens = torch.randint(1, VOCAB, (batch, size["tokens"] + 1), generator=generator)
    shifted, golden = tokens[:, :-1], tokens[:, 1:]
    lengths = padded_lengths(batch, size["tokens"], generator)

    def joint_loss(logits, log_probs, reduced):
        ce = F.cross_entropy(logits.transpose(1, 2), golden, ignore_index=0)
        ctc = F.ctc_loss(log_probs, golden, reduced, lengths, blank=0, zero_infinity=True)
        return ce + 0.3 * ctc

    def loss_of(recognizer):
        def loss():
            logits, _, ctc_inputs = recognizer(features, shifted, frames, lengths)
            return joint_loss(logits, ctc_inputs["log_probs"], ctc_inputs["lengths"])
        return loss

    def plain_loss():
        return joint_loss(*twin(features, frames, shifted, lengths))

    def plain_agrees():
        logits, _, ctc_inputs = model(features, shifted, frames, lengths)
        plain_logits, log_probs, reduced = twin(features, frames, shifted, lengths)
        return (logits_agree(logits, plain_logits, lengths)
                and torch.equal(ctc_inputs["lengths"], reduced)
                and torch.allclose(ctc_inputs["log_probs"], log_probs, atol=1e-4))

    return Case((model, loss_of(model)), (twin, plain_loss), (same_work, loss_of(same_work)),
                plain_agrees)


def logits_agree(ours, plain, lengths):
    return all(torch.allclose(ours[row, :length], plain[row, :length], atol=1e-4)
               for row, length in enumerate(lengths.tolist()))


def same_work_is_exact(case):
    """Whether the same-work twin's loss is ours bit for bit, in evaluation mode and,
    from the same generator state (dropout), in training mode."""
    for training in (False, True):
        losses = []
        for model, loss in (case.project, case.same_work):
            model.train(training)
            torch.manual_seed(2)
            losses.append(loss())
        if not torch.equal(*losses):
            return False
    return True


CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}


class Stepper:
    """Training steps of one model: forward, loss, backward, AdamW."""

    clock = staticmethod(time.perf_counter)

    def __init__(self, model, loss):
        self.model, self.loss = model.train(), loss
        self.optimizer = torch.optim.AdamW(model.parameters(), lr=1e-4)

    def step(self):
        self.optimizer.zero_grad(set_to_none=True)
        self.loss().backward()
        self.optimizer.step()

    def ms_per_step(self, steps):
        start = self.clock()
        for _ in range(steps):
            self.step()
        return (self.clock() - start) / steps * 1e3


class Result(NamedTuple):
    """Medians over the rounds, ratios taken round by round (twin ms / project ms)."""

    params: int
    project_ms: float
    plain_ms: float
    plain_ratio: float
    same_work_ms: float
    same_work_ratio: float


def checked_case(build, size):
    torch.manual_seed(0)
    case = build(size, torch.Generator().manual_seed(1))
    name = type(case.project[0]).__name__
    with torch.no_grad():
        if not same_work_is_exact(case):
            raise SystemExit(f"the same-work twin of {name} computes a different loss")
        case.project[0].eval()
        if not case.plain_agrees():
            raise SystemExit(f"the plain twin of {name} disagrees")
    return case


def compare(build, size, rounds, steps):
    case = checked_case(build, size)
    sides = [Stepper(*case.project), Stepper(*case.plain), Stepper(*case.same_work)]
    for side in sides:
        side.step()  # warm-up: allocator, optimizer state
    times = [[] for _ in sides]
    indices = list(range(len(sides)))
    for round_index in range(rounds):
        shift = round_index % len(sides)
        for index in indices[shift:] + indices[:shift]:
            times[index].append(sides[index].ms_per_step(steps))
    project, plain, same_work = times

    def median_ratio(twin):
        return statistics.median(twin_ms / project_ms for project_ms, twin_ms in zip(project, twin))

    params = sum(p.numel() for p in case.project[0].parameters())
    return Result(params, statistics.median(project), statistics.median(plain),
                  median_ratio(plain), statistics.median(same_work), median_ratio(same_work))


def figures_of(name, result):
    return compared(name, "ms/step", ("project", result.project_ms), ("plain", result.plain_ms),
                    ("plain/project", result.plain_ratio)) + [
        Figure(f"{name}: same-work", "ms/step", result.same_work_ms),
        Figure(f"{name}: same-work/project", "x", result.same_work_ratio)]


HEADER = (f"{'model':<7}{'size':<6}{'threads':>8}{'params':>12}{'project ms':>12}"
          f"{'plain ms':>10}{'plain/project':>15}{'same-work ms':>14}{'same-work/project':>19}")


def row(model_name, size_name, result):
    return (f"{model_name:<7}{size_name:<6}{torch.get_num_threads():>8}{result.params:>12,}"
            f"{result.project_ms:>12.2f}{result.plain_ms:>10.2f}{result.plain_ratio:>15.3f}"
            f"{result.same_work_ms:>14.2f}{result.same_work_ratio:>19.3f}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--steps", type=int, default=5, help="timed steps per side and round")
    parser.add_argument("--threads", type=int, nargs="+", default=[2, 0],
                        help="intra-op thread counts to run with; 0 is PyTorch's default")
    parser.add_argument("--sizes", nargs="+", choices=SIZES, default=list(SIZES))
    parser.add_argument("--clock", choices=CLOCKS, default="wall")
    options = parser.parse_args(argv)
    default_threads = torch.get_num_threads()
    Stepper.clock = staticmethod(CLOCKS[options.clock])

    print(f"torch {torch.__version__}; {options.clock} clock, median of {options.rounds} "
          f"interleaved rounds of {options.steps} steps")
    print(HEADER)
    figures = []
    for threads in options.threads:
        torch.set_num_threads(threads or default_threads)
        for model_name, build in (("lm", language_model_case), ("asr", speech_model_case)):
            for size_name in options.sizes:
                result = compare(build, SIZES[size_name], options.rounds, options.steps)
                print(row(model_name, size_name, result), flush=True)
                figures += figures_of(f"model_step {model_name} {size_name}, "
                                      f"{threads_label(torch.get_num_threads())}", result)
    return figures


if __name__ == "__main__":
    main()
