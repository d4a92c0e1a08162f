"""Transformer layers, speech front-end and the two models.

The models are loaded on first access, so importing one of the layer modules
(``vornic.model.masks``, ...) does not build the whole model stack.
"""

__all__ = ["DecoderOnlyTransformer", "EncoderDecoderTransformer"]


def __getattr__(name):
    if name in __all__:
        from vornic.model import transformers

        return getattr(transformers, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
