"""Both datasets, their bound collate_fn and the tokenizer travel to loader worker processes."""

import numpy as np
import pytest
import torch

from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset

TEXTS = ["AB", "ABCD", "HELLO", "A B", "YES", "NO", "MAYBE"]


def batches(dataset, **loader_options):
    loader = torch.utils.data.DataLoader(dataset, batch_size=3, collate_fn=dataset.collate_fn, **loader_options)
    return list(loader)


def assert_same_batches(actual, expected):
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            assert torch.equal(a, b)


@pytest.mark.parametrize("start_method", ["fork", "spawn"])
def test_datasets_in_worker_processes(speech_partition, text_partition, make_speech_config, tokenizer, start_method):
    rng = np.random.default_rng(0)
    root = speech_partition("train", [rng.normal(size=(4, n)).astype(np.float32) for n in range(3, 10)], TEXTS)
    text_partition("lm", TEXTS)
    datasets = [
        ASRDataset("train", make_speech_config(root, norm="global_mvn"), tokenizer, True),
        LMDataset("lm", {"root": root}, tokenizer),
    ]
    for dataset in datasets:
        in_process = batches(dataset)
        in_workers = batches(dataset, num_workers=2, multiprocessing_context=start_method)
        assert_same_batches(in_workers, in_process)
