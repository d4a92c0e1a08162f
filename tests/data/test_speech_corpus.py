import os

import numpy as np
import pytest
import torch
import torchaudio.transforms

from vornic.data.speech_corpus import ASRDataset

TEXTS = ["AB", "ABCD", "HELLO", "A B", "YES", "NO"]


def random_features(seed, frames, rows=5, dtype=np.float32):
    rng = np.random.default_rng(seed)
    return [(rng.normal(2.0, 3.0, size=(rows, n))).astype(dtype) for n in frames]


def build(root, make_speech_config, tokenizer, partition="train", train=True, stats=None, **overrides):
    return ASRDataset(partition, make_speech_config(root, **overrides), tokenizer, train, stats)


# ---------------------------------------------------------------------------
# construction


def test_members_files_and_figures(speech_partition, make_speech_config, tokenizer, capsys):
    feats = random_features(0, [3, 7, 5], dtype=np.float64)
    root = speech_partition("train", feats, TEXTS[:3])
    ds = build(root, make_speech_config, tokenizer)

    assert list(vars(ds)) == [
        "config", "partition", "isTrainPartition", "tokenizer", "eos_token", "sos_token", "pad_token",
        "fbank_dir", "fbank_files", "length", "text_dir", "text_files", "feats", "transcripts_shifted",
        "transcripts_golden", "total_chars", "total_tokens", "feat_max_len", "text_max_len",
        "avg_chars_per_token", "time_mask", "freq_mask"]
    assert isinstance(ds, torch.utils.data.Dataset) and len(ds) == ds.length == 3
    assert ds.isTrainPartition is True
    assert (ds.sos_token, ds.eos_token, ds.pad_token) == (tokenizer.sos_id, tokenizer.eos_id, tokenizer.pad_id)
    # The first num_feats rows of every file, in the file's own array type.
    for kept, original in zip(ds.feats, feats):
        assert kept.dtype == np.float64 and np.array_equal(kept, original[:4])
    assert ds.feat_max_len == 7
    ids = [tokenizer.encode(t) for t in TEXTS[:3]]
    assert ds.transcripts_shifted == [[tokenizer.sos_id] + i for i in ids]
    assert ds.transcripts_golden == [i + [tokenizer.eos_id] for i in ids]
    assert (ds.total_chars, ds.total_tokens, ds.text_max_len) == (11, 11, 6)
    assert ds.get_avg_chars_per_token() == 1.0 and type(ds.avg_chars_per_token) is float
    assert ds.time_mask.mask_param == 3 and ds.time_mask.iid_masks
    assert ds.freq_mask.mask_param == 2 and ds.freq_mask.iid_masks
    out = capsys.readouterr()
    assert out.out == "Loading data for train partition...\n"
    assert "3/3" in out.err  # tqdm's bar over the files


def test_files_paired_by_sorted_position_and_non_npy_ignored(speech_partition, make_speech_config, tokenizer, tmp_path):
    names = ["2.npy", "10.npy", "b.npy"]
    feats = random_features(1, [2, 3, 4])
    root = speech_partition("train", feats, ["X", "YY", "ZZZ"], names=names)
    # Transcripts named differently from their features: only the position pairs them.
    text_dir = tmp_path / "train" / "text"
    (text_dir / "b.npy").rename(text_dir / "a.npy")
    for junk in ["notes.txt", "UPPER.NPY", "x.npy.bak"]:
        (tmp_path / "train" / "fbank" / junk).write_text("junk")
        (text_dir / junk).write_text("junk")
    ds = build(root, make_speech_config, tokenizer)
    assert [p.rsplit("/", 1)[1] for p in ds.fbank_files] == ["10.npy", "2.npy", "b.npy"]
    assert [p.rsplit("/", 1)[1] for p in ds.text_files] == ["10.npy", "2.npy", "a.npy"]
    assert [f.shape[1] for f in ds.feats] == [3, 2, 4]
    assert [len(g) - 1 for g in ds.transcripts_golden] == [2, 1, 3]


@pytest.mark.parametrize(
    "subset, kept",
    [
        ({"subset_size": 1}, 6), ({"subset_size": 1.0}, 6), ({"subset_size": 2}, 2),
        ({"subset_size": 0.5}, 3), ({"subset_size": 0.1}, 0), ({"subset_size": 2.9}, 2),
        ({"subset_size": 60}, 6), ({"subset_size": 0, "subset": 2}, 6),
        ({"subset_size": -1, "subset": 2}, 6), ({"subset": 4}, 4), ({}, 6),
    ],
)
def test_subset_rule(speech_partition, make_speech_config, tokenizer, subset, kept):
    root = speech_partition("train", random_features(2, [2] * 6), TEXTS)
    ds = build(root, make_speech_config, tokenizer, **subset)
    assert len(ds) == len(ds.text_files) == len(ds.transcripts_golden) == kept
    assert ds.fbank_files == sorted(ds.fbank_files)[:kept]


def test_transcript_count_must_match_after_the_cut(speech_partition, make_speech_config, tokenizer, tmp_path):
    root = speech_partition("train", random_features(3, [2] * 4), TEXTS)
    (tmp_path / "train" / "fbank" / "3.npy").unlink()  # 3 feature files, 4 transcripts
    assert len(build(root, make_speech_config, tokenizer, subset_size=2)) == 2
    with pytest.raises(ValueError, match=r"^Number of feature and transcript files must match$"):
        build(root, make_speech_config, tokenizer)


def test_untranscribed_partition(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("test-clean", random_features(4, [5, 3]))
    ds = build(root, make_speech_config, tokenizer, partition="test-clean", train=False)
    assert not hasattr(ds, "text_dir") and not hasattr(ds, "text_files")
    assert ds.transcripts_shifted == [] and ds.transcripts_golden == []
    assert (ds.text_max_len, ds.total_chars, ds.total_tokens, ds.feat_max_len) == (0, 0, 0, 5)
    assert ds.get_avg_chars_per_token() == 0 and type(ds.get_avg_chars_per_token()) is int
    features, shifted, golden = ds[1]
    assert features.shape == (4, 3) and shifted is None and golden is None
    batch = ds.collate_fn([ds[0], ds[1]])
    assert batch[1] is None and batch[2] is None and batch[4] is None
    assert batch[0].shape == (2, 5, 4) and batch[3].tolist() == [5, 3]


# ---------------------------------------------------------------------------
# global statistics


def test_statistics_match_numpy_over_all_frames(speech_partition, make_speech_config, tokenizer):
    feats = random_features(5, [40, 1, 250, 17], rows=6, dtype=np.float64)
    root = speech_partition("train", feats, TEXTS[:4])
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn")
    frames = np.concatenate([f[:4].astype(np.float32).astype(np.float64) for f in feats], axis=1)
    assert ds.global_mean.dtype == torch.float32 and ds.global_mean.shape == (4,)
    np.testing.assert_allclose(ds.global_mean.numpy(), frames.mean(axis=1), rtol=1e-6)
    np.testing.assert_allclose(ds.global_std.numpy(), np.sqrt(frames.var(axis=1, ddof=1) + 1e-8), rtol=1e-6)


def save_version_2(path, array):
    with open(path, "wb") as file:
        np.lib.format.write_array(file, array, version=(2, 0))


@pytest.mark.parametrize(
    "convert, save",
    [
        (lambda f: f, np.save),
        (lambda f: f.astype(np.float64), np.save),
        (lambda f: f.astype(np.float16), np.save),
        (lambda f: np.asfortranarray(f), np.save),
        (lambda f: f.astype(">f4"), np.save),
        (lambda f: f, save_version_2),
    ],
    ids=["float32", "float64", "float16", "fortran-order", "big-endian", "format-2.0"],
)
def test_files_of_every_array_layout(make_speech_config, tokenizer, tmp_path, convert, save):
    feats = random_features(21, [40, 13, 0, 25], rows=7)
    stored = [convert(f) for f in feats]
    for name, arrays in [("given", stored), ("float32", [f.astype(np.float32) for f in stored])]:
        os.makedirs(tmp_path / name / "fbank")
        os.makedirs(tmp_path / name / "text")
        for i, array in enumerate(arrays):
            save(tmp_path / name / "fbank" / f"{i}.npy", array)
            np.save(tmp_path / name / "text" / f"{i}.npy", np.array(list(TEXTS[i])))
    ds, expected = (build(str(tmp_path), make_speech_config, tokenizer, partition=name, norm="global_mvn",
                          num_feats=6) for name in ("given", "float32"))
    # The stored arrays are what NumPy reads, cut to num_feats rows...
    for kept, path in zip(ds.feats, ds.fbank_files):
        loaded = np.load(path)[:6]
        assert kept.dtype == loaded.dtype and kept.shape == loaded.shape and np.array_equal(kept, loaded)
    # ...and every layout counts in the statistics as the float32 values it holds.
    assert torch.equal(ds.global_mean, expected.global_mean) and torch.equal(ds.global_std, expected.global_std)
    assert ds.feat_max_len == 40


def test_statistics_respect_subset_and_skip_frameless_utterances(speech_partition, make_speech_config, tokenizer):
    feats = [np.zeros((4, 0), np.float32)] + random_features(6, [9, 12, 30], rows=4)
    root = speech_partition("train", feats, TEXTS[:4])
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn", subset_size=3)
    frames = np.concatenate(feats[:3], axis=1).astype(np.float64)
    np.testing.assert_allclose(ds.global_mean.numpy(), frames.mean(axis=1), rtol=1e-6)
    np.testing.assert_allclose(ds.global_std.numpy(), frames.std(axis=1, ddof=1), rtol=1e-6)


def test_empty_training_partition_statistics(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", [])
    os.makedirs(f"{root}/train/text")
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn")
    assert ds.global_mean.tolist() == [0.0] * 4
    torch.testing.assert_close(ds.global_std, torch.full((4,), 1e-4))
    assert (len(ds), ds.feat_max_len, ds.text_max_len) == (0, 0, 0)


def test_given_statistics_are_stored_unchanged(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(7, [3, 4]), TEXTS[:2])
    mean, std = torch.arange(4.0, dtype=torch.float64), torch.ones(4, dtype=torch.float64)
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn", stats=(mean, std))
    assert ds.global_mean is mean and ds.global_std is std
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        build(root, make_speech_config, tokenizer, norm="global_mvn", stats=(mean, std, std))
    assert not hasattr(build(root, make_speech_config, tokenizer, norm="cepstral", stats=(mean, std)), "global_mean")


def test_non_training_partition_needs_statistics(speech_partition, make_speech_config, tokenizer, capsys):
    root = speech_partition("dev", random_features(8, [3]), ["A"])
    with pytest.raises(ValueError, match=r"^global_stats must be provided for non-training partitions when using global_mvn$"):
        build(root, make_speech_config, tokenizer, partition="dev", train=False, norm="global_mvn")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("stats_type, name", [(np.asarray, "numpy.ndarray"), (list, "list")])
def test_given_statistics_must_be_tensors(speech_partition, make_speech_config, tokenizer, stats_type, name, capsys):
    root = speech_partition("dev", random_features(17, [3]), ["A"])
    stats = (torch.zeros(4), stats_type(np.ones(4, np.float32)))
    with pytest.raises(TypeError) as info:
        build(root, make_speech_config, tokenizer, partition="dev", train=False, norm="global_mvn", stats=stats)
    assert str(info.value) == f"global_stats must hold tensors (global_mean, global_std), got {name}"
    assert capsys.readouterr().out == ""  # refused before any file is read


@pytest.mark.parametrize(
    "num_feats, error, message",
    [
        (-1, ValueError, "num_feats must not be negative when global_mvn statistics are computed, got -1"),
        (2**70, OverflowError,
         "Argument 'num_feats' is out of range: 1180591620717411303424 does not fit in 64 bits"),
    ],
)
def test_statistics_need_a_usable_row_count(speech_partition, make_speech_config, tokenizer, num_feats, error,
                                            message):
    root = speech_partition("train", random_features(18, [3]), ["A"])
    with pytest.raises(error) as info:
        build(root, make_speech_config, tokenizer, norm="global_mvn", num_feats=num_feats)
    assert str(info.value) == message


def test_feature_file_that_is_an_npz_archive(speech_partition, make_speech_config, tokenizer, tmp_path):
    root = speech_partition("train", random_features(19, [3, 4]), ["A", "B"])
    path = tmp_path / "train" / "fbank" / "1.npy"
    with open(path, "wb") as archive:
        np.savez(archive, features=np.zeros((4, 4)))
    with pytest.raises(ValueError) as info:
        build(root, make_speech_config, tokenizer, norm="global_mvn")
    assert str(info.value) == f"Feature file '{path}' holds a NumPy .npz archive, not a .npy array"


def test_loading_failure_while_statistics_run(speech_partition, make_speech_config, tokenizer, tmp_path):
    # The statistics of the files already read are still being folded in when
    # a later file fails; the failure must come through, without a hang.
    root = speech_partition("train", random_features(20, [400] * 30, rows=80), TEXTS * 5)
    (tmp_path / "train" / "fbank" / "7.npy").write_bytes(b"not an array")
    with pytest.raises(ValueError):
        build(root, make_speech_config, tokenizer, norm="global_mvn", num_feats=80)


def test_feature_files_with_too_few_rows_are_refused_for_statistics(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(9, [3], rows=3), ["A"])
    with pytest.raises(ValueError, match=r"0\.npy' has 3 filterbank rows, fewer than 4$"):
        build(root, make_speech_config, tokenizer, norm="global_mvn")


@pytest.mark.parametrize(
    "config, rest, error, message",
    [
        ([("root", "x")], (True,), TypeError, "Argument 'config' has incorrect type (expected dict, got list)"),
        ({}, (True, [0, 1]), TypeError, "Argument 'global_stats' has incorrect type (expected tuple, got list)"),
        ({}, (True,), KeyError, "'root'"),
    ],
)
def test_argument_errors(tokenizer, config, rest, error, message):
    with pytest.raises(error) as info:
        ASRDataset("train", config, tokenizer, *rest)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# items


def test_normalisation_modes_follow_the_current_setting(speech_partition, make_speech_config, tokenizer):
    feats = random_features(10, [6, 9, 4], dtype=np.float64)
    root = speech_partition("train", feats, TEXTS[:3])
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn")
    stored = [f.copy() for f in ds.feats]
    x = torch.tensor(feats[1][:4], dtype=torch.float32)
    expected = {
        "global_mvn": (x - ds.global_mean[:, None]) / (ds.global_std[:, None] + 1e-8),
        "cepstral": (x - x.mean(1, keepdim=True)) / (x.std(1, keepdim=True) + 1e-8),
        "none": x,
        "other": x,
    }
    for norm, reference in expected.items():
        ds.config["norm"] = norm
        features = ds[1][0]
        assert features.dtype == torch.float32
        torch.testing.assert_close(features, reference, rtol=1e-6, atol=1e-6)
    assert all(np.array_equal(a, b) for a, b in zip(ds.feats, stored))


def test_cepstral_rows_have_zero_mean_and_unit_std(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(11, [50]), ["A"])
    features = build(root, make_speech_config, tokenizer, norm="cepstral")[0][0]
    torch.testing.assert_close(features.mean(1), torch.zeros(4), atol=1e-6, rtol=0)
    torch.testing.assert_close(features.std(1), torch.ones(4), atol=1e-6, rtol=0)


def test_global_normalisation_without_statistics_asserts(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(12, [3]), ["A"])
    ds = build(root, make_speech_config, tokenizer, norm="none")
    ds.config["norm"] = "global_mvn"
    with pytest.raises(AssertionError, match=r"^Global mean and std must be computed before normalization$"):
        ds[0]


def test_items_transcripts_and_indexing(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(13, [2, 3]), ["AB", "C"])
    ds = build(root, make_speech_config, tokenizer)
    features, shifted, golden = ds[-1]
    assert shifted.dtype == golden.dtype == torch.int64
    assert shifted.tolist() == ds.transcripts_shifted[1] and golden.tolist() == ds.transcripts_golden[1]
    shifted.fill_(0)
    assert ds[1][1].tolist() == ds.transcripts_shifted[1]
    with pytest.raises(IndexError):
        ds[2]


# ---------------------------------------------------------------------------
# batches


def test_collate_pads_features_and_tokens(speech_partition, make_speech_config, tokenizer):
    feats = random_features(14, [5, 3])
    root = speech_partition("train", feats, ["AB", "ABCD"])
    ds = build(root, make_speech_config, tokenizer)
    pad = tokenizer.pad_id
    x, shifted, golden, feat_lengths, transcript_lengths = ds.collate_fn([ds[0], ds[1]])
    assert x.shape == (2, 5, 4) and x.dtype == torch.float32
    torch.testing.assert_close(x[0], torch.from_numpy(feats[0][:4]).T)
    torch.testing.assert_close(x[1, :3], torch.from_numpy(feats[1][:4]).T)
    assert x[1, 3:].eq(0).all()
    assert feat_lengths.tolist() == [5, 3] and transcript_lengths.tolist() == [3, 5]
    assert shifted.shape == golden.shape == (2, 5)
    assert shifted[0].tolist() == ds.transcripts_shifted[0] + [pad, pad]
    assert golden[0].tolist() == ds.transcripts_golden[0] + [pad, pad]
    assert golden[1].tolist() == ds.transcripts_golden[1]
    # Order of the list given is kept.
    assert ds.collate_fn([ds[1], ds[0]])[3].tolist() == [3, 5]


def masked_reference(ds, items, seed, freq_masks, time_masks):
    torch.manual_seed(seed)
    padded = torch.nn.utils.rnn.pad_sequence([item[0].T for item in items], batch_first=True)
    spectrogram = padded.transpose(1, 2)
    for _ in range(freq_masks):
        spectrogram = ds.freq_mask(spectrogram)
    for _ in range(time_masks):
        spectrogram = ds.time_mask(spectrogram)
    return spectrogram.transpose(1, 2)


@pytest.mark.parametrize(
    "conf, freq_masks, time_masks",
    [
        ({}, 2, 2),
        ({"apply_freq_mask": False, "num_freq_mask": "never read"}, 0, 2),
        ({"apply_time_mask": False, "num_time_mask": "never read"}, 2, 0),
        ({"num_time_mask": 0, "num_freq_mask": 3}, 3, 0),
    ],
)
def test_spec_augment_on_training_batches(speech_partition, make_speech_config, tokenizer, conf, freq_masks, time_masks):
    root = speech_partition("train", random_features(15, [30, 22, 27], rows=12), TEXTS[:3])
    ds = build(root, make_speech_config, tokenizer, num_feats=12, specaug=True)
    ds.config["specaug_conf"].update(conf)
    items = [ds[i] for i in range(3)]
    expected = masked_reference(ds, items, 7, freq_masks, time_masks)
    torch.manual_seed(7)
    feats = ds.collate_fn(items)[0]
    assert feats.shape == (3, 30, 12)
    torch.testing.assert_close(feats, expected)
    if freq_masks or time_masks:
        assert not torch.equal(feats, masked_reference(ds, items, 7, 0, 0))


@pytest.mark.parametrize("train, specaug", [(False, True), (True, False)])
def test_spec_augment_off(speech_partition, make_speech_config, tokenizer, train, specaug):
    root = speech_partition("train", random_features(16, [20, 20], rows=12), TEXTS[:2])
    ds = build(root, make_speech_config, tokenizer, train=train, num_feats=12, specaug=specaug)
    items = [ds[0], ds[1]]
    torch.testing.assert_close(ds.collate_fn(items)[0], torch.stack([i[0].T for i in items]))


@pytest.mark.parametrize(
    "batch, conf, error, message",
    [
        (lambda ds: [(1, 2, 3)], {}, TypeError, "Expected a tensor at position 0 of batch item 0, got int"),
        (lambda ds: [ds[0], (ds[1][0], None, ds[1][2])], {}, TypeError,
         "Expected a tensor at position 1 of batch item 1, got NoneType"),
        (lambda ds: [ds[0], (torch.zeros(5, 3),) + ds[1][1:]], {}, ValueError,
         "All feature matrices of a batch must have the same number of rows, got 4 and 5"),
        (lambda ds: [(torch.zeros(4),) + ds[0][1:]], {}, ValueError,
         "Expected feature matrices (rows, frames), got 1 dimensions"),
        (lambda ds: [ds[0]], {"num_time_mask": 2**70}, OverflowError,
         "Argument 'num_time_mask' is out of range: 1180591620717411303424 does not fit in 64 bits"),
        (lambda ds: [ds[0]], {"num_freq_mask": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_collate_errors(speech_partition, make_speech_config, tokenizer, batch, conf, error, message):
    root = speech_partition("train", random_features(22, [3, 4]), TEXTS[:2])
    ds = build(root, make_speech_config, tokenizer, specaug=True)
    ds.config["specaug_conf"].update(conf)
    with pytest.raises(error) as info:
        ds.collate_fn(batch(ds))
    assert str(info.value) == message


def test_masking_transforms_must_return_tensors(speech_partition, make_speech_config, tokenizer):
    root = speech_partition("train", random_features(23, [3]), TEXTS[:1])
    ds = build(root, make_speech_config, tokenizer, specaug=True)
    ds.freq_mask = lambda spectrogram: spectrogram.numpy()
    with pytest.raises(TypeError, match=r"^self\.freq_mask\(\.\.\.\) has incorrect type \(expected Tensor, got numpy\.ndarray\)$"):
        ds.collate_fn([ds[0]])


@pytest.mark.parametrize("norm", ["none", "cepstral", "global_mvn"])
def test_stored_features_must_stay_matrices(speech_partition, make_speech_config, tokenizer, norm):
    root = speech_partition("train", random_features(24, [3, 4]), TEXTS[:2])
    ds = build(root, make_speech_config, tokenizer, norm=norm)
    ds.feats[1] = ds.feats[1].ravel()
    with pytest.raises(ValueError, match=r"^Stored features of utterance 1 must be a 2-D array \(filterbank rows by frames\), got 1 dimensions$"):
        ds[1]
    ds.feats[1] = ds.feats[0].tolist()  # anything NumPy reads as a matrix serves
    torch.testing.assert_close(ds[1][0], ds[0][0])


def test_plain_float_files_are_read_without_numpy(speech_partition, make_speech_config, tokenizer, monkeypatch):
    # Files in the form np.save writes for float32 and float64 matrices are
    # read by the loader's own threads; the result is what NumPy reads.
    feats = random_features(25, [30, 12], rows=5) + random_features(26, [7], rows=5, dtype=np.float64)
    root = speech_partition("train", feats, TEXTS[:3])
    expected = build(root, make_speech_config, tokenizer, norm="global_mvn")
    monkeypatch.setattr(np, "load", None)
    ds = build(root, make_speech_config, tokenizer, norm="global_mvn")
    assert all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(ds.feats, expected.feats))
    assert torch.equal(ds.global_mean, expected.global_mean) and torch.equal(ds.global_std, expected.global_std)
