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
    ("masks.PadMask", "(padded_input: 'Tensor', input_lengths)"),
    ("residual_units.CrossAttentionLayer.forward",
     "(self, x: 'Tensor', y, key_padding_mask=None, attn_mask=None)"),
    ("causal_blocks.CrossAttentionDecoderLayer.__init__",
     "(self, d_model: 'int', num_heads: 'int', d_ff: 'int', dropout: 'float' = 0.1)"),
    ("acoustic_front.SpeechEmbedding.__init__",
     "(self, input_dim: 'int', output_dim: 'int', time_reduction: 'int' = 6, "
     "reduction_method: 'str' = 'lstm', dropout: 'float' = 0.0)"),
    ("transformers.EncoderDecoderTransformer.from_pretrained_decoder",
     "(decoder_checkpoint_path: 'str', config: 'dict')"),
    ("transformers.test_decoder_only",
     "(num_layers: 'int' = 12, num_heads: 'int' = 8, d_model: 'int' = 512, d_ff: 'int' = 2048, "
     "dropout: 'float' = 0.1, max_len: 'int' = 300, num_classes: 'int' = 1000)"),
])
def test_signatures_name_the_parameters(name, signature):
    assert str(inspect.signature(CALLABLES[name])) == signature
