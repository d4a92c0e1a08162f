import inspect

import pytest
import torch

from vornic.utils import step_rule

NAMES = [
    "target_embedding.weight",
    "dec_layers.0.self_attn.norm.weight",
    "dec_layers.0.ffn.ffn.0.weight",
    "norm.weight",
    "final_linear.weight",
]

ADAMW = {"betas": [0.9, 0.999], "eps": 1e-08, "amsgrad": False}
SGD = {"momentum": 0.9, "nesterov": True, "dampening": 0}


def groups_of(optimizer):
    """(name, lr, parameter) of every group, in order."""
    return [(g["name"], g["lr"], g["params"]) for g in optimizer.param_groups]


def params_by_name(model):
    return dict(model.named_parameters())


def test_pattern_groups_report_and_layer_decay(model, capsys):
    config = {
        "name": "AdamW",
        "lr": 0.0005,
        "weight_decay": 0.01,
        "adamw": ADAMW,
        "param_groups": [
            {"name": "embeddings", "patterns": ["target_embedding"], "lr": 0.0001},
            {"name": "decoder", "patterns": ["dec_layers"],
             "layer_decay": {"enabled": True, "decay_rate": 0.9}},
        ],
    }
    optimizer = step_rule(model, config)
    assert capsys.readouterr().out == (
        "\n"
        "🔧 Configuring Optimizer:\n"
        "├── Type: ADAMW\n"
        "├── Base LR: 0.0005\n"
        "├── Weight Decay: 0.01\n"
        "├── Parameter Groups:\n"
        "│   ├── Group: embeddings\n"
        "│   │   ├── LR: 0.0001\n"
        "│   │   └── Patterns: ['target_embedding']\n"
        "│   ├── Group: decoder\n"
        "│   │   ├── LR: 0.0005\n"
        "│   │   └── Patterns: ['dec_layers']\n"
        "│   └── Default Group (unmatched parameters)\n"
        "└── AdamW Specific:\n"
        "    ├── Betas: [0.9, 0.999]\n"
        "    ├── Epsilon: 1e-08\n"
        "    └── AMSGrad: False\n"
    )
    assert type(optimizer) is torch.optim.AdamW
    params = params_by_name(model)
    # Depth is the number of dots in the name: 4 and 5 for the decoder weights.
    assert groups_of(optimizer) == [
        (NAMES[0], 0.0001, [params[NAMES[0]]]),
        (NAMES[1], 0.0005 * 0.9**4, [params[NAMES[1]]]),
        (NAMES[2], 0.0005 * 0.9**5, [params[NAMES[2]]]),
        (NAMES[3], 0.0005, [params[NAMES[3]]]),
        (NAMES[4], 0.0005, [params[NAMES[4]]]),
    ]
    assert optimizer.param_groups[1]["lr"] == pytest.approx(0.00032805)
    group = optimizer.param_groups[0]
    assert (group["betas"], group["eps"], group["weight_decay"], group["amsgrad"]) == (
        (0.9, 0.999), 1e-08, 0.01, False)


def test_layer_decay_report_and_rates(model, capsys):
    config = {
        "name": "sgd", "lr": 0.1, "weight_decay": 0.0001,
        "layer_decay": {"enabled": True, "decay_rate": 0.5}, "sgd": SGD,
    }
    optimizer = step_rule(model, config)
    assert capsys.readouterr().out.split("\n")[5:] == [
        "├── Layer-wise Decay: Enabled",
        "│   └── Decay Rate: 0.5",
        "├── Layer Learning Rates (sample):",
        "│   ├── target_embedding.weight: 0.050000",
        "│   ├── dec_layers.0.self_attn.norm.weight: 0.006250",
        "│   ├── dec_layers.0.ffn.ffn.0.weight: 0.003125",
        "│   └── ... (2 more layers)",
        "└── SGD Specific:",
        "    ├── Momentum: 0.9",
        "    ├── Nesterov: True",
        "    └── Dampening: 0",
        "",
    ]
    assert type(optimizer) is torch.optim.SGD
    expected = [("model." + n, 0.1 * 0.5 ** n.count("."), [p])
                for n, p in model.named_parameters()]
    assert groups_of(optimizer) == expected
    group = optimizer.param_groups[0]
    assert (group["momentum"], group["nesterov"], group["dampening"], group["weight_decay"]) == (
        0.9, True, 0, 0.0001)


@pytest.mark.parametrize("frozen, closing", [
    (2, []),
    (1, ["│   └── ... (1 more layers)"]),
])
def test_layer_decay_sample_rows_and_frozen_parameters(model, capsys, frozen, closing):
    for parameter in list(model.parameters())[:frozen]:
        parameter.requires_grad_(False)
    config = {"name": "adam", "lr": 0.1, "weight_decay": 0,
              "layer_decay": {"enabled": 1, "decay_rate": 1.0},
              "adam": {"betas": (0.9, 0.99), "eps": 1e-6, "amsgrad": True}}
    optimizer = step_rule(model, config)
    lines = capsys.readouterr().out.split("\n")
    start = lines.index("├── Layer Learning Rates (sample):") + 1
    trainable = NAMES[frozen:]
    assert lines[start:start + 3] == [f"│   ├── {n}: 0.100000" for n in trainable[:3]]
    assert lines[start + 3:lines.index("└── Adam Specific:")] == closing
    assert [g["name"] for g in optimizer.param_groups] == ["model." + n for n in trainable]


def test_pattern_rules_first_match_and_group_decay(model, capsys):
    model.target_embedding.weight.requires_grad_(False)
    config = {
        "name": "adam", "lr": 0.001, "weight_decay": 0.0,
        "adam": {"betas": (0.9, 0.999), "eps": 1e-08, "amsgrad": False},
        # Ignored: configured groups bring their own decay settings.
        "layer_decay": {"enabled": True, "decay_rate": 0.5},
        "param_groups": [
            {"name": "norms", "patterns": ["norm"], "lr": 0.01},
            # Also matches the self-attention norm, which stays with "norms";
            # "Norm" matches nothing (case-sensitive); decay_rate defaults to 1.0.
            {"name": "decoder", "patterns": ["Norm", "dec_layers"], "lr": 0.02,
             "layer_decay": {"enabled": True}},
            {"name": "nothing", "patterns": ["encoder"]},
            # The frozen embedding matches but is left out.
            {"name": "ends", "patterns": ["embedding", "final"]},
        ],
    }
    optimizer = step_rule(model, config)
    out = capsys.readouterr().out
    assert "Default Group" not in out
    assert "│   ├── Group: nothing\n│   │   ├── LR: 0.001\n│   │   └── Patterns: ['encoder']\n" in out
    assert [(g["name"], g["lr"]) for g in optimizer.param_groups] == [
        ("dec_layers.0.self_attn.norm.weight", 0.01),
        ("norm.weight", 0.01),
        ("dec_layers.0.ffn.ffn.0.weight", 0.02),
        ("final_linear.weight", 0.001),
    ]


def test_single_group_holds_every_parameter(model, capsys):
    model.norm.weight.requires_grad_(False)
    config = {"name": "ADAMW", "lr": 0.003, "weight_decay": 0.05, "adamw": ADAMW,
              "param_groups": None}
    optimizer = step_rule(model, config)
    assert capsys.readouterr().out.split("\n")[1:] == [
        "🔧 Configuring Optimizer:",
        "├── Type: ADAMW",
        "├── Base LR: 0.003",
        "├── Weight Decay: 0.05",
        "├── Layer-wise Decay: Disabled",
        "└── AdamW Specific:",
        "    ├── Betas: [0.9, 0.999]",
        "    ├── Epsilon: 1e-08",
        "    └── AMSGrad: False",
        "",
    ]
    assert groups_of(optimizer) == [("model", 0.003, list(model.parameters()))]


@pytest.mark.parametrize("config, error, printed", [
    ({"name": "RMSprop", "lr": 0.1, "weight_decay": 0},
     ValueError("Unsupported optimizer: rmsprop"),
     ["├── Type: RMSPROP", "├── Base LR: 0.1", "├── Weight Decay: 0",
      "├── Layer-wise Decay: Disabled"]),
    ({"name": "sgd", "lr": 0.1},
     KeyError("weight_decay"),
     ["├── Type: SGD", "├── Base LR: 0.1"]),
    ({"name": "sgd", "lr": 0.1, "weight_decay": 0, "sgd": {"momentum": 0.9}},
     KeyError("nesterov"),
     ["├── Type: SGD", "├── Base LR: 0.1", "├── Weight Decay: 0",
      "├── Layer-wise Decay: Disabled", "└── SGD Specific:", "    ├── Momentum: 0.9"]),
    ({"name": "sgd", "lr": 0.1, "weight_decay": 0, "layer_decay": {"enabled": True}},
     KeyError("decay_rate"),
     ["├── Type: SGD", "├── Base LR: 0.1", "├── Weight Decay: 0"]),
])
def test_failures_keep_the_lines_printed_before(model, capsys, config, error, printed):
    with pytest.raises(type(error)) as raised:
        step_rule(model, config)
    assert raised.value.args == error.args
    assert capsys.readouterr().out.split("\n") == (
        ["", "🔧 Configuring Optimizer:"] + printed + [""])


def test_missing_name_fails_before_any_output(model, capsys):
    with pytest.raises(KeyError, match="'name'"):
        step_rule(model, {"lr": 0.1})
    assert capsys.readouterr().out == ""


# Qualified parameter names of a one-layer language model with tied output
# weights, in registration order, with their nesting depth (number of dots).
LM_PARAMETERS = [
    ("dec_layers.0.self_attn.mha.in_proj_weight", 4),
    ("dec_layers.0.self_attn.mha.in_proj_bias", 4),
    ("dec_layers.0.self_attn.mha.out_proj.weight", 5),
    ("dec_layers.0.self_attn.mha.out_proj.bias", 5),
    ("dec_layers.0.self_attn.norm.weight", 4),
    ("dec_layers.0.self_attn.norm.bias", 4),
    ("dec_layers.0.ffn.ffn.0.weight", 5),
    ("dec_layers.0.ffn.ffn.0.bias", 5),
    ("dec_layers.0.ffn.ffn.3.weight", 5),
    ("dec_layers.0.ffn.ffn.3.bias", 5),
    ("dec_layers.0.ffn.norm.weight", 4),
    ("dec_layers.0.ffn.norm.bias", 4),
    ("target_embedding.weight", 1),
    ("final_linear.bias", 1),  # final_linear.weight is the embedding, listed once
    ("norm.weight", 1),
    ("norm.bias", 1),
]


def test_groups_of_the_language_model(capsys):
    from vornic.model import DecoderOnlyTransformer

    torch.manual_seed(0)
    lm = DecoderOnlyTransformer(1, 8, 2, 16, 0.0, 16, 11, weight_tying=True)
    params = dict(lm.named_parameters())
    adam = {"betas": (0.9, 0.98), "eps": 1e-9, "amsgrad": False}

    decayed = step_rule(lm, {"name": "adam", "lr": 1.0, "weight_decay": 0, "adam": adam,
                             "layer_decay": {"enabled": True, "decay_rate": 0.5}})
    assert groups_of(decayed) == [("model." + n, 0.5**depth, [params[n]])
                                  for n, depth in LM_PARAMETERS]
    assert "│   └── ... (13 more layers)\n" in capsys.readouterr().out

    grouped = step_rule(lm, {"name": "adam", "lr": 0.001, "weight_decay": 0, "adam": adam,
                             "param_groups": [
                                 {"name": "attention", "patterns": ["self_attn"], "lr": 0.01,
                                  "layer_decay": {"enabled": True, "decay_rate": 0.1}},
                                 {"name": "ends", "patterns": ["embedding", "final_linear"]},
                             ]})
    attention = [(n, 0.01 * 0.1**depth) for n, depth in LM_PARAMETERS if "self_attn" in n]
    ends = [(n, 0.001) for n in ("target_embedding.weight", "final_linear.bias")]
    rest = [(n, 0.001) for n, _ in LM_PARAMETERS if n.startswith(("dec_layers.0.ffn", "norm."))]
    assert groups_of(grouped) == [(n, lr, [params[n]]) for n, lr in attention + ends + rest]


def test_signature_and_bad_calls(model):
    assert str(inspect.signature(step_rule)) == "(model, opt_config)"
    with pytest.raises(TypeError) as raised:
        step_rule(model)
    assert str(raised.value) == "step_rule() missing 1 required positional argument: 'opt_config'"
    with pytest.raises(TypeError) as raised:
        step_rule(model, config={})
    assert str(raised.value) == "step_rule() got an unexpected keyword argument 'config'"


@pytest.mark.parametrize("config, printed", [
    ({"name": "adam\ud800", "lr": 0.1, "weight_decay": 0}, []),
    ({"name": "sgd", "lr": 0.1, "weight_decay": 0, "param_groups": [
        {"name": "norms", "patterns": ["norm"]}, {"name": "\ud800", "patterns": ["dec"]}]},
     ["├── Type: SGD", "├── Base LR: 0.1", "├── Weight Decay: 0", "├── Parameter Groups:",
      "│   ├── Group: norms", "│   │   ├── LR: 0.1", "│   │   └── Patterns: ['norm']"]),
])
def test_values_without_utf8_text_fail_where_they_are_printed(model, capsys, config, printed):
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        step_rule(model, config)
    assert capsys.readouterr().out.split("\n") == ["", "🔧 Configuring Optimizer:"] + printed + [""]
