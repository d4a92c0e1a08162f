"""ProgressiveTrainer: stage configuration and its report, the stage subsets and
their loaders, the transition to full training, and a whole progressive run."""

import inspect
import math

import pytest
import torch

import speech_kit
from speech_kit import LAST, equip, loader, make_corpus, make_model, printed, weights
from vornic.trainers.recog_coach import ASRTrainer, ProgressiveTrainer

pytestmark = [pytest.mark.usefixtures("workdir"),
              pytest.mark.filterwarnings("ignore:.*pin_memory.*:UserWarning")]

RULE = "=" * 80


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    return make_corpus(tmp_path_factory.mktemp("speech"), {"train": (10, 6), "dev": (4, 7)})


def make_trainer(corpus, cls=ProgressiveTrainer, **config_options):
    return speech_kit.make_trainer(corpus, cls, make_model(layers=(3, 2)), **config_options)


def stage(**overrides):
    return {"name": "warm-up", "epochs": 3, "encoder_active_layers": [2, 0],
            "encoder_freeze": [True, False], "decoder_active_layers": [-1], "dropout": 0.2,
            "label_smoothing": 0.1, "data_subset": 0.2, **overrides}


def size(layer):
    return sum(p.numel() for p in layer.parameters())


@pytest.mark.parametrize("method, declared", [
    (ProgressiveTrainer.__init__,
     "(self, model, tokenizer, config, run_name, config_file, device=None)"),
    (ProgressiveTrainer.configure_stage, "(self, stage_config)"),
    (ProgressiveTrainer.progressive_train,
     "(self, train_dataloader, val_dataloader, stages: List[Dict[str, Any]])"),
    (ProgressiveTrainer.transition_to_full_training, "(self)"),
    (ProgressiveTrainer.train, "(self, train_dataloader, val_dataloader, epochs)"),
    (ProgressiveTrainer.get_subset_dataloader, "(self, dataloader, subset_fraction)"),
])
def test_methods_publish_their_declarations(method, declared):
    assert str(inspect.signature(method)).replace("'", "") == declared
    assert method.__qualname__.startswith("ProgressiveTrainer.")


def test_class_and_construction(corpus):
    assert ProgressiveTrainer.__bases__ == (ASRTrainer,)
    assert ProgressiveTrainer.train.__annotations__ == {}
    trainer = make_trainer(corpus)
    assert list(vars(trainer))[-3:] == ["current_stage", "all_context_blocks",
                                        "all_causal_blocks"]
    assert trainer.current_stage == 0
    assert type(trainer.all_context_blocks) is list and type(trainer.all_causal_blocks) is list
    assert all(a is b for a, b in zip(trainer.all_context_blocks, trainer.model.enc_layers,
                                      strict=True))
    assert all(a is b for a, b in zip(trainer.all_causal_blocks, trainer.model.dec_layers,
                                      strict=True))


# ---------------------------------------------------------------------------
# Stage configuration


def test_stage_applies_layers_freezing_dropout_and_smoothing(corpus, capsys):
    trainer = make_trainer(corpus)
    encoders, decoders = trainer.all_context_blocks, trainer.all_causal_blocks
    ctc = trainer.ctc_criterion
    capsys.readouterr()
    assert trainer.configure_stage(stage()) is None
    frozen = size(encoders[2])
    trainable = size(encoders[0]) + size(decoders[1])
    assert frozen > 1000  # the totals show their thousands separator
    assert printed(capsys) == [
        "", RULE, " " * 28 + "Starting Stage: warm-up" + " " * 29, RULE,
        "", "Configuration Details:",
        "├── Data Subset: 20.0% of training data",
        "├── Training Epochs: 3",
        "├── Dropout: 0.2",
        "├── Label Smoothing: 0.1",
        "├── Encoder Layers:",
        "│   ├── Layer 2: Frozen",
        "│   ├── Layer 0: Trainable",
        "├── Decoder Layers:",
        "│   ├── Layer -1: Trainable",
        f"├── Frozen Parameters: {frozen:,}",
        f"└── Trainable Parameters: {trainable:,}",
    ]
    model = trainer.model
    assert type(model.enc_layers) is torch.nn.ModuleList
    assert list(model.enc_layers) == [encoders[2], encoders[0]]
    assert list(model.dec_layers) == [decoders[1]]
    assert (model.num_context_blocks, model.num_causal_blocks) == (2, 1)
    assert not any(p.requires_grad for p in encoders[2].parameters())
    assert all(p.requires_grad for p in [*encoders[0].parameters(), *decoders[1].parameters()])
    assert model.dropout.p == 0.2 and trainer.ctc_criterion is ctc
    assert trainer.ce_criterion.label_smoothing == 0.1
    assert trainer.ce_criterion.ignore_index == corpus[1].pad_id
    # The model's state and its attention maps number the active layers only.
    assert {key.split(".")[1] for key in model.state_dict() if key.startswith("enc_layers.")} == {
        "0", "1"}
    assert all(torch.equal(model.state_dict()[f"enc_layers.0.{name}"], value)
               for name, value in encoders[2].state_dict().items())


def test_stage_without_freeze_lists_and_a_long_name(corpus, capsys):
    trainer = make_trainer(corpus)
    capsys.readouterr()
    name = "n" * 70
    trainer.configure_stage({"name": name, "epochs": 1, "encoder_active_layers": [],
                             "decoder_active_layers": [0, 1], "dropout": 0.0,
                             "label_smoothing": 0.0, "data_subset": 1})
    lines = printed(capsys)
    assert lines[2] == "Starting Stage: " + name
    assert lines[6] == "├── Data Subset: 100.0% of training data"
    assert lines[10:14] == ["├── Encoder Layers:", "├── Decoder Layers:",
                            "│   ├── Layer 0: Trainable", "│   ├── Layer 1: Trainable"]
    assert lines[-2] == "├── Frozen Parameters: 0"
    assert len(trainer.model.enc_layers) == 0 and trainer.model.num_context_blocks == 0


def test_a_later_stage_chooses_afresh(corpus):
    trainer = make_trainer(corpus)
    trainer.configure_stage(stage(encoder_active_layers=[0, 1], encoder_freeze=[True, False]))
    trainer.configure_stage(stage(encoder_active_layers=[0, 1, 2],
                                  encoder_freeze=[False, False, True]))
    encoders = trainer.all_context_blocks
    assert all(p.requires_grad for p in encoders[0].parameters())
    assert not any(p.requires_grad for p in encoders[2].parameters())
    assert all(p.requires_grad for p in trainer.model.ctc_head.parameters())


@pytest.mark.parametrize("changes, error, message, encoder_replaced", [
    ({"encoder_active_layers": [0, 1], "encoder_freeze": [True]}, ValueError,
     "Encoder freeze list length (1) must match number of active encoder layers (2)", False),
    ({"decoder_active_layers": [0], "decoder_freeze": [True, True, False]}, ValueError,
     "Decoder freeze list length (3) must match number of active decoder layers (1)", True),
    ({"encoder_active_layers": [0, 5]}, IndexError, "list index out of range", False),
])
def test_stage_refusals_leave_the_failing_side_as_it_was(corpus, changes, error, message,
                                                         encoder_replaced):
    trainer = make_trainer(corpus)
    before_encoder, before_decoder = trainer.model.enc_layers, trainer.model.dec_layers
    with pytest.raises(error) as refused:
        trainer.configure_stage(stage(**changes))
    assert str(refused.value) == message
    assert trainer.model.dropout.p == 0.2 and trainer.ce_criterion.label_smoothing == 0.1
    assert (trainer.model.enc_layers is not before_encoder) == encoder_replaced
    assert trainer.model.dec_layers is before_decoder


def test_missing_name_leaves_only_the_first_rule(corpus, capsys):
    trainer = make_trainer(corpus)
    capsys.readouterr()
    with pytest.raises(KeyError, match="^'name'$"):
        trainer.configure_stage({"epochs": 1})
    assert printed(capsys) == ["", RULE]


# ---------------------------------------------------------------------------
# Stage subsets


@pytest.mark.parametrize("fraction, kept", [(0.25, 2), (0.2, 2), (1.0, 10), (1.5, 10)])
def test_subset_loader_over_a_random_part(corpus, fraction, kept):
    trainer = make_trainer(corpus, batch_size=3)
    train = corpus[2]["train"]
    torch.manual_seed(4)
    subset_loader = trainer.get_subset_dataloader(loader(train, batch_size=7), fraction)
    torch.manual_seed(4)
    assert torch.equal(subset_loader.dataset.indices, torch.randperm(10)[:kept])
    subset = subset_loader.dataset
    assert type(subset) is torch.utils.data.Subset and subset.dataset is train and len(subset) == kept
    assert (subset.text_max_len, subset.feat_max_len) == (train.text_max_len, train.feat_max_len)
    assert subset.get_avg_chars_per_token() == train.get_avg_chars_per_token()
    assert subset_loader.batch_size == 3 and subset_loader.num_workers == 0
    assert subset_loader.pin_memory is True and subset_loader.collate_fn == train.collate_fn
    assert type(subset_loader.sampler) is torch.utils.data.RandomSampler


def test_subset_without_utterances_is_refused(corpus):
    trainer = make_trainer(corpus)
    with pytest.raises(ValueError, match="num_samples=0"):
        trainer.get_subset_dataloader(loader(corpus[2]["train"]), 0.05)


@pytest.mark.parametrize("fraction, error, message", [
    ("0.5", TypeError,
     "Argument 'subset_fraction' has incorrect type (expected float, got str)"),
    (None, TypeError,
     "Argument 'subset_fraction' has incorrect type (expected float, got NoneType)"),
    (0, ValueError, "subset_fraction must be a fraction of the training data above 0, got 0"),
    (-0.5, ValueError,
     "subset_fraction must be a fraction of the training data above 0, got -0.5"),
    (float("nan"), ValueError,
     "subset_fraction must be a fraction of the training data above 0, got nan"),
])
def test_subset_fraction_that_is_no_fraction_is_refused(corpus, fraction, error, message):
    trainer = make_trainer(corpus)
    with pytest.raises(error) as refused:
        trainer.get_subset_dataloader(loader(corpus[2]["train"]), fraction)
    assert str(refused.value) == message


def test_stage_fractions_are_checked_before_the_first_stage_trains(corpus, capsys):
    trainer = equip(make_trainer(corpus))
    stages = [stage(epochs=1, data_subset=0.5), stage(name="second", data_subset=-0.5)]
    capsys.readouterr()
    with pytest.raises(ValueError) as refused:
        trainer.progressive_train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), stages)
    assert str(refused.value) == ("stages[1]['data_subset'] must be a fraction of the training "
                                  "data above 0, got -0.5")
    assert trainer.current_epoch == 0 and capsys.readouterr().out == ""


def test_subset_loader_runs_worker_processes(corpus):
    trainer = make_trainer(corpus, batch_size=2, NUM_WORKERS=2)
    subset_loader = trainer.get_subset_dataloader(loader(corpus[2]["train"]), 0.6)
    iterator = iter(subset_loader)
    assert type(iterator).__name__ == "_MultiProcessingDataLoaderIter"
    batches = list(iterator)
    train = corpus[2]["train"]
    seen = sorted(n for batch in batches for n in batch[3].tolist())
    expected = sorted(train[int(i)][0].shape[1] for i in subset_loader.dataset.indices)
    assert len(batches) == 3 and seen == expected


# ---------------------------------------------------------------------------
# Driver


def test_stage_list_must_be_a_list(corpus, capsys):
    trainer = make_trainer(corpus)
    capsys.readouterr()
    with pytest.raises(TypeError) as refused:
        trainer.progressive_train(None, None, (stage(),))
    assert str(refused.value) == ("Argument 'stages' has incorrect type (expected list, got "
                                  "tuple)")
    assert trainer.progressive_train(None, None, []) is None
    assert capsys.readouterr().out == "" and trainer.current_stage == 0


@pytest.mark.parametrize("loss", [{"ctc_weight": 0.3, "label_smoothing": 0.05}, {}])
def test_transition_restores_every_layer(corpus, capsys, loss):
    trainer = make_trainer(corpus, loss=loss)
    trainer.configure_stage(stage())
    for p in trainer.model.ctc_head.parameters():
        p.requires_grad = False  # frozen by hand
    trainer.best_metric = 3.0
    capsys.readouterr()
    trainer.transition_to_full_training()
    model = trainer.model
    assert list(model.enc_layers) == trainer.all_context_blocks
    assert list(model.dec_layers) == trainer.all_causal_blocks
    assert (model.num_context_blocks, model.num_causal_blocks) == (3, 2)
    assert all(p.requires_grad for p in model.parameters())
    total = sum(p.numel() for p in model.parameters())
    assert printed(capsys) == ["", "=== Transitioning to Full Training ===",
                               f"├── Total Unfrozen Parameters: {total:,}"]
    assert trainer.best_metric == math.inf and model.dropout.p == 0.2
    # Read as the constructor reads it: a configuration without the key trains too.
    assert trainer.ce_criterion.label_smoothing == loss.get("label_smoothing", 0.0)


class Recorded(ProgressiveTrainer):
    """Keeps the layer names of every checkpoint written and the calls of `train`."""

    def save_checkpoint(self, filename):
        super().save_checkpoint(filename)
        if filename == LAST:
            state = torch.load(self.checkpoint_dir / filename, weights_only=True)
            self.checkpoints.append((state["epoch"], sorted(
                {".".join(key.split(".")[:2]) for key in state["model_state_dict"]
                 if key.startswith(("enc_layers.", "dec_layers."))})))

    def train(self, train_dataloader, val_dataloader, epochs):
        self.full_phases.append(epochs)
        super().train(train_dataloader, val_dataloader, epochs)


def test_two_stages_then_full_training(corpus, workdir, capsys):
    trainer = equip(make_trainer(corpus, cls=Recorded, batch_size=2))
    trainer.checkpoints, trainer.full_phases = [], []
    trainer._save_attention_plot = lambda *args: None
    encoders, decoders = trainer.all_context_blocks, trainer.all_causal_blocks
    start = weights(trainer.model)
    stages = [stage(name="encoder only", epochs=2, encoder_active_layers=[0, 1],
                    encoder_freeze=[True, False], decoder_active_layers=[0], data_subset=0.5),
              stage(name="wider", epochs=1, encoder_active_layers=[0, 1, 2],
                    encoder_freeze=[], decoder_active_layers=[0, 1], data_subset=0.3)]
    trainer.progressive_train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), stages[:1])
    # The frozen layer kept its weights; the trainable ones moved.
    assert all(torch.equal(start[f"enc_layers.0.{k}"], v)
               for k, v in encoders[0].state_dict().items())
    assert not all(torch.equal(start[f"enc_layers.1.{k}"], v)
                   for k, v in encoders[1].state_dict().items())

    trainer.progressive_train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), stages)
    assert trainer.current_stage == 1 and trainer.current_epoch == 5
    trainer.train(loader(corpus[2]["train"]), loader(corpus[2]["dev"]), 1)
    assert trainer.full_phases == [1] and trainer.current_epoch == 6
    assert [entry["epoch"] for entry in trainer.training_history] == [0, 1, 2, 3, 4, 5]
    # A stage's checkpoints hold its active layers only, numbered by position.
    stage_one = ["dec_layers.0", "enc_layers.0", "enc_layers.1"]
    wider = ["dec_layers.0", "dec_layers.1", "enc_layers.0", "enc_layers.1", "enc_layers.2"]
    assert trainer.checkpoints == [(0, stage_one), (1, stage_one), (2, stage_one), (3, stage_one),
                                   (4, wider), (5, wider)]
    assert list(trainer.model.enc_layers) == encoders and list(trainer.model.dec_layers) == decoders
    banners = [line for line in printed(capsys) if line.startswith(" ") and "Starting" in line]
    assert [line.strip() for line in banners] == ["Starting Stage: encoder only"] * 2 + [
        "Starting Stage: wider"]
    texts = sorted(p.name for p in (workdir / "expts" / "run" / "text").iterdir())
    assert texts == [f"text_val_epoch_{e}.json" for e in range(6)]
