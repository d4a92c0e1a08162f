"""Spoken digits, end to end: a language model, a recognizer, and their error rates.

What a user of the toolkit writes: read a YAML configuration and check it whole,
make (or reuse) the spoken-digits corpus and check the corpus on disk, train a
character language model with `LMTrainer`, start a recognizer's decoder from that
model's checkpoint, train the recognizer with joint cross-entropy and CTC under
`ASRTrainer`, decode the test partition with the recognizer's best-metric
checkpoint (greedily, with beam search and with beam search fused with the language
model), keep the transcriptions, and print one table of word and character error
rates.

A problem with the configuration or the corpus stops the script before anything
trains, with one line per problem on stderr and exit status 2.

    python examples/train_digits.py                       # examples/digits.yaml
    python examples/train_digits.py --config my.yaml      # your own corpus and sizes

With the modules built in place (tools/install.sh), run it from the checkout with
PYTHONPATH=. (tools/main_job.sh does); after `pip install --no-build-isolation .`
it runs from anywhere.

Run directories land under "expts" in the working directory.
"""

import argparse
import os
import sys
import time
from pathlib import Path

import pandas as pd
import torch
from torch.utils.data import DataLoader, Sampler
from torchmetrics.text import CharErrorRate, WordErrorRate

sys.path.insert(0, str(Path(__file__).resolve().parent))
import digits_config  # noqa: E402  (the configuration's checks, beside this script)
import digits_data  # noqa: E402  (the corpus's checks)
import spoken_digits  # noqa: E402  (the corpus generator)

from vornic.data.batch_report import batch_report  # noqa: E402
from vornic.data.speech_corpus import ASRDataset  # noqa: E402
from vornic.data.text_corpus import LMDataset  # noqa: E402
from vornic.data.tokenizer import LexaTokenizer  # noqa: E402
from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer  # noqa: E402
from vornic.trainers.recog_coach import ASRTrainer  # noqa: E402
from vornic.trainers.textmodel_coach import LMTrainer  # noqa: E402
from vornic.utils import create_scheduler, step_rule  # noqa: E402

HERE = Path(__file__).resolve().parent


def parse_arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(HERE / "digits.yaml"),
                        help="YAML configuration (default: %(default)s)")
    return parser.parse_args(argv)


def stop_on(problems, config_file):
    """Prints each problem on a line of its own and exits with status 2; nothing has trained yet."""
    if not problems:
        return
    for problem in problems:
        print(f"error: {problem}", file=sys.stderr)
    print(f"{len(problems)} problem(s) with {config_file} or the corpus it names; nothing was trained.",
          file=sys.stderr)
    sys.exit(2)


def banner(title):
    print("\n" + "=" * 80 + "\n" + title.center(80) + "\n" + "=" * 80)


def place_corpus(config):
    """Sets the roots of both `data` sections to the corpus; returns its test references file or None.

    With a `corpus` section the spoken-digits corpus is made there (or reused when it
    exists for the same seed and sizes); without one, the `root` keys name a corpus
    already in the datasets' layout, and `evaluation.references` optionally names its
    test references.
    """
    corpus = config.get("corpus")
    if not corpus:
        return config["evaluation"].get("references")
    paths = spoken_digits.make_corpus(corpus["dir"], seed=corpus.get("seed", 0),
                                      sizes=corpus.get("sizes"), workers=corpus.get("workers"))
    config["language_model"]["data"]["root"] = paths.text_root
    config["recognizer"]["data"]["root"] = paths.speech_root
    return paths.references


def loader(dataset, batch_size, shuffle, workers=0):
    return DataLoader(dataset, batch_size=batch_size, shuffle=shuffle, num_workers=workers,
                      collate_fn=dataset.collate_fn)


class LengthBuckets(Sampler):
    """Batches of utterances of similar length, in a new random order every epoch.

    A batch is padded to its longest utterance: random batches of this corpus
    carry 1.7 times the frames of the speech itself, and the recognizer's
    training time grows with them.  Sorting by length and shuffling whole
    batches keeps the padding small while every epoch still sees the batches
    in another order.
    """

    def __init__(self, lengths, batch_size, seed=0):
        order = sorted(range(len(lengths)), key=lengths.__getitem__)
        self.batches = [order[i:i + batch_size] for i in range(0, len(order), batch_size)]
        self.generator = torch.Generator().manual_seed(seed)

    def __iter__(self):
        for index in torch.randperm(len(self.batches), generator=self.generator).tolist():
            yield self.batches[index]

    def __len__(self):
        return len(self.batches)


def bucketed_loader(dataset, batch_size, workers=0):
    lengths = [features.shape[-1] for features in dataset.feats]  # (num_feats, frames) each
    return DataLoader(dataset, batch_sampler=LengthBuckets(lengths, batch_size),
                      num_workers=workers, collate_fn=dataset.collate_fn)


def with_schedule(trainer, model, section, train_loader):
    """The optimizer and scheduler that the configuration asks for, assigned to the trainer."""
    trainer.optimizer = step_rule(model, section["optimizer"])
    trainer.scheduler = create_scheduler(
        trainer.optimizer, section["scheduler"], train_loader,
        section["training"]["gradient_accumulation_steps"])


def train_language_model(section, tokenizer, config_file):
    banner("Language model")
    data, partitions = section["data"], section["data"]["partitions"]
    train_set = LMDataset(partitions["train"], data, tokenizer)
    dev_set = LMDataset(partitions["dev"], data, tokenizer)
    test_set = None if partitions["test"] is None else LMDataset(partitions["test"], data, tokenizer)
    train_loader = loader(train_set, data["batch_size"], True, data["NUM_WORKERS"])
    dev_loader = loader(dev_set, data["batch_size"], False)
    batch_report(train_loader)

    model = DecoderOnlyTransformer(**section["model"], num_classes=tokenizer.num_classes)
    trainer = LMTrainer(model, tokenizer, section, section["run_name"], config_file)
    with_schedule(trainer, model, section, train_loader)
    trainer.train(train_loader, dev_loader, section["epochs"])
    if test_set is None:
        print("\nNo test partition for the language model (language_model.data.partitions.test "
              "is null): its evaluation is skipped.")
    else:
        trainer.evaluate(loader(test_set, data["batch_size"], False))
    trainer.cleanup()
    return trainer


def train_recognizer(section, tokenizer, lm_checkpoint, config_file):
    """The trained ASRTrainer and the test partition's dataset."""
    banner("Speech recognizer")
    data, partitions = section["data"], section["data"]["partitions"]
    train_set = ASRDataset(partitions["train"], data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    dev_set = ASRDataset(partitions["dev"], data, tokenizer, False, stats)
    test_set = ASRDataset(partitions["test"], data, tokenizer, False, stats)
    train_loader = bucketed_loader(train_set, data["batch_size"], data["NUM_WORKERS"])
    dev_loader = loader(dev_set, data["batch_size"], False)
    batch_report(train_loader)

    model_config = dict(section["model"], num_classes=tokenizer.num_classes)
    model, _ = EncoderDecoderTransformer.from_pretrained_decoder(str(lm_checkpoint), model_config)
    trainer = ASRTrainer(model, tokenizer, section, section["run_name"], config_file)
    with_schedule(trainer, model, section, train_loader)
    trainer.train(train_loader, dev_loader, section["epochs"])
    return trainer, test_set


def load_best_model(trainer):
    """Puts the best-metric checkpoint's weights into the trainer's model; returns the checkpoint.

    Only the model's state is read, and strictly: decoding needs no optimizer or
    scheduler state, and `trainer.load_checkpoint` reports a model state it cannot load
    as a warning only, after which the table would come from the last epoch's weights.
    """
    checkpoint = torch.load(trainer.best_model_path, map_location=trainer.device, weights_only=True)
    trainer.model.load_state_dict(checkpoint["model_state_dict"])
    return checkpoint


def decoding_settings(trainer, lm_model, lm_weight):
    """(file name, table label, recognition configuration) of each decoding setting:
    greedy, beam 10, and beam 10 with the language model fused in."""
    plain = trainer._get_evaluation_recognition_configs()
    fused = trainer._get_evaluation_recognition_configs(lm_model=lm_model, lm_weight=lm_weight)
    return [
        ("greedy", "greedy", plain["greedy"]),
        ("beam_10", "beam 10", plain["beam_10"]),
        ("beam_10_lm", f"beam 10 + LM ({lm_weight:g})", fused["beam_10"]),
    ]


def decode_test_set(trainer, test_set, settings):
    """The result records of every setting by table label, each record with its utterance's name.

    Each setting's records are written to the run directory as
    text/text_test_<file name>_results.json, the trainers' names for test results.
    """
    test_loader = loader(test_set, trainer.config["data"]["batch_size"], False)  # in file-name order
    names = [Path(file).stem for file in test_set.fbank_files]
    records = {}
    for file_name, label, recognition_config in settings:
        results = trainer.recognize(test_loader, recognition_config, file_name)
        records[label] = [dict(name=name, **result) for name, result in zip(names, results)]
        trainer._save_generated_text(records[label], f"test_{file_name}_results")
    return records


def decoding_references(references_file, test_set, records):
    """(references in decoding order, where they come from), or (None, None) when there are none.

    A references file comes first; without one, a test partition with transcripts
    is scored against them (each record's `target`).
    """
    if references_file is not None:
        return digits_data.references_in_order(references_file, test_set.fbank_files), references_file
    first = next(iter(records.values()))
    if "target" in first[0]:
        return [record["target"] for record in first], "the test partition's transcripts"
    return None, None


def error_rates(records, references):
    """One row per setting: WER and CER in percent against the references."""
    rows = []
    for label, results in records.items():
        hypotheses = [result["generated"].strip() for result in results]
        rows.append({
            "decoding": label,
            "WER %": 100 * WordErrorRate()(hypotheses, references).item(),
            "CER %": 100 * CharErrorRate()(hypotheses, references).item(),
        })
    return pd.DataFrame(rows).set_index("decoding")


def print_results(records, references, source, partition):
    """The table of error rates, or without references the transcriptions of every setting."""
    if references is None:
        for label, results in records.items():
            table = pd.DataFrame({"name": [result["name"] for result in results],
                                  "transcription": [result["generated"] for result in results]})
            print(f"\n{label}:\n{table.to_string(index=False)}")
        return
    print()
    print(error_rates(records, references).to_string(float_format=lambda value: f"{value:.2f}"))
    print(f"\n{len(references)} test utterances of {partition}, scored against {source}.")


def main(argv=None):
    arguments = parse_arguments(argv)
    config_file = str(Path(arguments.config).resolve())
    config, problems = digits_config.load(config_file)
    stop_on(problems, config_file)
    started = time.perf_counter()

    banner("Corpus")
    references_file = place_corpus(config)
    stop_on(digits_data.problems_of(config, references_file), config_file)

    tokenizer = LexaTokenizer()
    lm_trainer = train_language_model(config["language_model"], tokenizer, config_file)
    asr_section = config["recognizer"]
    asr_trainer, test_set = train_recognizer(asr_section, tokenizer, lm_trainer.best_model_path,
                                             config_file)

    partition = asr_section["data"]["partitions"]["test"]
    banner(f"Evaluation on {partition}")
    best = load_best_model(asr_trainer)
    settings = decoding_settings(asr_trainer, lm_trainer.model, config["evaluation"]["lm_weight"])
    records = decode_test_set(asr_trainer, test_set, settings)
    asr_trainer.cleanup()
    references, source = decoding_references(references_file, test_set, records)
    print_results(records, references, source, partition)
    print(f"Decoded with {os.path.relpath(asr_trainer.best_model_path)}, the best-metric checkpoint: "
          f"epoch {best['epoch']} of 0-{asr_section['epochs'] - 1}, "
          f"validation CER {best['best_metric']:.2f}%.")
    print(f"Transcriptions in {os.path.relpath(asr_trainer.text_dir)}: "
          + ", ".join(f"text_test_{file_name}_results.json" for file_name, _, _ in settings))
    print(f"Finished in {(time.perf_counter() - started) / 60:.1f} minutes.")


if __name__ == "__main__":
    main()
