"""PyTorch's own pre-LN Transformer layers as references for ours, the two models
rebuilt from them with the same weights, plus helpers shared by the layer tests.

The model twins serve the model tests as slow references and bench/model_step.py as
its "plain" side; python_twin.py holds the twins that do our layers' exact work."""

import copy

import torch
import torch.nn.functional as F
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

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


def torch_reference(layer, reference_class, parts, d_model, num_heads, d_ff, dropout=0.0):
    """PyTorch's pre-LN GELU layer in evaluation mode, holding `layer`'s weights."""
    reference = reference_class(
        d_model, num_heads, d_ff, dropout=dropout, activation="gelu",
        batch_first=True, norm_first=True,
    )
    for reference_name, our_name in parts.items():
        reference.get_submodule(reference_name).load_state_dict(
            layer.get_submodule(our_name).state_dict()
        )
    return reference.eval()


def layer_sizes(layer):
    """(d_model, num_heads, d_ff) of one of our encoder or decoder layers."""
    mha = layer.self_attn.mha
    return mha.embed_dim, mha.num_heads, layer.ffn.ffn[0].out_features


def reference_layers(layers, reference_class, parts, dropout):
    return nn.ModuleList(
        torch_reference(layer, reference_class, parts, *layer_sizes(layer), dropout=dropout)
        for layer in layers
    )


def pad_mask(lengths, size):
    return torch.arange(size, device=lengths.device)[None, :] >= lengths[:, None]


def causal_mask(size):
    return torch.ones(size, size, dtype=torch.bool).triu(1)


class PlainLanguageModel(nn.Module):
    """Our language model written with PyTorch's own layers and `model`'s weights: a
    pre-LN decoder layer without cross-attention is PyTorch's encoder layer under the
    causal mask.  Returns the logits only; built in evaluation mode."""

    def __init__(self, model, dropout=0.0):
        super().__init__()
        self.embedding = copy.deepcopy(model.target_embedding)
        self.register_buffer("pe", model.place_signal.pe.clone())
        self.layers = reference_layers(model.dec_layers, nn.TransformerEncoderLayer,
                                       ENCODER_PARTS, dropout)
        self.dropout = nn.Dropout(dropout)
        self.norm = copy.deepcopy(model.norm)
        self.final_linear = copy.deepcopy(model.final_linear)
        self.eval()

    def forward(self, tokens, lengths=None):
        size = tokens.shape[1]
        x = self.dropout(self.embedding(tokens) + self.pe[:, :size])
        padding = None if lengths is None else pad_mask(lengths, size)
        causal = causal_mask(size)
        for layer in self.layers:
            x = layer(x, src_mask=causal, src_key_padding_mask=padding)
        return self.final_linear(self.norm(x))


class PlainBLSTMEmbedding(nn.Module):
    """The recurrent front-end `stage` (a StackedBLSTMEmbedding) with its weights."""

    def __init__(self, stage):
        super().__init__()
        self.blstm1, self.blstm2 = copy.deepcopy(stage.blstm1), copy.deepcopy(stage.blstm2)
        self.pool1, self.pool2 = copy.deepcopy(stage.pool1), copy.deepcopy(stage.pool2)
        self.linear_embed = copy.deepcopy(stage.linear_embed)
        self.dropout = copy.deepcopy(stage.dropout)
        self.strides = (stage.stride1, stage.stride2)

    def forward(self, x, lengths):
        stages = ((self.blstm1, self.pool1), (self.blstm2, self.pool2))
        for (lstm, pool), stride in zip(stages, self.strides):
            packed = pack_padded_sequence(x, lengths.cpu(), batch_first=True, enforce_sorted=False)
            x = pad_packed_sequence(lstm(packed)[0], batch_first=True, total_length=x.shape[1])[0]
            x = pool(x.transpose(1, 2)).transpose(1, 2)
            lengths = (lengths // stride).long()
        return self.dropout(self.linear_embed(x)), lengths


class PlainSpeechRecognizer(nn.Module):
    """Our speech recognizer written with PyTorch's own encoder and decoder layers and
    `model`'s weights, behind `front_end` (a module returning features and lengths).
    Returns (logits, time-major CTC log-probabilities, reduced lengths); built in
    evaluation mode."""

    def __init__(self, model, front_end, dropout=0.0):
        super().__init__()
        self.front_end = front_end
        self.register_buffer("pe", model.place_signal.pe.clone())
        self.enc_layers = reference_layers(model.enc_layers, nn.TransformerEncoderLayer,
                                           ENCODER_PARTS, dropout)
        self.encoder_norm = copy.deepcopy(model.encoder_norm)
        self.ctc_linear = copy.deepcopy(model.ctc_head[0])
        self.embedding = copy.deepcopy(model.target_embedding)
        self.dec_layers = reference_layers(model.dec_layers, nn.TransformerDecoderLayer,
                                           DECODER_PARTS, dropout)
        self.decoder_norm = copy.deepcopy(model.decoder_norm)
        self.final_linear = copy.deepcopy(model.final_linear)
        self.dropout = nn.Dropout(dropout)
        self.eval()

    def forward(self, feats, frames, tokens, lengths):
        x, reduced = self.front_end(feats, frames)
        x = self.dropout(x + self.pe[:, :x.shape[1]])
        source_padding = pad_mask(reduced, x.shape[1])
        for layer in self.enc_layers:
            x = layer(x, src_key_padding_mask=source_padding)
        memory = self.encoder_norm(x)
        log_probs = F.log_softmax(self.ctc_linear(memory), dim=-1).transpose(0, 1)
        size = tokens.shape[1]
        y = self.dropout(self.embedding(tokens) + self.pe[:, :size])
        target_padding, causal = pad_mask(lengths, size), causal_mask(size)
        for layer in self.dec_layers:
            y = layer(y, memory, tgt_mask=causal, tgt_key_padding_mask=target_padding,
                      memory_key_padding_mask=source_padding)
        return self.final_linear(self.decoder_norm(y)), log_probs, reduced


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
