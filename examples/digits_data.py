"""The corpus of examples/train_digits.py on disk, checked before anything trains.

The datasets read every ".npy" file of a partition in sorted name order: the speech dataset pairs
feature and transcript files by their positions in that order, and the test utterances are decoded
in it.  So the checks compare names, not only counts: a transcript paired with another utterance's
features, or a reference scored against another utterance's transcription, would go unnoticed.
Each problem is one line naming the configuration key or the file concerned.
"""

import os
from typing import Dict, List, Optional, Tuple

import numpy as np

# The one partition name under which the speech dataset reads features without transcripts.
UNTRANSCRIBED = "test-clean"
# Names or line numbers quoted in one problem line; the rest are counted.
QUOTED = 5


def npy_names(directory) -> Optional[List[str]]:
    """The names ending in ".npy" in `directory`, in the datasets' order; None when it is missing."""
    try:
        return sorted(name for name in os.listdir(directory) if name.endswith(".npy"))
    except (FileNotFoundError, NotADirectoryError):
        return None


def quoted(items) -> str:
    items = list(items)
    shown = ", ".join(str(item) for item in items[:QUOTED])
    return shown + (f" and {len(items) - QUOTED} more" if len(items) > QUOTED else "")


def stem(name: str) -> str:
    return name[:-len(".npy")] if name.endswith(".npy") else name


def absent(directory, names) -> str:
    return f"{directory} {'does not exist' if names is None else 'holds no .npy files'}"


def feature_size_problems(paths, num_feats) -> List[str]:
    """Unreadable files, and one line for those whose shape is not (num_feats, frames)."""
    problems, misfits = [], []
    for path in paths:
        try:
            shape = np.load(path, mmap_mode="r").shape
        except (OSError, ValueError) as error:
            problems.append(f"{path}: cannot be read as a .npy array ({error})")
            continue
        if len(shape) != 2 or shape[0] != num_feats:
            misfits.append(f"{path} has shape {shape}")
    if misfits:
        problems.append(f"recognizer.data.num_feats: {num_feats} (and recognizer.model.input_dim), but "
                        f"feature files are num_feats x frames and {', '.join(misfits)}")
    return problems


def pairing_problem(key, directory, features, transcripts) -> str:
    without_text = sorted(set(features) - set(transcripts))
    without_features = sorted(set(transcripts) - set(features))
    parts = [f"{what} {len(names)} of the {which} ({quoted(names)})" for names, what, which in (
        (without_text, "no transcript for", "feature files"), (without_features, "no feature file for", "transcripts"))
        if names]
    return (f"{key}: {directory}: fbank/ and text/ must hold the same file names, as they are paired in "
            f"sorted order; " + "; ".join(parts))


def speech_partition_problems(root, role, partition) -> Tuple[List[str], Optional[str]]:
    """The partition's problems, and the path of its first feature file (None when it has none)."""
    key = f"recognizer.data.partitions.{role}"
    directory = os.path.join(root, partition)
    features = npy_names(os.path.join(directory, "fbank"))
    if not features:
        return [f"{key}: {absent(os.path.join(directory, 'fbank'), features)}"], None
    problems = []
    if partition != UNTRANSCRIBED:
        transcripts = npy_names(os.path.join(directory, "text"))
        if transcripts is None:
            only_name = f"; the speech dataset reads a partition without transcripts only under the name " \
                        f"{UNTRANSCRIBED}" if role == "test" else ""
            problems.append(f"{key}: {os.path.join(directory, 'text')} does not exist{only_name}")
        elif transcripts != features:
            problems.append(pairing_problem(key, directory, features, transcripts))
    return problems, os.path.join(directory, "fbank", features[0])


def speech_problems(data) -> List[str]:
    if not os.path.isdir(data["root"]):
        return [f"recognizer.data.root: {data['root']} is not a directory"]
    problems, first_files = [], []
    for role, partition in data["partitions"].items():
        found, first_file = speech_partition_problems(data["root"], role, partition)
        problems += found
        first_files += [first_file] if first_file else []
    return problems + feature_size_problems(first_files, data["num_feats"])


def text_problems(data) -> List[str]:
    if not os.path.isdir(data["root"]):
        return [f"language_model.data.root: {data['root']} is not a directory"]
    problems = []
    for role, partition in data["partitions"].items():
        if partition is None:
            continue
        directory = os.path.join(data["root"], partition)
        names = npy_names(directory)
        if not names:
            skip = " (null skips the language model's test evaluation)" if role == "test" else ""
            problems.append(f"language_model.data.partitions.{role}: {absent(directory, names)}{skip}")
    return problems


def read_references(path) -> Tuple[Dict[str, str], List[str]]:
    """The references by utterance name (a trailing ".npy" dropped), and one line per format problem."""
    references, malformed, lines_of = {}, [], {}
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            fields = line.rstrip("\r\n").split("\t")
            if len(fields) != 2 or not fields[0]:
                malformed.append(number)
                continue
            name = stem(fields[0])
            lines_of.setdefault(name, []).append(number)
            references[name] = fields[1]
    problems = []
    if malformed:
        problems.append(f"{path}: line {quoted(malformed)}: expected 'name<TAB>text'")
    repeated = [f"{name} (lines {', '.join(map(str, numbers))})" for name, numbers in lines_of.items()
                if len(numbers) > 1]
    if repeated:
        problems.append(f"{path}: names given more than once: {quoted(repeated)}")
    return references, problems


def references_problems(path, test_directory) -> List[str]:
    """Format problems, and names that are not one to one with the test partition's feature files."""
    if not os.path.isfile(path):
        return [f"evaluation.references: {path} does not exist"]
    try:
        references, problems = read_references(path)
    except (OSError, UnicodeDecodeError) as error:
        return [f"evaluation.references: {path} cannot be read: {error}"]
    features = npy_names(os.path.join(test_directory, "fbank"))
    if not features:
        return problems  # reported with the partition
    names = [stem(name) for name in features]
    unreferenced = [name for name in names if name not in references]
    unknown = sorted(set(references) - set(names))
    if unreferenced:
        problems.append(f"{path}: no reference for {len(unreferenced)} of the feature files of "
                        f"{test_directory}: {quoted(unreferenced)}")
    if unknown:
        problems.append(f"{path}: no feature file of {test_directory} for {len(unknown)} of its names: "
                        f"{quoted(unknown)}")
    return problems


def problems_of(config, references) -> List[str]:
    """One line per problem of the corpus that `config` names (its roots set) and of its references file."""
    speech = config["recognizer"]["data"]
    problems = text_problems(config["language_model"]["data"]) + speech_problems(speech)
    if references is not None:
        test_directory = os.path.join(speech["root"], speech["partitions"]["test"])
        problems += references_problems(references, test_directory)
    return problems


def references_in_order(path, feature_files) -> List[str]:
    """The references of the given feature files (paths), in their order."""
    references, _ = read_references(path)
    return [references[stem(os.path.basename(file))] for file in feature_files]
