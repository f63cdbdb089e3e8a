"""The filters on Dask arrays: lazy, block by block on a two-process cluster, equal to NumPy."""

from __future__ import annotations

import re
import subprocess
import sys
import warnings
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import vumo
from vumo._design import complement, filter_spec
from vumo._filter import apply_filter

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

FS = 1000.0

# Each filter with cutoffs that sit inside the band of every layout below.
FILTERS: dict[str, Callable[..., Any]] = {
    "lowpass": lambda x, **kw: vumo.lowpass(x, FS, 120.0, **kw),
    "highpass": lambda x, **kw: vumo.highpass(x, FS, 80.0, **kw),
    "bandpass": lambda x, **kw: vumo.bandpass(x, FS, 50.0, 200.0, **kw),
    "bandstop": lambda x, **kw: vumo.bandstop(x, FS, 50.0, 200.0, **kw),
}

# shape, chunks, filter axis, dtype: the filter axis split or already whole, odd and even
# lengths, the filter axis first, in the middle and last, and the input dtypes the filters take.
LAYOUTS = {
    "1d-split": ((1000,), (300,), 0, np.float64),
    "channels-last-odd": ((4, 999), (3, 250), -1, np.float32),
    "channels-last-whole": ((5, 512), (2, 512), 1, np.int16),
    "half-precision": ((2, 300), (1, 100), 1, np.float16),
    "samples-first-odd": ((257, 6), (64, 4), 0, np.float64),
    "middle-axis": ((3, 200, 5), (2, 64, 2), 1, np.float32),
    # One lane per block, long float32 lanes: each goes through the FFT as NumPy's call has it.
    "long-float32-one-row-chunks": ((3, 70_000), (1, 70_000), -1, np.float32),
}


@pytest.fixture(scope="module")
def client() -> Iterator[Any]:
    with (
        distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster, set_as_default=False) as client,
    ):
        yield client


def signal(shape: tuple[int, ...], dtype: Any, seed: int = 0) -> np.ndarray[Any, Any]:
    values = np.random.default_rng(seed).standard_normal(shape) * 1000.0
    return values.astype(dtype)


@pytest.mark.parametrize("d", [50.0, "auto"])
@pytest.mark.parametrize("kind", FILTERS)
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_cluster_result_equals_numpy_bit_for_bit(
    client: Any, layout: tuple[Any, ...], kind: str, d: object
) -> None:
    shape, chunks, axis, dtype = layout
    x = signal(shape, dtype)
    lazy_x = da.from_array(x, chunks=chunks)
    expected = FILTERS[kind](x, axis=axis, d=d)

    lazy = FILTERS[kind](lazy_x, axis=axis, d=d)

    assert isinstance(lazy, da.Array)
    assert lazy.shape == x.shape
    assert lazy.dtype == expected.dtype
    whole_axis = axis % x.ndim
    assert lazy.chunks == tuple(
        (x.shape[i],) if i == whole_axis else c for i, c in enumerate(lazy_x.chunks)
    )
    result = client.compute(lazy).result()
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(result, expected, strict=True)


def test_a_designed_filter_travels_as_its_design(client: Any) -> None:
    # The tasks carry the filter's design and rebuild its template where they run, padded by
    # its ringing as the NumPy path pads it.
    x = signal((4, 999), np.float32)
    lazy = vumo.bandstop(da.from_array(x, chunks=(1, 300)), FS, 40.0, 60.0, transition=10.0)
    expected = vumo.bandstop(x, FS, 40.0, 60.0, transition=10.0)
    np.testing.assert_array_equal(client.compute(lazy).result(), expected, strict=True)


@pytest.mark.parametrize("method", ["whole", "overlap"])
def test_a_composition_travels_as_its_design(client: Any, method: str) -> None:
    # A complement (1 - G), one more composition of responses, goes through the tasks on
    # other processes, whole or in chunks along time, as the NumPy path filters it.
    x = signal((3, 6000), np.float64)
    keep = complement(filter_spec("bandstop", FS, (40.0, 60.0), transition=10.0))
    lazy = apply_filter(keep, da.from_array(x, chunks=(1, 1500)), -1, "fast", None, True, method)
    expected = apply_filter(keep, x, -1, "fast", None, True, method)
    np.testing.assert_array_equal(client.compute(lazy).result(), expected, strict=True)


def test_a_future_is_refused_with_what_to_do_instead(client: Any) -> None:
    future = client.scatter(np.ones(64))
    name = f"{type(future).__module__}.{type(future).__qualname__}"
    with pytest.raises(TypeError, match=rf"^x is a {re.escape(name)}, not an array: .* gather"):
        vumo.lowpass(future, FS, 100.0)


def test_threads_of_one_process_share_the_work() -> None:
    # Dask's default scheduler without a cluster: blocks filtered concurrently in threads.
    x = signal((12, 501), np.float32)
    lazy = vumo.bandpass(da.from_array(x, chunks=(1, 167)), FS, 50.0, 200.0, d="auto")

    result = lazy.compute(scheduler="threads", num_workers=4)

    expected = vumo.bandpass(x, FS, 50.0, 200.0, d="auto")
    np.testing.assert_array_equal(result, expected, strict=True)


def test_nothing_is_read_or_filtered_until_computed(client: Any, tmp_path: Path) -> None:
    reads = tmp_path / "reads"

    # Nested, so the cluster's workers receive the function itself rather than a module name.
    def read_block(index: int) -> np.ndarray[Any, Any]:
        with reads.open("a") as log:
            log.write(f"{index}\n")
        return signal((3, 250), np.float64, seed=index)

    pieces = [
        da.from_delayed(dask.delayed(read_block)(i), shape=(3, 250), dtype=np.float64)
        for i in range(4)
    ]
    lazy_x = da.concatenate(pieces, axis=1)

    lazy = vumo.bandpass(lazy_x, FS, 50.0, 200.0, d="auto")

    assert not reads.exists()
    result = client.compute(lazy).result()
    assert sorted(reads.read_text().split()) == ["0", "1", "2", "3"]
    whole = np.concatenate([signal((3, 250), np.float64, seed=i) for i in range(4)], axis=1)
    np.testing.assert_array_equal(result, vumo.bandpass(whole, FS, 50.0, 200.0, d="auto"))


def test_channels_of_unknown_count_are_filtered(client: Any) -> None:
    x = signal((8, 300), np.float64)
    lazy_x = da.from_array(x, chunks=(3, 100))
    kept = lazy_x[lazy_x[:, 0] > 0]
    assert np.isnan(kept.shape[0])

    lazy = vumo.highpass(kept, FS, 80.0, d="auto")

    expected = vumo.highpass(x[x[:, 0] > 0], FS, 80.0, d="auto")
    np.testing.assert_array_equal(client.compute(lazy).result(), expected, strict=True)


def test_a_long_recording_ships_a_small_graph(client: Any) -> None:
    # 2**22 samples: a template of 2**21 + 1 doubles (16 MiB), which used to travel inside
    # the graph and trip distributed's large-graph warning.
    lazy_x = da.random.default_rng(7).standard_normal((1, 2**22), chunks=(1, 2**20))
    x = lazy_x.compute()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = client.compute(vumo.lowpass(lazy_x, FS, 120.0)).result()

    np.testing.assert_array_equal(result, vumo.lowpass(x, FS, 120.0), strict=True)


def test_import_and_numpy_filtering_leave_dask_unimported() -> None:
    code = (
        "import sys\n"
        "import numpy as np\n"
        "import vumo\n"
        "vumo.bandpass(np.ones((2, 64)), 1000.0, 50.0, 200.0, d='auto')\n"
        "loaded = sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed'))\n"
        "print(loaded)\n"
        "sys.exit(1 if loaded else 0)\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr


# Bad input is refused when the graph is built, with the NumPy path's own error.
BAD_INPUT = {
    "complex": (np.ones((2, 64), dtype=np.complex128), FS, {}),
    "one-sample": (np.ones((2, 1)), FS, {}),
    "axis-out-of-range": (np.ones((2, 64)), FS, {"axis": 2}),
    "negative-fs": (np.ones((2, 64)), -1.0, {}),
    "negative-fs-auto-d": (np.ones((2, 64)), -1.0, {"d": "auto"}),
}


@pytest.mark.parametrize(("x", "fs", "kwargs"), BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_fails_like_numpy_before_any_graph(
    x: np.ndarray[Any, Any], fs: float, kwargs: dict[str, Any]
) -> None:
    with pytest.raises((ValueError, TypeError)) as numpy_error:
        vumo.lowpass(x, fs, 100.0, **kwargs)
    with pytest.raises(numpy_error.type, match=re.escape(str(numpy_error.value))):
        vumo.lowpass(da.from_array(x, chunks=1), fs, 100.0, **kwargs)


class ForeignBlocks:
    """A stand-in for a non-NumPy block type (a GPU or sparse array) as Dask's metadata."""

    ndim = 2
    shape = (0, 0)
    dtype = np.dtype(np.float64)

    def __getitem__(self, index: object) -> ForeignBlocks:
        return self

    def astype(self, *args: object, **kwargs: object) -> ForeignBlocks:
        return self


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (
            lambda x: x[x[:, 0] > 0],
            ValueError,
            "unknown",
        ),
        (
            lambda x: x.map_blocks(lambda block: block, meta=ForeignBlocks()),
            TypeError,
            "NumPy blocks, not of .*ForeignBlocks",
        ),
    ],
    ids=["unknown-length-along-axis", "foreign-blocks"],
)
def test_arrays_the_blocks_cannot_be_filtered_from_are_refused(
    make: Callable[[Any], Any], error: type[Exception], message: str
) -> None:
    lazy_x = make(da.ones((6, 64), chunks=(2, 32)))
    with pytest.raises(error, match=message):
        vumo.lowpass(lazy_x, FS, 100.0, axis=0)
