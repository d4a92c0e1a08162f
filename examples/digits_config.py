"""The configuration of examples/train_digits.py: every key it and the toolkit read, checked at once.

The toolkit reads its settings piece by piece as it needs them, so a mistake in the recognizer's
section would otherwise surface only after the language model has trained.  `load` reads the YAML
file and checks it whole against the sections below, returning one line per problem, each naming
the key by its dotted path (`recognizer.optimizer.lr`).

The sections are strict: a value of the wrong type is refused rather than converted, because the
toolkit receives the file's own values, not converted ones; and an unknown key is refused, since it
is usually a misspelt key whose default would silently apply.  Defaults written here are the
toolkit's own (for keys it reads with a default) or the script's (`partitions`, and the cosine
periods, which follow `epochs` when they are left out).
"""

import copy
from typing import Annotated, Dict, List, Literal, Optional, Tuple, Union

import yaml
from pydantic import (BaseModel, BeforeValidator, ConfigDict, Field, ValidationError, ValidationInfo,
                      field_validator, model_validator)

# Frames of the dummy utterance from which the speech trainer writes its model summary: the encoder
# must hold 1000 // time_reduction positions before any real utterance is seen.
SUMMARY_FRAMES = 1000

# The cosine schedules' period keys, in epochs; absent, they take the section's `epochs`.
SCHEDULE_PERIODS = {"cosine": "T_max", "cosine_warm": "T_0"}


def lower_case(value):
    # The toolkit lower-cases optimizer and scheduler names before comparing them.
    return value.lower() if isinstance(value, str) else value


Count = Annotated[int, Field(ge=1)]
Size = Annotated[int, Field(ge=0)]
Rate = Annotated[float, Field(gt=0, allow_inf_nan=False)]
Weight = Annotated[float, Field(ge=0, allow_inf_nan=False)]
Fraction = Annotated[float, Field(ge=0, lt=1, allow_inf_nan=False)]
Text = Annotated[str, Field(min_length=1)]
Width = Annotated[int, Field(ge=2, multiple_of=2)]  # the sinusoidal positions need an even width


class Section(BaseModel):
    model_config = ConfigDict(strict=True, extra="forbid")


def divides_width(heads: int, info: ValidationInfo) -> int:
    width = info.data.get("d_model")
    if width is not None and width % heads:
        raise ValueError(f"d_model ({width}) must be a multiple of {info.field_name} ({heads})")
    return heads


class LanguageModelSizes(Section):
    """DecoderOnlyTransformer's arguments; the script adds num_classes from the tokenizer."""
    d_model: Width
    num_layers: Count
    num_heads: Count
    d_ff: Count
    dropout: Fraction
    max_len: Count
    weight_tying: bool = False
    layer_drop_rate: Fraction = 0.0

    check_heads = field_validator("num_heads")(divides_width)


class RecognizerSizes(Section):
    """EncoderDecoderTransformer's arguments; the script adds num_classes from the tokenizer."""
    d_model: Width
    input_dim: Count
    time_reduction: Count
    reduction_method: Literal["conv", "lstm", "both"]
    num_context_blocks: Count
    num_encoder_heads: Count
    d_ff_encoder: Count
    num_causal_blocks: Count
    num_decoder_heads: Count
    d_ff_decoder: Count
    dropout: Fraction
    max_len: Count
    weight_tying: bool = False
    layer_drop_rate: Fraction = 0.0
    skip_encoder_pe: bool = False
    skip_decoder_pe: bool = False

    check_heads = field_validator("num_encoder_heads", "num_decoder_heads")(divides_width)

    @field_validator("max_len")
    @classmethod
    def holds_summary_input(cls, max_len: int, info: ValidationInfo) -> int:
        reduction = info.data.get("time_reduction")
        frames = SUMMARY_FRAMES // reduction if reduction else 0
        if max_len < frames:
            raise ValueError(f"{max_len} is below {frames} ({SUMMARY_FRAMES} // time_reduction): the "
                             f"trainer's model summary runs a {SUMMARY_FRAMES}-frame utterance through "
                             f"the encoder, and an utterance fits in max_len x time_reduction frames")
        return max_len


class Training(Section):
    gradient_accumulation_steps: Count
    use_wandb: bool = False
    wandb_project: Text = "default-project"
    wandb_run_id: Optional[Union[str, int]] = None


class LanguageModelTraining(Training):
    label_smoothing: Fraction = 0.0


class Loss(Section):
    label_smoothing: Fraction = 0.0
    ctc_weight: Weight = 0.0


class SpecAugment(Section):
    apply_freq_mask: bool
    num_freq_mask: Size
    freq_mask_width_range: Size
    apply_time_mask: bool
    num_time_mask: Size
    time_mask_width_range: Size


class TextPartitions(Section):
    train: Text = "train"
    dev: Text = "dev"
    test: Optional[Text] = "test-clean"  # null: the language model is not evaluated on a test set


class SpeechPartitions(Section):
    train: Text = "train"
    dev: Text = "dev"
    test: Text = "test-clean"


class Data(Section):
    root: Text
    batch_size: Count
    NUM_WORKERS: Size
    subset_size: Weight = 0.0  # a fraction (up to 1) or a number of files; 0 keeps them all
    subset: Weight = 0.0  # read when subset_size is absent


class TextData(Data):
    partitions: TextPartitions = Field(default_factory=TextPartitions)


class SpeechData(Data):
    partitions: SpeechPartitions = Field(default_factory=SpeechPartitions)
    norm: Literal["global_mvn", "cepstral", "none"]
    num_feats: Count
    specaug: bool
    specaug_conf: SpecAugment


class LayerDecay(Section):
    enabled: bool = False
    decay_rate: Rate = 1.0

    @model_validator(mode="after")
    def rate_given_when_enabled(self):
        if self.enabled and "decay_rate" not in self.model_fields_set:
            raise ValueError("decay_rate is required when layer-wise decay is enabled")
        return self


class ParameterGroup(Section):
    name: Text
    patterns: List[str]
    lr: Rate = None  # the optimizer's lr when absent
    layer_decay: LayerDecay = Field(default_factory=LayerDecay)


class SgdSettings(Section):
    momentum: Weight
    nesterov: bool
    dampening: Weight


class AdamSettings(Section):
    betas: Annotated[List[Fraction], Field(min_length=2, max_length=2)]
    eps: Rate
    amsgrad: bool


class Optimizer(Section):
    name: Annotated[Literal["sgd", "adam", "adamw"], BeforeValidator(lower_case)]
    lr: Rate
    weight_decay: Weight
    param_groups: List[ParameterGroup] = []
    layer_decay: LayerDecay = Field(default_factory=LayerDecay)
    sgd: Optional[SgdSettings] = None
    adam: Optional[AdamSettings] = None
    adamw: Optional[AdamSettings] = None

    @model_validator(mode="after")
    def settings_of_the_named_kind(self):
        if getattr(self, self.name) is None:
            raise ValueError(f"name {self.name!r} needs its settings in a section {self.name!r}")
        return self


class Warmup(Section):
    enabled: bool = False
    epochs: Rate = 5
    start_factor: Annotated[float, Field(gt=0, le=1)] = 0.1
    end_factor: Annotated[float, Field(ge=0, le=1)] = 1.0


class Cosine(Section):
    T_max: Count = None  # the section's epochs when absent
    eta_min: Weight = 1e-4
    last_epoch: int = -1


class CosineWarm(Section):
    T_0: Count = None  # the section's epochs when absent
    T_mult: Count = 2
    eta_min: Weight = 1e-4
    last_epoch: int = -1


class ReduceOnPlateau(Section):
    mode: Literal["min", "max"] = "min"
    factor: Annotated[float, Field(gt=0, lt=1)] = 0.1
    patience: Size = 10
    threshold: Weight = 1e-4
    threshold_mode: Literal["rel", "abs"] = "rel"
    cooldown: Size = 0
    min_lr: Weight = 1e-5
    eps: Weight = 1e-8


class Scheduler(Section):
    name: Annotated[Literal["cosine", "cosine_warm", "reduce_lr"], BeforeValidator(lower_case)]
    cosine: Cosine = Field(default_factory=Cosine)
    cosine_warm: CosineWarm = Field(default_factory=CosineWarm)
    reduce_lr: ReduceOnPlateau = Field(default_factory=ReduceOnPlateau)
    warmup: Warmup = Field(default_factory=Warmup)

    @model_validator(mode="after")
    def plateau_without_warmup(self):
        if self.name == "reduce_lr" and self.warmup.enabled:
            raise ValueError("reduce_lr cannot follow a warm-up: disable warmup or use cosine or "
                             "cosine_warm")
        return self


def warmup_within_epochs(scheduler: Scheduler, info: ValidationInfo) -> Scheduler:
    epochs = info.data.get("epochs")
    if epochs is not None and scheduler.warmup.enabled and scheduler.warmup.epochs >= epochs:
        raise ValueError(f"warmup.epochs ({scheduler.warmup.epochs:g}) must be fewer than epochs "
                         f"({epochs}), or the rate never leaves the warm-up")
    return scheduler


class LanguageModel(Section):
    run_name: Text
    epochs: Count
    model: LanguageModelSizes
    training: LanguageModelTraining
    data: TextData
    optimizer: Optimizer
    scheduler: Scheduler

    check_warmup = field_validator("scheduler")(warmup_within_epochs)


class Recognizer(Section):
    run_name: Text
    epochs: Count
    model: RecognizerSizes
    training: Training
    loss: Loss
    data: SpeechData
    optimizer: Optimizer
    scheduler: Scheduler

    check_warmup = field_validator("scheduler")(warmup_within_epochs)

    @field_validator("data")
    @classmethod
    def features_fit_the_model(cls, data: SpeechData, info: ValidationInfo) -> SpeechData:
        model = info.data.get("model")
        if model is not None and data.num_feats != model.input_dim:
            raise ValueError(f"num_feats ({data.num_feats}) differs from recognizer.model.input_dim "
                             f"({model.input_dim}); both are the feature files' number of rows")
        return data


class Evaluation(Section):
    lm_weight: Weight
    references: Optional[Text] = None


class Corpus(Section):
    dir: Text
    seed: Size = 0
    workers: Optional[Count] = None  # every core when null
    sizes: Dict[Literal["speech", "text"], Dict[Literal["train", "dev", "test-clean"], Size]] = {}


class Config(Section):
    corpus: Optional[Corpus] = None
    language_model: LanguageModel
    recognizer: Recognizer
    evaluation: Evaluation

    @field_validator("recognizer")
    @classmethod
    def decoder_from_the_language_model(cls, recognizer: Recognizer, info: ValidationInfo) -> Recognizer:
        language_model = info.data.get("language_model")
        if language_model is None:
            return recognizer
        problems = []
        if recognizer.run_name == language_model.run_name:
            problems.append(f"run_name {recognizer.run_name!r} is the language model's too: the runs "
                            f"would write over each other's checkpoints")
        # The decoder starts from the language model's checkpoint, so their shapes must agree.
        for key, lm_key in (("d_model", "d_model"), ("d_ff_decoder", "d_ff")):
            value, lm_value = getattr(recognizer.model, key), getattr(language_model.model, lm_key)
            if value != lm_value:
                problems.append(f"model.{key} ({value}) differs from language_model.model.{lm_key} "
                                f"({lm_value}), whose checkpoint the decoder starts from")
        if problems:
            raise ValueError("; ".join(problems))
        return recognizer


def dotted(location) -> str:
    path = ""
    for part in location:
        path += f"[{part}]" if isinstance(part, int) else f".{part}" if path else str(part)
    return path or "the file"


def reads_as_number(text) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def describe(error: dict) -> str:
    """One line for one schema error: the key's dotted path, what is wrong, and the value given."""
    path, kind, given = dotted(error["loc"]), error["type"], error.get("input")
    if kind == "missing":
        return f"{path}: missing"
    if kind == "extra_forbidden":
        return f"{path}: unknown key (neither the script nor the toolkit reads it)"
    if kind in ("model_type", "dict_type"):
        found = "nothing" if given is None else f"{type(given).__name__} {given!r}"
        return f"{path}: expected a section of keys, got {found}"
    message = error["msg"].removeprefix("Value error, ")
    if kind == "value_error":
        return f"{path}: {message}"
    if kind in ("float_type", "int_type") and isinstance(given, str) and reads_as_number(given):
        message += " (YAML reads numbers in quotes, or with an exponent but no point, as text: write 1.0e-5)"
    return f"{path}: {message}, got {given!r}"


def problems_of(config) -> List[str]:
    """One line per problem of a configuration already read from YAML; none when it is sound."""
    try:
        Config.model_validate(config)
    except ValidationError as error:
        return [describe(entry) for entry in error.errors()]
    return []


def with_defaults(config: dict) -> dict:
    """A copy of a sound configuration with the script's own defaults written in.

    The partition names every section reads, and the cosine period (T_max or T_0) of a section that
    leaves it out: that section's `epochs`, so raising `epochs` stretches the schedule with it.
    """
    checked = Config.model_validate(config)
    filled = copy.deepcopy(config)
    for name in ("language_model", "recognizer"):
        section = filled[name]
        section["data"]["partitions"] = getattr(checked, name).data.partitions.model_dump()
        kind = section["scheduler"]["name"].lower()
        if kind in SCHEDULE_PERIODS:
            section["scheduler"].setdefault(kind, {}).setdefault(SCHEDULE_PERIODS[kind], section["epochs"])
    return filled


def load(path) -> Tuple[Optional[dict], List[str]]:
    """(configuration with defaults, no problems), or (None, one line per problem) for the file at `path`."""
    try:
        with open(path, encoding="utf-8") as stream:
            config = yaml.safe_load(stream)
    except (OSError, UnicodeDecodeError) as error:
        return None, [f"{path}: cannot be read: {error}"]
    except yaml.YAMLError as error:
        return None, [f"{path}: not valid YAML: {' '.join(str(error).split())}"]
    if config is None:
        return None, [f"{path}: the file is empty; expected the sections language_model, recognizer "
                      f"and evaluation (examples/digits.yaml shows them)"]
    problems = problems_of(config)
    return (None, problems) if problems else (with_defaults(config), [])
