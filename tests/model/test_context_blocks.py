import re

import pytest
import torch
from torch import nn

from layer_reference import (
    ENCODER_PARTS, dropout_rates, randomize_, reference_self_attention_weights, torch_reference,
    unpack_error,
)
from vornic.model import context_blocks, residual_units
from vornic.model.context_blocks import SelfAttentionEncoderLayer
from vornic.model.masks import PadMask

D_MODEL, NUM_HEADS, D_FF = 8, 2, 16


@pytest.fixture
def layer():
    return randomize_(SelfAttentionEncoderLayer(D_MODEL, NUM_HEADS, D_FF)).eval()


@pytest.fixture
def x():
    return torch.randn(3, 5, D_MODEL, generator=torch.Generator().manual_seed(0))


@pytest.mark.parametrize("lengths", [None, [5, 3, 1]])
def test_matches_torch_pre_ln_encoder_layer(layer, x, lengths):
    mask = None if lengths is None else PadMask(x, torch.tensor(lengths))
    reference = torch_reference(layer, nn.TransformerEncoderLayer, ENCODER_PARTS,
                                D_MODEL, NUM_HEADS, D_FF)

    out, weights = layer(x, key_padding_mask=mask)

    torch.testing.assert_close(out, reference(x, src_key_padding_mask=mask))
    torch.testing.assert_close(weights, reference_self_attention_weights(reference, x, mask))
    if mask is None:
        assert torch.all(weights > 0)
    else:
        assert torch.all(weights.transpose(1, 2)[mask] == 0)
    torch.testing.assert_close(weights.sum(-1), torch.ones(3, 5))


def test_uses_the_sub_layers_of_residual_units():
    assert context_blocks.SelfAttentionLayer is residual_units.SelfAttentionLayer
    layer = SelfAttentionEncoderLayer(D_MODEL, NUM_HEADS, D_FF)
    assert [(name, type(child)) for name, child in layer.named_children()] == [
        ("self_attn", residual_units.SelfAttentionLayer),
        ("ffn", residual_units.FeedForwardLayer),
    ]
    keys = list(layer.state_dict())
    assert len(keys) == 12
    assert [k.split(".")[0] for k in keys] == ["self_attn"] * 6 + ["ffn"] * 6
    assert keys[:6] == ["self_attn." + k for k in layer.self_attn.state_dict()]


@pytest.mark.parametrize("rate, expected", [((), 0.1), ((0,), 0.0), ((0.3,), 0.3)])
def test_rate_reaches_every_dropout(rate, expected):
    assert dropout_rates(SelfAttentionEncoderLayer(D_MODEL, NUM_HEADS, D_FF, *rate)) == [expected] * 4


def test_eval_mode_is_deterministic(x):
    layer = SelfAttentionEncoderLayer(D_MODEL, NUM_HEADS, D_FF, dropout=0.5)
    torch.manual_seed(0)
    assert not torch.equal(layer(x)[0], layer(x)[0])
    layer.eval()
    assert torch.equal(layer(x)[0], layer(x)[0])


@pytest.mark.parametrize(
    "args, message",
    [
        (("8", 2, 16), "Argument 'd_model' has incorrect type (expected int, got str)"),
        ((8, b"2", 16), "Argument 'num_heads' has incorrect type (expected int, got bytes)"),
        ((8, 2, None), "Argument 'd_ff' has incorrect type (expected int, got NoneType)"),
        ((8, 2, 16, None), "float() argument must be a string or a real number, not 'NoneType'"),
    ],
)
def test_argument_conversion_errors(args, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        SelfAttentionEncoderLayer(*args)


def test_float_sizes_build_the_same_layer():
    layer = SelfAttentionEncoderLayer(d_model=8.0, num_heads=2.0, d_ff=16.7, dropout=0)
    reference = SelfAttentionEncoderLayer(8, 2, 16)
    assert {k: v.shape for k, v in layer.state_dict().items()} == {
        k: v.shape for k, v in reference.state_dict().items()
    }


def test_sub_layer_result_must_unpack_into_two(layer, x):
    layer.self_attn.register_forward_hook(lambda module, args, output: (*output, output[1]))
    error_type, message = unpack_error((1, 2, 3))
    with pytest.raises(error_type, match=f"^{re.escape(message)}$"):
        layer(x)
