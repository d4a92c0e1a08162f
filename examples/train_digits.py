"""Spoken digits, end to end: a language model, a recognizer, and their error rates.

What a user of the toolkit writes: read a YAML configuration, make (or reuse) the
spoken-digits corpus, train a character language model with `LMTrainer`, start a
recognizer's decoder from that model's checkpoint, train the recognizer with joint
cross-entropy and CTC under `ASRTrainer`, decode "test-clean" greedily, with beam
search and with beam search fused with the language model, and print one table of
word and character error rates.

    python examples/train_digits.py                       # examples/digits.yaml
    python examples/train_digits.py --config my.yaml      # your own corpus and sizes

With the modules built in place (tools/install.sh), run it from the checkout with
PYTHONPATH=. (tools/main_job.sh does); after `pip install --no-build-isolation .`
it runs from anywhere.

Run directories land under "expts" in the working directory.
"""

import argparse
import copy
import sys
import time
from pathlib import Path

import pandas as pd
import torch
import yaml
from torch.utils.data import DataLoader, Sampler
from torchmetrics.text import CharErrorRate, WordErrorRate

sys.path.insert(0, str(Path(__file__).resolve().parent))
import spoken_digits  # noqa: E402  (the corpus generator beside this script)

from vornic.data.batch_report import batch_report  # noqa: E402
from vornic.data.speech_corpus import ASRDataset  # noqa: E402
from vornic.data.text_corpus import LMDataset  # noqa: E402
from vornic.data.tokenizer import LexaTokenizer  # noqa: E402
from vornic.model import DecoderOnlyTransformer, EncoderDecoderTransformer  # noqa: E402
from vornic.trainers.recog_coach import ASRTrainer  # noqa: E402
from vornic.trainers.textmodel_coach import LMTrainer  # noqa: E402
from vornic.utils import create_scheduler, step_rule  # noqa: E402

HERE = Path(__file__).resolve().parent


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default=str(HERE / "digits.yaml"),
                        help="YAML configuration (default: %(default)s)")
    return parser.parse_args()


def banner(title):
    print("\n" + "=" * 80 + "\n" + title.center(80) + "\n" + "=" * 80)


def corpus_roots(config):
    """(speech root, text root, references file or None).

    With a `corpus` section the spoken-digits corpus is made there (or reused
    when it exists for the same seed and sizes); without one, the `root` keys
    of the two `data` sections name a corpus already in the datasets' layout,
    and `evaluation.references` optionally names its test references.
    """
    corpus = config.get("corpus")
    if corpus:
        paths = spoken_digits.make_corpus(corpus["dir"], seed=corpus.get("seed", 0),
                                          sizes=corpus.get("sizes"), workers=corpus.get("workers"))
        return str(paths.speech_root), str(paths.text_root), paths.references
    return (config["recognizer"]["data"]["root"], config["language_model"]["data"]["root"],
            config.get("evaluation", {}).get("references"))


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
    data = section["data"]
    train_set = LMDataset("train", data, tokenizer)
    dev_set = LMDataset("dev", data, tokenizer)
    test_set = LMDataset("test-clean", data, tokenizer)
    train_loader = loader(train_set, data["batch_size"], True, data["NUM_WORKERS"])
    dev_loader = loader(dev_set, data["batch_size"], False)
    test_loader = loader(test_set, data["batch_size"], False)
    batch_report(train_loader)

    model = DecoderOnlyTransformer(**section["model"], num_classes=tokenizer.num_classes)
    trainer = LMTrainer(model, tokenizer, section, section["run_name"], config_file)
    with_schedule(trainer, model, section, train_loader)
    trainer.train(train_loader, dev_loader, section["epochs"])
    trainer.evaluate(test_loader)
    trainer.cleanup()
    return trainer


def train_recognizer(section, tokenizer, lm_checkpoint, config_file):
    banner("Speech recognizer")
    data = section["data"]
    train_set = ASRDataset("train", data, tokenizer, True)
    stats = (train_set.global_mean, train_set.global_std) if data["norm"] == "global_mvn" else None
    dev_set = ASRDataset("dev", data, tokenizer, False, stats)
    test_set = ASRDataset("test-clean", data, tokenizer, False, stats)
    train_loader = bucketed_loader(train_set, data["batch_size"], data["NUM_WORKERS"])
    dev_loader = loader(dev_set, data["batch_size"], False)
    test_loader = loader(test_set, data["batch_size"], False)  # in the references' order
    batch_report(train_loader)

    model_config = dict(section["model"], num_classes=tokenizer.num_classes)
    model, _ = EncoderDecoderTransformer.from_pretrained_decoder(str(lm_checkpoint), model_config)
    trainer = ASRTrainer(model, tokenizer, section, section["run_name"], config_file)
    with_schedule(trainer, model, section, train_loader)
    trainer.train(train_loader, dev_loader, section["epochs"])
    return trainer, test_loader


def decode_test_set(trainer, test_loader, lm_model, lm_weight):
    """Transcription tables (columns `id`, `transcription`) per decoding setting:
    greedy, beam 10, and beam 10 with the language model fused in."""
    plain = trainer._get_evaluation_recognition_configs()
    fused = trainer._get_evaluation_recognition_configs(lm_model=lm_model, lm_weight=lm_weight)
    settings = {
        "greedy": plain["greedy"],
        "beam 10": plain["beam_10"],
        f"beam 10 + LM ({lm_weight:g})": fused["beam_10"],
    }
    tables = {}
    for name, recognition_config in settings.items():
        records = trainer.recognize(test_loader, recognition_config, name)
        tables[name] = pd.DataFrame({"id": range(len(records)),
                                     "transcription": [record["generated"] for record in records]})
    return tables


def error_rates(tables, references):
    """One row per setting: WER and CER in percent against the side file's references."""
    rows = []
    for name, table in tables.items():
        hypotheses = [text.strip() for text in table["transcription"]]
        rows.append({
            "decoding": name,
            "WER %": 100 * WordErrorRate()(hypotheses, references).item(),
            "CER %": 100 * CharErrorRate()(hypotheses, references).item(),
        })
    return pd.DataFrame(rows).set_index("decoding")


def main():
    arguments = parse_arguments()
    config_file = str(Path(arguments.config).resolve())
    with open(config_file, encoding="utf-8") as stream:
        config = yaml.safe_load(stream)
    started = time.perf_counter()

    banner("Corpus")
    speech_root, text_root, references_file = corpus_roots(config)

    tokenizer = LexaTokenizer()
    lm_section = copy.deepcopy(config["language_model"])
    asr_section = copy.deepcopy(config["recognizer"])
    lm_section["data"]["root"] = text_root
    asr_section["data"]["root"] = speech_root

    lm_trainer = train_language_model(lm_section, tokenizer, config_file)
    asr_trainer, test_loader = train_recognizer(asr_section, tokenizer,
                                                lm_trainer.best_model_path, config_file)

    banner("Evaluation on test-clean")
    tables = decode_test_set(asr_trainer, test_loader, lm_trainer.model,
                             config["evaluation"]["lm_weight"])
    asr_trainer.cleanup()
    if references_file is None:
        for name, table in tables.items():
            print(f"\n{name}:\n{table.to_string(index=False)}")
    else:
        references = spoken_digits.read_references(references_file)
        results = error_rates(tables, references)
        print()
        print(results.to_string(float_format=lambda value: f"{value:.2f}"))
        print(f"\n{len(references)} test utterances.")
    print(f"Finished in {(time.perf_counter() - started) / 60:.1f} minutes.")


if __name__ == "__main__":
    main()
