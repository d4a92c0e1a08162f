"""Shared pieces of the LMTrainer tests: a subword tokenizer (so that a token
holds more than one character on average), a tiny corpus, tiny language models
and trainers, hand-made loaders, and recorders of the optimizer-step moves."""

import numpy as np
import torch
from torch.optim.lr_scheduler import CosineAnnealingLR, ReduceLROnPlateau

from vornic.data.text_corpus import LMDataset
from vornic.data.tokenizer import LexaTokenizer
from vornic.model import DecoderOnlyTransformer
from vornic.trainers.textmodel_coach import LMTrainer

TOKENS = ["<pad>", "<sos>", "<eos>", "<unk>", " ", "the", "at", "an", "re",
          *"abcdefghijklmnopqrstuvwxyz'"]
# 30, 25, 26, 28, 38, 34 and 17 tokens: six are longer than the 20-id prompts
# of the default generation, all seven longer than the 10-id ones.
TEXTS = ["the cat sat at the mat and ran to the barn", "a rat ran past the gate at dawn",
         "there are ten red hats in the hall", "the man read a letter near the tree",
         "an ant carried a tiny crumb across the path", "we heard the rain tapping at the window",
         "bread and jam at tea"]
SIZES = dict(num_layers=2, d_model=16, num_heads=2, d_ff=32, dropout=0.0, max_len=40)
FIGURES = ["ce_loss_token", "ce_loss_char", "perplexity_token", "perplexity_char"]
LAST, BEST = "checkpoint-last-epoch-model.pth", "checkpoint-best-metric-model.pth"
# The four moves of one optimizer step, as recorded by `recorded_moves`.
STEP = ["scaler.step", ("scheduler", ()), "scaler.update", "zero_grad"]


def write_partition(root, name, texts):
    (root / name).mkdir(parents=True)
    for i, text in enumerate(texts):
        np.save(root / name / f"{i}.npy", np.array(list(text)))


def load_partition(root, name, tokenizer):
    return LMDataset(name, {"root": str(root)}, tokenizer)


def tokenizer():
    return LexaTokenizer(TOKENS)


class Batches(list):
    """A loader as the trainer needs one: a length, batches, and a dataset."""

    def __init__(self, dataset, batches):
        super().__init__(batches)
        self.dataset = dataset


def batches_of(dataset, groups):
    """One collated batch per group of item indices."""
    return Batches(dataset, [dataset.collate_fn([dataset[i] for i in group]) for group in groups])


def loader(dataset, batch_size=2):
    return torch.utils.data.DataLoader(dataset, batch_size=batch_size,
                                       collate_fn=dataset.collate_fn)


def lm_config(accumulation=1, **training):
    return {"training": {"gradient_accumulation_steps": accumulation, **training},
            "data": {"batch_size": 2}}


def make_lm_trainer(tok, config=None, cls=LMTrainer, run_name="run", seed=0, **sizes):
    torch.manual_seed(seed)
    model = DecoderOnlyTransformer(**{**SIZES, "num_classes": tok.num_classes, **sizes})
    return cls(model, tok, lm_config() if config is None else config, run_name,
               "experiment.yaml", "cpu")


def equip(trainer, lr=0.01, plateau=False):
    """Adam with a cosine or plateau scheduler, as a script assigns them."""
    trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=lr)
    trainer.scheduler = (ReduceLROnPlateau(trainer.optimizer) if plateau
                         else CosineAnnealingLR(trainer.optimizer, T_max=10))
    return trainer


def recorded_moves(trainer, lr=0.01, plateau=False):
    """Optimizer, scheduler and scaler that append their step moves to the list
    returned; the scheduler records its arguments."""
    moves = []

    class Optimizer(torch.optim.SGD):
        def zero_grad(self, set_to_none=True):
            moves.append("zero_grad")
            super().zero_grad(set_to_none)

    class Cosine(CosineAnnealingLR):
        def step(self, *args):
            moves.append(("scheduler", args))
            super().step(*args)

    class Plateau(ReduceLROnPlateau):
        def step(self, *args):
            moves.append(("scheduler", args))
            super().step(*args)

    class Scaler(torch.amp.GradScaler):
        def step(self, optimizer, *args, **kwargs):
            moves.append("scaler.step")
            return super().step(optimizer, *args, **kwargs)

        def update(self, new_scale=None):
            moves.append("scaler.update")
            super().update(new_scale)

    trainer.optimizer = Optimizer(trainer.model.parameters(), lr=lr)
    trainer.scheduler = Plateau(trainer.optimizer) if plateau else Cosine(trainer.optimizer, 10)
    trainer.scaler = Scaler("cpu")
    moves.clear()
    return moves


def figures(value):
    """A metric mapping whose cross-entropies are both `value`."""
    return {"ce_loss_token": value, "ce_loss_char": value, "perplexity_token": 1.0,
            "perplexity_char": 1.0}
