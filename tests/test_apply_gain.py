"""The spectrum gain multiply: shapes, dtypes, memory layouts and non-finite components."""

import numpy as np
import pytest

from _vumo_cpp import apply_gain_rfft

INF = np.inf
NAN = np.nan


def scaled_componentwise(X, gain):
    """Real and imaginary parts scaled on their own, never a complex product."""
    X = np.asarray(X, dtype=np.complex128)
    result = np.empty(X.shape, dtype=np.complex128)
    with np.errstate(invalid="ignore"):
        result.real = X.real * gain
        result.imag = X.imag * gain
    return result


def assert_same(actual, expected):
    assert actual.dtype == np.complex128
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(actual.view(np.float64), expected.view(np.float64))
    # Signed zeros are part of the result too.
    assert np.array_equal(
        np.signbit(actual.view(np.float64)), np.signbit(expected.view(np.float64))
    )


@pytest.fixture
def rng():
    return np.random.default_rng(7)


def spectrum(rng, shape, dtype=np.complex128):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


@pytest.mark.parametrize("shape", [(5,), (3, 5), (2, 3, 4), (2, 1, 3, 7), (1,)])
def test_every_row_is_scaled_by_the_same_gain(rng, shape):
    X = spectrum(rng, shape)
    gain = rng.standard_normal(shape[-1])
    assert_same(apply_gain_rfft(X, gain), scaled_componentwise(X, gain))


@pytest.mark.parametrize(
    "X",
    [
        np.arange(12.0).reshape(3, 4),  # float64
        np.arange(12).reshape(3, 4),  # int
        np.arange(12, dtype=np.float32).reshape(3, 4) - 5,
        (np.arange(12) * (1 - 2j)).astype(np.complex64).reshape(3, 4),
        [[1, 2j, 3, 4]],  # a nested list
    ],
    ids=["float64", "int", "float32", "complex64", "list"],
)
def test_any_numeric_array_like_is_cast_to_complex128(X):
    gain = np.array([0.5, -1.0, 0.0, 2.0])
    assert_same(apply_gain_rfft(X, gain), scaled_componentwise(X, gain))


def test_gain_is_cast_from_any_numeric_array_like(rng):
    X = spectrum(rng, (2, 3))
    for gain in ([1, 2, 3], np.array([1, 2, 3], dtype=np.float32), np.array([1, 2, 3]) + 0j * 0):
        assert_same(apply_gain_rfft(X, np.real(gain)), scaled_componentwise(X, [1.0, 2.0, 3.0]))


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a.T,
        lambda a: a[:, ::2],
        lambda a: a[::-1, 1:],
        lambda a: np.asfortranarray(a),
        lambda a: a.reshape(4, 3, 2)[:, :, 1],
    ],
    ids=["transposed", "strided", "reversed", "fortran", "sliced-3d"],
)
def test_non_contiguous_input_matches_its_contiguous_copy(rng, view):
    X = view(spectrum(rng, (6, 4)))
    gain = rng.standard_normal(X.shape[-1])
    before = X.copy()
    assert_same(apply_gain_rfft(X, gain), apply_gain_rfft(np.ascontiguousarray(X), gain))
    np.testing.assert_array_equal(X, before)  # the input is never written


def test_non_contiguous_gain(rng):
    X = spectrum(rng, (3, 4))
    gain = rng.standard_normal(8)[::2]
    assert_same(apply_gain_rfft(X, gain), scaled_componentwise(X, gain))


@pytest.mark.parametrize(("shape", "length"), [((3, 0), 0), ((0, 4), 4), ((0,), 0), ((2, 0, 5), 5)])
def test_empty_inputs_give_empty_results_of_the_same_shape(shape, length):
    result = apply_gain_rfft(np.zeros(shape, dtype=np.complex128), np.ones(length))
    assert result.shape == shape and result.dtype == np.complex128


def test_non_finite_components_are_scaled_separately():
    parts = [(INF, 1.0), (1.0, INF), (NAN, 2.0), (-INF, -INF), (3.0, 0.0), (-0.0, 0.0)]
    X = np.array([complex(re, im) for re, im in parts])
    gain = np.array([0.0, 2.0, 0.0, -1.0, -0.0, 5.0])
    result = apply_gain_rfft(X, gain)
    assert_same(result, scaled_componentwise(X, gain))
    # inf * 0 is NaN in the real part while the finite imaginary part becomes 0, as a
    # full complex product with (0 + 0j) would not give.
    assert np.isnan(result[0].real) and result[0].imag == 0.0
    assert result[1].real == 2.0 and result[1].imag == INF
    assert np.isnan(result[2].real) and result[2].imag == 0.0
    assert result[3] == complex(INF, INF)
    assert np.signbit(result[4].real) and np.signbit(result[4].imag)  # 3 * -0.0, 0.0 * -0.0


def test_gain_with_non_finite_values():
    X = np.array([[1 + 2j, 0j, -1 - 1j, 2 + 0j]])
    gain = np.array([INF, NAN, -INF, -0.0])
    assert_same(apply_gain_rfft(X, gain), scaled_componentwise(X, gain))


@pytest.mark.parametrize(
    ("X", "gain", "message"),
    [
        (np.ones(4), np.ones((4, 1)), "gain must be 1D"),
        (1 + 2j, 1.0, "gain must be 1D"),  # a scalar gain is refused first
        (np.ones(4), np.ones((1, 4)), "gain must be 1D"),
        (1 + 2j, [1.0], "X must have >= 1 dimension"),
        (np.ones((2, 6)), np.ones(5), "gain length must match X.shape[-1]"),
        (np.ones((2, 0)), np.ones(1), "gain length must match X.shape[-1]"),
    ],
)
def test_errors_in_the_order_they_are_tested(X, gain, message):
    with pytest.raises(ValueError) as raised:
        apply_gain_rfft(X, gain)
    assert str(raised.value) == message


@pytest.mark.parametrize("bad", ["spectrum", {"a": 1}, [[1, 2], [3]]])
def test_inputs_numpy_cannot_convert_raise_type_error(bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        apply_gain_rfft(bad, np.ones(2))


def misaligned(values):
    """A copy of `values` that starts one byte past an aligned address, as a view of bytes."""
    values = np.asarray(values)
    buffer = np.zeros(values.nbytes + 1, dtype=np.uint8)
    view = buffer[1:].view(values.dtype).reshape(values.shape)
    view[...] = values
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    ("shape", "misaligned_inputs"),
    [((3,), "X"), ((3,), "gain"), ((2, 5), "X and gain"), ((0, 4), "gain")],
)
def test_misaligned_arrays_give_the_aligned_result(rng, shape, misaligned_inputs):
    # Reading doubles at such addresses is undefined behaviour (the sanitizer run aborts on
    # it); the values must be those of aligned copies, NaN, infinity and signed zeros included.
    X = spectrum(rng, shape)
    X.flat[:3] = [complex(INF, -0.0), complex(NAN, 1.0), -0.0][: X.size]
    gain = rng.standard_normal(shape[-1])
    gain[:2] = [0.0, -0.0]
    X_in = misaligned(X) if "X" in misaligned_inputs else X
    gain_in = misaligned(gain) if "gain" in misaligned_inputs else gain
    assert_same(apply_gain_rfft(X_in, gain_in), scaled_componentwise(X, gain))
    np.testing.assert_array_equal(X_in, X)
