import copy
import pickle
import re

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from layer_reference import dropout_rates, randomize_, unpack_error
from vornic.model import residual_units
from vornic.model.masks import PadMask
from vornic.model.residual_units import CrossAttentionLayer, FeedForwardLayer, SelfAttentionLayer

D_MODEL, NUM_HEADS, D_FF = 8, 2, 16
ATTENTION_KEYS = [
    "mha.in_proj_weight", "mha.in_proj_bias", "mha.out_proj.weight", "mha.out_proj.bias",
    "norm.weight", "norm.bias",
]
FEED_FORWARD_KEYS = [
    "ffn.0.weight", "ffn.0.bias", "ffn.3.weight", "ffn.3.bias", "norm.weight", "norm.bias",
]


@pytest.fixture
def inputs():
    generator = torch.Generator().manual_seed(0)
    x = torch.randn(2, 4, D_MODEL, generator=generator)
    y = torch.randn(2, 6, D_MODEL, generator=generator)
    return x, y


def attention_layer(cls):
    return randomize_(cls(D_MODEL, NUM_HEADS)).eval()


def attend(layer, x, y, **masks):
    """Calls either attention sub-layer; `y` is the key/value stream of cross-attention."""
    if isinstance(layer, CrossAttentionLayer):
        return layer(x, y, **masks)
    return layer(x, **masks)


def test_classes_are_modules_defined_in_order():
    names = [name for name in vars(residual_units) if name.endswith("Layer")]
    assert names == ["SelfAttentionLayer", "FeedForwardLayer", "CrossAttentionLayer"]
    for cls in (SelfAttentionLayer, FeedForwardLayer, CrossAttentionLayer):
        assert issubclass(cls, nn.Module)
        assert cls.__module__ == "vornic.model.residual_units"


@pytest.mark.parametrize("cls", [SelfAttentionLayer, CrossAttentionLayer])
@pytest.mark.parametrize("masked", [False, True])
def test_attention_is_residual_plus_mha_of_normed_query(cls, masked, inputs):
    x, y = inputs
    layer = attention_layer(cls)
    key_value = y if cls is CrossAttentionLayer else x
    masks = {}
    if masked:
        lengths = torch.tensor([key_value.shape[1], 2])
        masks["key_padding_mask"] = PadMask(key_value, lengths)
        # Every query keeps key 0, so no row is masked out entirely.
        masks["attn_mask"] = torch.ones(x.shape[1], key_value.shape[1], dtype=torch.bool).triu(2)
    before = x.clone()

    out, weights = attend(layer, x, y, **masks)

    normed = layer.norm(x)
    # Only the query stream is normalised; cross-attention takes y as given.
    source = y if cls is CrossAttentionLayer else normed
    expected, expected_weights = layer.mha(normed, source, source, need_weights=True, **masks)
    torch.testing.assert_close(out, x + expected)
    torch.testing.assert_close(weights, expected_weights)
    assert weights.shape == (2, 4, key_value.shape[1])
    assert torch.equal(x, before)


@pytest.mark.parametrize("cls", [SelfAttentionLayer, CrossAttentionLayer])
def test_padded_keys_get_no_weight(cls, inputs):
    x, y = inputs
    layer = attention_layer(cls)
    key_value = y if cls is CrossAttentionLayer else x
    mask = PadMask(key_value, torch.tensor([2, key_value.shape[1] - 1]))

    _, weights = attend(layer, x, y, key_padding_mask=mask)

    assert torch.all(weights.masked_select(mask[:, None, :].expand_as(weights)) == 0)
    assert torch.all(weights.masked_select(~mask[:, None, :].expand_as(weights)) > 0)
    torch.testing.assert_close(weights.sum(-1), torch.ones(2, 4))


def test_self_attention_sees_later_positions_unless_masked(inputs):
    x, _ = inputs
    layer = attention_layer(SelfAttentionLayer)
    _, open_weights = layer(x)
    causal = torch.ones(4, 4, dtype=torch.bool).triu(1)
    _, causal_weights = layer(x, attn_mask=causal)
    assert torch.all(open_weights[:, causal] > 0)
    assert torch.all(causal_weights[:, causal] == 0)


def test_single_position_attends_fully_to_itself():
    _, weights = attention_layer(SelfAttentionLayer)(torch.randn(3, 1, D_MODEL))
    assert torch.equal(weights, torch.ones(3, 1, 1))


def test_feed_forward_matches_functional_reference(inputs):
    x, _ = inputs
    layer = randomize_(FeedForwardLayer(D_MODEL, D_FF)).eval()
    p = dict(layer.named_parameters())
    normed = F.layer_norm(x, (D_MODEL,), p["norm.weight"], p["norm.bias"])
    hidden = F.gelu(F.linear(normed, p["ffn.0.weight"], p["ffn.0.bias"]))
    expected = x + F.linear(hidden, p["ffn.3.weight"], p["ffn.3.bias"])
    torch.testing.assert_close(layer(x), expected)
    assert [type(m) for m in layer.ffn] == [nn.Linear, nn.GELU, nn.Dropout, nn.Linear]


@pytest.mark.parametrize(
    "layer, keys",
    [
        (SelfAttentionLayer(D_MODEL, NUM_HEADS), ATTENTION_KEYS),
        (CrossAttentionLayer(D_MODEL, NUM_HEADS), ATTENTION_KEYS),
        (FeedForwardLayer(D_MODEL, D_FF), FEED_FORWARD_KEYS),
    ],
)
def test_state_dict_keys_in_order(layer, keys):
    assert list(layer.state_dict()) == keys
    assert [name for name, _ in layer.named_children()] == [keys[0].split(".")[0], "norm", "dropout"]


@pytest.mark.parametrize("cls", [SelfAttentionLayer, CrossAttentionLayer, FeedForwardLayer])
@pytest.mark.parametrize("rate, expected", [((), 0.0), ((0,), 0.0), ((0.25,), 0.25)])
def test_one_float_rate_reaches_every_dropout(cls, rate, expected):
    rates = dropout_rates(cls(D_MODEL, 2, *rate))
    assert len(rates) == 2 and rates == [expected] * 2
    assert all(type(r) is float for r in rates)


def test_mha_settings():
    mha = SelfAttentionLayer(D_MODEL, NUM_HEADS).mha
    assert (mha.embed_dim, mha.num_heads, mha.batch_first) == (D_MODEL, NUM_HEADS, True)
    assert mha.in_proj_weight.shape == (3 * D_MODEL, D_MODEL) and mha.in_proj_bias is not None


@pytest.mark.parametrize(
    "cls, args, message",
    [
        (SelfAttentionLayer, ("8", 2), "Argument 'd_model' has incorrect type (expected int, got str)"),
        (SelfAttentionLayer, (8, None), "Argument 'num_heads' has incorrect type (expected int, got NoneType)"),
        (CrossAttentionLayer, ([8], "2"), "Argument 'd_model' has incorrect type (expected int, got list)"),
        (FeedForwardLayer, (8, "16"), "Argument 'd_ff' has incorrect type (expected int, got str)"),
        (FeedForwardLayer, (8, 16, None), "float() argument must be a string or a real number, not 'NoneType'"),
        (SelfAttentionLayer, ("8", 2, None), "Argument 'd_model' has incorrect type (expected int, got str)"),
    ],
)
def test_argument_conversion_errors(cls, args, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        cls(*args)


def test_numbers_are_converted():
    layer = SelfAttentionLayer(256.0, 2.9, dropout=0)
    assert type(layer.mha.embed_dim) is int and layer.mha.embed_dim == 256
    assert layer.mha.num_heads == 2 and layer.norm.normalized_shape == (256,)
    ffn = FeedForwardLayer(d_model=True, d_ff=4.5)
    assert ffn.ffn[0].weight.shape == (4, 1)


@pytest.mark.parametrize(
    "replace", [lambda x: (x, x, x), lambda x: [x], lambda x: 5], ids=["three", "one", "int"]
)
def test_mha_result_must_unpack_into_two(replace, inputs):
    x, _ = inputs
    layer = SelfAttentionLayer(D_MODEL, NUM_HEADS)
    value = replace(x)
    layer.mha.register_forward_hook(lambda module, args, output: value)
    error_type, message = unpack_error(value)
    with pytest.raises(error_type, match=f"^{re.escape(message)}$"):
        layer(x)


def test_sub_modules_run_through_module_call_and_gradients_flow(inputs):
    x, y = inputs
    layer = CrossAttentionLayer(D_MODEL, NUM_HEADS)
    calls = []
    for name in ("mha", "norm", "dropout"):
        getattr(layer, name).register_forward_hook(lambda m, a, o, name=name: calls.append(name))
    x = x.clone().requires_grad_()
    out, _ = layer(x, y)
    out.sum().backward()
    assert calls == ["norm", "mha", "dropout"]
    assert x.grad is not None and layer.mha.in_proj_weight.grad is not None


def test_training_mode_applies_dropout(inputs):
    x, _ = inputs
    layer = FeedForwardLayer(D_MODEL, D_FF, 0.5)
    torch.manual_seed(0)
    assert not torch.equal(layer(x), layer(x))
    layer.eval()
    assert torch.equal(layer(x), layer(x))


def test_copies_keep_weights(inputs):
    x, y = inputs
    layer = attention_layer(CrossAttentionLayer)
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        torch.testing.assert_close(clone(x, y), layer(x, y))
    assert layer.to(torch.float64)(x.double(), y.double())[0].dtype == torch.float64


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda x: SelfAttentionLayer(D_MODEL, NUM_HEADS)(x.tolist()), TypeError,
         "Argument 'x' has incorrect type (expected Tensor, got list)"),
        (lambda x: FeedForwardLayer(D_MODEL, D_FF)(x=None), TypeError,
         "Argument 'x' has incorrect type (expected Tensor, got NoneType)"),
        (lambda x: SelfAttentionLayer(2**64, NUM_HEADS), OverflowError,
         "Argument 'd_model' is out of range: 18446744073709551616 does not fit in 64 bits"),
        (lambda x: FeedForwardLayer(D_MODEL, -2**70), OverflowError,
         "Argument 'd_ff' is out of range: -1180591620717411303424 does not fit in 64 bits"),
    ],
)
def test_arguments_of_the_wrong_kind_are_named(call, error, message, inputs):
    with pytest.raises(error) as caught:
        call(inputs[0])
    assert str(caught.value) == message


@pytest.mark.parametrize("cls", [SelfAttentionLayer, CrossAttentionLayer, FeedForwardLayer])
def test_branch_that_is_no_tensor_names_its_source(cls, inputs):
    x, y = inputs
    layer = cls(D_MODEL, NUM_HEADS)
    layer.dropout.register_forward_hook(lambda module, args, output: (output,))
    with pytest.raises(TypeError, match=r"^self\.dropout\(\.\.\.\) has incorrect type "
                                        r"\(expected Tensor, got tuple\)$"):
        attend(layer, x, y) if cls is not FeedForwardLayer else layer(x)
