import re

import pytest
import torch
from torch import nn

from layer_reference import (
    DECODER_PARTS, ENCODER_PARTS, attention_weights, dropout_rates, randomize_,
    reference_self_attention_weights, torch_reference, unpack_error,
)
from vornic.model import causal_blocks, residual_units
from vornic.model.causal_blocks import CrossAttentionDecoderLayer, SelfAttentionDecoderLayer
from vornic.model.masks import CausalMask, PadMask

D_MODEL, NUM_HEADS, D_FF = 8, 2, 16
T, S = 4, 6
MASK_CASES = {
    "none": (None, None, False),
    "causal": (None, None, True),
    "padded": ([4, 2], [6, 3], True),
}


@pytest.fixture
def streams():
    generator = torch.Generator().manual_seed(0)
    return (torch.randn(2, T, D_MODEL, generator=generator),
            torch.randn(2, S, D_MODEL, generator=generator))


def masks(x, enc, case):
    dec_lengths, enc_lengths, causal = MASK_CASES[case]
    return (
        None if dec_lengths is None else PadMask(x, torch.tensor(dec_lengths)),
        None if enc_lengths is None else PadMask(enc, torch.tensor(enc_lengths)),
        CausalMask(x) if causal else None,
    )


def build(cls):
    return randomize_(cls(D_MODEL, NUM_HEADS, D_FF)).eval()


@pytest.mark.parametrize("case", MASK_CASES)
def test_self_attention_decoder_matches_torch_layer(streams, case):
    x, enc = streams
    dec_mask, _, causal = masks(x, enc, case)
    layer = build(SelfAttentionDecoderLayer)
    # Without cross-attention the pre-LN decoder layer is PyTorch's encoder layer
    # with the causal mask as its attention mask.
    reference = torch_reference(layer, nn.TransformerEncoderLayer, ENCODER_PARTS,
                                D_MODEL, NUM_HEADS, D_FF)

    out, weights = layer(x, key_padding_mask=dec_mask, attn_mask=causal)

    torch.testing.assert_close(out, reference(x, src_mask=causal, src_key_padding_mask=dec_mask))
    torch.testing.assert_close(
        weights, reference_self_attention_weights(reference, x, dec_mask, causal))


@pytest.mark.parametrize("case", MASK_CASES)
def test_cross_attention_decoder_matches_torch_layer(streams, case):
    x, enc = streams
    dec_mask, enc_mask, causal = masks(x, enc, case)
    layer = build(CrossAttentionDecoderLayer)
    reference = torch_reference(layer, nn.TransformerDecoderLayer, DECODER_PARTS,
                                D_MODEL, NUM_HEADS, D_FF)

    out, self_weights, cross_weights = layer(
        x, enc, dec_key_padding_mask=dec_mask, enc_key_padding_mask=enc_mask, attn_mask=causal)

    expected = reference(x, enc, tgt_mask=causal, tgt_key_padding_mask=dec_mask,
                         memory_key_padding_mask=enc_mask)
    torch.testing.assert_close(out, expected)
    torch.testing.assert_close(
        self_weights, reference_self_attention_weights(reference, x, dec_mask, causal))
    after_self = x + reference._sa_block(reference.norm1(x), causal, dec_mask)
    torch.testing.assert_close(
        cross_weights,
        attention_weights(reference.multihead_attn, reference.norm2(after_self), enc, enc_mask))


def test_masks_shape_the_returned_weights(streams):
    x, enc = streams
    dec_mask, enc_mask, causal = masks(x, enc, "padded")
    layer = build(CrossAttentionDecoderLayer)

    _, self_weights, cross_weights = layer(
        x, enc, dec_key_padding_mask=dec_mask, enc_key_padding_mask=enc_mask, attn_mask=causal)

    # The causal mask and the target padding act on the self-attention only.
    assert torch.all(self_weights[:, causal] == 0)
    assert torch.all(self_weights.transpose(1, 2)[dec_mask] == 0)
    # Cross-attention is not causal: every unpadded encoder position gets weight,
    # also those beyond the row's own index; padded ones get none.
    assert cross_weights.shape == (2, T, S)
    assert torch.all(cross_weights.transpose(1, 2)[enc_mask] == 0)
    assert torch.all(cross_weights.transpose(1, 2)[~enc_mask] > 0)


@pytest.mark.parametrize("cls", [SelfAttentionDecoderLayer, CrossAttentionDecoderLayer])
def test_causal_mask_hides_later_positions(cls, streams):
    x, enc = streams
    layer = build(cls)
    args = (x,) if cls is SelfAttentionDecoderLayer else (x, enc)
    changed = x.clone()
    changed[:, -1] = torch.randn(2, D_MODEL, generator=torch.Generator().manual_seed(1))
    changed_args = (changed, *args[1:])

    masked = [layer(*a, attn_mask=CausalMask(x))[0] for a in (args, changed_args)]
    unmasked = [layer(*a)[0] for a in (args, changed_args)]

    torch.testing.assert_close(masked[0][:, :-1], masked[1][:, :-1])
    assert not torch.allclose(unmasked[0][:, :-1], unmasked[1][:, :-1])


def test_single_position_without_masks():
    out, weights = build(SelfAttentionDecoderLayer)(torch.randn(3, 1, D_MODEL))
    assert out.shape == (3, 1, D_MODEL)
    assert torch.equal(weights, torch.ones(3, 1, 1))


def test_sub_layers_and_state_dict_keys():
    assert causal_blocks.CrossAttentionLayer is residual_units.CrossAttentionLayer
    lm_layer = SelfAttentionDecoderLayer(D_MODEL, NUM_HEADS, D_FF)
    asr_layer = CrossAttentionDecoderLayer(D_MODEL, 4, D_FF)
    assert [type(c) for c in asr_layer.children()] == [
        residual_units.SelfAttentionLayer, residual_units.CrossAttentionLayer,
        residual_units.FeedForwardLayer,
    ]
    lm_state, asr_state = lm_layer.state_dict(), asr_layer.state_dict()
    assert len(lm_state) == 12 and len(asr_state) == 18
    assert [k.split(".")[0] for k in asr_state] == ["self_attn"] * 6 + ["cross_attn"] * 6 + ["ffn"] * 6
    assert list(lm_state)[6:] == ["ffn.ffn.0.weight", "ffn.ffn.0.bias", "ffn.ffn.3.weight",
                                  "ffn.ffn.3.bias", "ffn.norm.weight", "ffn.norm.bias"]
    # Whole self_attn and ffn sub-layers move from a language model into a recognizer.
    assert {k: v.shape for k, v in lm_state.items()} == {k: asr_state[k].shape for k in lm_state}
    asr_layer.self_attn.load_state_dict(lm_layer.self_attn.state_dict())
    asr_layer.ffn.load_state_dict(lm_layer.ffn.state_dict())


@pytest.mark.parametrize("cls", [SelfAttentionDecoderLayer, CrossAttentionDecoderLayer])
@pytest.mark.parametrize("rate, expected", [((), 0.1), ((0,), 0.0)])
def test_rate_reaches_every_dropout(cls, rate, expected):
    rates = dropout_rates(cls(D_MODEL, NUM_HEADS, D_FF, *rate))
    assert rates == [expected] * (4 if cls is SelfAttentionDecoderLayer else 6)
    assert all(type(r) is float for r in rates)


@pytest.mark.parametrize("cls", [SelfAttentionDecoderLayer, CrossAttentionDecoderLayer])
@pytest.mark.parametrize(
    "args, message",
    [
        (("8", 2, 16), "Argument 'd_model' has incorrect type (expected int, got str)"),
        ((8, "2", None), "Argument 'num_heads' has incorrect type (expected int, got str)"),
        ((8, 2, [16]), "Argument 'd_ff' has incorrect type (expected int, got list)"),
        ((8, 2, 16, None), "float() argument must be a string or a real number, not 'NoneType'"),
    ],
)
def test_argument_conversion_errors(cls, args, message):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        cls(*args)


def test_float_sizes_are_truncated():
    layer = CrossAttentionDecoderLayer(8.0, 2.0, 16.9, dropout=1)
    assert layer.ffn.ffn[0].weight.shape == (16, 8)
    assert layer.cross_attn.mha.num_heads == 2 and layer.cross_attn.dropout.p == 1.0


def test_cross_attention_result_must_unpack_into_two(streams):
    x, enc = streams
    layer = build(CrossAttentionDecoderLayer)
    layer.cross_attn.register_forward_hook(lambda module, args, output: output[:1])
    error_type, message = unpack_error((1,))
    with pytest.raises(error_type, match=f"^{re.escape(message)}$"):
        layer(x, enc)
