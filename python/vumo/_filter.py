"""Filtering along one axis: forward real FFT, gain template, spectrum multiply, inverse FFT."""

from __future__ import annotations

import functools
import importlib
import math
import operator
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Literal, Protocol, cast

import numpy as np
import numpy.typing as npt

from vumo._checks import (
    FiniteBlocksOnly,
    Refusal,
    check_finite_samples,
    is_dask_array,
    is_quiet,
    output_dtype,
    resolve_workers,
    signal_array,
    warn_about_the_axis,
)
from vumo._design import AUTO, Filter, Pad, Transition, filter_spec
from vumo._engine import (
    FrameGeometry,
    Frames,
    Tally,
    filter_lanes,
    filter_overlap,
    filter_short,
)
from vumo._kinds import BANDPASS, BANDSTOP, HIGHPASS, LOWPASS, SearchControls, Template
from vumo._multirate import MultirateDesign
from vumo._multirate_frames import filter_multirate
from vumo._plan import (
    FLOATS,
    SHORT_SIGNAL,
    Engine,
    Method,
    Plan,
    frame_geometry,
    plan_filter,
    widening,
)

if TYPE_CHECKING:
    from typing_extensions import Unpack

FloatArray = npt.NDArray[np.floating[Any]]


def frame_grid(spec: Filter, dtype: np.dtype[Any]) -> Frames:
    """The frames of a filter with a transition, their template in ``dtype``."""
    geometry = frame_geometry(spec)
    return Frames(geometry, spec.template(geometry.length, dtype))


def _filter_block(
    block: npt.NDArray[Any],
    spec: Filter,
    axis: int,
    n_fft: int,
    lanes: int,
    refuse_non_finite: Refusal | None = None,
) -> FloatArray:
    """Filter one block of a Dask array (the whole axis) at the plan's transform length, its
    template taken from the cache where it runs."""
    out_dtype = output_dtype(block.dtype)
    # The task is one of many running at once: one thread inside it. Its lanes go through the
    # transforms as the whole array's would, one of ``lanes``.
    return filter_lanes(
        block, spec.template(n_fft, out_dtype), axis, n_fft, 1, out_dtype,
        refuse_non_finite=refuse_non_finite, lanes_in_call=lanes,
    )  # fmt: skip


def _filter_widened_block(
    block: npt.NDArray[Any], spec: Filter, axis: int, origin: int | None
) -> FloatArray:
    """Filter one widened chunk of a Dask array on the whole array's frames (see the block engine in _engine)."""
    out_dtype = output_dtype(block.dtype)
    return filter_overlap(block, frame_grid(spec, out_dtype), axis, 1, out_dtype, origin)


def _filter_multirate_block(
    block: npt.NDArray[Any],
    design: MultirateDesign,
    axis: int,
    refuse_non_finite: Refusal | None = None,
) -> FloatArray:
    """Filter one block of a Dask array (the whole axis) on the multirate path."""
    if refuse_non_finite is not None and not np.isfinite(block).all():
        refuse_non_finite()
    return filter_multirate(block, design, axis, 1, output_dtype(block.dtype))


def _signal_shape(x: npt.ArrayLike) -> tuple[Any, np.dtype[Any], tuple[int, ...]]:
    """The signal as an array (a Dask array stays one), its dtype and its shape."""
    array = signal_array(x)
    return array, np.dtype(array.dtype), tuple(array.shape)


def normalize_axis(axis: int, ndim: int) -> int:
    try:
        index = operator.index(axis)
    except TypeError:
        raise TypeError(f"axis must be an integer, got {type(axis).__name__}") from None
    if ndim == 0:
        raise ValueError("x must have at least one axis, got a scalar")
    if not -ndim <= index < ndim:
        raise ValueError(f"axis {index} is out of range for x with {ndim} dimension(s)")
    return index % ndim


# The plans (and the lean path's template) of the last few short 1-D calls, by design,
# length, padding, dtype and axis, so that repeated calls on signals of one length look them
# up once: a few microseconds of a call of about 60. At most this many, with templates of at
# most 768 KiB each.
_SHORT_PLANS: dict[tuple[Any, ...], tuple[Plan, Template | None]] = {}
_SHORT_PLANS_KEPT = 16


def _short_plan(
    spec: Filter, x: npt.NDArray[Any], axis: object, pad: object
) -> tuple[Plan, Template | None] | None:
    """The plan of a short contiguous 1-D float32 or float64 array filtered along its one axis
    (nothing to convert, reshape, spread over threads or check the memory for), with its
    template where it takes the lean path; None for any other signal."""
    # The types first: 4096.0 or True would find the plan of 4096 or 1.
    if x.ndim != 1 or not x.flags.c_contiguous or type(axis) is not int:
        return None
    # An explicit transform length may be huge: only a short one may take the lean path.
    if not (isinstance(pad, str) or (type(pad) is int and pad < SHORT_SIGNAL)):
        return None
    key = (spec, x.shape[0], pad, x.dtype.char, axis)
    try:
        return _SHORT_PLANS[key]
    except KeyError:
        pass
    n = x.shape[0]
    if not ((axis == -1 or axis == 0) and 2 <= n < SHORT_SIGNAL and x.dtype in FLOATS):
        return None
    # One transform of a short lane gains nothing from more threads.
    plan = plan_filter(spec, (n,), x.dtype, 0, None, cast(Pad, pad), 1, out_dtype=x.dtype)
    template = spec.template(plan.transform_length, x.dtype) if plan.engine == "lean" else None
    if len(_SHORT_PLANS) >= _SHORT_PLANS_KEPT:
        _SHORT_PLANS.clear()
    _SHORT_PLANS[key] = (plan, template)
    return plan, template


def _run_lean(
    spec: Filter,
    signal: Any,
    axis: int,
    plan: Plan,
    workers: int,
    check_finite: bool,
    template: Template | None = None,
) -> tuple[FloatArray, Tally | None]:
    """The lean path: a short 1-D contiguous signal in the transforms' precision, in one
    transform (``template``: the plan's, where the caller has it at hand)."""
    if template is None:
        template = spec.template(plan.transform_length, plan.dtype)
    return filter_short(signal, template, plan.transform_length, workers, check_finite)


def _run_whole(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """The whole-signal transform, lanes in blocks, each spread over the FFT's threads."""
    n_fft = plan.transform_length
    template = spec.template(n_fft, plan.dtype)
    # Non-finite samples show in the spectra: the exact scan runs only then, for its message.
    refuse = functools.partial(check_finite_samples, signal) if check_finite else None
    tally = Tally()
    filtered = filter_lanes(
        signal, template, axis, n_fft, workers, plan.dtype, tally=tally, refuse_non_finite=refuse
    )
    return filtered, tally


def _run_frames(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """The block engine's overlapping frames."""
    # The frames' spectra are not checked one by one: one pass over the signal instead.
    if check_finite:
        check_finite_samples(signal)
    assert spec.ringing_samples is not None  # frames are for a filter with a transition
    geometry = FrameGeometry(spec.ringing_samples, plan.transform_length)
    frames = Frames(geometry, spec.template(geometry.length, plan.dtype))
    tally = Tally()
    filtered = filter_overlap(signal, frames, axis, workers, plan.dtype, tally=tally)
    return filtered, tally


def _dask_helper() -> Any:
    # Loaded by name: it pulls in Dask only now, and its Dask-typed result would not match
    # the runners' NumPy return type for the type checker.
    return importlib.import_module("vumo._dask")


def _run_dask_frames(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """One task per chunk along time, each widened by its neighbours' samples that its frames
    read. The tasks carry the design, not the template: inside the graph it would travel with
    every task and, past 10 MB, make distributed warn. Not tallied: the chunks are filtered
    out of sight of each other."""
    widened = functools.partial(_filter_widened_block, spec=spec, axis=axis)
    in_pieces: Callable[..., FloatArray] = _dask_helper().filter_dask_array_in_pieces
    return in_pieces(signal, widened, axis, widening(spec), plan.dtype, check_finite), None


def _run_dask_whole(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """One task per block that spans the whole axis."""
    # Its template fails here, not in a task, if it is not finite.
    spec.template(plan.transform_length, plan.dtype)
    # Each task knows how many lanes the whole array has (unknown counts, NaN, are many), so
    # that its lanes go through the transforms as the whole array's would.
    lanes = math.prod(size for i, size in enumerate(signal.shape) if i != axis)
    block_filter = functools.partial(
        _filter_block, spec=spec, axis=axis, n_fft=plan.transform_length, lanes=lanes
    )
    each_block: Callable[..., FloatArray] = (
        FiniteBlocksOnly(block_filter) if check_finite else block_filter
    )
    filter_dask_array: Callable[..., FloatArray] = _dask_helper().filter_dask_array
    return filter_dask_array(signal, each_block, axis, plan.dtype), None


def _run_multirate(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """The band the filter acts in at a lower rate, in stages of frames."""
    assert plan.multirate is not None
    # The stages' spectra are not checked one by one: one pass over the signal instead.
    if check_finite:
        check_finite_samples(signal)
    tally = Tally()
    return filter_multirate(signal, plan.multirate, axis, workers, plan.dtype, tally), tally


def _run_dask_multirate(
    spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
) -> tuple[FloatArray, Tally | None]:
    """One task per block that spans the whole axis, on the multirate path: the stages' grids
    start at the signal's start."""
    assert plan.multirate is not None
    multirate = functools.partial(_filter_multirate_block, design=plan.multirate, axis=axis)
    each: Callable[..., FloatArray] = FiniteBlocksOnly(multirate) if check_finite else multirate
    filter_dask_array: Callable[..., FloatArray] = _dask_helper().filter_dask_array
    return filter_dask_array(signal, each, axis, plan.dtype), None


class _Runner(Protocol):
    def __call__(
        self, spec: Filter, signal: Any, axis: int, plan: Plan, workers: int, check_finite: bool
    ) -> tuple[FloatArray, Tally | None]: ...


# The engine each plan names, and what runs it: the filtered signal, and the energy tallied
# for the warning of a call that keeps almost nothing (None where it is not tallied).
ENGINES: dict[Engine, _Runner] = {
    "lean": _run_lean,
    "whole": _run_whole,
    "frames": _run_frames,
    "multirate": _run_multirate,
    "dask-whole": _run_dask_whole,
    "dask-frames": _run_dask_frames,
    "dask-multirate": _run_dask_multirate,
}


def _chunk_shape(signal: Any) -> tuple[int, ...] | None:
    """The shape of a Dask array's largest chunk, None where a size is unknown."""
    sizes = [max(chunks, default=0) for chunks in signal.chunks]
    return None if any(math.isnan(size) for size in sizes) else tuple(map(int, sizes))


def apply_filter(
    spec: Filter,
    x: npt.ArrayLike,
    axis: int,
    pad: Pad,
    workers: int | None,
    check_finite: bool,
    method: Method = None,
) -> FloatArray:
    """Filter ``x`` along ``axis`` as ``spec`` designs it: the checks of the signal, then the
    engine the planner chooses, or one task per block for a Dask array."""
    signal: Any
    short = None
    if method is None and type(x) is np.ndarray:
        short = _short_plan(spec, x, axis, pad)
    if short is not None:
        assert isinstance(x, np.ndarray)
        signal, shape, axis = x, x.shape, 0
        plan, template = short
        # One transform of a short lane gains nothing from more threads.
        thread_count = 1 if workers is None else resolve_workers(workers)
        if template is not None:
            filtered, tally = filter_short(
                x, template, plan.transform_length, thread_count, check_finite
            )
            if tally is not None or spec.may_warn:
                _warn_about_the_result(spec, tally)
            return filtered
        # Refused before anything is allocated, the template included.
        plan = plan_filter(
            spec, shape, x.dtype, axis, method, pad, thread_count, refuse=True, out_dtype=x.dtype
        )
    else:
        signal, dtype, shape = _signal_shape(x)
        # Complex or non-numeric input is refused before its shape is.
        out_dtype = output_dtype(dtype)
        axis = normalize_axis(axis, len(shape))
        n = shape[axis]
        if math.isnan(n):
            raise ValueError(
                f"the length of x along axis {axis} is unknown; compute the chunk sizes first"
            )
        if n < 2:
            raise ValueError(f"x needs at least 2 samples along axis {axis}, got {n}")
        dask_signal = is_dask_array(signal)
        thread_count = resolve_workers(workers)
        contiguous = dask_signal or signal.flags.c_contiguous or signal.flags.f_contiguous
        chunk_shape = _chunk_shape(signal) if dask_signal else None
        # Refused before anything is allocated, the template included.
        plan = plan_filter(
            spec, shape, dtype, axis, method, pad, thread_count, dask=dask_signal,
            chunk_shape=chunk_shape, contiguous=contiguous, refuse=True, out_dtype=out_dtype,
        )  # fmt: skip
    filtered, tally = ENGINES[plan.engine](spec, signal, axis, plan, thread_count, check_finite)
    # Warnings once the call has succeeded: a refused call gives its error alone.
    warn_about_the_axis(shape, axis)
    _warn_about_the_result(spec, tally)
    return filtered


def _warn_about_the_result(spec: Filter, tally: Tally | None) -> None:
    """The design's warnings of a call that has succeeded, given the energy it kept (``tally``,
    None where not tallied). Most calls have nothing to say: the design is asked only where
    it may warn (:attr:`~vumo._design.FilterSpec.may_warn`) or the call kept almost nothing."""
    kept_db = None if tally is None else tally.kept_db()
    if spec.may_warn or (tally is not None and is_quiet(kept_db)):
        spec.warn_about_the_result(kept_db)


def lowpass(
    x: npt.ArrayLike,
    fs: float,
    fc: float,
    *,
    axis: int = -1,
    transition: Transition = AUTO,
    attenuation: float | None = None,
    c: float | None = None,
    offset: float | None = None,
    d: float | Literal["auto"] | None = None,
    check_finite: bool = True,
    pad: Pad = "fast",
    method: Method = None,
    workers: int | None = None,
    **search: Unpack[SearchControls],
) -> FloatArray:
    """Keep the frequencies up to ``fc`` and roll off those above it.

    The signal goes through a real FFT along ``axis``, is multiplied by the lowpass
    template of :func:`gain` and comes back through the inverse FFT at its own length.

    Parameters
    ----------
    x : array_like
        Real signal; every index of the other axes is a separate signal. A Dask array is
        filtered lazily, block by block. With a transition (the default), each chunk along
        ``axis`` is filtered with the filter's latency (``BlockFilter.latency`` samples, a
        frame's length less its ringing) of its neighbours on either side (copies of their
        edges, one task per chunk), so the chunks are kept, except that chunks shorter than
        the latency are first merged with the next; without one (or with
        ``method='whole'``), ``axis`` is first rechunked to a single chunk (the transform
        spans it). The other axes keep their chunks.
    fs : float
        Sampling rate; cutoffs and transition are in the same unit.
    fc : float
        Cutoff, > 0. Bins at or below it pass unchanged.
    axis : int, optional
        Axis along which to filter (default: the last).
    transition : float, 'auto' or None, optional
        Width from the cutoff to where the gain has fallen to ``-attenuation`` dB, > 0, with
        ``fc + transition <= fs / 2``: the roll-off in the user's terms (see Notes and
        :func:`design`). ``'auto'`` (default) takes :func:`auto_transition`'s width, or the
        explicit roll-off where none fits; None takes the explicit roll-off of ``c``,
        ``offset`` and ``d``. A width or ``'auto'`` given is not taken together with ``c``,
        ``offset`` or ``d``; any of those given alone means ``transition=None``.
    attenuation : float, optional
        Depth at the end of the transition in dB, > 0 (default: 100 when a transition is
        designed); refused without one.
    c, offset : float, optional
        Coefficient (0.9) and offset (1.0) of the explicit roll-off.
    d : float or 'auto', optional
        Exponent of the explicit roll-off (50.0); ``'auto'`` chooses it with :func:`auto_d`
        first, using the same ``c`` and ``offset`` and the transform length.
    check_finite : bool, optional
        Refuse a signal holding NaN or infinity (default), whose filtered signal would be NaN
        throughout. The check is one pass over ``x``; False skips it. A Dask array is checked
        block by block where the blocks are filtered, so the error comes from ``compute()``.
    pad : {'fast', 'none'} or int, optional
        Transform length. ``'fast'`` (default) zero-pads the signal to the next length the
        FFT computes fast (:func:`scipy.fft.next_fast_len`; unchanged if ``n`` already is
        one), and with a transition first by the length of its ringing (``ceil(5 * fs /
        transition)`` samples up to 100 dB of attenuation, longer beyond), so that the end
        of the signal does not wrap around into its start; with the automatic transition by
        at most ``n`` (see Notes); ``'none'`` filters exactly the
        ``n`` samples as one period, so that the end wraps around into the start; an integer
        ``>= n`` is the transform length itself. The template is built for the transform
        length; the result is cut back to ``n``.
    method : {'overlap', 'multirate', 'whole'} or None, optional
        How a filter with a transition is applied; the three give the same filter, within
        ``max(10 ** (-(attenuation - 20) / 20), 64 * eps)`` of the signal's peak at every
        sample, ``eps`` the epsilon of the dtype computed in (see Notes). ``'whole'``
        transforms the signal at once (padded as ``pad`` says). ``'overlap'`` transforms it in
        overlapping blocks of a fast length about 16 times the filter's ringing long, each
        block's ends, as far as the filter rings, dropped: faster on long signals,
        whose transform is bound by memory, and in memory of a few blocks beyond the output;
        it needs a transition (a ``ValueError`` otherwise) and the default ``pad``.
        ``'multirate'`` computes what the filter changes, a band far below ``fs / 2`` (a
        highpass near 0 Hz, notches, a narrow pass band), at a lower rate: that band is kept
        by a designed lowpass of gain exactly 1.0 over it, the rate divided by a power of 2
        (in the transform, by keeping the low bins, in one or more steps), the filter's own
        gains (or, for a filter that removes the band, their complement ``1 - G``) applied
        there in short blocks, and the result brought back up and combined (the signal less
        it, where the band is removed); it needs what ``'overlap'`` needs, and a band that
        leaves room below ``fs / 4``. None (default) takes, when the filter has a transition
        and ``pad`` is the default, the cheapest of the three by a cost model of this
        machine's transforms (``'overlap'`` once the signal is at least 4 blocks long, unless
        the lower rate costs at most 1.25 times as much), and ``'whole'`` otherwise.
    workers : int, optional
        Threads to filter on (default: every core this process may use; ``1`` for one;
        negative counts back from all cores, as in :mod:`scipy.fft`). Lanes (the signals
        at each index of the other axes) are filtered in blocks spread over the threads.
    **search
        Exponent search controls for ``d='auto'``: ``initial_d``, ``d_increment``,
        ``threshold``, ``max_iter``, ``max_d`` (see :func:`auto_d`).

    Returns
    -------
    numpy.ndarray
        The filtered signal, of ``x``'s shape and memory order (Fortran-ordered input gives
        a Fortran-ordered result, any other a C-ordered one): float32 for float32 input,
        computed in single precision; float64 for any other real input, computed in double
        precision. A Dask array gives a Dask array, each block filtered on one thread.

    Raises
    ------
    TypeError
        For complex or non-numeric input, a masked array (fill it first, e.g.
        ``x.filled(0)``), a Dask object that is not a Dask array or a ``distributed``
        Future, a ``pad`` or ``workers`` of the wrong type, a width or ``'auto'`` given as
        ``transition`` with any of ``c``, ``offset`` or ``d``, a pair of widths for a lowpass
        or highpass, or an attenuation without a transition (given ``transition=None``, or
        where no automatic transition fits).
    ValueError
        For NaN or infinite samples (unless ``check_finite=False``), fewer than 2 samples
        along ``axis``, an axis out of range, an ``fs`` or cutoff that is not finite, invalid
        cutoffs, ``fs <= 0``, parameters whose gain is not finite, a transition or attenuation
        that is not finite and > 0 or a transition that does not fit (``fc + transition >
        fs / 2``), an unknown ``pad`` or one below ``n``, ``workers=0``, an unknown
        ``method``, or ``method='overlap'`` without a transition or with a ``pad``.

    Warns
    -----
    UserWarning
        When a cutoff is at or above the Nyquist frequency ``fs / 2`` (a lowpass there returns
        its input, a highpass silence), and when ``axis`` has fewer than 16 samples while
        another axis has 256 or more: the layout ``(frames, channels)`` filtered along the
        channels; the warning names the ``axis`` to pass. And when the call keeps less than
        -40 dB of the signal's energy, most often ``fs`` and the cutoffs in different units
        (not for a Dask array, whose chunks are filtered out of sight of each other).

    See Also
    --------
    highpass, bandpass, bandstop : the other filters, with the same options.
    design : the roll-off a transition and an attenuation give.
    gain : the template the spectrum is multiplied by.

    Notes
    -----
    The gain is exactly 1.0 up to ``fc`` and ``exp(-c * (f - fc + offset) ** d)`` above it.

    A transition ``W`` with attenuation ``A`` sets ``offset = 0``, ``d = 4`` and ``c = A *
    ln(10) / 20 / W ** 4`` (rounded up): the gain leaves 1.0 at the cutoff with zero slope,
    reaches ``-A`` dB at ``fc + W`` and stays below it further on. The impulse response is
    then below ``-A`` dB of its peak beyond ``5 / W`` from its centre for ``A`` up to 100 dB,
    measured on pass bands at least two transitions wide (a lowpass's spans ``-fc`` to
    ``fc``). The ringing length vumo allows for is ``5 / W`` up to 100 dB and longer for a
    deeper stop band (``27 / W`` at 160 dB, at most ``3482 / W``; :func:`design` gives the
    figures): beyond it the impulse response's magnitudes sum to at most ``10 ** (-(A - 20) /
    20)`` (past 320 dB, to a few float64 epsilons). With ``pad='fast'`` the signal is padded by it before the fast length, so that its
    end does not ring into its start, and ``method='overlap'`` overlaps its blocks by it. The
    two methods then differ by at most::

        |overlap - whole| <= max(10 ** (-(A - 20) / 20), 64 * eps) * max(|x|)

    at every sample, whatever the signal, ``eps`` the epsilon of the dtype the filter computes
    in (1.19e-7 in float32, 2.2e-16 in float64): ``1e-4`` of the peak at 100 dB, and from
    about 122 dB (float32) or 297 dB (float64) on the transforms' own rounding, ``7.6e-6`` or
    ``1.4e-14`` of the peak. Measured on the worst input (+-1 samples with the signs of the
    tail a block drops) up to 750 dB, the rounding reached 16 epsilons in float32 and 27 in
    float64 (``benchmarks/design_ringing.py --bound``).

    By default the width is :func:`auto_transition`'s: at most 5% of ``fs / 2`` and a quarter
    of the cutoff, within the room to ``fs / 2`` (250 Hz for a lowpass at 1 kHz, ``fs =
    48000``). Its ringing may outlast a short signal (a highpass at 0.05 Hz rings for 400 s
    at 48 kHz): ``pad='fast'`` then pads by the signal's own length only, its ends wrap
    partly into each other, and ``method='whole'`` and ``'overlap'`` agree within the bound
    above only where the padding covers the ringing. An explicit width pads in full.

    The explicit roll-off (``transition=None``: ``c = 0.9``, ``offset = 1``, ``d = 50``
    unless given) is a wall less than one unit of ``fs`` wide, which rings for long: a click
    low-passed at 1 kHz (``fs = 48000``) still rings at about -50 dB beyond 50 ms. It cannot
    go in blocks, so a long signal is transformed whole, in memory several times its size.
    It is also what the default falls back to where no transition fits: a cutoff at or
    beyond ``fs / 2``, or so near it or 0 that the transition would ring for more than
    ``2 ** 25`` samples.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> fs = 8000.0
    >>> t = np.arange(8000) / fs
    >>> x = np.sin(2 * np.pi * 250 * t) + np.sin(2 * np.pi * 3000 * t)
    >>> y = vumo.lowpass(x, fs, 1000)  # transition 200: down 100 dB at 1200 and on
    >>> middle = slice(200, -200)  # 5 / 200 s from either end: past the edges' ringing
    >>> bool(np.abs(y - np.sin(2 * np.pi * 250 * t))[middle].max() < 1e-5)
    True
    >>> y = vumo.lowpass(x, fs, 1000, transition=None)  # the explicit roll-off
    >>> bool(np.allclose(y, np.sin(2 * np.pi * 250 * t)))
    True
    """
    spec = filter_spec(LOWPASS, fs, (fc,), c, offset, d, transition, attenuation, search)
    return apply_filter(spec, x, axis, pad, workers, check_finite, method)


def highpass(
    x: npt.ArrayLike,
    fs: float,
    fc: float,
    *,
    axis: int = -1,
    transition: Transition = AUTO,
    attenuation: float | None = None,
    c: float | None = None,
    offset: float | None = None,
    d: float | Literal["auto"] | None = None,
    check_finite: bool = True,
    pad: Pad = "fast",
    method: Method = None,
    workers: int | None = None,
    **search: Unpack[SearchControls],
) -> FloatArray:
    """Keep the frequencies from ``fc`` up and roll off those below it.

    Parameters
    ----------
    x : array_like
        Real signal, or a Dask array as in :func:`lowpass`.
    fs : float
        Sampling rate.
    fc : float
        Cutoff, > 0. Bins at or above it pass unchanged.
    transition : float, optional
        Width below the cutoff to ``-attenuation`` dB, as in :func:`lowpass`; it needs
        ``fc - transition >= 0``.
    axis, attenuation, c, offset, d, check_finite, pad, method, workers, **search
        As in :func:`lowpass`.

    Returns
    -------
    numpy.ndarray
        The filtered signal, of ``x``'s shape and dtype rules as in :func:`lowpass`.

    Raises
    ------
    TypeError, ValueError
        As :func:`lowpass`.

    Warns
    -----
    UserWarning
        As :func:`lowpass`; here a cutoff at or above ``fs / 2`` means silence.

    See Also
    --------
    lowpass : the options in full, the roll-off and the transition.

    Notes
    -----
    The gain is exactly 1.0 from ``fc`` up and ``exp(-c * (fc - f + offset) ** d)`` below it.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> x = np.ones(16) + np.cos(np.pi * np.arange(16))  # DC plus the highest frequency
    >>> vumo.highpass(x, 16.0, 4.0, pad="none").round(6)[:4]  # one period: no ringing
    array([ 1., -1.,  1., -1.])
    """
    spec = filter_spec(HIGHPASS, fs, (fc,), c, offset, d, transition, attenuation, search)
    return apply_filter(spec, x, axis, pad, workers, check_finite, method)


def bandpass(
    x: npt.ArrayLike,
    fs: float,
    fc_low: float,
    fc_high: float,
    *,
    axis: int = -1,
    transition: Transition = AUTO,
    attenuation: float | None = None,
    c: float | None = None,
    offset: float | None = None,
    d: float | Literal["auto"] | None = None,
    check_finite: bool = True,
    pad: Pad = "fast",
    method: Method = None,
    workers: int | None = None,
    **search: Unpack[SearchControls],
) -> FloatArray:
    """Keep the frequencies from ``fc_low`` to ``fc_high`` and roll off the others.

    Parameters
    ----------
    x : array_like
        Real signal, or a Dask array as in :func:`lowpass`.
    fs : float
        Sampling rate.
    fc_low, fc_high : float
        Edges of the pass band, ``0 < fc_low < fc_high``; bins on an edge pass unchanged.
    transition : float, (float, float), 'auto' or None, optional
        Width of each edge's roll-off to ``-attenuation`` dB, as in :func:`lowpass`, or a
        ``(low edge, high edge)`` pair of widths; it needs ``fc_low - low >= 0`` and
        ``fc_high + high <= fs / 2``. ``'auto'`` (default) picks a width per edge with
        :func:`auto_transition`.
    axis, attenuation, c, offset, d, check_finite, pad, method, workers, **search
        As in :func:`lowpass`.

    Returns
    -------
    numpy.ndarray
        The filtered signal, of ``x``'s shape and dtype rules as in :func:`lowpass`.

    Raises
    ------
    TypeError, ValueError
        As :func:`lowpass`.

    Warns
    -----
    UserWarning
        As :func:`lowpass`; here an ``fc_low`` at or above ``fs / 2`` means silence, and an
        ``fc_high`` there removes nothing (a highpass at ``fc_low``).

    See Also
    --------
    bandstop : the complement, the band removed.
    lowpass : the options in full, the roll-off and the transition.

    Notes
    -----
    The gain is the product of a highpass at ``fc_low`` and a lowpass at ``fc_high``, each
    with its edge's roll-off (the same one unless a pair of widths is given): exactly 1.0
    from ``fc_low`` to ``fc_high``. With two widths the filter rings as long as the
    narrower edge's transition.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> voice = np.random.default_rng(0).standard_normal((2, 16000))  # two channels
    >>> vumo.bandpass(voice, 16000.0, 300.0, 3400.0).shape
    (2, 16000)
    """
    cutoffs = (fc_low, fc_high)
    spec = filter_spec(BANDPASS, fs, cutoffs, c, offset, d, transition, attenuation, search)
    return apply_filter(spec, x, axis, pad, workers, check_finite, method)


def bandstop(
    x: npt.ArrayLike,
    fs: float,
    fc_low: float,
    fc_high: float,
    *,
    axis: int = -1,
    transition: Transition = AUTO,
    attenuation: float | None = None,
    c: float | None = None,
    offset: float | None = None,
    d: float | Literal["auto"] | None = None,
    check_finite: bool = True,
    pad: Pad = "fast",
    method: Method = None,
    workers: int | None = None,
    **search: Unpack[SearchControls],
) -> FloatArray:
    """Remove the frequencies from ``fc_low`` to ``fc_high`` and keep the others.

    Parameters
    ----------
    x : array_like
        Real signal, or a Dask array as in :func:`lowpass`.
    fs : float
        Sampling rate.
    fc_low, fc_high : float
        Edges of the stop band, ``0 < fc_low < fc_high``; bins at or below ``fc_low`` and at
        or above ``fc_high`` pass unchanged.
    transition : float, (float, float), 'auto' or None, optional
        Width of each edge's roll-off into the stop band down to ``-attenuation`` dB, as in
        :func:`lowpass`, or a ``(low edge, high edge)`` pair of widths; the two add up to at
        most ``fc_high - fc_low``. ``'auto'`` (default) picks a width per edge with
        :func:`auto_transition`.
    axis, attenuation, c, offset, check_finite, pad, method, workers, **search
        As in :func:`lowpass`.
    d : float or 'auto', optional
        As in :func:`lowpass`; ``'auto'`` takes the larger of the exponents that
        :func:`auto_d` chooses for a lowpass at ``fc_low`` and a highpass at ``fc_high``.

    Returns
    -------
    numpy.ndarray
        The filtered signal, of ``x``'s shape and dtype rules as in :func:`lowpass`.

    Raises
    ------
    TypeError, ValueError
        As :func:`lowpass`.

    Warns
    -----
    UserWarning
        As :func:`lowpass`; here an ``fc_low`` at or above ``fs / 2`` removes nothing, and an
        ``fc_high`` there removes everything above ``fc_low`` (a lowpass at ``fc_low``).

    See Also
    --------
    bandpass : the complement, the band kept.
    lowpass : the options in full, the roll-off and the transition.

    Notes
    -----
    The gain is exactly 1.0 up to ``fc_low`` and from ``fc_high`` up; between them it is the
    larger of a lowpass roll-off from ``fc_low`` and a highpass roll-off from ``fc_high``
    (the core's templates, unchanged), so with transitions ``W_low`` and ``W_high`` it is at
    most ``-attenuation`` dB from ``fc_low + W_low`` to ``fc_high - W_high``.

    Examples
    --------
    >>> import numpy as np
    >>> import vumo
    >>> fs = 1000.0
    >>> t = np.arange(10000) / fs
    >>> tone, hum = np.sin(2 * np.pi * 20 * t), 0.5 * np.sin(2 * np.pi * 50 * t)
    >>> y = vumo.bandstop(tone + hum, fs, 45.0, 55.0, transition=5.0, pad="none")
    >>> bool(np.abs(y - tone).max() < 1e-5)
    True
    """
    cutoffs = (fc_low, fc_high)
    spec = filter_spec(BANDSTOP, fs, cutoffs, c, offset, d, transition, attenuation, search)
    return apply_filter(spec, x, axis, pad, workers, check_finite, method)
