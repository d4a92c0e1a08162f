"""One training epoch and one validation epoch of LMTrainer beside a plain PyTorch loop.

The model is mid-sized (4 layers, width 256, 4 heads, feed-forward 1024, a
vocabulary of 4000 ids) and a batch is 16 sequences of 128 tokens; `--model
tiny` shows the glue per batch where the model costs little.  Both loops do
the same work per batch: float16 autocast around forward and cross-entropy, the
gradient scaler, accumulation over G batches with the extra final step, a cosine
scheduler, and the two host reads of a running token-weighted loss; validation
runs in inference mode.  Both loops drive the trainer's own model, optimizer,
scheduler and scaler.  The time inside the model's forward passes and inside the
backward passes is clocked within each epoch, so each loop's share of time spent
outside them (loading aside: the batches are pre-built) comes from the same run.
Rounds are interleaved and medians printed, at a fixed thread count and at the
default one.

    python bench/lm_epoch.py [--model mid|tiny] [--rounds N] [--train-batches N]
                             [--val-batches N] [--accumulation G] [--threads 2,0]
                             (thread count 0 = torch's default)
"""

import argparse
import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import torch

# Run from a checkout with the extensions built in place.
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

os.environ.setdefault("WANDB_MODE", "disabled")

from figures import compared, threads_label  # noqa: E402
from vornic.data.tokenizer import LexaTokenizer  # noqa: E402
from vornic.model import DecoderOnlyTransformer  # noqa: E402
from vornic.trainers.textmodel_coach import LMTrainer  # noqa: E402

# The mid-sized model of the comparison, and a tiny one at which the glue
# around the model is most of what a user waits for.
MODELS = {"mid": dict(layers=4, width=256, heads=4, feed_forward=1024, vocab=4000,
                      batch=16, length=128),
          "tiny": dict(layers=2, width=32, heads=2, feed_forward=64, vocab=200,
                       batch=8, length=32)}
DEVICE = "cpu"

# Options of a short run, for bench/run_all.py --quick.
QUICK_ARGS = ["--rounds", "1"]


class Batches(list):
    """Pre-built (targets_shifted, targets_golden, lengths) batches with the
    dataset member the epochs read; loading is kept out of the comparison."""

    class Dataset:
        @staticmethod
        def get_avg_chars_per_token():
            return 3.5

    dataset = Dataset()


def make_batches(size, count, generator):
    """Sequences of random lengths up to the full length, padded with id 0."""
    batch, length = size["batch"], size["length"]
    batches = Batches()
    for _ in range(count):
        tokens = torch.randint(4, size["vocab"], (batch, length + 1), generator=generator)
        lengths = torch.randint(length // 2, length + 1, (batch,), generator=generator)
        lengths[0] = length
        positions = torch.arange(length).expand(batch, length)
        shifted = tokens[:, :-1].masked_fill(positions >= lengths[:, None], 0)
        golden = tokens[:, 1:].masked_fill(positions >= lengths[:, None], 0)
        batches.append((shifted, golden, lengths))
    return batches


class PlainLoop:
    """The same epochs written as a user would in plain PyTorch.  It runs on the
    trainer's own model, criterion, optimizer, scheduler and scaler, so the two
    loops differ only in the code around them."""

    def __init__(self, trainer, accumulation):
        self.model, self.criterion = trainer.model, trainer.criterion
        self.optimizer, self.scheduler = trainer.optimizer, trainer.scheduler
        self.scaler, self.accumulation = trainer.scaler, accumulation

    def _step(self):
        self.scaler.step(self.optimizer)
        self.scheduler.step()
        self.scaler.update()
        self.optimizer.zero_grad()

    def train_epoch(self, batches):
        self.model.train()
        total, tokens = 0.0, 0
        self.optimizer.zero_grad()
        for i, (shifted, golden, lengths) in enumerate(batches):
            shifted, golden, lengths = shifted.to(DEVICE), golden.to(DEVICE), lengths.to(DEVICE)
            with torch.autocast(DEVICE, dtype=torch.float16):
                logits, _ = self.model(shifted, target_lengths=lengths)
                loss = self.criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
            count = int(lengths.sum().item())
            tokens += count
            total += loss.item() * count
            self.scaler.scale(loss / self.accumulation).backward()
            if (i + 1) % self.accumulation == 0:
                self._step()
        if len(batches) % self.accumulation:
            self._step()
        return total / tokens

    def validate_epoch(self, batches):
        self.model.eval()
        total, tokens = 0.0, 0
        for shifted, golden, lengths in batches:
            shifted, golden, lengths = shifted.to(DEVICE), golden.to(DEVICE), lengths.to(DEVICE)
            with torch.inference_mode():
                logits, _ = self.model(shifted, target_lengths=lengths)
                loss = self.criterion(logits.reshape(-1, logits.size(-1)), golden.reshape(-1))
            count = int(lengths.sum().item())
            tokens += count
            total += loss.item() * count
        return total / tokens


class PassClock:
    """Time spent inside the model's forward passes (module hooks) and inside
    backward passes (Tensor.backward, which both loops call through Python),
    measured within the very epoch whose length it is compared with.  The hooks
    and the patched Tensor.backward live for one `with` block, so the next
    measurement, or the next script run in this process, does not pass through
    them."""

    def __init__(self, model):
        self.model, self.seconds, self._started = model, 0.0, None

    def __enter__(self):
        self._hooks = [self.model.register_forward_pre_hook(self._start),
                       self.model.register_forward_hook(self._stop)]
        backward = self._backward = torch.Tensor.backward

        def timed_backward(tensor, *args, **kwargs):
            start = time.perf_counter()
            try:
                return backward(tensor, *args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start

        torch.Tensor.backward = timed_backward
        return self

    def __exit__(self, *exception):
        torch.Tensor.backward = self._backward
        for hook in self._hooks:
            hook.remove()

    def _start(self, module, args):
        self._started = time.perf_counter()

    def _stop(self, module, args, output):
        self.seconds += time.perf_counter() - self._started

    def share_outside(self, run):
        """Runs `run`; returns its seconds and the share spent outside the passes."""
        self.seconds = 0.0
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        return elapsed, 1 - self.seconds / elapsed


def measure(options, size, threads):
    """Prints the rows of one thread count and returns them as figures."""
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    tokenizer = LexaTokenizer(["<pad>", "<sos>", "<eos>", "<unk>"] +
                              [f"w{i}" for i in range(size["vocab"] - 4)])
    model = DecoderOnlyTransformer(size["layers"], size["width"], size["heads"],
                                   size["feed_forward"], 0.1, size["length"], size["vocab"])
    generator = torch.Generator().manual_seed(1)
    train_batches = make_batches(size, options.train_batches, generator)
    val_batches = make_batches(size, options.val_batches, generator)

    config = {"training": {"gradient_accumulation_steps": options.accumulation},
              "data": {"batch_size": size["batch"]}}
    with contextlib.redirect_stdout(io.StringIO()):
        trainer = LMTrainer(model, tokenizer, config, "bench", options.config_file, DEVICE)
    trainer.optimizer = torch.optim.AdamW(trainer.model.parameters(), lr=1e-4)
    trainer.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=1000)
    plain = PlainLoop(trainer, options.accumulation)

    cases = {
        "train": {"trainer": lambda: trainer._train_epoch(train_batches),
                  "plain": lambda: plain.train_epoch(train_batches)},
        "validate": {"trainer": lambda: trainer._validate_epoch(val_batches),
                     "plain": lambda: plain.validate_epoch(val_batches)},
    }
    times = {case: {loop: [] for loop in loops} for case, loops in cases.items()}
    outside = {case: {loop: [] for loop in loops} for case, loops in cases.items()}
    with PassClock(trainer.model) as clock:
        for case, loops in cases.items():  # warm-up
            for run in loops.values():
                run()
        for round_index in range(options.rounds):
            for case, loops in cases.items():
                order = list(loops) if round_index % 2 == 0 else list(loops)[::-1]
                for loop in order:
                    seconds, share = clock.share_outside(loops[loop])
                    times[case][loop].append(seconds)
                    outside[case][loop].append(share)

    batches = {"train": options.train_batches, "validate": options.val_batches}
    figures = []
    for case, loop_times in times.items():
        median = {loop: statistics.median(values) for loop, values in loop_times.items()}
        share = {loop: statistics.median(values) for loop, values in outside[case].items()}
        tokens = batches[case] * size["batch"] * size["length"]
        glue_ms = (median["trainer"] - median["plain"]) / batches[case] * 1e3
        print(f"{threads:>7} {case:<9}{tokens / median['trainer']:>12,.0f}"
              f"{tokens / median['plain']:>12,.0f}{median['trainer'] / median['plain']:>8.3f}"
              f"{share['trainer']:>10.1%}{share['plain']:>9.1%}{glue_ms:>+12.2f}")
        figures += compared(f"lm_epoch {options.model} {case}, {threads_label(threads)}", "tokens/s",
                            ("trainer", tokens / median["trainer"]),
                            ("plain", tokens / median["plain"]),
                            ("time trainer/plain", median["trainer"] / median["plain"]))
    return figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--train-batches", type=int, default=5)
    parser.add_argument("--val-batches", type=int, default=3)
    parser.add_argument("--accumulation", type=int, default=2)
    parser.add_argument("--threads", default="2,0",
                        help="comma-separated thread counts; 0 is torch's default")
    parser.add_argument("--model", choices=sorted(MODELS), default="mid")
    options = parser.parse_args(argv)
    default_threads = torch.get_num_threads()
    size = MODELS[options.model]

    print(f"torch {torch.__version__}; LM {size['layers']} layers, width {size['width']}, "
          f"{size['heads']} heads, feed-forward {size['feed_forward']}, vocabulary "
          f"{size['vocab']}; batches {size['batch']} x {size['length']}; "
          f"{options.train_batches} training batches (G = {options.accumulation}), "
          f"{options.val_batches} validation batches; median of {options.rounds} rounds")
    print("tokens/s of LMTrainer and of the plain loop, time ratio trainer/plain, share of the "
          "epoch outside forward and backward, extra ms per batch of the trainer")
    print(f"{'threads':>7} {'epoch':<9}{'trainer':>12}{'plain':>12}{'ratio':>8}"
          f"{'outside':>10}{'plain':>9}{'ms/batch':>12}")
    # The trainer's run directory goes under "expts" in the temporary directory.
    with tempfile.TemporaryDirectory() as workdir, contextlib.chdir(workdir):
        config_file = Path(workdir, "config.yaml")
        config_file.write_text("training:\n  gradient_accumulation_steps: 2\n")
        options.config_file = str(config_file)
        figures = []
        for threads in (int(t) for t in options.threads.split(",")):
            figures += measure(options, size, threads or default_threads)
    return figures


if __name__ == "__main__":
    main()
