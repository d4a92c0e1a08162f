"""Training-step cost of the two models on the CPU, beside the same models written in
plain PyTorch.

One step is a forward pass, the loss, the backward pass and an AdamW step, as in
training (without mixed precision).  The plain twin of each model is built from
PyTorch's own pre-LN Transformer layers holding the project model's weights
(tests/model/layer_reference.py); both outputs are checked to agree once before
timing.  The twin returns no attention weights, builds its masks inline and nests
one module less per layer, so the ratio also carries the cost of what our layers'
interface promises.

Timing alternates the two sides round by round (the order flipping every round, so
neither always runs on a warmer cache); the figures are the medians over the rounds
of ms/step and of the per-round ratio plain/project (above 1: the project is faster).
On a machine shared with other work, `--clock cpu` counts the CPU time of the
process instead of the time that passes, which other processes' load disturbs less.

    python bench/model_step.py [--rounds N] [--steps N] [--threads N ...] [--clock cpu]
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import torch
import torch.nn.functional as F

# Run from a checkout with the extensions built in place; the twins live with the tests.
ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "model")]

from figures import compared, threads_label
from layer_reference import PlainBLSTMEmbedding, PlainLanguageModel, PlainSpeechRecognizer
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


def padded_lengths(batch, size, generator):
    """Lengths between half and all of `size`, the longest exactly `size`."""
    lengths = torch.randint(size // 2, size + 1, (batch,), generator=generator)
    lengths[0] = size
    return lengths


def language_model_case(size, generator):
    model = DecoderOnlyTransformer(size["layers"], size["d_model"], size["heads"], size["d_ff"],
                                   DROPOUT, size["tokens"], VOCAB)
    twin = PlainLanguageModel(model, DROPOUT)
    tokens = torch.randint(1, VOCAB, (size["batch"], size["tokens"] + 1), generator=generator)
    inputs, golden = tokens[:, :-1], tokens[:, 1:]
    lengths = padded_lengths(size["batch"], size["tokens"], generator)

    def project_loss():
        logits, _ = model(inputs, lengths)
        return F.cross_entropy(logits.transpose(1, 2), golden, ignore_index=0)

    def plain_loss():
        return F.cross_entropy(twin(inputs, lengths).transpose(1, 2), golden, ignore_index=0)

    def outputs_agree():
        return logits_agree(model(inputs, lengths)[0], twin(inputs, lengths), lengths)

    return (model, project_loss), (twin, plain_loss), outputs_agree


def speech_model_case(size, generator):
    layers, heads, d_ff = size["layers"], size["heads"], size["d_ff"]
    # The recurrent front-end: the convolutional one (d_model channels at full
    # frequency resolution) would outweigh the Transformer layers several times.
    model = EncoderDecoderTransformer(FEATS, 4, "lstm", layers, heads, d_ff, layers, heads, d_ff,
                                      size["d_model"], DROPOUT, size["frames"], VOCAB)
    front_end = PlainBLSTMEmbedding(model.source_embedding.blstm)
    twin = PlainSpeechRecognizer(model, front_end, DROPOUT)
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

    def project_loss():
        logits, _, ctc_inputs = model(features, shifted, frames, lengths)
        return joint_loss(logits, ctc_inputs["log_probs"], ctc_inputs["lengths"])

    def plain_loss():
        return joint_loss(*twin(features, frames, shifted, lengths))

    def outputs_agree():
        logits, _, ctc_inputs = model(features, shifted, frames, lengths)
        plain_logits, log_probs, reduced = twin(features, frames, shifted, lengths)
        return (logits_agree(logits, plain_logits, lengths)
                and torch.equal(ctc_inputs["lengths"], reduced)
                and torch.allclose(ctc_inputs["log_probs"], log_probs, atol=1e-4))

    return (model, project_loss), (twin, plain_loss), outputs_agree


def logits_agree(ours, plain, lengths):
    return all(torch.allclose(ours[row, :length], plain[row, :length], atol=1e-4)
               for row, length in enumerate(lengths.tolist()))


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


def compare(build, size, rounds, steps):
    """(parameters, project ms/step, plain ms/step, plain/project), the last three the
    medians over the rounds."""
    torch.manual_seed(0)
    project, plain, outputs_agree = build(size, torch.Generator().manual_seed(1))
    with torch.no_grad():
        project[0].eval()
        if not outputs_agree():
            raise SystemExit(f"the plain twin of {type(project[0]).__name__} disagrees")
    sides = [Stepper(*project), Stepper(*plain)]
    for side in sides:
        side.step()  # warm-up: allocator, optimizer state
    times = [[], []]
    for round_index in range(rounds):
        order = (0, 1) if round_index % 2 == 0 else (1, 0)
        for index in order:
            times[index].append(sides[index].ms_per_step(steps))
    ratios = [plain_ms / project_ms for project_ms, plain_ms in zip(*times)]
    params = sum(p.numel() for p in project[0].parameters())
    return params, statistics.median(times[0]), statistics.median(times[1]), statistics.median(ratios)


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
    print(f"{'model':<7}{'size':<6}{'threads':>8}{'params':>12}{'project ms':>12}"
          f"{'plain ms':>10}{'plain/project':>15}")
    figures = []
    for threads in options.threads:
        torch.set_num_threads(threads or default_threads)
        for model_name, build in (("lm", language_model_case), ("asr", speech_model_case)):
            for size_name in options.sizes:
                params, project_ms, plain_ms, ratio = compare(build, SIZES[size_name],
                                                              options.rounds, options.steps)
                print(f"{model_name:<7}{size_name:<6}{torch.get_num_threads():>8}{params:>12,}"
                      f"{project_ms:>12.2f}{plain_ms:>10.2f}{ratio:>15.3f}", flush=True)
                figures += compared(
                    f"model_step {model_name} {size_name}, {threads_label(torch.get_num_threads())}",
                    "ms/step", ("project", project_ms), ("plain", plain_ms), ("plain/project", ratio))
    return figures


if __name__ == "__main__":
    main()
