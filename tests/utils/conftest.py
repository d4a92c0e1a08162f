import pytest
import torch
from torch import nn


class _SubLayer(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.norm = nn.LayerNorm(width, bias=False)


class _FeedForward(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.ffn = nn.Sequential(nn.Linear(width, width, bias=False))


class _DecoderLayer(nn.Module):
    def __init__(self, width):
        super().__init__()
        self.self_attn = _SubLayer(width)
        self.ffn = _FeedForward(width)


class TinyDecoder(nn.Module):
    """Stand-in for the language model with the same dotted parameter names:
    target_embedding.weight, dec_layers.0.self_attn.norm.weight,
    dec_layers.0.ffn.ffn.0.weight, norm.weight, final_linear.weight."""

    def __init__(self, vocab=7, width=4):
        super().__init__()
        self.target_embedding = nn.Embedding(vocab, width)
        self.dec_layers = nn.ModuleList([_DecoderLayer(width)])
        self.norm = nn.LayerNorm(width, bias=False)
        self.final_linear = nn.Linear(width, vocab, bias=False)


@pytest.fixture
def model():
    torch.manual_seed(0)
    return TinyDecoder()
