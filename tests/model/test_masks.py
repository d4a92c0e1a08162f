import pytest
import torch

from vornic.model.masks import CausalMask, PadMask


@pytest.mark.parametrize(
    "padded, lengths, expected",
    [
        (torch.zeros(2, 4, 8), [3, 1], [[0, 0, 0, 1], [0, 1, 1, 1]]),
        (torch.zeros(3, 2, dtype=torch.long), [2, 5, 0], [[0, 0], [0, 0], [1, 1]]),
        (torch.zeros(2, 0), [0, 1], [[], []]),
    ],
)
def test_pad_mask_marks_positions_at_or_beyond_length(padded, lengths, expected):
    mask = PadMask(padded, torch.tensor(lengths))
    assert mask.dtype == torch.bool
    assert mask.shape == (len(lengths), padded.shape[1])
    assert mask.tolist() == [[bool(v) for v in row] for row in expected]


def test_masks_depend_on_shape_not_values_or_dtype():
    lengths = torch.tensor([2, 3])
    tokens = torch.randint(0, 9, (2, 3))
    feats = torch.randn(2, 3, 5)
    assert torch.equal(PadMask(tokens, lengths), PadMask(feats, lengths))
    assert torch.equal(CausalMask(tokens), CausalMask(feats))


@pytest.mark.parametrize("time", [0, 1, 3, 6])
def test_causal_mask_is_strict_upper_triangle(time):
    mask = CausalMask(torch.zeros(2, time))
    assert mask.dtype == torch.bool and mask.shape == (time, time)
    for i in range(time):
        for j in range(time):
            assert bool(mask[i, j]) == (j > i)


def test_calls_return_separate_tensors():
    padded, lengths = torch.zeros(1, 3), torch.tensor([2])
    first, second = PadMask(padded, lengths), PadMask(padded, lengths)
    first.fill_(True)
    assert second.tolist() == [[False, False, True]]
    causal = CausalMask(padded)
    causal.fill_(False)
    assert CausalMask(padded)[0, 1]


@pytest.mark.parametrize(
    "padded, lengths, error, message",
    [
        (torch.zeros(3), torch.tensor([1, 2, 3]), ValueError,
         "not enough values to unpack (expected 2, got 1)"),
        # The padded batch is read first; lengths fail only when they are used.
        (torch.zeros(3), [1, 2, 3], ValueError, "not enough values to unpack (expected 2, got 1)"),
        (torch.zeros(2, 3), [1, 2], AttributeError, "'list' object has no attribute 'unsqueeze'"),
    ],
)
def test_pad_mask_input_errors(padded, lengths, error, message):
    with pytest.raises(error) as caught:
        PadMask(padded, lengths)
    assert str(caught.value) == message


def test_causal_mask_needs_a_time_dimension():
    with pytest.raises(IndexError):
        CausalMask(torch.zeros(3))


def test_arguments_by_name():
    mask = PadMask(input_lengths=torch.tensor([1]), padded_input=torch.zeros(1, 2))
    assert mask.tolist() == [[False, True]]
    assert CausalMask(padded_input=torch.zeros(1, 2)).tolist() == [[False, True], [False, False]]


class LengthsLike:
    """Has the `unsqueeze` that PadMask reaches for, but hands back no tensor."""

    def unsqueeze(self, dim):
        return [[1], [2]]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: PadMask([[0, 0]], torch.tensor([1])),
         "Argument 'padded_input' has incorrect type (expected Tensor, got list)"),
        (lambda: PadMask(torch.zeros(2, 3), LengthsLike()),
         "Argument 'input_lengths' has incorrect type (expected Tensor, got LengthsLike)"),
        (lambda: CausalMask(None),
         "Argument 'padded_input' has incorrect type (expected Tensor, got NoneType)"),
    ],
)
def test_arguments_that_are_no_tensors_are_named(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
