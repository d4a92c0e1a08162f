"""Our two models written in plain Python over torch.nn, doing exactly our layers'
tensor work: the same modules called in the same order with the same arguments.

Unlike the twins of layer_reference.py (PyTorch's own Transformer layers, which
skip the attention weights and so take the fused attention kernel), every
attention here is nn.MultiheadAttention asked for its head-averaged weights, the
padding and causal masks are built on every pass, and each pre-LN sub-layer is a
module of its own with its norm, dropout and residual sum.  Module names are
ours, so a twin loads our model's state dict strictly: same weights, same
parameter order, same optimizer state.  Given the same generator state, a twin's
outputs, losses and gradients are ours bit for bit, in training mode too
(tests/model/test_transformers.py checks it), which is what lets
bench/model_step.py set the time of our models beside plain Python's.

Only the recurrent speech front-end is written out, and without the float16
autocast switch around its LSTMs, which a float32 run never reaches."""

import random
import warnings

import torch
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from layer_reference import layer_sizes


def pad_mask(padded, lengths):
    """(N, T): True at and beyond each length."""
    positions = torch.arange(padded.shape[1], dtype=torch.long, device=padded.device).unsqueeze(0)
    return positions >= lengths.unsqueeze(1)


def causal_mask(padded):
    """(T, T): True above the diagonal."""
    size = padded.shape[1]
    return torch.ones(size, size, dtype=torch.bool, device=padded.device).triu(1)


def padding_mask(padded, lengths):
    return None if lengths is None else pad_mask(padded, lengths)


class AttentionLayer(nn.Module):
    """x + dropout(mha(norm(x), kv, kv)), kv being norm(x) or the given stream."""

    def __init__(self, d_model, num_heads, dropout):
        super().__init__()
        self.mha = nn.MultiheadAttention(d_model, num_heads, dropout=dropout, batch_first=True)
        self.norm = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, y=None, key_padding_mask=None, attn_mask=None):
        normed = self.norm(x)
        source = normed if y is None else y
        attended, weights = self.mha(normed, source, source, key_padding_mask=key_padding_mask,
                                     attn_mask=attn_mask, need_weights=True,
                                     average_attn_weights=True)
        return x + self.dropout(attended), weights


class FeedForwardLayer(nn.Module):
    def __init__(self, d_model, d_ff, dropout):
        super().__init__()
        self.ffn = nn.Sequential(nn.Linear(d_model, d_ff), nn.GELU(), nn.Dropout(dropout),
                                 nn.Linear(d_ff, d_model))
        self.norm = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return x + self.dropout(self.ffn(self.norm(x)))


class EncoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout):
        super().__init__()
        self.self_attn = AttentionLayer(d_model, num_heads, dropout)
        self.ffn = FeedForwardLayer(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None):
        x, weights = self.self_attn(x, key_padding_mask=key_padding_mask)
        return self.ffn(x), weights


class DecoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout):
        super().__init__()
        self.self_attn = AttentionLayer(d_model, num_heads, dropout)
        self.ffn = FeedForwardLayer(d_model, d_ff, dropout)

    def forward(self, x, key_padding_mask=None, attn_mask=None):
        x, weights = self.self_attn(x, key_padding_mask=key_padding_mask, attn_mask=attn_mask)
        return self.ffn(x), weights


class CrossDecoderLayer(nn.Module):
    def __init__(self, d_model, num_heads, d_ff, dropout):
        super().__init__()
        self.self_attn = AttentionLayer(d_model, num_heads, dropout)
        self.cross_attn = AttentionLayer(d_model, num_heads, dropout)
        self.ffn = FeedForwardLayer(d_model, d_ff, dropout)

    def forward(self, x, memory, dec_key_padding_mask=None, enc_key_padding_mask=None,
                attn_mask=None):
        x, self_weights = self.self_attn(x, key_padding_mask=dec_key_padding_mask,
                                         attn_mask=attn_mask)
        x, cross_weights = self.cross_attn(x, memory, key_padding_mask=enc_key_padding_mask)
        return self.ffn(x), self_weights, cross_weights


class PositionalEncoding(nn.Module):
    def __init__(self, pe):
        super().__init__()
        self.register_buffer("pe", pe.clone())

    def forward(self, x):
        if x.shape[1] > self.pe.shape[1]:
            raise ValueError(f"Sequence length {x.shape[1]} exceeds the maximum length "
                             f"{self.pe.shape[1]}")
        return x + self.pe[:, :x.shape[1]]


def pool_params(stride):
    return dict(kernel_size=stride, stride=stride, padding=0, dilation=1)


class StackedBLSTMEmbedding(nn.Module):
    """Two packed BLSTMs, each max-pooled in time, then linear and dropout."""

    def __init__(self, input_dim, hidden_dim, output_dim, strides, dropout):
        super().__init__()
        self.pool1_params, self.pool2_params = pool_params(strides[0]), pool_params(strides[1])
        self.blstm1 = nn.LSTM(input_dim, hidden_dim // 2, 1, batch_first=True, bidirectional=True)
        self.blstm2 = nn.LSTM(hidden_dim, hidden_dim // 2, 1, batch_first=True, bidirectional=True)
        self.pool1 = nn.MaxPool1d(**self.pool1_params)
        self.pool2 = nn.MaxPool1d(**self.pool2_params)
        self.linear_embed = nn.Linear(hidden_dim, output_dim)
        self.dropout = nn.Dropout(dropout)

    @staticmethod
    def pool_output_length(lengths, p):
        span = lengths + 2 * p["padding"] - p["dilation"] * (p["kernel_size"] - 1) - 1
        return (span // p["stride"] + 1).long()

    @staticmethod
    def run_packed(lstm, x, lengths):
        packed = pack_padded_sequence(x, lengths.cpu(), batch_first=True, enforce_sorted=False)
        output = lstm(packed)[0]
        return pad_packed_sequence(output, batch_first=True, total_length=x.shape[1])[0]

    def forward(self, x, x_len):
        hidden = self.run_packed(self.blstm1, x, x_len)
        hidden = self.pool1(hidden.transpose(1, 2)).transpose(1, 2)
        lengths1 = self.pool_output_length(x_len, self.pool1_params)
        hidden = self.run_packed(self.blstm2, hidden, lengths1)
        hidden = self.pool2(hidden.transpose(1, 2)).transpose(1, 2)
        lengths2 = self.pool_output_length(lengths1, self.pool2_params)
        return self.dropout(self.linear_embed(hidden)), lengths2


class SpeechEmbedding(nn.Module):
    def __init__(self, blstm):
        super().__init__()
        self.blstm = blstm

    def forward(self, x, x_len):
        return self.blstm(x, x_len)


class TwinModel(nn.Module):
    """What both models share: layer drop and the run over a layer stack."""

    def drop_layer(self):
        return self.training and self.layer_drop_rate > 0 and random.random() < self.layer_drop_rate

    def run_layers(self, layers, suffixes, x, *args, **masks):
        """(x after every kept layer, {"layer<i><suffix>": weights}), one suffix
        for each weight map a layer returns, in order."""
        running_att = {}
        for index, layer in enumerate(layers, 1):
            if not self.drop_layer():
                x, *weights = layer(x, *args, **masks)
                for suffix, weight in zip(suffixes, weights):
                    running_att[f"layer{index}{suffix}"] = weight
        return x, running_att


def layer_stack(layer_class, layers, dropout):
    return nn.ModuleList(layer_class(*layer_sizes(layer), dropout) for layer in layers)


def output_side(twin, model, dropout):
    """The target embedding, positions, output projection and dropout of `model`,
    in our registration order, the projection tied to the embedding as ours is."""
    twin.target_embedding = nn.Embedding(*model.target_embedding.weight.shape)
    twin.place_signal = PositionalEncoding(model.place_signal.pe)
    twin.final_linear = nn.Linear(*reversed(model.final_linear.weight.shape))
    twin.dropout = nn.Dropout(dropout)
    if model.final_linear.weight is model.target_embedding.weight:
        twin.final_linear.weight = twin.target_embedding.weight


class PythonLanguageModel(TwinModel):
    """DecoderOnlyTransformer in plain Python, holding a copy of `model`'s weights."""

    def __init__(self, model):
        super().__init__()
        dropout = model.dropout.p
        self.max_len, self.layer_drop_rate = model.max_len, model.layer_drop_rate
        self.dec_layers = layer_stack(DecoderLayer, model.dec_layers, dropout)
        output_side(self, model, dropout)
        self.norm = nn.LayerNorm(model.norm.normalized_shape)
        self.load_state_dict(model.state_dict())
        self.train(model.training)

    def forward(self, padded_targets, target_lengths=None):
        if self.training and target_lengths is None:
            raise ValueError("target_lengths must be provided during training")
        pad_mask_dec = padding_mask(padded_targets, target_lengths)
        attn_mask = causal_mask(padded_targets)
        x = self.dropout(self.place_signal(self.target_embedding(padded_targets)))
        x, running_att = self.run_layers(self.dec_layers, ["_dec_self"], x,
                                         key_padding_mask=pad_mask_dec, attn_mask=attn_mask)
        return self.final_linear(self.norm(x)), running_att


class PythonSpeechRecognizer(TwinModel):
    """EncoderDecoderTransformer with the recurrent front-end in plain Python,
    holding a copy of `model`'s weights."""

    def __init__(self, model):
        super().__init__()
        front_end = model.source_embedding.blstm
        if front_end is None or model.source_embedding.cnn is not None:
            raise ValueError("the Python twin covers the recurrent front-end only")
        dropout = model.dropout.p
        self.layer_drop_rate = model.layer_drop_rate
        self.skip_encoder_pe, self.skip_decoder_pe = model.skip_encoder_pe, model.skip_decoder_pe
        self.enc_layers = layer_stack(EncoderLayer, model.enc_layers, dropout)
        self.dec_layers = layer_stack(CrossDecoderLayer, model.dec_layers, dropout)
        linear = front_end.linear_embed
        self.source_embedding = SpeechEmbedding(StackedBLSTMEmbedding(
            front_end.blstm1.input_size, linear.in_features, linear.out_features,
            (front_end.stride1, front_end.stride2), dropout))
        output_side(self, model, dropout)
        width = model.encoder_norm.normalized_shape
        self.encoder_norm, self.decoder_norm = nn.LayerNorm(width), nn.LayerNorm(width)
        self.ctc_head = nn.Sequential(nn.Linear(*reversed(model.ctc_head[0].weight.shape)),
                                      nn.LogSoftmax(dim=-1))
        self.load_state_dict(model.state_dict())
        self.train(model.training)

    def encode(self, padded_sources, source_lengths):
        x, lengths = self.source_embedding(padded_sources, source_lengths)
        if not self.skip_encoder_pe:
            x = self.place_signal(x)
        x = self.dropout(x)
        pad_mask_src = pad_mask(x, lengths)
        x, running_att = self.run_layers(self.enc_layers, ["_enc_self"], x,
                                         key_padding_mask=pad_mask_src)
        x = self.encoder_norm(x)
        ctc_inputs = {"log_probs": self.ctc_head(x).transpose(0, 1), "lengths": lengths}
        return x, pad_mask_src, running_att, ctc_inputs

    def decode(self, padded_targets, encoder_output, target_lengths=None, pad_mask_src=None):
        pad_mask_tgt = padding_mask(padded_targets, target_lengths)
        if pad_mask_tgt is None and self.training:
            warnings.warn("pad_mask_tgt is None, unless you are using the decoder as a standalone "
                          "model or doing inference, you should provide target_lengths")
        attn_mask = causal_mask(padded_targets)
        x = self.target_embedding(padded_targets)
        if not self.skip_decoder_pe:
            x = self.place_signal(x)
        x = self.dropout(x)
        x, running_att = self.run_layers(
            self.dec_layers, ["_dec_self", "_dec_cross"], x, encoder_output,
            dec_key_padding_mask=pad_mask_tgt, enc_key_padding_mask=pad_mask_src,
            attn_mask=attn_mask)
        return self.final_linear(self.decoder_norm(x)), running_att

    def forward(self, padded_sources, padded_targets, source_lengths=None, target_lengths=None):
        if self.training and target_lengths is None:
            raise ValueError("target_lengths must be provided during training")
        if self.training and source_lengths is None:
            raise ValueError("source_lengths must be provided during training")
        memory, pad_mask_src, encoder_att, ctc_inputs = self.encode(padded_sources, source_lengths)
        logits, decoder_att = self.decode(padded_targets, memory, target_lengths, pad_mask_src)
        return logits, {**encoder_att, **decoder_att}, ctc_inputs
