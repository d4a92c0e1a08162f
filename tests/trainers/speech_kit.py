"""Shared pieces of the speech-trainer tests: a tiny synthetic corpus whose
features spell out the characters of their transcripts, a tokenizer of those
characters, tiny recognizers, configurations, loaders, and a tqdm stand-in
that records what the trainers show."""

import os

import numpy as np
import torch

from coach_kit import LAST, printed, weights  # noqa: F401  (the speech tests take them from here)
from vornic.data.speech_corpus import ASRDataset
from vornic.data.tokenizer import LexaTokenizer
from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer
from vornic.trainers.recog_coach import ASRTrainer

LETTERS = "abcd"
FEATS = 8     # filterbank rows: two per letter
SPAN = 8      # frames per character, two encoder frames after the 4x reduction
BEST = "checkpoint-best-metric-model.pth"


def make_tokenizer():
    # The padding id is not 0, so code that pads, ignores or blanks 0 by mistake shows.
    return LexaTokenizer(["<sos>", "<eos>", "<unk>"] + list(LETTERS) + ["<pad>"])


def letter_features(text, rng):
    """(FEATS, SPAN * len(text)) float32: each character lights its own two rows
    (the second only for the first half of its span) over light noise."""
    matrix = rng.normal(0.0, 0.3, size=(FEATS, SPAN * len(text))).astype(np.float32)
    for i, char in enumerate(text):
        row = 2 * LETTERS.index(char)
        matrix[row, i * SPAN:(i + 1) * SPAN] += 2.0
        matrix[row + 1, i * SPAN:i * SPAN + SPAN // 2] += 1.0
    return matrix


def write_partition(root, name, count, seed, transcribed=True, words=None):
    """Writes <root>/<name>/fbank (and text) in the datasets' layout; returns the texts.
    Transcripts are random strings of 2 to 5 letters, or cycle through `words`."""
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(root, name, "fbank"))
    if transcribed:
        os.makedirs(os.path.join(root, name, "text"))
    texts = []
    for i in range(count):
        text = (words[i % len(words)] if words else
                "".join(rng.choice(list(LETTERS), size=int(rng.integers(2, 6)))))
        texts.append(text)
        np.save(os.path.join(root, name, "fbank", f"{i:03d}.npy"), letter_features(text, rng))
        if transcribed:
            np.save(os.path.join(root, name, "text", f"{i:03d}.npy"), np.array(list(text)))
    return texts


def make_corpus(root, partitions):
    """Writes the partitions (name -> (count, seed) or (count, seed, words)) and
    returns (root, tokenizer, datasets by name); "test-clean" has no transcripts."""
    tokenizer = make_tokenizer()
    for name, (count, seed, *words) in partitions.items():
        write_partition(root, name, count, seed, transcribed=name != "test-clean",
                        words=words[0] if words else None)
    return root, tokenizer, {name: dataset(root, name, tokenizer, train=name == "train")
                             for name in partitions}


def data_config(root, **overrides):
    masks = dict(apply_freq_mask=False, num_freq_mask=1, freq_mask_width_range=1,
                 apply_time_mask=False, num_time_mask=1, time_mask_width_range=1)
    return {"root": str(root), "norm": "none", "num_feats": FEATS, "specaug": False,
            "specaug_conf": masks, "batch_size": 4, "NUM_WORKERS": 0, **overrides}


def dataset(root, partition, tokenizer, train=False):
    return ASRDataset(partition, data_config(root), tokenizer, train)


def loader(data, batch_size=4, shuffle=False):
    return torch.utils.data.DataLoader(data, batch_size=batch_size, shuffle=shuffle,
                                       collate_fn=getattr(data, "collate_fn", None))


def make_model(seed=0, layers=(1, 1), d_model=16, **overrides):
    torch.manual_seed(seed)
    sizes = dict(input_dim=FEATS, time_reduction=4, reduction_method="conv",
                 num_context_blocks=layers[0], num_encoder_heads=2, d_ff_encoder=32,
                 num_causal_blocks=layers[1], num_decoder_heads=2, d_ff_decoder=32,
                 d_model=d_model, dropout=0.0, max_len=300,
                 num_classes=len(LETTERS) + 4)
    return EncoderDecoderTransformer(**{**sizes, **overrides})


def make_lm(seed=1):
    torch.manual_seed(seed)
    return DecoderOnlyTransformer(num_layers=1, d_model=8, num_heads=2, d_ff=16, dropout=0.0,
                                  max_len=32, num_classes=len(LETTERS) + 4)


def make_config(root=".", loss=None, accumulation=1, **data):
    return {"training": {"gradient_accumulation_steps": accumulation, "use_wandb": False},
            "data": data_config(root, **data),
            "loss": {"ctc_weight": 0.3} if loss is None else loss}


def make_trainer(corpus, cls=ASRTrainer, model=None, config=None, run_name="run",
                 **config_options):
    """A trainer of `cls` on the corpus, in the working directory's "expts"."""
    root, tokenizer, _ = corpus
    model = make_model() if model is None else model
    config = make_config(root, **config_options) if config is None else config
    return cls(model, tokenizer, config, run_name, "experiment.yaml", "cpu")


def equip(trainer, lr=3e-3, plateau=False):
    """An Adam optimizer and a scheduler (cosine, or reduce-on-plateau)."""
    trainer.optimizer = torch.optim.Adam(trainer.model.parameters(), lr=lr)
    trainer.scheduler = (torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
                         if plateau else
                         torch.optim.lr_scheduler.CosineAnnealingLR(trainer.optimizer, T_max=50))
    return trainer


class RecordingBar:
    """Stands in for tqdm.tqdm: keeps the bars made, their postfixes and updates."""

    made = []

    def __init__(self, **options):
        self.options, self.postfixes, self.updates, self.closed = options, [], 0, 0
        RecordingBar.made.append(self)

    def set_postfix(self, **values):
        self.postfixes.append(values)

    def update(self, count=1):
        self.updates += count

    def close(self):
        self.closed += 1
