import numpy as np
import pytest
import torch

from vornic.data.batch_report import batch_report
from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset

WORKED_EXAMPLE = """\
==================================================
             Dataloader Verification              
==================================================
Dataloader Partition     : train-clean-100
--------------------------------------------------
Number of Batches        : 3567
Batch Size               : 8
--------------------------------------------------
Checking shapes of the data...                    

Feature Shape            : [8, 1642, 80]
Shifted Transcript Shape : [8, 97]
Golden Transcript Shape  : [8, 97]
Feature Lengths Shape    : [8]
Transcript Lengths Shape : [8]
--------------------------------------------------
Max Feature Length       : 3496
Max Transcript Length    : 187
Avg. Chars per Token     : 3.86
==================================================
"""

HEADER = """\
==================================================
             Dataloader Verification              
==================================================
Dataloader Partition     : {partition}
--------------------------------------------------
Number of Batches        : {batches}
Batch Size               : {size}
--------------------------------------------------
Checking shapes of the data...                    

"""


class Namespace:
    def __init__(self, **members):
        self.__dict__.update(members)


class CountingLoader:
    """A loader over fixed batches that counts how many were drawn."""

    def __init__(self, dataset, batches, batch_size=8, length=None):
        self.dataset, self.batches, self.batch_size = dataset, batches, batch_size
        self.length = len(batches) if length is None else length
        self.drawn = 0

    def __len__(self):
        return self.length

    def __iter__(self):
        for batch in self.batches:
            self.drawn += 1
            yield batch


def speech_batch(b=8, frames=1642, feats=80, tokens=97):
    return (torch.zeros(b, frames, feats), torch.zeros(b, tokens, dtype=torch.long),
            torch.zeros(b, tokens, dtype=torch.long), torch.zeros(b, dtype=torch.long),
            torch.zeros(b, dtype=torch.long))


def speech_dataset(**members):
    return Namespace(partition="train-clean-100", feat_max_len=3496, text_max_len=187,
                     get_avg_chars_per_token=lambda: 3.8561, **members)


def test_worked_example_draws_two_batches(capsys):
    loader = CountingLoader(speech_dataset(), [speech_batch()] * 5, length=3567)
    assert batch_report(loader) is None
    assert capsys.readouterr().out == WORKED_EXAMPLE
    assert loader.drawn == 2


def test_single_batch_loader_completes(capsys):
    loader = CountingLoader(speech_dataset(), [speech_batch()], length=3567)
    batch_report(dataloader=loader)
    assert capsys.readouterr().out == WORKED_EXAMPLE and loader.drawn == 1


def test_loader_without_batches_or_known_dataset(capsys):
    batch_report(CountingLoader(Namespace(partition="p"), [], batch_size=None))
    assert capsys.readouterr().out == HEADER.format(partition="p", batches=0, size=None) + "-" * 50 + "\n" + "=" * 50 + "\n"


def test_real_speech_test_partition(tmp_path, tokenizer, capsys):
    (tmp_path / "test-clean" / "fbank").mkdir(parents=True)
    for i, frames in enumerate([4, 6, 5]):
        np.save(tmp_path / "test-clean" / "fbank" / f"{i}.npy", np.ones((3, frames), np.float32))
    config = {"root": str(tmp_path), "norm": "none", "num_feats": 3, "specaug": False,
              "specaug_conf": {"time_mask_width_range": 1, "freq_mask_width_range": 1}}
    ds = ASRDataset("test-clean", config, tokenizer, False)
    capsys.readouterr()
    batch_report(torch.utils.data.DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    assert capsys.readouterr().out == HEADER.format(partition="test-clean", batches=2, size=2) + """\
Feature Shape            : [2, 6, 3]
Feature Lengths Shape    : [2]
--------------------------------------------------
Max Feature Length       : 6
Max Transcript Length    : 0
Avg. Chars per Token     : 0.00
==================================================
"""


def test_real_text_loader(text_partition, tokenizer, capsys):
    ds = LMDataset("dev", {"root": text_partition("dev", ["ABC", "ABCDEFG", "A"])}, tokenizer)
    capsys.readouterr()
    batch_report(torch.utils.data.DataLoader(ds, batch_size=3, collate_fn=ds.collate_fn))
    assert capsys.readouterr().out == HEADER.format(partition="dev", batches=1, size=3) + """\
Shifted Transcript Shape : [3, 8]
Golden Transcript Shape  : [3, 8]
Transcript Lengths Shape : [3]
--------------------------------------------------
Max Transcript Length    : 8
Avg. Chars per Token     : 1.00
==================================================
"""


def test_batch_of_the_wrong_size_fails_after_the_header(capsys):
    loader = CountingLoader(speech_dataset(), [speech_batch()[:3]])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 5, got 3\)$"):
        batch_report(loader)
    assert capsys.readouterr().out == HEADER.format(partition="train-clean-100", batches=1, size=8)


def test_attribute_test_counts_only_attribute_errors():
    class Broken:
        partition = "p"

        @property
        def feat_max_len(self):
            raise RuntimeError("broken property")

    with pytest.raises(RuntimeError, match="broken property"):
        batch_report(CountingLoader(Broken(), [speech_batch()]))
