"""The real transforms of the engine: SciPy's own FFT, or the backend a user has set.

The transforms go through the public ``scipy.fft`` functions whenever a ``scipy.fft`` backend is
set (``set_backend``, ``set_global_backend``, ``register_backend``): the user's choice reaches
every transform. With no backend set, public ``scipy.fft`` would only hand the call to SciPy's
own FFT; the engine calls that FFT's entry points itself, which take an output array: the
inverse is written straight into the filter's output rather than copied there, and the
spectrum into a buffer a thread reuses from block to block. The arithmetic is the same call
with the same arguments, so the results are the same bit for bit (tested both ways).

``set_backend`` is local to the thread that enters it: the state of the backends is read once
per call, in the caller's thread, and carried into the engine's worker threads (and, for a Dask
computation, from the thread that calls ``compute()`` into its tasks: see ``_dask``).
"""

from __future__ import annotations

import contextlib
import contextvars
import threading
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt
import scipy.fft

try:  # SciPy's internals: without them, every transform takes the public path.
    from scipy._lib import uarray as _uarray
    from scipy.fft._backend import _ScipyBackend
except ImportError:  # pragma: no cover - another SciPy layout
    _uarray = _ScipyBackend = None

try:  # SciPy's own FFT: DUCC in recent SciPy, pocketfft in older (the same entry points).
    from scipy.fft._duccfft import pyduccfft as _ducc
except ImportError:  # pragma: no cover - depends on the installed SciPy
    try:
        from scipy.fft._pocketfft import pypocketfft as _ducc
    except ImportError:
        _ducc = None

# The entry points with an output array, as SciPy's rfft and irfft call them.
_direct = (
    _uarray is not None
    and callable(getattr(_ducc, "r2c", None))
    and callable(getattr(_ducc, "c2r", None))
)

# The domains whose backends reach scipy.fft: uarray's domains nest by their dotted names.
_DOMAINS = ("numpy", "numpy.scipy", "numpy.scipy.fft")
# Normalisation codes of SciPy's FFT: none forward, 1/n on the way back (norm="backward").
_FORWARD_NORM, _INVERSE_NORM = 0, 2


def _no_backend_set(state: Any) -> bool:
    """Whether ``state`` leaves scipy.fft to SciPy's own FFT: no backend set, registered or
    skipped, globally or in this thread."""
    try:
        global_state, local_state, _ = state._pickle()
        for domain in _DOMAINS:
            if domain in global_state:
                (backend, _, _), registered, _ = global_state[domain]
                if registered or backend not in (None, _ScipyBackend):
                    return False
            if domain in local_state:
                skipped, active = local_state[domain]
                if skipped or active:
                    return False
    except (AttributeError, TypeError, ValueError):  # pragma: no cover - another uarray
        return False
    return True


class BackendsState:
    """The scipy.fft backends one thread sees, to be seen in other threads."""

    __slots__ = ("_state", "_thread")

    def __init__(self) -> None:
        self._state = _uarray.get_state() if _uarray is not None else None
        self._thread = threading.get_ident()

    @classmethod
    def current(cls) -> BackendsState:
        """The backends that count in this thread: those it inherits, else its own."""
        inherited = INHERITED_BACKENDS.get()
        return cls() if inherited is None else inherited

    @contextlib.contextmanager
    def entered(self) -> Iterator[None]:
        """These backends in this thread.

        The thread they were read in sees them already, and is left alone: uarray's state
        set within a state set in the same thread loses its way (a backend that hands a
        transform on to SciPy's own was handed it again, endlessly).
        """
        if self._state is None or threading.get_ident() == self._thread:
            # Nor is uarray's state read in a thread that has set one: two threads that read
            # the same state they had set at the same time crashed.
            yield
            return
        with _uarray.set_state(self._state):
            yield


# The backends a thread inherits in place of its own: a Dask computation's tasks run on Dask's
# threads, and take the backends of the thread that called compute() (see _dask).
INHERITED_BACKENDS: contextvars.ContextVar[BackendsState | None] = contextvars.ContextVar(
    "vumo_inherited_backends", default=None
)


class Transforms:
    """The forward and inverse real transforms for one filter call.

    Made in the caller's thread: ``direct`` says whether SciPy's own FFT is called straight
    (no backend set); worker threads enter ``in_thread()`` to see the caller's backends.
    """

    __slots__ = ("_backends", "direct")

    def __init__(self, direct: bool | None = None) -> None:
        self._backends = BackendsState.current()
        state = self._backends._state
        if direct is None:
            direct = _direct and state is not None and _no_backend_set(state)
        self.direct = direct

    @contextlib.contextmanager
    def in_thread(self) -> Iterator[None]:
        """The caller's backends in a worker thread (the direct path needs none)."""
        if self.direct:
            yield
            return
        with self._backends.entered():
            yield

    def forward(
        self,
        signal: npt.NDArray[Any],
        n: int,
        axis: int,
        workers: int,
        out: npt.NDArray[Any] | None = None,
    ) -> npt.NDArray[Any]:
        """The rfft of ``signal`` (float32 or float64) along ``axis``, zero-padded to ``n``.

        ``out``, when given and taken, receives the spectrum; the result is the array that
        holds it either way.
        """
        if not self.direct:
            spectrum: npt.NDArray[Any] = scipy.fft.rfft(signal, n=n, axis=axis, workers=workers)
            return spectrum
        if signal.shape[axis] != n:
            signal = _zero_padded(signal, n, axis)
        result: npt.NDArray[Any] = _ducc.r2c(signal, (axis,), True, _FORWARD_NORM, out, workers)
        return result

    def inverse(
        self,
        spectrum: npt.NDArray[Any],
        n: int,
        axis: int,
        workers: int,
        out: npt.NDArray[Any] | None = None,
    ) -> npt.NDArray[Any]:
        """The irfft of ``spectrum`` along ``axis``, ``n`` samples long; ``spectrum`` may be
        overwritten. With ``out`` the samples are written there and ``out`` is returned."""
        if self.direct:
            result: npt.NDArray[Any] = _ducc.c2r(
                spectrum, (axis,), n, False, _INVERSE_NORM, out, workers
            )
            return result
        filtered: npt.NDArray[Any] = scipy.fft.irfft(
            spectrum, n=n, axis=axis, workers=workers, overwrite_x=True
        )
        if out is None:
            return filtered
        out[...] = filtered
        return out


def _zero_padded(signal: npt.NDArray[Any], n: int, axis: int) -> npt.NDArray[Any]:
    # As scipy.fft pads: the samples, then zeros, in a new array.
    shape = list(signal.shape)
    shape[axis] = n
    padded = np.zeros(shape, dtype=signal.dtype)
    padded[(slice(None),) * (axis % signal.ndim) + (slice(0, signal.shape[axis]),)] = signal
    return padded
