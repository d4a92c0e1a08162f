"""Every public function and method of the model package shows its signature."""

import importlib
import inspect

import pytest

MODULES = ["masks", "place_signal", "residual_units", "context_blocks", "causal_blocks",
           "acoustic_front", "transformers"]


def public_callables():
    for short_name in MODULES:
        module = importlib.import_module(f"vornic.model.{short_name}")
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module.__name__:
                continue
            if isinstance(value, type):
                for member_name, member in vars(value).items():
                    if callable(member) or isinstance(member, classmethod):
                        yield f"{short_name}.{name}.{member_name}", getattr(value, member_name)
            else:
                yield f"{short_name}.{name}", value


CALLABLES = dict(public_callables())


@pytest.mark.parametrize("name", CALLABLES)
def test_signature_is_readable(name):
    parameters = inspect.signature(CALLABLES[name]).parameters
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters.values())


@pytest.mark.parametrize("name, signature", [
    ("masks.PadMask", "(padded_input, input_lengths)"),
    ("residual_units.CrossAttentionLayer.forward",
     "(self, x, y, key_padding_mask=None, attn_mask=None)"),
    ("causal_blocks.CrossAttentionDecoderLayer.__init__",
     "(self, d_model, num_heads, d_ff, dropout=0.1)"),
    ("acoustic_front.SpeechEmbedding.__init__",
     "(self, input_dim, output_dim, time_reduction=6, reduction_method='lstm', dropout=0.0)"),
    ("transformers.EncoderDecoderTransformer.from_pretrained_decoder",
     "(decoder_checkpoint_path, config)"),
    ("transformers.test_decoder_only",
     "(num_layers=12, num_heads=8, d_model=512, d_ff=2048, dropout=0.1, max_len=300, "
     "num_classes=1000)"),
])
def test_signatures_name_the_parameters(name, signature):
    assert str(inspect.signature(CALLABLES[name])) == signature
