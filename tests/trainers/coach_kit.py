"""Shared pieces of the coach_core tests: a tiny trainer subclass, tiny models
and configurations, console and file-tree readers, and state comparisons."""

import math

import torch

from vornic.model import DecoderOnlyTransformer
from vornic.trainers.coach_core import BaseTrainer

LM_SIZES = dict(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0, max_len=12,
                num_classes=11)
ASR_SIZES = dict(input_dim=16, time_reduction=4, reduction_method="conv", num_context_blocks=1,
                 num_encoder_heads=2, d_ff_encoder=8, num_causal_blocks=1, num_decoder_heads=2,
                 d_ff_decoder=8, d_model=8, dropout=0.0, max_len=300, num_classes=11)
ABSTRACT = ["_train_epoch", "_validate_epoch", "evaluate", "train"]
LAST = "checkpoint-last-epoch-model.pth"
# Result records as the trainers write them, with non-ASCII text and a NaN score.
RECORDS = [{"target": "café", "generated": "cafe 😀", "score": -1.25},
           {"generated": "", "score": math.nan}]


class TinyTrainer(BaseTrainer):
    """The four abstract methods and nothing else."""

    def _train_epoch(self, dataloader):
        return {"loss": 1.0}, {}

    def _validate_epoch(self, dataloader):
        return {"loss": 2.0}

    def train(self, train_dataloader, val_dataloader):
        return "trained"

    def evaluate(self, dataloader):
        return {"loss": 3.0}


class Settings(dict):
    """A mapping that is not exactly a dict."""


def make_lm(seed=0, **overrides):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(**{**LM_SIZES, **overrides})


def make_config(data=None, **training):
    return {"training": training, "data": {"batch_size": 2} if data is None else data}


def make_trainer(model=None, config=None, run_name="run", cls=TinyTrainer, device="cpu"):
    model = make_lm() if model is None else model
    return cls(model, None, make_config() if config is None else config, run_name,
               "experiment.yaml", device)


def printed(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


def tree(root):
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*"))


def with_optimizer(trainer, lr=0.0005):
    trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=lr)
    return trainer


def calls_of(monkeypatch, owner, name):
    """Records the arguments of owner.<name> while still calling it."""
    calls, real = [], getattr(owner, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, spy)
    return calls




def trained(trainer, steps=3):
    """Optimizer, scheduler and scaler with state from a few steps of training."""
    model = trainer.model
    trainer.optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    trainer.scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=10)
    tokens = torch.randint(0, 11, (2, 12))
    for _ in range(steps):
        logits, _ = model(tokens, torch.tensor([12, 7]))
        trainer.scaler.scale(logits.float().pow(2).mean()).backward()
        trainer.scaler.step(trainer.optimizer)
        trainer.scaler.update()
        trainer.optimizer.zero_grad()
        trainer.scheduler.step()
    return trainer


def same_state(a, b):
    if isinstance(a, torch.Tensor):
        return type(b) is torch.Tensor and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return type(b) is type(a) and list(a) == list(b) and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(b) is type(a) and len(a) == len(b) and all(map(same_state, a, b))
    return type(a) is type(b) and (a == b or (a != a and b != b))


def weights(model):
    return {name: value.clone() for name, value in model.state_dict().items()}
