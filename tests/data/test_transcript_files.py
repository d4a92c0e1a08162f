"""Transcript files are read without running code from them, in both datasets."""

import io
import os
import pickle
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from vornic.data.speech_corpus import ASRDataset
from vornic.data.text_corpus import LMDataset


RECONSTRUCT = np.empty(0, dtype=object).__reduce__()[0]


class WritesMarker:
    """Unpickling this object writes a file: the kind of code a crafted transcript could run."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return exec, (f"open({self.marker!r}, 'w').write('ran')",)


class Calls:
    """Pickles as a call of `function` with `args`, followed by `state` when given."""

    def __init__(self, function, args, state=None):
        self.function, self.args, self.state = function, args, state

    def __reduce__(self):
        return (self.function, self.args) if self.state is None else (self.function, self.args, self.state)


def object_array_file(path, elements):
    array = np.empty(len(elements), dtype=object)
    array[:] = elements
    np.save(path, array, allow_pickle=True)


def header_then_pickle(path, payload):
    """A valid object-array ".npy" header followed by an arbitrary pickle."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        buffer, {"descr": "|O", "fortran_order": False, "shape": (1,)})
    path.write_bytes(buffer.getvalue() + pickle.dumps(payload, protocol=3))


def build_text(root, partition, tokenizer):
    return LMDataset(partition, {"root": str(root)}, tokenizer)


def build_speech(root, partition, tokenizer):
    config = {"root": str(root), "norm": "none", "num_feats": 2, "specaug": False,
              "specaug_conf": {"time_mask_width_range": 1, "freq_mask_width_range": 1}}
    return ASRDataset(partition, config, tokenizer, True)


@pytest.fixture(params=["text", "speech"])
def corpus(request, tmp_path):
    """(directory the transcripts go in, function building the dataset over them)."""
    if request.param == "text":
        return tmp_path / "part", lambda tok: build_text(tmp_path, "part", tok)
    os.makedirs(tmp_path / "part" / "fbank")
    np.save(tmp_path / "part" / "fbank" / "0.npy", np.zeros((2, 3), dtype=np.float32))
    return tmp_path / "part" / "text", lambda tok: build_speech(tmp_path, "part", tok)


def test_crafted_pickle_is_refused_without_running(corpus, tokenizer, tmp_path):
    directory, build = corpus
    os.makedirs(directory, exist_ok=True)
    marker = tmp_path / "marker"
    path = directory / "0.npy"
    object_array_file(path, ["A", WritesMarker(marker)])

    with pytest.raises(ValueError) as info:
        build(tokenizer)
    assert str(info.value) == (
        f"Refusing to load transcript file {str(path)!r}: not an array of strings "
        "(pickled data: global 'builtins.exec' is forbidden)")
    assert not marker.exists()

    # The same file does run code under an unrestricted load.
    np.load(path, allow_pickle=True)
    assert marker.read_text() == "ran"


@pytest.mark.parametrize(
    "write, reason",
    [
        (lambda p, m: header_then_pickle(p, WritesMarker(m)), "pickled data: global 'builtins.exec' is forbidden"),
        (lambda p, m: object_array_file(p, ["A", 7]), "elements of type int"),
        (lambda p, m: object_array_file(p, ["A", ["B"]]), "elements of type list"),
        (lambda p, m: header_then_pickle(p, ["A", "B"]), "pickled data: list instead of an array"),
        # NumPy's own constructors would build an object array over the file's
        # bytes, whose elements are then wild pointers.
        (lambda p, m: header_then_pickle(p, Calls(np.ndarray, ((1,), np.dtype("O"), b"A" * 8))),
         "pickled data: 'InertPickledObject' object is not callable"),
        (lambda p, m: header_then_pickle(p, Calls(np.dtype, ("O8", False, True), (3, "|", None, None, None, -1, -1, 0))),
         "pickled data: dtype instead of an array"),
        (lambda p, m: header_then_pickle(p, Calls(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (1,), np.dtype("O"), False, b"A" * 8))),
         "pickled data: unexpected array state"),
        (lambda p, m: header_then_pickle(p, Calls(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (3,), np.dtype("O"), False, ["A"]))),
         "pickled data: cannot reshape array of size 1 into shape (3,)"),
        (lambda p, m: np.save(p, np.array([("A", "B")], dtype=[("x", "O"), ("y", "O")]), allow_pickle=True),
         "dtype [('x', 'O'), ('y', 'O')]"),
    ],
)
def test_anything_but_strings_is_refused(corpus, tokenizer, tmp_path, write, reason):
    directory, build = corpus
    os.makedirs(directory, exist_ok=True)
    marker = tmp_path / "marker"
    path = directory / "0.npy"
    write(path, marker)
    with pytest.raises(ValueError) as info:
        build(tokenizer)
    assert str(info.value) == (
        f"Refusing to load transcript file {str(path)!r}: not an array of strings ({reason})")
    assert not marker.exists()


def deeply_nested_element_file(path, depth):
    """An object-array file whose one element is a list nested `depth` deep."""
    header_then_pickle(path, Calls(RECONSTRUCT, (np.ndarray, (0,), b"b"),
                                   (1, (1,), np.dtype("O"), False, ["\u2603"])))
    element = b"X" + struct.pack("<I", 3) + "\u2603".encode()
    contents = path.read_bytes()
    assert contents.count(element) == 1
    path.write_bytes(contents.replace(element, b"]" * depth + b"a" * (depth - 1)))


@pytest.mark.parametrize("kind", ["text", "speech"])
def test_deeply_nested_pickle_is_refused_without_a_crash(tmp_path, kind):
    # Nested values are destroyed recursively: without a bound on their depth, 200,000
    # levels overflowed the stack and took the interpreter down.  A child process keeps
    # such a crash from taking the test run with it.
    directory = tmp_path / "part" / ("text" if kind == "speech" else "")
    os.makedirs(directory, exist_ok=True)
    if kind == "speech":
        os.makedirs(tmp_path / "part" / "fbank")
        np.save(tmp_path / "part" / "fbank" / "0.npy", np.zeros((2, 3), dtype=np.float32))
    path = directory / "0.npy"
    deeply_nested_element_file(path, 200_000)
    child = subprocess.run([sys.executable, "-c", f"""
import sys
sys.path[:0] = {[str(Path(__file__).parent), *sys.path]!r}
from test_transcript_files import build_{kind}
from vornic.data.tokenizer import LexaTokenizer
try:
    build_{kind}({str(tmp_path)!r}, "part", LexaTokenizer())
except ValueError as error:
    print(error)
"""], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines()[-1] == (
        f"Refusing to load transcript file {str(path)!r}: not an array of strings "
        "(elements of type list)")


def test_raw_pickle_without_npy_header_is_not_unpickled(corpus, tokenizer, tmp_path):
    directory, build = corpus
    os.makedirs(directory, exist_ok=True)
    marker = tmp_path / "marker"
    (directory / "0.npy").write_bytes(pickle.dumps(WritesMarker(marker)))
    with pytest.raises(ValueError):
        build(tokenizer)
    assert not marker.exists()


@pytest.mark.parametrize(
    "array",
    [
        np.array(list("HI THERE"), dtype="<U1"),
        np.array(list("HI THERE"), dtype=object),
        np.array(["HI", " ", "THERE"], dtype=object),  # elements longer than one character
        np.array(["HI ", "THERE"], dtype="<U5"),
        np.array(list("HI THERE"), dtype=">U1"),  # big-endian elements
        np.asfortranarray(np.array(list("HI THERE"))),
    ],
)
def test_both_storage_forms_load(corpus, tokenizer, array):
    directory, build = corpus
    os.makedirs(directory, exist_ok=True)
    np.save(directory / "0.npy", array, allow_pickle=array.dtype == object)
    dataset = build(tokenizer)
    assert dataset.total_chars == 8
    assert tokenizer.decode(dataset.transcripts_golden[0], skip_special_tokens=True) == "HI THERE"


class Recorder:
    """A tokenizer that keeps every transcript it is given."""

    sos_id, eos_id, pad_id = 1, 2, 0

    def __init__(self):
        self.texts = []

    def encode(self, text):
        self.texts.append(text)
        return []


def saved_arrays(path_for):
    """Transcript files of every form np.save and older NumPy versions write, with their expected text."""
    rng = np.random.default_rng(3)
    alphabet = list("AB 'é\0") + ["\U0001F600", "\ud800", "x" * 300]
    for i in range(40):
        elements = [str(e) for e in rng.choice(alphabet, size=rng.integers(0, 400))]
        path = path_for(f"objects{i:02d}")
        if i % 2:
            object_array_file(path, elements)
        else:
            # The pickle protocol of older NumPy versions: GLOBAL, BINPUT and BINGET opcodes.
            buffer = io.BytesIO()
            np.lib.format.write_array_header_1_0(
                buffer, {"descr": "|O", "fortran_order": False, "shape": (len(elements),)})
            array = np.empty(len(elements), dtype=object)
            array[:] = elements
            path.write_bytes(buffer.getvalue() + pickle.dumps(array, protocol=3))
        yield path, "".join(elements)
    for i, dtype in enumerate(["<U1", "<U4", ">U3", "<U7"]):
        elements = [str(e) for e in rng.choice(["a", "b\0c", "d\0\0", "\U0001F600é", ""], size=50)]
        array = np.array(elements, dtype=dtype)
        for version in [(1, 0), (3, 0)]:
            path = path_for(f"fixed{i}-{version[0]}")
            with open(path, "wb") as file:
                np.lib.format.write_array(file, array, version=version)
            yield path, "".join(array.tolist())
    path = path_for("objects-2")
    with open(path, "wb") as file:
        np.lib.format.write_array(file, np.array(list("VERSION 2"), dtype=object), version=(2, 0))
    yield path, "VERSION 2"


@pytest.mark.parametrize("through_numpy", [False, True])
def test_transcripts_read_as_numpy_reads_them(tmp_path, monkeypatch, through_numpy):
    directory = tmp_path / "part"
    os.makedirs(directory)
    expected = [text for _, text in saved_arrays(lambda name: directory / f"{name}.npy")]
    names = sorted(os.listdir(directory))
    reference = ["".join(np.load(directory / name, allow_pickle=True).tolist()) for name in names]
    assert sorted(reference) == sorted(expected)
    if through_numpy:
        # Files in the form np.save writes are read without NumPy's header
        # parser; a header in another valid form takes the general path.
        for name in names:
            contents = (directory / name).read_bytes()
            (directory / name).write_bytes(contents[:8] + contents[8:].replace(b"'descr'", b'"descr"', 1))
    else:
        monkeypatch.setattr(np.lib.format, "read_magic", None)  # would fail if used
    recorder = Recorder()
    build_text(tmp_path, "part", recorder)
    assert recorder.texts == reference


def test_object_arrays_of_format_3_are_not_unpickled(tmp_path):
    os.makedirs(tmp_path / "part")
    with open(tmp_path / "part" / "0.npy", "wb") as file:
        np.lib.format.write_array(file, np.array(list("AB"), dtype=object), version=(3, 0), allow_pickle=True)
    with pytest.raises(ValueError, match="^Object arrays cannot be loaded when allow_pickle=False$"):
        build_text(tmp_path, "part", Recorder())
