"""ASRTrainer: the module, construction, the training pass, recognition with
language-model fusion, and validation with error rates."""

import inspect
import math
import typing

import pandas
import pytest
import torch
import torchaudio.functional
import torchmetrics.text
import tqdm

import speech_reference as reference
from speech_kit import (
    RecordingBar, equip, loader, make_config, make_corpus, make_lm, make_model, make_trainer,
    weights,
)
from vornic.decoding.token_search import SequenceGenerator
from vornic.trainers import coach_core, recog_coach
from vornic.trainers.recog_coach import ASRTrainer

pytestmark = pytest.mark.usefixtures("workdir")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("speech"),
                       {"train": (12, 0), "dev": (6, 1), "test-clean": (5, 2)})


@pytest.fixture
def record_bars(monkeypatch):
    RecordingBar.made = []
    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    return RecordingBar.made


# ---------------------------------------------------------------------------
# The module and its classes


def test_module_binds_its_dependencies_and_the_trainer():
    import vornic.decoding.token_search as token_search
    import vornic.model
    import vornic.utils

    expected = {
        "BaseTrainer": coach_core.BaseTrainer, "Dict": typing.Dict, "Any": typing.Any,
        "Optional": typing.Optional, "List": typing.List, "Tuple": typing.Tuple,
        "Union": typing.Union, "torch": torch, "nn": torch.nn, "tqdm": tqdm.tqdm,
        "F": torch.nn.functional, "SequenceGenerator": token_search.SequenceGenerator,
        "step_rule": vornic.utils.step_rule, "create_scheduler": vornic.utils.create_scheduler,
        "DecoderOnlyTransformer": vornic.model.DecoderOnlyTransformer, "aF": torchaudio.functional,
        "json": __import__("json"), "tmt": torchmetrics.text,
        "Subset": torch.utils.data.Subset, "pd": pandas,
    }
    assert all(getattr(recog_coach, name) is value for name, value in expected.items())
    assert ASRTrainer.__bases__ == (coach_core.BaseTrainer,) and not ASRTrainer.__abstractmethods__


@pytest.mark.parametrize("method, declared", [
    (ASRTrainer.__init__, "(self, model, tokenizer, config, run_name, config_file, device=None)"),
    (ASRTrainer._train_epoch, "(self, dataloader)"),
    (ASRTrainer._validate_epoch, "(self, dataloader)"),
    (ASRTrainer.train, "(self, train_dataloader, val_dataloader, epochs: int)"),
    (ASRTrainer.evaluate,
     "(self, dataloader, max_length: Optional[int] = None) -> Dict[str, pd.DataFrame]"),
    (ASRTrainer.recognize,
     "(self, dataloader, recognition_config: Optional[Dict[str, Any]] = None, "
     "config_name: Optional[str] = None, max_length: Optional[int] = None) -> List[Dict[str, Any]]"),
    (ASRTrainer._get_evaluation_recognition_configs,
     "(self, lm_model: Optional[DecoderOnlyTransformer] = None, lm_weight: float = 0.0) -> "
     "Dict[str, Dict[str, Any]]"),
    (ASRTrainer._calculate_asr_metrics,
     "(self, references: Union[str, List[str]], hypotheses: Union[str, List[str]]) -> "
     "Dict[str, float]"),
])
def test_methods_publish_their_declarations(method, declared):
    assert str(inspect.signature(method)).replace("'", "") == declared


def test_annotations_are_the_declared_texts():
    assert ASRTrainer.recognize.__annotations__ == {
        "recognition_config": "Optional[Dict[str, Any]]", "config_name": "Optional[str]",
        "max_length": "Optional[int]", "return": "List[Dict[str, Any]]"}


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("loss, smoothing, weight", [
    ({}, 0.0, 0.0),
    ({"label_smoothing": 0.1, "ctc_weight": 0.3}, 0.1, 0.3),
    ({"ctc_weight": 0}, 0.0, 0),
    ({"ctc_weight": -0.5}, 0.0, -0.5),
])
def test_criteria_follow_the_loss_section(corpus, loss, smoothing, weight):
    config = make_config(corpus[0], loss=loss)
    config["training"]["label_smoothing"] = 0.4  # not the speech trainer's key
    trainer = make_trainer(corpus, config=config)
    pad_id = corpus[1].pad_id
    assert list(vars(trainer))[-3:] == ["ce_criterion", "ctc_criterion", "ctc_weight"]
    assert type(trainer.ce_criterion) is torch.nn.CrossEntropyLoss
    assert trainer.ce_criterion.ignore_index == pad_id and trainer.ce_criterion.weight is None
    assert trainer.ce_criterion.label_smoothing == smoothing and trainer.ctc_weight == weight
    assert type(trainer.ctc_weight) is type(weight)
    if weight > 0:
        assert type(trainer.ctc_criterion) is torch.nn.CTCLoss
        assert trainer.ctc_criterion.blank == pad_id and trainer.ctc_criterion.zero_infinity
        assert trainer.ctc_criterion.reduction == "mean"
    else:
        assert trainer.ctc_criterion is None


def test_construction_errors_come_after_the_base(corpus, workdir):
    with pytest.raises(KeyError, match="^'loss'$"):
        make_trainer(corpus, config={"training": {}, "data": make_config(corpus[0])["data"]})
    assert (workdir / "expts" / "run" / "model_arch.txt").is_file()

    class Kept(ASRTrainer):
        def __init__(self, *args):
            try:
                super().__init__(*args)
            except TypeError as error:
                self.error = error

    trainer = make_trainer(corpus, cls=Kept, loss={"ctc_weight": "0.3"})
    assert str(trainer.error) == "'>' not supported between instances of 'str' and 'int'"
    assert trainer.ctc_weight == "0.3" and trainer.ctc_criterion is None
    assert type(trainer.ce_criterion) is torch.nn.CrossEntropyLoss


# ---------------------------------------------------------------------------
# Training pass


def reference_pass(corpus, model, trainer, batches, accumulation):
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)
    scheduler = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, T_max=50)
    ctc = torch.nn.CTCLoss(blank=corpus[1].pad_id, zero_infinity=True)
    metrics, attention = reference.train_epoch(
        model, batches, optimizer, scheduler, torch.amp.GradScaler("cpu"),
        torch.nn.CrossEntropyLoss(ignore_index=corpus[1].pad_id), ctc, trainer.ctc_weight,
        accumulation)
    return metrics, attention, scheduler


@pytest.mark.parametrize("ctc_weight, accumulation, batch_size", [
    (0.0, 1, 4),   # 3 batches, a step after each, no CTC
    (0.5, 2, 4),   # 3 batches: a step after the second and a final one
    (0.3, 4, 4),   # 3 batches: only the final step
    (0.3, 2, 3),   # 4 batches: two steps, no final one
])
def test_training_pass_matches_plain_pytorch(corpus, ctc_weight, accumulation, batch_size):
    trainer = equip(make_trainer(corpus, loss={"ctc_weight": ctc_weight},
                                 accumulation=accumulation))
    twin = make_model()
    batches = loader(corpus[2]["train"], batch_size)
    metrics, attention = trainer._train_epoch(batches)
    expected, expected_attention, scheduler = reference_pass(corpus, twin, trainer, batches,
                                                             accumulation)
    assert metrics == expected and list(metrics) == list(expected)
    assert all(type(value) is float for value in metrics.values())
    if ctc_weight == 0:
        assert metrics["ctc_loss"] == 0.0 and metrics["joint_loss"] == metrics["ce_loss"]
    assert list(attention) == list(expected_attention)
    assert all(torch.equal(attention[k], expected_attention[k]) for k in attention)
    trained, twin_trained = weights(trainer.model), weights(twin)
    assert all(torch.equal(trained[k], twin_trained[k]) for k in trained)
    steps = math.ceil(len(batches) / accumulation)
    assert trainer.scheduler.last_epoch == scheduler.last_epoch == steps
    assert trainer.model.training
    assert all(p.grad is None for p in trainer.model.parameters())


def test_training_pass_shows_running_values(corpus, record_bars):
    trainer = equip(make_trainer(corpus, accumulation=2))
    trainer.scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(trainer.optimizer)
    metrics, _ = trainer._train_epoch(loader(corpus[2]["train"], batch_size=3))
    bar, = record_bars
    assert bar.options == {"total": 4, "dynamic_ncols": True, "leave": False, "position": 0,
                           "desc": "[Training ASR]"}
    assert [p["acc_step"] for p in bar.postfixes] == ["1/2", "2/2", "1/2", "2/2"]
    assert bar.updates == 4 and bar.closed == 1
    last = bar.postfixes[-1]
    assert list(last) == ["ce_loss", "ctc_loss", "joint_loss", "perplexity", "acc_step"]
    assert last["ce_loss"] == f"{metrics['ce_loss']:.4f}"
    assert last["joint_loss"] == f"{metrics['joint_loss']:.4f}"
    assert last["perplexity"] == f"{metrics['perplexity_token']:.4f}"
    # A plateau scheduler waits for the epoch's validation metric.
    assert trainer.scheduler.last_epoch == 0


@pytest.mark.parametrize("accumulation, batches, error, message", [
    (-1, "train", ValueError,
     "gradient_accumulation_steps must be a finite number of at least 1 batch per optimizer "
     "step, got -1"),
    (0, "train", ZeroDivisionError, "integer (division|modulo) by zero"),
    (1, "empty", ZeroDivisionError, "float division by zero"),
    (1, "test-clean", ValueError, "target_lengths must be provided during training"),
])
def test_training_pass_refusals(corpus, record_bars, accumulation, batches, error, message):
    trainer = equip(make_trainer(corpus, accumulation=accumulation))
    before = weights(trainer.model)
    data = loader([] if batches == "empty" else corpus[2][batches])
    with pytest.raises(error, match=message):
        trainer._train_epoch(data)
    after = weights(trainer.model)
    assert all(torch.equal(before[k], after[k]) for k in before)
    assert trainer.scheduler.last_epoch == 0
    # A refused count is caught before the pass starts; any other failure closes its bar.
    assert [bar.closed for bar in record_bars] == ([] if accumulation < 0 else [1])


# ---------------------------------------------------------------------------
# Recognition


@pytest.fixture
def tuned(corpus):
    """A trainer whose recognizer has trained a little, so searches differ."""
    trainer = equip(make_trainer(corpus), lr=1e-2)
    for _ in range(3):
        trainer._train_epoch(loader(corpus[2]["train"]))
    return trainer


@pytest.mark.parametrize("beam_width, lm_weight, num_batches", [
    (1, None, None), (3, None, None), (3, 0.7, 1), (1, 0.5, None), (0, None, 2),
])
def test_recognition_matches_plain_search(corpus, tuned, beam_width, lm_weight, num_batches):
    lm = make_lm() if lm_weight is not None else None
    config = {"num_batches": num_batches, "beam_width": beam_width, "temperature": 1.0,
              "repeat_penalty": 1.0, "lm_weight": lm_weight or 0.0, "lm_model": lm}
    data = loader(corpus[2]["dev"], batch_size=2)
    results = tuned.recognize(data, config, "setting", 9)
    expected = reference.recognize(tuned.model, data, corpus[1], 9, beam_width, lm,
                                   lm_weight or 0.0, num_batches)
    assert results == expected and len(results) == (2 if num_batches == 1 else 6 if
                                                    num_batches is None else 4)
    assert list(results[0]) == ["target", "generated", "score"]
    assert not tuned.model.training and (lm is None or not lm.training)


class RecordingGenerator(SequenceGenerator):
    """Keeps every score-function call: the prefixes and the logits returned."""

    made = []

    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)
        RecordingGenerator.made.append(self)

    @property
    def score_fn(self):
        function = self._score_fn

        def recorded(x):
            logits = function(x)
            self.calls.append((x.clone(), logits.clone()))
            return logits

        return recorded if function is not None else None

    @score_fn.setter
    def score_fn(self, function):
        self._score_fn = function


@pytest.mark.parametrize("lm_weight", [0.0, 0.8])
def test_fusion_adds_exactly_lm_weight_times_the_language_model(corpus, tuned, monkeypatch,
                                                                 lm_weight):
    RecordingGenerator.made = []
    monkeypatch.setattr(recog_coach, "SequenceGenerator", RecordingGenerator)
    lm = make_lm()
    lm_calls = []
    real_score = lm.score
    monkeypatch.setattr(lm, "score", lambda x: lm_calls.append(x.shape) or real_score(x))
    data = loader(corpus[2]["dev"], batch_size=3)
    config = {"num_batches": 1, "beam_width": 4, "temperature": 1.0, "repeat_penalty": 1.0,
              "lm_weight": lm_weight, "lm_model": lm}
    tuned.recognize(data, config, "fused", 7)
    generator, = RecordingGenerator.made
    assert generator.calls and len(lm_calls) == len(generator.calls)

    feats, _, _, feat_lengths, _ = next(iter(data))
    with torch.inference_mode():
        encoder_output, pad_mask, _, _ = tuned.model.encode(feats, feat_lengths)
        for x, logits in generator.calls:
            # Beam search scores 3 x 4 rows, grouped by utterance.
            assert x.shape[0] == 12
            asr = tuned.model.score(x, encoder_output.repeat_interleave(4, 0),
                                    pad_mask.repeat_interleave(4, 0))
            assert torch.equal(logits, asr + lm_weight * real_score(x))


@pytest.mark.parametrize("num_batches, decoded", [
    (None, 5), (5, 5), (3, 3), (1, 1), (0, 1), (-2, 1), (99, 5),
])
def test_num_batches_bounds_the_decoded_batches(corpus, record_bars, num_batches, decoded):
    trainer = make_trainer(corpus)
    config = {"num_batches": num_batches, "beam_width": 1}
    results = trainer.recognize(loader(corpus[2]["test-clean"], batch_size=1), config, None, 6)
    assert len(results) == decoded
    assert all(list(record) == ["generated", "score"] for record in results)
    bar, = record_bars
    assert bar.options["desc"] == "[Recognizing ASR] : None" and bar.options["total"] == 5
    assert bar.updates == decoded and bar.closed == 1


def test_default_configuration_is_five_greedy_batches(corpus, record_bars):
    trainer = make_trainer(corpus)
    trainer.text_max_len = 6
    data = loader(corpus[2]["train"], batch_size=2)
    results = trainer.recognize(data, config_name="ignored")
    assert results == reference.recognize(trainer.model, data, corpus[1], 6, num_batches=5)
    assert len(results) == 10
    assert record_bars[0].options["desc"] == "[Recognizing ASR] : greedy"
    assert trainer.recognize(loader([]), max_length=6) == []


@pytest.mark.parametrize("arguments, error, message", [
    ({}, ValueError, "text_max_len is not set. Please run training loop first or provide a "
                     "max_length"),
    ({"recognition_config": {"num_batches": 1}, "max_length": 5}, KeyError, "'beam_width'"),
    ({"recognition_config": typing.OrderedDict(beam_width=1)}, TypeError,
     "Argument 'recognition_config' has incorrect type (expected dict, got collections.OrderedDict)"),
    ({"config_name": 3}, TypeError,
     "Argument 'config_name' has incorrect type (expected str, got int)"),
    ({"max_length": "5"}, TypeError,
     "Argument 'max_length' has incorrect type (expected int, got str)"),
    ({"recognition_config": {"num_batches": 1, "beam_width": 1, "lm_model": "lm"},
      "max_length": 5}, KeyError, "'lm_weight'"),
])
def test_recognition_refusals(corpus, arguments, error, message):
    trainer = make_trainer(corpus)
    if "lm_model" in arguments.get("recognition_config", {}):
        arguments["recognition_config"]["lm_model"] = make_lm()
    with pytest.raises(error) as refused:
        trainer.recognize(loader(corpus[2]["dev"]), **arguments)
    assert str(refused.value) == message


# ---------------------------------------------------------------------------
# Validation and error rates


@pytest.mark.parametrize("references, hypotheses, expected", [
    (["a b c", "d"], ["a b c", "d"], {"word_dist": 0.0, "wer": 0.0, "cer": 0.0}),
    # One of four words replaced; one of seven characters (spaces count).
    (["a b c d"], ["a x c d"], {"word_dist": 1.0, "wer": 25.0, "cer": 100 / 7}),
    # Plain strings are one utterance.
    ("abcd", "abed", {"word_dist": 1.0, "wer": 100.0, "cer": 25.0}),
    # Edit distances 1 and 3 average to 2; 4 errors over 2 + 4 characters.
    (["ab", "abcd"], ["b", "a"], {"word_dist": 2.0, "wer": 100.0, "cer": 4 / 6 * 100}),
    (["ab cd", "ef"], ["ab", "ef gh"], {"word_dist": 3.0, "wer": 2 / 3 * 100, "cer": 6 / 7 * 100}),
])
def test_error_rates_against_hand_counts(corpus, references, hypotheses, expected):
    metrics = make_trainer(corpus)._calculate_asr_metrics(references, hypotheses)
    assert list(metrics) == ["word_dist", "wer", "cer"]
    assert all(type(value) is float for value in metrics.values())
    assert metrics == pytest.approx(expected, rel=1e-6)


def test_validation_measures_the_first_five_batches(corpus):
    trainer = make_trainer(corpus)
    trainer.text_max_len = 7
    data = loader(corpus[2]["dev"], batch_size=1)
    metrics, results = trainer._validate_epoch(data)
    assert results == reference.recognize(trainer.model, data, corpus[1], 7, num_batches=5)
    assert metrics == trainer._calculate_asr_metrics([r["target"] for r in results],
                                                     [r["generated"] for r in results])
    with pytest.raises(KeyError, match="^'target'$"):
        trainer._validate_epoch(loader(corpus[2]["test-clean"]))
