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
