import random
from pathlib import Path

import pytest
import torch

from vornic.data.text_corpus import LMDataset
from vornic.data.tokenizer import LexaTokenizer

TEXTS = ["HI", "HELLO THERE", "A", "", "GOOD MORNING", "YES"]


@pytest.fixture
def dataset(text_partition, tokenizer):
    return LMDataset("train", {"root": text_partition("train", TEXTS)}, tokenizer)


# ---------------------------------------------------------------------------
# construction


def test_members_pairs_and_figures(text_partition, tokenizer, capsys):
    config = {"root": text_partition("train", TEXTS)}
    ds = LMDataset("train", config, tokenizer)
    assert list(vars(ds)) == [
        "config", "partition", "tokenizer", "eos_token", "sos_token", "pad_token", "text_dir", "text_files",
        "transcripts_shifted", "transcripts_golden", "total_chars", "total_tokens", "text_max_len",
        "avg_chars_per_token", "length"]
    assert isinstance(ds, torch.utils.data.Dataset) and ds.config is config
    ids = [tokenizer.encode(t) for t in TEXTS]
    assert ds.transcripts_shifted == [[tokenizer.sos_id] + i for i in ids]
    assert ds.transcripts_golden == [i + [tokenizer.eos_id] for i in ids]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len, len(ds)) == (29, 29, 13, 6)
    assert ds.get_avg_chars_per_token() == 1.0 and type(ds.get_avg_chars_per_token()) is float
    out = capsys.readouterr()
    assert out.out == "Loading transcripts for train partition...\n" and "6/6" in out.err


def test_average_uses_tokens_of_a_subword_vocabulary(text_partition):
    tok = LexaTokenizer(["<pad>", "<sos>", "<eos>", "<unk>", "ABC", " "])
    ds = LMDataset("train", {"root": text_partition("train", ["ABC ABC", "ABCABC"])}, tok)
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len) == (13, 5, 4)
    assert ds.get_avg_chars_per_token() == 13 / 5


def test_empty_transcripts_and_empty_partitions(text_partition, tokenizer):
    ds = LMDataset("train", {"root": text_partition("train", ["", ""])}, tokenizer)
    assert ds.transcripts_shifted == [[tokenizer.sos_id]] * 2 and ds.transcripts_golden == [[tokenizer.eos_id]] * 2
    assert ds.text_max_len == 1 and ds.get_avg_chars_per_token() == 0 and type(ds.avg_chars_per_token) is int
    root = text_partition("empty", [])
    (Path(root) / "empty" / "UPPER.NPY").write_text("not a transcript")
    empty = LMDataset("empty", {"root": root}, tokenizer)
    assert (len(empty), empty.text_max_len, empty.get_avg_chars_per_token()) == (0, 0, 0)
    assert empty.text_files == []


def test_files_in_code_point_order_others_ignored(text_partition, tokenizer, tmp_path):
    root = text_partition("train", ["TWO", "TEN", "BEE"], names=["2.npy", "10.npy", "B.npy"])
    for junk in ["readme.txt", "x.NPY"]:
        (tmp_path / "train" / junk).write_text("junk")
    ds = LMDataset("train", {"root": root}, tokenizer)
    assert [p.rsplit("/", 1)[1] for p in ds.text_files] == ["10.npy", "2.npy", "B.npy"]
    assert [tokenizer.decode(g[:-1]) for g in ds.transcripts_golden] == ["TEN", "TWO", "BEE"]


@pytest.mark.parametrize(
    "subset, kept",
    [
        ({"subset_size": 0.5}, 3), ({"subset_size": 0.1}, 0), ({"subset_size": 1}, 6), ({"subset_size": 1.0}, 6),
        ({"subset_size": 2.9}, 2), ({"subset_size": 30}, 6), ({"subset_size": 0, "subset": 2}, 6),
        ({"subset_size": -1}, 6), ({"subset": 4}, 4), ({"subset_size": 3, "subset": 1}, 3),
    ],
)
def test_subset_rule(text_partition, tokenizer, subset, kept):
    root = text_partition("train", TEXTS)
    ds = LMDataset("train", {"root": root, **subset}, tokenizer)
    assert len(ds) == len(ds.text_files) == kept
    assert ds.transcripts_golden == [tokenizer.encode(t) + [tokenizer.eos_id] for t in TEXTS[:kept]]


def test_dataset_sub_mapping_takes_precedence(text_partition, tokenizer):
    root = text_partition("train", TEXTS)
    config = {"root": root, "dataset": {"root": root, "subset_size": 2}}
    ds = LMDataset("train", config, tokenizer)
    assert len(ds) == 2 and ds.config is config
    with pytest.raises(KeyError, match="'root'"):
        LMDataset("train", {"root": root, "dataset": {"subset": 2}}, tokenizer)


@pytest.mark.parametrize(
    "partition, config, message",
    [
        (b"train", {}, "Argument 'partition' has incorrect type (expected str, got bytes)"),
        ("train", None, "Argument 'config' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_constructor_type_errors(tokenizer, partition, config, message):
    with pytest.raises(TypeError) as info:
        LMDataset(partition, config, tokenizer)
    assert str(info.value) == message


def test_subset_that_is_not_a_number(text_partition, tokenizer):
    with pytest.raises(TypeError):
        LMDataset("train", {"root": text_partition("train", TEXTS), "subset_size": "half"}, tokenizer)


# ---------------------------------------------------------------------------
# items and batches


def test_items(dataset):
    shifted, golden = dataset[1]
    assert shifted.dtype == golden.dtype == torch.int64
    assert shifted.tolist() == dataset.transcripts_shifted[1] and golden.tolist() == dataset.transcripts_golden[1]
    assert dataset[-1][0].tolist() == dataset.transcripts_shifted[-1]
    assert dataset[2.7][0].tolist() == dataset.transcripts_shifted[2]
    shifted[0] = 99
    assert dataset[1][0].tolist() == dataset.transcripts_shifted[1]
    dataset.transcripts_golden[1] = tuple(golden.tolist())  # any sequence of ids serves
    assert dataset[1][1].tolist() == golden.tolist()
    with pytest.raises(IndexError):
        dataset[6]
    with pytest.raises(TypeError, match=r"^Argument 'idx' has incorrect type \(expected int, got str\)$"):
        dataset["1"]


def test_collate_pads_with_the_padding_id(dataset, tokenizer):
    pad = tokenizer.pad_id
    shifted, golden, lengths = dataset.collate_fn([dataset[0], dataset[5]])  # 2 and 3 tokens
    assert shifted.tolist() == [dataset.transcripts_shifted[0] + [pad], dataset.transcripts_shifted[5]]
    assert golden.tolist() == [dataset.transcripts_golden[0] + [pad], dataset.transcripts_golden[5]]
    assert lengths.tolist() == [3, 4] and lengths.dtype == torch.int64
    one = dataset.collate_fn([dataset[2]])
    assert one[0].shape == (1, 2) and one[2].tolist() == [2]


@pytest.mark.parametrize(
    "batch, error, message",
    [
        ((), TypeError, "Argument 'batch' has incorrect type (expected list, got tuple)"),
        ([], ValueError, "not enough values to unpack (expected 2, got 0)"),
        ([(torch.tensor([1]),)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([(torch.tensor([1]), torch.tensor([2])), ([1], torch.tensor([2]))], TypeError,
         "Expected a tensor at position 0 of batch item 1, got list"),
    ],
)
def test_collate_errors(dataset, batch, error, message):
    with pytest.raises(error) as info:
        dataset.collate_fn(batch)
    assert str(info.value) == message


def test_collate_takes_the_batch_as_it_was_when_called(dataset):
    # Unpacking an item runs the item's own code; here it empties the caller's
    # list, which must neither free the items still to come nor cut the batch.
    batch = []

    class Item:
        def __init__(self, n):
            self.pair = (torch.arange(n), torch.arange(n) + 1)

        def __iter__(self):
            batch.clear()
            return iter(self.pair)

    batch.extend(Item(n) for n in (2, 4, 1, 3))
    shifted, golden, lengths = dataset.collate_fn(batch)
    assert batch == [] and lengths.tolist() == [2, 4, 1, 3]
    assert shifted[1].tolist() == [0, 1, 2, 3] and golden[2].tolist() == [1] + [dataset.pad_token] * 3


def test_collate_needs_a_numeric_padding_id(dataset):
    dataset.pad_token = None
    with pytest.raises(TypeError, match=r"^pad_token must be a number, got NoneType$"):
        dataset.collate_fn([dataset[0]])


# ---------------------------------------------------------------------------
# prompt sampling


def reference_prompts(ds, num_samples, prompt_length, seed):
    random.seed(seed)
    valid = [i for i, s in enumerate(ds.transcripts_shifted) if len(s) > prompt_length]
    chosen = random.sample(valid, min(num_samples, len(valid)))
    return [ds.transcripts_shifted[i] for i in chosen]


@pytest.mark.parametrize("num_samples, prompt_length, seed", [(3, 2, 24680), (10, 3, 1), (2.9, 1, 5), (4, 0, 7)])
def test_sample_prompts_matches_reference_draw(dataset, num_samples, prompt_length, seed):
    expected = reference_prompts(dataset, int(num_samples), prompt_length, seed)
    state_after = random.getstate()
    random.random()
    prompts, whole = dataset.sample_prompts(num_samples, prompt_length, seed=seed)
    assert random.getstate() == state_after  # the generator was reseeded, then drew as the reference did
    assert [w.tolist() for w in whole] == expected
    assert prompts.dtype == torch.int64 and prompts.shape == (len(expected), prompt_length)
    assert prompts.tolist() == [s[:prompt_length] for s in expected]
    assert all(len(s) > prompt_length for s in expected)
    prompts.fill_(-1)
    assert all(w.min() >= 0 for w in whole)  # prompts share no storage with the sequences


def test_sample_prompts_reproducible_and_default_seed(dataset):
    first = dataset.sample_prompts(3, 2)
    random.seed(0)
    random.random()
    second = dataset.sample_prompts(num_samples=3, prompt_length=2, seed=24680)
    assert torch.equal(first[0], second[0])
    assert [w.tolist() for w in first[1]] == [w.tolist() for w in second[1]]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((3, 20), RuntimeError, "stack expects a non-empty TensorList"),
        ((0, 1), RuntimeError, "stack expects a non-empty TensorList"),
        (("3", 1), TypeError, "Argument 'num_samples' has incorrect type (expected int, got str)"),
        ((3, None), TypeError, "Argument 'prompt_length' has incorrect type (expected int, got NoneType)"),
        ((3, 1, "s"), TypeError, "Argument 'seed' has incorrect type (expected int, got str)"),
        ((-1, 1), ValueError, "Sample larger than population or is negative"),
        ((3, 2**70), OverflowError,
         "Argument 'prompt_length' is out of range: 1180591620717411303424 does not fit in 64 bits"),
    ],
)
def test_sample_prompts_errors(dataset, args, error, message):
    with pytest.raises(error) as info:
        dataset.sample_prompts(*args)
    assert str(info.value) == message
