"""The block engine's one pass over its spectra: the gain applied in place as an elementwise
multiply applies it, bit for bit, and the sums of squares it measures on the way."""

import math

import numpy as np
import pytest

from vumo._passes import apply_gain_measured, hold_sixteen_bit, subtract_from_held

SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, 3.0]


def spectrum_and_gain(shape: tuple[int, ...], dtype: type, seed: int = 0):
    rng = np.random.default_rng(seed)
    real = np.dtype(dtype).type
    parts = rng.standard_normal((*shape, 2)).astype(real)
    spectrum = np.ascontiguousarray(parts).view(np.result_type(real, np.complex64))[..., 0]
    gain = rng.uniform(0, 1, shape[1]).astype(real)
    gain[::5] = 0.0
    gain[1::7] = 1.0
    return spectrum, gain


def exact_sum_of_squares(values: np.ndarray) -> float:
    return math.fsum(float(v) ** 2 for v in values.ravel())


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    ("shape", "twice"),
    # One short lane (the lean path), frames of a prime and of an odd bin count past a cache
    # piece, each with its gains given once and twice; lanes side by side (width 2 x 3), whose
    # bins hold several spectra, with each gain once.
    [
        *(
            (shape, twice)
            for shape in [(1, 2049), (7, 257), (3, 1031), (1, 1)]
            for twice in (False, True)
        ),
        ((2, 17, 3), False),
    ],
)
def test_scales_like_an_elementwise_multiply_and_sums_the_squares(shape, dtype, twice) -> None:
    spectrum, gain = spectrum_and_gain(shape, dtype)
    if twice and spectrum.ndim == 3:
        pytest.skip("each gain twice is for one lane across")
    parts = spectrum.view(gain.dtype).reshape(*shape[:2], -1)
    before = parts.copy()
    expected = before * gain[:, None]
    sums = apply_gain_measured(spectrum, np.repeat(gain, 2) if twice else gain)
    np.testing.assert_array_equal(parts, expected, strict=True)
    assert sums[0] == pytest.approx(exact_sum_of_squares(before), rel=1e-12)
    assert sums[1] == pytest.approx(exact_sum_of_squares(expected), rel=1e-12)
    assert sums[2] == pytest.approx(exact_sum_of_squares(before[:, 0]), rel=1e-12)
    assert sums[3] == pytest.approx(exact_sum_of_squares(before[:, -1]), rel=1e-12)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_non_finite_parts_and_signed_zeros_as_a_multiply_gives_them(dtype) -> None:
    real = np.dtype(dtype).type
    # The largest finite value, whose square overflows, and the smallest subnormal of each dtype.
    special = [*SPECIAL, -float(np.finfo(real).max), float(np.finfo(real).smallest_subnormal)]
    values = np.array([[a, b] for a in special for b in special[:3]], dtype=real)
    gains = np.array([g for g in (0.0, 1.0, 0.5) for _ in range(len(values) // 3)], dtype=real)
    spectrum = values.copy().view(np.result_type(real, np.complex64))[:, 0][None, :]
    with np.errstate(all="ignore"):
        expected = values * gains[:, None]
    sums = apply_gain_measured(spectrum, gains)
    parts = spectrum.view(real).reshape(-1, 2)
    assert parts.tobytes() == expected.tobytes()
    assert math.isnan(sums[0]) and math.isnan(sums[1])


def test_float32_sums_do_not_overflow_where_the_squares_would_in_float32() -> None:
    big = np.float32(1e30)
    spectrum = np.full((1, 4), big + 0j, dtype=np.complex64)
    before, kept, first, last = apply_gain_measured(spectrum, np.ones(4, np.float32))
    assert before == pytest.approx(4 * float(big) ** 2, rel=1e-6)
    assert before == kept and first == last == pytest.approx(float(big) ** 2, rel=1e-6)


@pytest.mark.parametrize(
    ("spectrum", "gain", "message"),
    [
        (np.zeros((2, 3)), np.ones(3), "complex128 and float64, or complex64 and float32"),
        (np.zeros((2, 3), complex), np.ones(3, np.float32), "complex128 and float64"),
        (np.zeros((2, 3), complex), np.ones(4), "one value per bin"),
        (np.zeros((2, 3, 2), complex), np.ones(6), "one value per bin"),
        (np.zeros(3, complex), np.ones(3), r"\(rows, bins\[, lanes\]\)"),
        (np.zeros((3, 2), complex).T, np.ones(3), "C-contiguous"),
        (np.zeros((2, 6), complex)[:, ::2], np.ones(3), "C-contiguous"),
    ],
)
def test_refuses_what_it_cannot_scale_in_place(spectrum, gain, message) -> None:
    with pytest.raises(ValueError, match=message):
        apply_gain_measured(spectrum, gain)


def test_refuses_a_read_only_spectrum() -> None:
    spectrum = np.zeros((1, 3), complex)
    spectrum.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        apply_gain_measured(spectrum, np.ones(3))


def sixteen_bit_steps(shape: tuple[int, ...], dtype: type) -> np.ndarray:
    steps = np.random.default_rng(2).integers(-32768, 32768, shape)
    steps.flat[:2] = (-32768, 32767)
    return (steps * 2.0**-15).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_holds_a_sixteen_bit_block_as_its_steps_and_measures_it(dtype) -> None:
    x = sixteen_bit_steps((2, 1001), dtype)
    held = np.empty(x.shape, np.int16)
    peak, energy, exact = hold_sixteen_bit(x, held)
    assert exact
    np.testing.assert_array_equal(held * 2.0**-15, x.astype(np.float64))
    assert peak == 1.0
    assert energy == pytest.approx(exact_sum_of_squares(x), rel=1e-12)
    # Measured alone, nothing held.
    assert hold_sixteen_bit(x) == (peak, energy, False)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "odd",
    # Between two steps, beyond the range either way, and a zero with a sign.
    [0.5 * 2.0**-15, 1.0, -1.0 - 2.0**-15, -0.0],
)
def test_a_sample_off_the_sixteen_bit_grid_is_found_anywhere(dtype, odd) -> None:
    for place in (0, 500, 1000):
        x = sixteen_bit_steps((1001,), dtype)
        x[place] = odd
        assert hold_sixteen_bit(x, np.empty(x.shape, np.int16))[2] is False


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_subtracts_from_the_held_steps_as_numpy_does(dtype) -> None:
    steps = (sixteen_bit_steps((3, 257), np.float64) * 2**15).astype(np.int16)
    out = np.random.default_rng(3).standard_normal(steps.shape).astype(dtype)
    expected = np.multiply(steps, dtype(2.0**-15), dtype=dtype) - out
    subtract_from_held(steps, out)
    assert out.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: hold_sixteen_bit(np.zeros(4, np.int32)), "float32 or float64"),
        (lambda: hold_sixteen_bit(np.zeros((4, 2)).T), "C-contiguous"),
        (lambda: hold_sixteen_bit(np.zeros(4), np.empty(3, np.int16)), "int16 array of the"),
        (lambda: subtract_from_held(np.zeros(4, np.int32), np.zeros(4)), "int16 array of the"),
        (lambda: subtract_from_held(np.zeros(4, np.int16), np.zeros(4, np.int16)), "float32"),
    ],
)
def test_the_sixteen_bit_passes_refuse_what_they_cannot_take(call, message) -> None:
    with pytest.raises(ValueError, match=message):
        call()
