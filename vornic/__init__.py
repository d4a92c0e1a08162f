"""vornic: Transformer models for speech recognition and language modelling."""

# The extension modules link against PyTorch's libraries and use its tensor
# types, so torch must be loaded before any of them.
import torch  # noqa: F401
