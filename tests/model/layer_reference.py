"""PyTorch's own pre-LN Transformer layers as references for ours, plus helpers
shared by the layer tests."""

import torch
from torch import nn

# Where each part of PyTorch's layer lives in ours.
ENCODER_PARTS = {
    "self_attn": "self_attn.mha",
    "norm1": "self_attn.norm",
    "linear1": "ffn.ffn.0",
    "linear2": "ffn.ffn.3",
    "norm2": "ffn.norm",
}
DECODER_PARTS = {
    "self_attn": "self_attn.mha",
    "norm1": "self_attn.norm",
    "multihead_attn": "cross_attn.mha",
    "norm2": "cross_attn.norm",
    "linear1": "ffn.ffn.0",
    "linear2": "ffn.ffn.3",
    "norm3": "ffn.norm",
}


def randomize_(module, seed=0):
    """Random values in every parameter, so that norms and biases matter too."""
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for parameter in module.parameters():
            parameter.copy_(0.3 * torch.randn(parameter.shape, generator=generator))
    return module


def torch_reference(layer, reference_class, parts, d_model, num_heads, d_ff):
    """PyTorch's pre-LN GELU layer in evaluation mode, holding `layer`'s weights."""
    reference = reference_class(
        d_model, num_heads, d_ff, dropout=0.0, activation="gelu",
        batch_first=True, norm_first=True,
    )
    for reference_name, our_name in parts.items():
        reference.get_submodule(reference_name).load_state_dict(
            layer.get_submodule(our_name).state_dict()
        )
    return reference.eval()


def attention_weights(mha, query, key_value, key_padding_mask=None, attn_mask=None):
    return mha(query, key_value, key_value, key_padding_mask=key_padding_mask,
               attn_mask=attn_mask, need_weights=True)[1]


def reference_self_attention_weights(reference, x, key_padding_mask=None, attn_mask=None):
    """Head-averaged weights of the first (self-)attention of PyTorch's layer."""
    normed = reference.norm1(x)
    return attention_weights(reference.self_attn, normed, normed, key_padding_mask, attn_mask)


def dropout_rates(module):
    """Every dropout rate inside `module`, attention dropout included."""
    rates = []
    for part in module.modules():
        if isinstance(part, nn.Dropout):
            rates.append(part.p)
        elif isinstance(part, nn.MultiheadAttention):
            rates.append(part.dropout)
    return rates


def unpack_error(value):
    """The error the interpreter raises for `a, b = value`."""
    try:
        _, _ = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("value unpacks into two")
