"""Checks of what users hand the filters and the template functions.

Refuse what cannot give a meaningful result (non-finite samples or frequencies, masked arrays)
and warn about calls that run but most likely do not do what was meant (a cutoff at or above
the Nyquist frequency, a filter axis that looks like channels).
"""

from __future__ import annotations

import inspect
import math
import operator
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, TypeAlias

import numpy as np
import numpy.typing as npt

# A filter axis shorter than this while another axis has at least LONG_AXIS samples looks like
# the channels of a (frames, channels) recording rather than time.
SHORT_AXIS = 16
LONG_AXIS = 256
# A call that keeps less than this share of its input's energy most likely missed its band.
QUIET_DB = -40.0
# Elements per step of the exact scan for non-finite samples: its temporaries stay small
# whatever the size of the signal.
_SCAN_STEP = 1 << 16
# The folder of the library's modules: a warning points at the first frame outside them (the
# user's call, or the command line's, whose modules are in a folder below).
_LIBRARY_FOLDER = os.path.dirname(os.path.abspath(__file__))


@dataclass(frozen=True)
class Argument:
    """An argument as a message names it: ``name=value``, or the ``name`` alone."""

    name: str
    value: str | None = None

    def __str__(self) -> str:
        return self.name if self.value is None else f"{self.name}={self.value}"


Piece: TypeAlias = str | Argument


class NamesArguments(Exception):
    """An error or warning whose mentions of the call's arguments are kept apart from its
    text, so that a front end can name them its own way (the command line as its options).

    ``str()`` gives the message with the arguments as a Python call names them.

    ``spoken``: the words of a front end that names the arguments its own way, where they
    differ from the Python message (which a user's code may have matched): the values given,
    and what to do, ``--fc-low 3000 must be below --fc-high 300: swap them?``.
    """

    pieces: tuple[Piece, ...]
    spoken: tuple[Piece, ...]

    def __init__(self, *pieces: Piece, spoken: tuple[Piece, ...] | None = None) -> None:
        self.pieces = pieces
        self.spoken = pieces if spoken is None else spoken
        super().__init__("".join(map(str, pieces)))

    def spelled(self, spell: Callable[[Argument], str]) -> str:
        """The message in a front end's words, each argument named by ``spell``."""
        return "".join(piece if isinstance(piece, str) else spell(piece) for piece in self.spoken)

    def prefixed(self, *pieces: Piece) -> NamesArguments:
        """The same refusal, of the same type, its words led by ``pieces`` in both dialects."""
        return type(self)(*pieces, *self.pieces, spoken=(*pieces, *self.spoken))


class ArgumentError(NamesArguments, ValueError):
    """A value refused for one of the call's arguments."""


class ArgumentTypeError(NamesArguments, TypeError):
    """An argument of a type the call does not take."""


class ArgumentWarning(NamesArguments, UserWarning):
    """A call that runs but, by its arguments, most likely not as meant."""


def user_stacklevel() -> int:
    """The ``stacklevel`` that points a warning issued by this function's caller at the first
    frame outside the library's modules."""
    frame = inspect.currentframe()
    frame = None if frame is None else frame.f_back
    level = 1
    while frame is not None and (
        os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _LIBRARY_FOLDER
    ):
        frame = frame.f_back
        level += 1
    return level


def is_dask_array(x: object) -> bool:
    """Whether ``x`` is a Dask array (not a Delayed, a DataFrame or another Dask object).

    Looked up in ``sys.modules`` so that NumPy work never imports Dask: an object cannot be a
    Dask array unless ``dask.array`` has been imported.
    """
    module = sys.modules.get("dask.array")
    array_type = getattr(module, "Array", None)
    return isinstance(array_type, type) and isinstance(x, array_type)


def _is_masked(x: object) -> bool:
    # Same lookup as for Dask: without numpy.ma imported there is no masked array.
    module = sys.modules.get("numpy.ma")
    return module is not None and isinstance(x, module.MaskedArray)


def signal_array(x: npt.ArrayLike) -> Any:
    """The signal as an array in native byte order; a Dask array stays a Dask array.

    A masked array is refused: filtering would spread its masked values over the whole signal.
    """
    array: Any = x
    # A plain ndarray, the usual case, skips the look-ups.
    if type(x) is not np.ndarray:
        dask_array = is_dask_array(x)
        if _is_masked(x) or (dask_array and _is_masked(array._meta)):
            raise TypeError(
                "masked arrays are not supported: the masked samples would leak into the "
                "output; fill them first, e.g. x.filled(0)"
            )
        if not dask_array:
            _refuse_other_dask_objects(x)
            array = np.asarray(x)
    dtype = np.dtype(array.dtype)
    # Swapped bytes would otherwise turn float32 into float64 on the way through the FFT.
    if dtype.kind in "biuf" and not dtype.isnative:
        array = array.astype(dtype.newbyteorder("="))
    return array


def _refuse_other_dask_objects(x: object) -> None:
    # A Delayed, Bag or DataFrame would become a meaningless object array, or be computed
    # whole on the spot; so would a distributed Future, whose result lives on a cluster.
    kind = type(x)
    package = kind.__module__.partition(".")[0]
    name = f"{kind.__module__}.{kind.__qualname__}"
    if package == "distributed":
        raise TypeError(
            f"x is a {name}, not an array: vumo filters NumPy and Dask arrays; gather its "
            "result first (future.result() or client.gather(future))"
        )
    if package == "dask":
        raise TypeError(
            f"x is a {name}, not an array: vumo filters NumPy and Dask arrays; compute it or "
            "make it a Dask array first"
        )


def available_cores() -> int:
    """The number of cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def resolve_workers(workers: int | None) -> int:
    """The thread count for ``workers``: None for every core; negative counts back as scipy's."""
    if workers is None:
        return available_cores()
    count = integer_argument(workers, "workers", "must be None or an integer")
    if count == 0:
        raise ArgumentError(Argument("workers"), " must not be 0")
    if count < 0:
        # As in scipy.fft: -1 is every core, -2 all but one, and no further back than that.
        cores = available_cores()
        if count < -cores:
            raise ValueError(
                f"workers value out of range; got {count}, must not be less than {-cores}"
            )
        return cores + 1 + count
    return count


def output_dtype(dtype: np.dtype[Any]) -> np.dtype[Any]:
    """The precision of the transforms and of the result: float32 stays float32, every other
    real type (integers, float64, float16) is float64."""
    if dtype.kind == "f" and dtype.itemsize == 4:
        return np.dtype(np.float32)
    if dtype.kind in "biuf":
        return np.dtype(np.float64)
    if dtype.kind == "c":
        raise TypeError(f"complex input is not supported: vumo filters real signals (got {dtype})")
    raise TypeError(f"x must hold real numbers, got dtype {dtype}")


def integer_argument(value: object, name: str, expected: str) -> int:
    """``value`` as an integer, or a ``TypeError`` "{name} {expected}, got ..."; a bool is
    refused too, since True would otherwise pass as 1."""
    if isinstance(value, bool):
        raise ArgumentTypeError(Argument(name), f" {expected}, got {value!r}")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise ArgumentTypeError(
            Argument(name), f" {expected}, got {type(value).__name__}"
        ) from None


def check_length(n: object) -> int:
    """``n`` as an integer, or a ``TypeError`` that says it must be one (not a bool)."""
    if isinstance(n, bool):
        raise TypeError(f"n must be an integer, got {n!r}")
    try:
        return operator.index(n)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"n must be an integer, got {type(n).__name__}") from None


# The types of the numbers users pass most: nothing to check beyond their type.
_PLAIN_NUMBERS = (float, int)


def refuse_non_real(name: str, value: object) -> None:
    """Refuse a bool or a complex number where a real number is taken.

    Both would pass for one (``float(True)`` is 1.0, and ``100 + 0j == 100.0`` with the same
    hash, so a cache keyed by the arguments would take it for the float), so they are refused
    by type, before any cache is read.
    """
    if type(value) in _PLAIN_NUMBERS:
        return
    kind = getattr(getattr(value, "dtype", None), "kind", None)
    # A NumPy scalar is shown as the Python number it holds: its repr changed with NumPy 2.
    shown = repr(value.item() if isinstance(value, np.generic) else value)
    if isinstance(value, bool) or kind == "b":
        raise ArgumentTypeError(Argument(name), f" must be a real number, not a bool: got {shown}")
    if isinstance(value, complex) or kind == "c":
        raise ArgumentTypeError(Argument(name), f" must be a real number, got the complex {shown}")


def float_argument(name: str, value: object) -> float:
    """``value`` as the double the core computes with, or an error naming ``name``.

    Takes what the core takes (numbers, NumPy scalars), never a string, a bool or a complex
    number; an integer beyond the range of a double is a ``ValueError`` rather than a bare
    ``OverflowError``.
    """
    if isinstance(value, float):
        return value
    if isinstance(value, (str, bytes)):
        raise ArgumentTypeError(Argument(name), f" must be a number, got {type(value).__name__}")
    refuse_non_real(name, value)
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise ArgumentError(
            Argument(name), f" is beyond the range of a double, got {_magnitude(value)}"
        ) from None
    except (TypeError, ValueError):
        raise ArgumentTypeError(
            Argument(name), f" must be a number, got {type(value).__name__}"
        ) from None


def positive_number(name: str, value: object) -> float:
    number = float_argument(name, value)
    if not (math.isfinite(number) and number > 0):
        raise ArgumentError(Argument(name), f" must be finite and > 0, got {number!r}")
    return number


def _magnitude(value: object) -> str:
    try:
        digits = int(abs(operator.index(value)).bit_length() * math.log10(2))  # type: ignore[arg-type]
    except TypeError:
        return type(value).__name__
    return f"an integer of about 10**{digits}"


def check_frequencies(fs: object, names: Sequence[str], cutoffs: Sequence[object]) -> None:
    """Refuse a sampling rate or cutoff that is not a finite number.

    ``names`` are the cutoffs' names (``fc``, or ``fc_low`` and ``fc_high``), for the message.
    """
    try:
        if math.isfinite(fs) and all(map(math.isfinite, cutoffs)):  # type: ignore[arg-type]
            return
    except (TypeError, OverflowError):
        pass  # the loop below names the culprit
    for name, value in zip(("fs", *names), (fs, *cutoffs)):
        try:
            finite = math.isfinite(value)  # type: ignore[arg-type]
        except TypeError:
            raise ArgumentTypeError(
                Argument(name), f" must be a number, got {type(value).__name__}"
            ) from None
        except OverflowError:
            raise ArgumentError(
                Argument(name), f" must be finite, got {_magnitude(value)}"
            ) from None
        if not finite:
            raise ArgumentError(Argument(name), f" must be finite, got {value}")


def _where(index: tuple[int, ...]) -> str:
    return str(index[0]) if len(index) == 1 else str(index)


def _first_non_finite(samples: npt.NDArray[Any]) -> tuple[int, int]:
    """The number of non-finite samples and the C-order flat index of the first (-1 if none).

    Walks the signal in C order a bounded step at a time, so that a huge signal needs no
    boolean array of its own size.
    """
    count, first, start = 0, -1, 0
    steps = np.nditer(
        samples,
        flags=["external_loop", "buffered"],
        order="C",
        buffersize=_SCAN_STEP,
    )
    for step in steps:
        # The iterator reuses its buffer: each step is read before the next one is taken.
        bad = ~np.isfinite(step)
        found = int(np.count_nonzero(bad))
        if found and first < 0:
            first = start + int(np.argmax(bad))
        count += found
        start += bad.size
    return count, first


def check_finite_samples(samples: npt.NDArray[Any], origin: tuple[int, ...] = ()) -> None:
    """Refuse a signal holding NaN or infinity: its filtered signal would be NaN throughout.

    ``origin`` is where ``samples`` starts in the whole signal when it is one block of it.
    """
    dtype = samples.dtype
    if dtype.kind != "f":
        return
    if samples.size <= _SCAN_STEP:
        # Small signals: the exact test is the cheapest, and its temporary is small.
        if np.isfinite(samples).all():
            return
    else:
        # One pass without a temporary settles the usual case: the sum is finite only if
        # every sample is. Huge finite samples can overflow it, so a non-finite sum only
        # calls for the exact scan.
        with np.errstate(over="ignore", invalid="ignore"):
            total = samples.sum(dtype=np.float32) if dtype.itemsize < 4 else samples.sum()
        if math.isfinite(total):
            return
    count, first = _first_non_finite(samples)
    if count == 0:
        return
    local = np.unravel_index(first, samples.shape)
    index = tuple(int(start + i) for start, i in zip(origin or (0,) * samples.ndim, local))
    holder = "x"
    if origin:
        stops = (start + size for start, size in zip(origin, samples.shape))
        holder = "the block x[" + ", ".join(f"{a}:{b}" for a, b in zip(origin, stops)) + "]"
    raise ValueError(
        f"{holder} has {count} sample(s) that are not finite (NaN or infinity), the first at "
        f"index {_where(index)}: the filtered signal would be NaN"
    )


Refusal = Callable[[], object]


class BlockFunction(Protocol):
    def __call__(
        self, block: npt.NDArray[Any], *, refuse_non_finite: Refusal | None = None
    ) -> npt.NDArray[Any]: ...


class FiniteBlocksOnly:
    """A block filter for Dask that refuses a block holding non-finite samples.

    Dask signals are checked block by block where the blocks are filtered, as a full pass over
    the data before building the graph would compute it twice; the error then comes from the
    computation (``compute()``, ``persist()``...), naming the block and the sample's index in
    the whole array. The filter finds them in the block's spectra and only then scans the
    block for the message.
    """

    def __init__(self, filter_block: BlockFunction) -> None:
        self.filter_block = filter_block

    def __call__(
        self, block: npt.NDArray[Any], block_info: dict[Any, Any] | None = None
    ) -> npt.NDArray[Any]:
        origin: tuple[int, ...] = ()
        if block_info is not None and 0 in block_info:
            origin = tuple(start for start, _ in block_info[0]["array-location"])

        def refuse() -> None:
            check_finite_samples(block, origin)

        return self.filter_block(block, refuse_non_finite=refuse)


def warn_about_the_axis(shape: tuple[int, ...], axis: int) -> None:
    """Warn when the filter axis is very short while another axis is long: likely channels."""
    n = shape[axis]
    if n >= SHORT_AXIS:
        return
    others = [(size, i) for i, size in enumerate(shape) if i != axis and not math.isnan(size)]
    if not others:
        return
    longest, time_axis = max(others, key=lambda other: (other[0], -other[1]))
    if longest < LONG_AXIS:
        return
    warnings.warn(
        ArgumentWarning(
            f"filtering along axis {axis}, which has only {n} samples, while axis {time_axis} "
            f"has {longest}: if axis {time_axis} is time (as in soundfile's (frames, channels)), "
            "pass ",
            Argument("axis", str(time_axis)),
        ),
        stacklevel=user_stacklevel(),
    )


def number_text(value: float) -> str:
    """A float as short as it prints exactly, without a trailing '.0'."""
    return repr(value).removesuffix(".0")


def warn_about_the_cutoffs(
    kind: str,
    fs: float,
    names: Sequence[str],
    cutoffs: Sequence[float],
    stops: Sequence[float],
) -> bool:
    """Warn when a cutoff is at or above the Nyquist frequency ``fs / 2``; say whether it did.

    Only for values the core accepts, so that a call it refuses gives its error alone.
    ``names`` are the cutoffs' names, in their order (the highest last), and ``stops`` the
    side of each that its stop band lies on (> 0 above, < 0 below).
    """
    nyquist = fs / 2
    if cutoffs[-1] < nyquist:
        return False
    values = list(cutoffs)
    if not (fs > 0 and values[0] > 0 and values == sorted(set(values))):
        return False
    index = next(i for i, value in enumerate(values) if value >= nyquist)
    name, value = names[index], values[index]
    lowest = Argument(names[0], f"{values[0]:g}")
    effect: tuple[Piece, ...]
    if index == 0:
        # Nothing is left of the edge but its pass side, or its stop side.
        effect = (
            ("every frequency passes: the output is the input",)
            if stops[0] > 0
            else ("nothing below it passes: the output is silence",)
        )
    elif stops[index] > 0:
        effect = ("the upper edge removes nothing: this is a highpass at ", lowest)
    else:
        effect = (f"nothing above {names[0]} passes: this is a lowpass at ", lowest)
    warnings.warn(
        ArgumentWarning(
            f"{kind}: ",
            Argument(name, f"{value:g}"),
            f" is at or above the Nyquist frequency fs/2={nyquist:g}, so ",
            *effect,
            " (are fs and the cutoffs in the same unit?)",
        ),
        stacklevel=user_stacklevel(),
    )
    return True


def is_quiet(kept_db: float | None) -> bool:
    """Whether a call kept less than ``QUIET_DB`` of its input's energy (``kept_db``; None
    where it was not tallied): most often fs and the cutoffs in different units."""
    return kept_db is not None and kept_db < QUIET_DB


def warn_if_quiet(kept_db: float | None, what: str, which: str) -> None:
    """Warn that a call kept ``kept_db`` of its input's energy where :func:`is_quiet`. ``what``
    names the filter ("lowpass at 1 Hz (fs = 44100)"), ``which`` its frequencies ("fc")."""
    if not is_quiet(kept_db):
        return
    warnings.warn(
        f"{what} kept {kept_db:.1f} dB of the signal's energy: are fs and {which} in the same "
        "unit?",
        UserWarning,
        stacklevel=user_stacklevel(),
    )
