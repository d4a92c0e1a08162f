import inspect
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tavrix.nn.activation import Softmax

MESSAGE = "Dimension to apply softmax to is greater than the number of dimensions in Z"


def reference_softmax(z, dim):
    """Slice by slice in float64, shifted by each slice's maximum."""

    def one_slice(values):
        exps = np.exp(values - values.max())
        return exps / exps.sum()

    return np.apply_along_axis(one_slice, dim, np.asarray(z, dtype=np.float64))


def numerical_gradient(z, dim, grad_a, eps=1e-6):
    """Central differences of L(z) = sum(grad_a * softmax(z)), element by element."""
    grad_z = np.zeros_like(z)
    for index in np.ndindex(z.shape):
        step = np.zeros_like(z)
        step[index] = eps
        upper = np.sum(grad_a * reference_softmax(z + step, dim))
        lower = np.sum(grad_a * reference_softmax(z - step, dim))
        grad_z[index] = (upper - lower) / (2 * eps)
    return grad_z


@pytest.mark.parametrize(
    "shape, dim, scale, offset",
    [
        ((4, 7), -1, 1e3, 0.0),
        ((4, 7), 0, 1e3, -5e4),
        ((9,), 0, 50.0, 1e4),
        ((2, 3, 5), 1, 1e3, 1e5),
        ((2, 3, 5), -3, 300.0, -1e5),
        ((2, 1, 3, 4), 2, 1e3, 0.0),
    ],
)
@pytest.mark.parametrize("dtype, tol", [(np.float64, 1e-12), (np.float32, 1e-5)])
def test_forward_matches_reference_on_large_inputs(shape, dim, scale, offset, dtype, tol):
    rng = np.random.default_rng(0)
    z = (rng.standard_normal(shape) * scale + offset).astype(dtype)
    layer = Softmax(dim)
    a = layer.forward(z)
    assert a.dtype == dtype and a.shape == z.shape
    assert np.all(np.isfinite(a))
    np.testing.assert_allclose(a, reference_softmax(z, dim), rtol=tol, atol=tol)
    assert layer.A is a and layer.Z is z


@pytest.mark.parametrize(
    "z, expected",
    [
        (np.array([[1000.0, 1001.0, 1002.0]]), reference_softmax([[0.0, 1.0, 2.0]], -1)),
        (np.full((2, 4), 7.5), np.full((2, 4), 0.25)),
        (np.array([[-3, 0, 3]], dtype=np.int64), reference_softmax([[-3.0, 0.0, 3.0]], -1)),
    ],
)
def test_forward_shift_invariance_uniform_slices_and_integer_input(z, expected):
    a = Softmax().forward(z)
    assert a.dtype == np.float64
    np.testing.assert_allclose(a, expected, rtol=1e-15, atol=0)


def numpy_forward(z, dim):
    exps = np.exp(z - z.max(axis=dim, keepdims=True))
    return exps / exps.sum(axis=dim, keepdims=True)


def numpy_backward(a, grad, dim):
    """The gradient as whole-array NumPy steps: the softmax axis moved last, rows of
    that axis (anything but a matrix flattened to them), summed, and moved back."""
    classes = a.shape[dim]
    grad_rows, a_rows = np.moveaxis(grad, dim, -1), np.moveaxis(a, dim, -1)
    arranged = a_rows.shape
    if a.ndim != 2:
        grad_rows, a_rows = grad_rows.reshape(-1, classes), a_rows.reshape(-1, classes)
    grad_z = a_rows * (grad_rows - (grad_rows * a_rows).sum(axis=1, keepdims=True))
    return np.moveaxis(grad_z.reshape(arranged), -1, dim)


def assert_same_bits(actual, expected):
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    np.testing.assert_array_equal(actual, expected)
    np.testing.assert_array_equal(np.signbit(actual), np.signbit(expected))


# Rows longer than 128 (split pairwise sums), shorter than 8, softmax axis first
# (strided sums), last, and in the middle of wide and narrow trailing blocks.
@pytest.mark.parametrize(
    "shape, dim",
    [
        ((64, 1000), -1),
        ((64, 1000), 0),
        ((32, 128, 128), -1),
        ((32, 128, 128), 1),
        ((8, 16, 50, 50), 1),
        ((3, 300, 5), 1),
        ((4, 5, 6), -2),
        ((1000,), 0),
    ],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_passes_keep_the_bits_of_whole_array_numpy(shape, dim, dtype):
    rng = np.random.default_rng(4)
    z = (rng.standard_normal(shape) * 5).astype(dtype)
    grad_a = rng.standard_normal(shape).astype(dtype)
    layer = Softmax(dim)
    a = layer.forward(z)
    assert_same_bits(a, numpy_forward(z, dim))
    assert_same_bits(layer.backward(grad_a), numpy_backward(a, grad_a, dim))


@pytest.mark.parametrize(
    "variant",
    [
        lambda z, g: (z, g),
        lambda z, g: (z.transpose(2, 0, 1).copy().transpose(1, 2, 0), g),  # non-contiguous A
        lambda z, g: (z, np.repeat(g, 2, axis=-1)[..., ::2]),  # strided gradient
        lambda z, g: (z.astype(np.float32), g),  # float32 A, float64 gradient
        lambda z, g: (z, g.astype(">f8")),  # byte-swapped gradient
        lambda z, g: (z, g.tolist()),  # not an array
        lambda z, g: (z, np.full_like(g, -0.0)),  # signed zeros
    ],
    ids=["plain", "transposed", "strided", "mixed", "swapped", "list", "zeros"],
)
@pytest.mark.parametrize("dim", [0, 1, -1])
def test_backward_keeps_the_bits_for_any_layout_and_type(variant, dim):
    rng = np.random.default_rng(5)
    z, grad_a = variant(rng.standard_normal((6, 130, 9)) * 4, rng.standard_normal((6, 130, 9)))
    layer = Softmax(dim)
    a = layer.forward(z)
    assert_same_bits(layer.backward(grad_a), numpy_backward(a, np.asarray(grad_a), dim))


def test_backward_floating_point_errors_follow_errstate():
    layer = Softmax()
    layer.forward(np.array([[0.0, -1000.0, 1.0]]))  # the middle probability is exactly 0
    grad_a = np.array([[1.0, np.inf, 2.0]])  # inf * 0 is invalid
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        layer.backward(grad_a)
    with pytest.warns(RuntimeWarning, match="invalid value"):
        grad_z = layer.backward(grad_a)
    with np.errstate(invalid="ignore"):
        assert_same_bits(grad_z, numpy_backward(layer.A, grad_a, -1))


@pytest.mark.parametrize(
    "shape, dim",
    [
        ((6,), -1),
        ((3, 5), -1),
        ((3, 5), 0),
        ((2, 3, 4), 0),
        ((2, 3, 4), 1),
        ((2, 3, 4), -1),
        ((2, 1, 3, 4), 2),
        ((3, 2, 2, 3), -4),
    ],
)
def test_backward_matches_finite_differences(shape, dim):
    rng = np.random.default_rng(1)
    z = rng.standard_normal(shape) * 3
    grad_a = rng.standard_normal(shape)
    expected = numerical_gradient(z, dim, grad_a)

    layer = Softmax(dim)
    layer.forward(z)
    grad_z = layer.backward(grad_a)
    assert grad_z.shape == shape
    np.testing.assert_allclose(grad_z, expected, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(grad_z.sum(axis=dim), 0.0, atol=1e-12)

    single = Softmax(dim)
    single.forward(z.astype(np.float32))
    grad_single = single.backward(grad_a.astype(np.float32))
    assert grad_single.dtype == np.float32
    np.testing.assert_allclose(grad_single, expected, rtol=1e-4, atol=1e-6)


def test_backward_of_constant_gradient_is_zero():
    layer = Softmax(1)
    layer.forward(np.random.default_rng(2).standard_normal((2, 5, 3)))
    np.testing.assert_allclose(layer.backward(np.full((2, 5, 3), 4.0)), 0.0, atol=1e-15)


@pytest.mark.parametrize(
    "z, dim",
    [
        (np.zeros((3, 4)), 3),
        (np.zeros((3, 4)), -3),
        (np.zeros((2, 3, 4)), 10),
        (np.array(1.5), -1),
    ],
)
def test_dimension_check_keeps_previous_state(z, dim):
    layer = Softmax(dim)
    with pytest.raises(ValueError, match=f"^{MESSAGE}$"):
        layer.forward(z)
    assert not hasattr(layer, "A") and not hasattr(layer, "Z")

    layer.dim = -1
    before = np.ones((1, 2))
    kept = layer.forward(before)
    layer.dim = dim
    with pytest.raises(ValueError, match=f"^{MESSAGE}$"):
        layer.forward(z)
    assert layer.A is kept and layer.Z is before


def test_dimension_bounds_at_rank():
    z = np.arange(6.0).reshape(2, 3)
    np.testing.assert_allclose(Softmax(-2).forward(z).sum(axis=0), 1.0)
    layer = Softmax(2)
    with pytest.raises(np.exceptions.AxisError):
        layer.forward(z)
    assert not hasattr(layer, "A")


def test_state_between_forward_and_backward():
    rng = np.random.default_rng(3)
    z = rng.standard_normal((3, 4, 2))
    grad_a = rng.standard_normal((3, 4, 2))
    layer = Softmax(dim=1)
    with pytest.raises(AttributeError):
        layer.backward(grad_a)
    assert vars(layer) == {"dim": 1}

    a = layer.forward(Z=z)
    a_copy, z_copy = a.copy(), z.copy()
    first = layer.backward(dLdA=grad_a)
    second = layer.backward(grad_a)
    np.testing.assert_array_equal(first, second)
    assert layer.A is a and layer.Z is z
    np.testing.assert_array_equal(layer.A, a_copy)
    np.testing.assert_array_equal(layer.Z, z_copy)
    assert sorted(vars(layer)) == ["A", "Z", "dim"]

    # The latest forward is the one differentiated.
    other = rng.standard_normal((3, 4, 2))
    layer.forward(other)
    np.testing.assert_allclose(
        layer.backward(grad_a), numerical_gradient(other, 1, grad_a), rtol=1e-6, atol=1e-8
    )


def test_imports_only_numpy():
    code = (
        "import sys, numpy, tavrix.nn.activation as m;"
        "assert m.np is numpy and m.Softmax.__bases__ == (object,);"
        "assert not any(n == 'torch' or n.startswith(('torch.', 'vornic')) for n in sys.modules)"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=Path(__file__).parents[2])


def test_signatures_and_bad_calls():
    assert [str(inspect.signature(f)) for f in (Softmax, Softmax.forward, Softmax.backward)] == [
        "(dim=-1)", "(self, Z)", "(self, dLdA)"]
    with pytest.raises(TypeError) as raised:
        Softmax().forward()
    assert str(raised.value) == "Softmax.forward() missing 1 required positional argument: 'Z'"
    with pytest.raises(TypeError) as raised:
        Softmax(axis=0)
    assert str(raised.value) == "Softmax.__init__() got an unexpected keyword argument 'axis'"
