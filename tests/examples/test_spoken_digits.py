"""The spoken-digits corpus generator: layout, features, dataset round trip, determinism and reuse."""

import importlib.util
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset
from vornic.data.tokenizer import LexaTokenizer

# The generator is an example script, not a package module: load it from its file. Registered under
# its name so that worker processes can unpickle the tasks that refer to it.
_SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "spoken_digits.py"
_located = importlib.util.spec_from_file_location("spoken_digits", _SCRIPT)
spoken_digits = importlib.util.module_from_spec(_located)
sys.modules["spoken_digits"] = spoken_digits
_located.loader.exec_module(spoken_digits)

needs_espeak = pytest.mark.skipif(shutil.which("espeak-ng") is None,
                                  reason="espeak-ng is not installed (apt-get install espeak-ng)")

TINY = {"speech": {"train": 4, "dev": 2, "test-clean": 3}, "text": {"train": 5, "dev": 2, "test-clean": 2}}
SINGLE = {"speech": {"train": 1, "dev": 1, "test-clean": 1}, "text": {"train": 1, "dev": 1, "test-clean": 1}}
SENTENCE = re.compile(r"[a-z]+( [a-z]+)*")
MISSING_ESPEAK = ("espeak-ng was not found on PATH; the spoken-digits corpus is synthesised with it. "
                  "Install it with `apt-get install espeak-ng` (Debian/Ubuntu) and run again.")


def names(count):
    return [f"{index:06d}.npy" for index in range(count)]


def corpus_files(root):
    """Relative path -> bytes of every corpus file, the manifest (which holds timings) left out."""
    return {path.relative_to(root): path.read_bytes() for path in sorted(Path(root).rglob("*"))
            if path.is_file() and path.name != "manifest.json"}


def speech_texts(speech_root, seed, sizes):
    """The sentences the generator draws for each speech partition, in file order."""
    utterances, _ = spoken_digits.plan_speech(str(speech_root), seed, sizes)
    texts = {}
    for utterance in utterances:
        texts.setdefault(utterance.partition, []).append(utterance.text)
    return texts


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    out = tmp_path_factory.mktemp("corpus")
    return out, spoken_digits.make_corpus(out, seed=7, sizes=TINY, workers=2)


# ---------------------------------------------------------------------------
# sentences and arguments (no espeak-ng needed)


def test_sentences_are_3_to_8_digit_words_the_tokenizer_knows():
    rng = np.random.default_rng(0)
    sentences = [spoken_digits.draw_sentence(rng) for _ in range(2000)]
    vocabulary = set(spoken_digits.DIGIT_WORDS + spoken_digits.TEENS + spoken_digits.TENS)
    words = [sentence.split(" ") for sentence in sentences]
    assert all(SENTENCE.fullmatch(sentence) for sentence in sentences)
    assert {len(sentence) for sentence in words} == set(range(3, 9))
    assert set().union(*words) == vocabulary
    tokenizer = LexaTokenizer()
    assert all(tokenizer.unk_id not in tokenizer.encode(sentence) for sentence in sentences)


@pytest.mark.parametrize("arguments, error_type, message", [
    ({"sizes": {"audio": {}}}, ValueError, "sizes: unknown corpus kind 'audio'; expected 'speech' or 'text'"),
    ({"sizes": {"speech": {"test": 1}}}, ValueError,
     "sizes['speech']: unknown partition 'test'; expected one of train, dev, test-clean"),
    ({"sizes": {"text": {"dev": -1}}}, ValueError, "sizes['text']['dev'] must be a non-negative integer, got -1"),
    ({"sizes": {"text": {"dev": 1.5}}}, ValueError, "sizes['text']['dev'] must be a non-negative integer, got 1.5"),
    ({"sizes": [("speech", 1)]}, TypeError, "sizes must be a dict like {'speech': {'train': 100}}, got list"),
    ({"sizes": {"text": 5}}, TypeError, "sizes['text'] must be a dict of partition counts, got int"),
    ({"seed": -1}, ValueError, "seed must be a non-negative integer, got -1"),
    ({"seed": "0"}, ValueError, "seed must be a non-negative integer, got '0'"),
    ({"workers": 0}, ValueError, "workers must be a positive integer, got 0"),
])
def test_bad_arguments(tmp_path, arguments, error_type, message):
    with pytest.raises(error_type) as error:
        spoken_digits.make_corpus(tmp_path / "corpus", **arguments)
    assert str(error.value) == message
    assert not (tmp_path / "corpus").exists()


def test_missing_espeak_is_a_clear_error(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(spoken_digits.CorpusError) as error:
        spoken_digits.make_corpus(tmp_path / "corpus", sizes=SINGLE)
    assert str(error.value) == MISSING_ESPEAK
    assert spoken_digits.main([str(tmp_path / "corpus"), "--workers", "1"]) == 1
    assert capsys.readouterr().err == f"error: {MISSING_ESPEAK}\n"
    assert not (tmp_path / "corpus").exists()


def test_command_line_sizes_reach_the_generator(monkeypatch, capsys):
    calls = []
    monkeypatch.setattr(spoken_digits, "make_corpus",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or spoken_digits.corpus_paths("out"))
    assert spoken_digits.main(["out", "--seed", "5", "--workers", "3", "--speech-test", "7", "--text-train", "9"]) == 0
    sizes = spoken_digits.resolve_sizes({"speech": {"test-clean": 7}, "text": {"train": 9}})
    assert calls == [(("out",), {"seed": 5, "sizes": sizes, "workers": 3})]
    references = os.path.join("out", "speech", "test-clean", "references.tsv")
    assert capsys.readouterr().out.splitlines()[-1] == f"references: {references}"


@pytest.mark.parametrize("content, message", [
    ("000001.npy\tone two three\n000000.npy\tfour five six\n",
     "line 2: '000000.npy' does not follow '000001.npy' in sorted order, so rows would not match evaluation ids"),
    ("000000.npy one two three\n", "line 1: expected 'file name<TAB>text', got '000000.npy one two three'"),
])
def test_references_out_of_order_or_malformed(tmp_path, content, message):
    path = tmp_path / "references.tsv"
    path.write_text(content)
    with pytest.raises(ValueError) as error:
        spoken_digits.read_references(path)
    assert str(error.value) == f"{path}, {message}"


# ---------------------------------------------------------------------------
# a generated corpus


@needs_espeak
def test_layout_the_datasets_read(corpus):
    out, paths = corpus
    speech, text = out / "speech", out / "text"
    assert paths == (str(speech), str(text), str(speech / "test-clean" / "references.tsv"))
    assert sorted(os.listdir(out)) == ["manifest.json", "speech", "text"]  # the in-progress marker is gone
    for partition, count in TINY["speech"].items():
        assert sorted(os.listdir(speech / partition / "fbank")) == names(count)
    for partition in ("train", "dev"):
        assert sorted(os.listdir(speech / partition / "text")) == names(TINY["speech"][partition])
    assert sorted(os.listdir(speech / "test-clean")) == ["fbank", "references.tsv"]
    for partition, count in TINY["text"].items():
        assert sorted(os.listdir(text / partition)) == names(count)


@needs_espeak
def test_features_and_transcript_files(corpus):
    out, _ = corpus
    manifest = spoken_digits.read_manifest(out)
    for partition in TINY["speech"]:
        frames = 0
        for path in sorted((out / "speech" / partition / "fbank").glob("*.npy")):
            features = np.load(path, allow_pickle=False)
            assert features.dtype == np.float32 and features.shape[0] == 80 and features.shape[1] > 50
            assert np.isfinite(features).all()
            frames += features.shape[1]
        entry = manifest["speech"][partition]
        assert entry["frames"] == frames
        # 10 ms hop: a hundred frames per second of audio, within one window per utterance.
        assert abs(entry["seconds"] * 100 - frames) <= 3 * entry["utterances"]
    for path in (out / "speech" / "train" / "text").glob("*.npy"):
        characters = np.load(path, allow_pickle=False)
        assert characters.dtype == np.dtype("<U1") and SENTENCE.fullmatch("".join(characters))


@needs_espeak
def test_transcripts_round_trip_through_the_datasets(corpus):
    out, paths = corpus
    tokenizer = LexaTokenizer()
    config = {"root": paths.speech_root, "norm": "global_mvn", "num_feats": 80, "specaug": False,
              "specaug_conf": {"time_mask_width_range": 4, "freq_mask_width_range": 4}}
    train = ASRDataset("train", config, tokenizer, True)
    stats = (train.global_mean, train.global_std)
    expected = speech_texts(paths.speech_root, 7, TINY["speech"])
    for partition in ("train", "dev"):
        dataset = train if partition == "train" else ASRDataset(partition, config, tokenizer, False, stats)
        assert [tokenizer.decode(golden[:-1]) for golden in dataset.transcripts_golden] == expected[partition]
        assert all(tokenizer.unk_id not in golden for golden in dataset.transcripts_golden)
        assert dataset[0][0].shape == (80, dataset.feats[0].shape[1])
    test = ASRDataset("test-clean", config, tokenizer, False, stats)
    assert len(test) == len(spoken_digits.read_references(paths.references)) == 3
    assert spoken_digits.read_references(paths.references) == expected["test-clean"]
    for partition, count in TINY["text"].items():
        lm = LMDataset(partition, {"root": paths.text_root}, tokenizer)
        texts = [tokenizer.decode(golden[:-1]) for golden in lm.transcripts_golden]
        assert len(texts) == count and all(SENTENCE.fullmatch(text) for text in texts)


@needs_espeak
def test_same_seed_same_corpus_whatever_the_workers_other_seed_differs(corpus, tmp_path):
    out, _ = corpus
    spoken_digits.make_corpus(tmp_path / "again", seed=7, sizes=TINY, workers=1)
    assert corpus_files(tmp_path / "again") == corpus_files(out)
    spoken_digits.make_corpus(tmp_path / "other", seed=8, sizes=TINY, workers=1)
    first, other = corpus_files(out), corpus_files(tmp_path / "other")
    assert first.keys() == other.keys()
    for kind in ("fbank", "text", "references.tsv"):
        assert [first[path] for path in first if kind in str(path)] != \
            [other[path] for path in other if kind in str(path)]


@needs_espeak
def test_reuse_interruption_and_changed_sizes(tmp_path, monkeypatch, capsys):
    out = tmp_path / "corpus"
    spoken_digits.make_corpus(out, seed=3, sizes=SINGLE, workers=1)
    stamps = {path: path.stat().st_mtime_ns for path in out.rglob("*")}
    capsys.readouterr()

    # Reuse needs no espeak-ng and touches nothing.
    with monkeypatch.context() as patch:
        patch.setenv("PATH", str(tmp_path))
        spoken_digits.make_corpus(out, seed=3, sizes=SINGLE, workers=1)
    assert capsys.readouterr().out == \
        f"Spoken-digits corpus in {out} is complete for seed 3 and these sizes: reusing it.\n"
    assert {path: path.stat().st_mtime_ns for path in out.rglob("*")} == stamps

    # An interrupted run left files without a manifest: everything is made again, strays removed.
    before = corpus_files(out)
    (out / "manifest.json").unlink()
    (out / ".spoken_digits_incomplete").touch()
    (out / "speech" / "train" / "fbank" / "000009.npy").touch()
    spoken_digits.make_corpus(out, seed=3, sizes=SINGLE, workers=1)
    assert f"Spoken-digits corpus in {out} is incomplete (an interrupted run): making it again.\n" in \
        capsys.readouterr().out
    assert corpus_files(out) == before and spoken_digits.read_manifest(out)["seed"] == 3

    # A file deleted under a complete manifest, or other sizes: made again, unchanged partitions identical.
    (out / "text" / "dev" / "000000.npy").unlink()
    spoken_digits.make_corpus(out, seed=3, sizes=SINGLE, workers=1)
    assert corpus_files(out) == before
    larger = {"speech": dict(SINGLE["speech"], train=2), "text": SINGLE["text"]}
    spoken_digits.make_corpus(out, seed=3, sizes=larger, workers=1)
    assert "reusing" not in capsys.readouterr().out
    after = corpus_files(out)
    assert sorted(os.listdir(out / "speech" / "train" / "fbank")) == names(2)
    assert {path: data for path, data in after.items() if "000001" not in str(path)} == before


@needs_espeak
def test_refuses_to_overwrite_a_directory_it_did_not_write(tmp_path):
    (tmp_path / "speech").mkdir()
    (tmp_path / "speech" / "notes.txt").write_text("keep me")
    with pytest.raises(spoken_digits.CorpusError) as error:
        spoken_digits.make_corpus(tmp_path, sizes=SINGLE, workers=1)
    assert str(error.value) == (f"{tmp_path} already holds {tmp_path / 'speech'} without a spoken-digits manifest; "
                                f"refusing to overwrite it. Choose a new or empty output directory.")
    assert sorted(os.listdir(tmp_path)) == ["speech"]
    assert (tmp_path / "speech" / "notes.txt").read_text() == "keep me"


@needs_espeak
def test_failing_synthesis_names_the_voice(tmp_path):
    utterance = spoken_digits.Utterance("train", str(tmp_path / "0.npy"), None, "one two three", "nosuchvoice",
                                        175, 50, 0)
    with pytest.raises(RuntimeError, match=r"^espeak-ng failed \(exit 1\) on 'one two three' with voice "
                                           r"'nosuchvoice': "):
        spoken_digits.render(utterance)
    assert not (tmp_path / "0.npy").exists()
