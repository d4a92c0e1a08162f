import copy
import json
import pickle
import random

import pytest
import torch

from vornic.data.tokenizer import LexaTokenizer

SUBWORDS = ["<pad>", "<sos>", "<eos>", "<unk>", "a", "b", "c", " ", "ab", "abc", "<"]


def test_default_vocabulary_special_ids_and_size():
    tok = LexaTokenizer()
    assert (tok.pad_id, tok.sos_id, tok.eos_id, tok.unk_id) == (0, 1, 2, 3)
    assert tok.tokens[:4] == ["<pad>", "<sos>", "<eos>", "<unk>"]
    assert tok.num_classes == len(tok.tokens) == len(set(tok.tokens))
    assert all(isinstance(getattr(tok, name), int) for name in ("pad_id", "sos_id", "eos_id", "num_classes"))


@pytest.mark.parametrize(
    "text",
    ["", "HELLO WORLD", "it's 42, isn't it? (yes!) - no: \"maybe\"; ok.", "MiXeD cAsE 0123456789"],
)
def test_default_vocabulary_round_trips_text(text):
    tok = LexaTokenizer()
    ids = tok.encode(text)
    assert type(ids) is list and len(ids) == len(text)
    assert all(type(i) is int and 4 <= i < tok.num_classes for i in ids)
    assert tok.decode(ids) == text
    assert tok.decode(ids, skip_special_tokens=True) == text


def test_unknown_characters_and_special_token_text_map_to_unk():
    tok = LexaTokenizer()
    ids = tok.encode("a~<eos>é")
    # '<' and '>' are not characters of the default vocabulary: "<eos>" typed in
    # a transcript is text, never the end token.
    assert tok.eos_id not in ids
    assert ids[1] == tok.unk_id and ids[-1] == tok.unk_id
    assert len(ids) == 8


def test_decode_special_tokens_kept_or_skipped():
    tok = LexaTokenizer()
    ids = [tok.sos_id] + tok.encode("HI") + [tok.eos_id, tok.pad_id, tok.pad_id]
    assert tok.decode(ids) == "<sos>HI<eos><pad><pad>"
    assert tok.decode(ids, skip_special_tokens=True) == "HI"
    assert tok.decode(torch.tensor(ids), skip_special_tokens=True) == "HI"
    assert tok.decode((i for i in ids), True) == "HI"


@pytest.mark.parametrize(
    "text, pieces",
    [
        ("abcab c", ["abc", "ab", " ", "c"]),
        ("aab", ["a", "ab"]),
        ("abx", ["ab", "<unk>"]),
        ("<eos>", ["<", "<unk>", "<unk>", "<unk>", "<unk>"]),
    ],
)
def test_subword_vocabulary_longest_match(text, pieces):
    tok = LexaTokenizer(SUBWORDS)
    ids = tok.encode(text)
    assert [tok.tokens[i] for i in ids] == pieces


def literal_longest_match(tok, text):
    """At every position the longest non-special token, by trying every width from the longest down."""
    specials = {tok.pad_token, tok.sos_token, tok.eos_token, tok.unk_token}
    pieces = {t: i for i, t in enumerate(tok.tokens) if t not in specials}
    longest = max(map(len, pieces), default=1)
    ids, start = [], 0
    while start < len(text):
        for width in range(min(longest, len(text) - start), 0, -1):
            if text[start:start + width] in pieces:
                ids.append(pieces[text[start:start + width]])
                start += width
                break
        else:
            ids.append(tok.unk_id)
            start += 1
    return ids


def test_longest_match_agrees_with_the_literal_rule_on_random_vocabularies():
    rng = random.Random(7)
    alphabet = "ab<eos>é"
    for _ in range(300):
        pieces = {"".join(rng.choices(alphabet, k=rng.randint(1, 6))) for _ in range(rng.randint(1, 12))}
        tokens = ["<pad>", "<sos>", "<eos>", "<unk>"] + sorted(pieces - {"<pad>", "<sos>", "<eos>", "<unk>"})
        rng.shuffle(tokens)
        tok = LexaTokenizer(tokens)
        text = "".join(rng.choices(alphabet + "z", k=rng.randint(0, 60)))
        assert tok.encode(text) == literal_longest_match(tok, text), (tokens, text)


@pytest.mark.parametrize("text, expected", [("a" * 19_999 + "b", [4] * 19_999 + [5]), ("a" * 20_000 + "a", [6, 4])])
def test_a_very_long_token_does_not_slow_encoding_down(text, expected):
    # Trying every width at every position takes hours here; one pass, milliseconds.
    tok = LexaTokenizer(["<pad>", "<sos>", "<eos>", "<unk>", "a", "b", "a" * 20_000])
    assert tok.encode(text) == expected


def test_encoding_follows_a_replaced_vocabulary():
    tok = LexaTokenizer(SUBWORDS)
    assert tok.encode("abc") == [SUBWORDS.index("abc")]
    tok.vocab = {t: i for i, t in enumerate(SUBWORDS) if t != "abc"}
    assert [tok.tokens[i] for i in tok.encode("abc")] == ["ab", "c"]
    tok.unk_id = tok.vocab["a"]  # now a special token, never read out of text
    assert [tok.tokens[i] for i in tok.encode("abca")] == ["ab", "c", "a"]
    assert tok.encode("a") == [tok.unk_id] and tok.encode("x") == [tok.unk_id]


def test_tokens_are_copied_before_any_of_their_own_code_runs():
    # A token whose __hash__ empties the caller's list must not free the tokens
    # the tokenizer is still reading.
    expected = ["<pad>", "<sos>", "<eos>", "<unk>", "abc", "abd"] + [str(i) + "x" * 1000 for i in range(50)]
    tokens = []

    class Hostile(str):
        def __hash__(self):
            tokens.clear()
            return str.__hash__(self)

    for _ in range(5):
        tokens[:] = expected[:4] + [Hostile("abc"), Hostile("abd")] + expected[6:]
        tok = LexaTokenizer(tokens)
        assert tok.tokens == expected and all(type(t) is str for t in tok.tokens)
        assert tok.tokens is not tokens and tok.encode("abd0" + "x" * 1000) == [5, 6]


def test_json_file_round_trip_with_custom_special_tokens(tmp_path):
    tokens = ["[PAD]", "[BOS]", "[EOS]", "[UNK]", "é", "ça", "va", " "]
    tok = LexaTokenizer(tokens, pad_token="[PAD]", sos_token="[BOS]", eos_token="[EOS]", unk_token="[UNK]")
    path = tmp_path / "vocab.json"
    tok.save(path)
    content = json.loads(path.read_text(encoding="utf-8"))
    assert content == {
        "tokens": tokens,
        "special_tokens": {"pad": "[PAD]", "sos": "[BOS]", "eos": "[EOS]", "unk": "[UNK]"},
    }
    loaded = LexaTokenizer.from_file(str(path))
    assert vars(loaded) == vars(tok)
    assert loaded.decode(loaded.encode("ça va é")) == "ça va é"


def test_saving_a_token_that_utf8_cannot_encode(tmp_path):
    path = tmp_path / "vocab.json"
    with pytest.raises(UnicodeEncodeError):
        LexaTokenizer(SUBWORDS + ["\ud800"]).save(path)
    assert not path.exists()


def test_file_without_special_tokens_uses_default_names(tmp_path):
    path = tmp_path / "vocab.json"
    path.write_text(json.dumps({"tokens": SUBWORDS}), encoding="utf-8")
    tok = LexaTokenizer.from_file(path)
    assert (tok.pad_id, tok.sos_id, tok.eos_id, tok.unk_id, tok.num_classes) == (0, 1, 2, 3, len(SUBWORDS))


@pytest.mark.parametrize("copier", [lambda t: pickle.loads(pickle.dumps(t)), copy.deepcopy])
def test_copies_behave_like_the_original(copier):
    tok = LexaTokenizer(SUBWORDS)
    clone = copier(tok)
    assert type(clone) is LexaTokenizer and vars(clone) == vars(tok)
    assert clone.encode("abcab") == tok.encode("abcab")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"tokens": ["<pad>", "<sos>", "<eos>"]}, ValueError, "Special token '<unk>' is not in the vocabulary"),
        ({"tokens": SUBWORDS + ["a"]}, ValueError, "Duplicate token in vocabulary: 'a'"),
        ({"tokens": SUBWORDS + [""]}, ValueError, "Vocabulary tokens must not be empty"),
        ({"tokens": SUBWORDS + [5]}, TypeError, "Vocabulary tokens must be strings, got int"),
        ({"sos_token": "<pad>"}, ValueError, "Special tokens must be distinct, got ['<pad>', '<pad>', '<eos>', '<unk>']"),
        ({"tokens": tuple(SUBWORDS)}, TypeError,
         "Argument 'tokens' has incorrect type (expected list, got tuple)"),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error) as info:
        LexaTokenizer(**kwargs)
    assert str(info.value) == message


def test_encode_decode_errors(tmp_path):
    tok = LexaTokenizer()
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got bytes\)$"):
        tok.encode(b"abc")
    for bad in (tok.num_classes, -1, 2**70, -(2**70), torch.tensor(2**62)):
        with pytest.raises(ValueError, match=rf"^Token id {int(bad)} is out of range \[0, 78\)$"):
            tok.decode([4, bad])
    tok.unk_id = 2**70
    with pytest.raises(OverflowError, match=r"^Argument 'unk_id' is out of range: 1180591620717411303424 does not fit in 64 bits$"):
        tok.encode("a")
    tok.unk_id, tok.vocab = 3, {**tok.vocab, "a": 2**70}
    with pytest.raises(OverflowError, match=r"^Argument 'vocab\['a'\]' is out of range: 1180591620717411303424 does not fit in 64 bits$"):
        tok.encode("a")
    path = tmp_path / "bad.json"
    path.write_text("[1, 2]", encoding="utf-8")
    with pytest.raises(ValueError, match="must hold a JSON object with a \"tokens\" list"):
        LexaTokenizer.from_file(path)
