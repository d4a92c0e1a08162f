import math
import pickle

import pytest
import torch

from vornic.model.place_signal import PositionalEncoding


def test_table_values_and_buffer():
    pe = PositionalEncoding(4, 3)
    assert pe.pe.shape == (1, 3, 4) and pe.pe.dtype == torch.float32
    expected = [
        [0.0, 1.0, 0.0, 1.0],
        [math.sin(1), math.cos(1), math.sin(0.01), math.cos(0.01)],
        [math.sin(2), math.cos(2), math.sin(0.02), math.cos(0.02)],
    ]
    torch.testing.assert_close(pe.pe[0], torch.tensor(expected))
    assert list(pe.state_dict()) == ["pe"]
    assert list(pe.parameters()) == []


def test_table_matches_reference_formula():
    d_model, max_len = 16, 50
    pe = PositionalEncoding(d_model, max_len).pe[0].double()
    p = torch.arange(max_len, dtype=torch.float64)[:, None]
    w = 10000.0 ** (-torch.arange(0, d_model, 2, dtype=torch.float64) / d_model)
    torch.testing.assert_close(pe[:, 0::2], torch.sin(p * w), atol=1e-5, rtol=0)
    torch.testing.assert_close(pe[:, 1::2], torch.cos(p * w), atol=1e-5, rtol=0)


def test_forward_adds_first_rows_without_touching_input():
    pe = PositionalEncoding(4, 3)
    x = torch.randn(2, 2, 4)
    before = x.clone()
    out = pe(x)
    assert torch.equal(x, before)
    torch.testing.assert_close(out, x + pe.pe[:, :2])
    assert pe(torch.zeros(2, 3, 4)).shape == (2, 3, 4)
    assert pe(torch.zeros(5, 0, 4)).shape == (5, 0, 4)


def test_forward_refuses_sequences_longer_than_table():
    pe = PositionalEncoding(4, 3)
    with pytest.raises(ValueError, match="^Sequence length 4 exceeds the maximum length 3$"):
        pe(torch.zeros(2, 4, 4))


def test_odd_width_warns_then_fails(capsys):
    with pytest.raises(RuntimeError):
        PositionalEncoding(5, 3)
    assert capsys.readouterr().out == (
        "Warning: d_model=5 is odd. Positional Encoding assumes d_model is even.\n"
    )


def test_zero_width_divides_by_zero_after_positions_are_built():
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        PositionalEncoding(0, 3)
    # The position column comes first, so its own error wins.
    with pytest.raises(RuntimeError):
        PositionalEncoding(0, -1)


def test_table_is_built_on_the_default_device():
    torch.set_default_device("meta")
    try:
        pe = PositionalEncoding(4, 3)
    finally:
        torch.set_default_device(None)
    assert pe.pe.device.type == "meta" and pe.pe.shape == (1, 3, 4)
    assert PositionalEncoding(4, 3).pe.device.type == "cpu"


def test_create_pe_table_rebuilds_buffer():
    pe = PositionalEncoding(4, 3)
    assert pe.create_pe_table(6, 5) is None
    assert pe.pe.shape == (1, 5, 6)
    assert list(pe.state_dict()) == ["pe"]


def test_behaves_as_python_module():
    pe = PositionalEncoding(4, 3)
    assert isinstance(pe, torch.nn.Module)
    assert type(pe).__module__ == "vornic.model.place_signal"
    clone = pickle.loads(pickle.dumps(pe))
    assert torch.equal(clone.pe, pe.pe)
    assert pe.to(torch.float64).pe.dtype == torch.float64

    class Doubled(PositionalEncoding):
        def forward(self, x):
            return 2 * super().forward(x)

    x = torch.ones(1, 3, 4)
    torch.testing.assert_close(Doubled(4, 3)(x), 2 * (x + pe.pe.double().float()))


def test_table_that_is_no_tensor_is_named():
    pe = PositionalEncoding(4, 3)
    pe.pe = None  # a buffer may be cleared
    with pytest.raises(TypeError, match=r"^self\.pe has incorrect type \(expected Tensor, "
                                        r"got NoneType\)$"):
        pe(torch.zeros(1, 2, 4))
