"""Training-step cost of the two models on the CPU.

One step is a forward pass, the loss, the backward pass and an AdamW step, as in
training (without mixed precision).  Prints milliseconds per step and target
tokens per second for a tiny and a mid-sized configuration of each model.

    python bench/model_step.py [--steps N] [--warmup N] [--threads N]
"""

import argparse
import sys
import time
from pathlib import Path

import torch
import torch.nn.functional as F

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer

SIZES = {"tiny": dict(d_model=64, heads=4, d_ff=256, layers=2),
         "mid": dict(d_model=256, heads=4, d_ff=1024, layers=6)}
VOCAB = 1000
LM_BATCH, LM_LENGTH = 16, 128
ASR_BATCH, ASR_FRAMES, ASR_FEATS, ASR_TOKENS = 8, 400, 80, 40


def language_model_case(size):
    model = DecoderOnlyTransformer(size["layers"], size["d_model"], size["heads"], size["d_ff"],
                                   0.1, LM_LENGTH, VOCAB)
    tokens = torch.randint(1, VOCAB, (LM_BATCH, LM_LENGTH + 1))
    inputs, golden = tokens[:, :-1], tokens[:, 1:]
    lengths = torch.full((LM_BATCH,), LM_LENGTH)

    def loss():
        logits, _ = model(inputs, lengths)
        return F.cross_entropy(logits.transpose(1, 2), golden, ignore_index=0)

    return model, loss, LM_BATCH * LM_LENGTH


def speech_model_case(size):
    layers = size["layers"]
    model = EncoderDecoderTransformer(ASR_FEATS, 4, "conv", layers, size["heads"], size["d_ff"],
                                      layers, size["heads"], size["d_ff"], size["d_model"], 0.1,
                                      ASR_FRAMES, VOCAB)
    features = torch.randn(ASR_BATCH, ASR_FRAMES, ASR_FEATS)
    frames = torch.full((ASR_BATCH,), ASR_FRAMES)
    tokens = torch.randint(1, VOCAB, (ASR_BATCH, ASR_TOKENS + 1))
    shifted, golden = tokens[:, :-1], tokens[:, 1:]
    lengths = torch.full((ASR_BATCH,), ASR_TOKENS)

    def loss():
        logits, _, ctc_inputs = model(features, shifted, frames, lengths)
        ce = F.cross_entropy(logits.transpose(1, 2), golden, ignore_index=0)
        ctc = F.ctc_loss(ctc_inputs["log_probs"], golden, ctc_inputs["lengths"], lengths,
                         blank=0, zero_infinity=True)
        return ce + 0.3 * ctc

    return model, loss, ASR_BATCH * ASR_TOKENS


def time_steps(model, loss, steps, warmup):
    model.train()
    optimizer = torch.optim.AdamW(model.parameters(), lr=1e-4)

    def step():
        optimizer.zero_grad(set_to_none=True)
        loss().backward()
        optimizer.step()

    for _ in range(warmup):
        step()
    start = time.perf_counter()
    for _ in range(steps):
        step()
    return (time.perf_counter() - start) / steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--threads", type=int, default=None)
    options = parser.parse_args()
    if options.threads:
        torch.set_num_threads(options.threads)
    torch.manual_seed(0)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, "
          f"{options.steps} timed steps after {options.warmup} warm-up")
    print(f"{'model':<12}{'size':<6}{'params':>12}{'ms/step':>12}{'tokens/s':>12}")
    for model_name, build in (("lm", language_model_case), ("asr", speech_model_case)):
        for size_name, size in SIZES.items():
            model, loss, tokens = build(size)
            seconds = time_steps(model, loss, options.steps, options.warmup)
            params = sum(p.numel() for p in model.parameters())
            print(f"{model_name:<12}{size_name:<6}{params:>12,}{seconds * 1e3:>12.1f}"
                  f"{tokens / seconds:>12,.0f}")


if __name__ == "__main__":
    main()
