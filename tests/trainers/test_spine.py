"""What both trainers share, tested on both alike: the refusals before a pass
or a call of `train` starts, the model's outputs taken as tensors, and the
progress bars of passes that fail."""

import math

import pytest
import torch
import tqdm

import lm_kit
import speech_kit

pytestmark = pytest.mark.usefixtures("workdir")


@pytest.fixture(scope="module")
def speech_corpus(tmp_path_factory):
    return speech_kit.make_corpus(tmp_path_factory.mktemp("speech"),
                                  {"train": (6, 0), "dev": (4, 1)})


@pytest.fixture(params=["lm", "speech"])
def kit(request, lm_corpus, speech_corpus):
    """make(accumulation) -> an equipped trainer of one kind, with its loaders."""
    if request.param == "lm":
        def make(accumulation=1):
            trainer = lm_kit.make_lm_trainer(lm_corpus.tokenizer, lm_kit.lm_config(accumulation))
            return lm_kit.equip(trainer), lm_kit.loader(lm_corpus.train), \
                lm_kit.loader(lm_corpus.train)
    else:
        def make(accumulation=1):
            trainer = speech_kit.make_trainer(speech_corpus, accumulation=accumulation)
            data = speech_corpus[2]
            return speech_kit.equip(trainer), speech_kit.loader(data["train"], batch_size=2), \
                speech_kit.loader(data["dev"], batch_size=2)
    return make


@pytest.fixture
def bars(monkeypatch):
    """Every progress bar made while the test runs, with how often it was closed."""
    made = []

    class CountingBar(tqdm.tqdm):
        def __init__(self, *args, **kwargs):
            self.closings = 0
            made.append(self)
            super().__init__(*args, **kwargs)

        def close(self):
            self.closings += 1
            super().close()

    monkeypatch.setattr(tqdm, "tqdm", CountingBar)
    return made


def weights(model):
    return {name: value.clone() for name, value in model.state_dict().items()}


@pytest.mark.parametrize("count, error, shown", [
    (0.5, ValueError, "0.5"),  # would double every loss and step after every batch
    (-1, ValueError, "-1"),
    (math.nan, ValueError, "nan"),  # would never end a window
    (math.inf, ValueError, "inf"),  # would zero every loss
    ("two", TypeError, "'two'"),
])
def test_accumulation_count_that_makes_no_windows_is_refused_before_the_first_batch(
        kit, bars, count, error, shown):
    trainer, train_loader, _ = kit(count)
    before = weights(trainer.model)
    trainer.model.eval()
    with pytest.raises(error) as refused:
        trainer._train_epoch(train_loader)
    expected = ("gradient_accumulation_steps must be a finite number of at least 1 batch per "
                f"optimizer step, got {shown}" if error is ValueError else
                f"gradient_accumulation_steps must be a number of batches per optimizer step, "
                f"got {shown}")
    assert str(refused.value) == expected
    assert bars == [] and not trainer.model.training
    assert all(torch.equal(value, before[name]) for name, value in weights(trainer.model).items())


@pytest.mark.parametrize("count", [1, 2, 2.0, True])
def test_accumulation_counts_of_one_or_more_train(kit, count):
    trainer, train_loader, _ = kit(count)
    metrics, _ = trainer._train_epoch(train_loader)
    assert all(math.isfinite(value) for value in metrics.values())


def test_negative_epochs_are_refused_before_anything_happens(kit, workdir):
    trainer, train_loader, val_loader = kit()
    with pytest.raises(ValueError) as refused:
        trainer.train(train_loader, val_loader, -1)
    assert str(refused.value) == "epochs must be 0 or more, got -1"
    assert trainer.current_epoch == 0 and trainer.training_history == []
    assert not any((workdir / "expts" / "run" / "checkpoints").iterdir())


def test_model_output_that_is_no_tensor_names_it(kit):
    trainer, train_loader, _ = kit()
    trainer.model.register_forward_hook(lambda module, inputs, output: ([0.0], *output[1:]))
    with pytest.raises(TypeError) as refused:
        trainer._train_epoch(train_loader)
    assert str(refused.value) == "the model's logits has incorrect type (expected Tensor, got list)"


def test_a_pass_that_fails_closes_its_bar(kit, bars):
    trainer, train_loader, val_loader = kit()
    batches = 0

    def fail_on_the_second_batch(*_):
        nonlocal batches
        batches += 1
        if batches == 2:
            raise RuntimeError("the second batch fails")

    trainer.model.register_forward_hook(fail_on_the_second_batch)
    with pytest.raises(RuntimeError, match="the second batch fails"):
        trainer._train_epoch(train_loader)
    batches = 0
    if hasattr(trainer.model, "encode"):  # the speech trainer validates by recognition
        encode = trainer.model.encode
        trainer.model.encode = lambda *args: fail_on_the_second_batch() or encode(*args)
        trainer.text_max_len = 12
    with pytest.raises(RuntimeError, match="the second batch fails"):
        trainer._validate_epoch(val_loader)
    assert [bar.closings for bar in bars] == [1, 1]
