"""The gallery's worked examples: each runs alone, warns of nothing, writes nothing where it
lives, and prints the figures that the documentation quotes."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

# For each example, the lines it prints that carry a claim, and the claim on their numbers.
Claim = tuple[str, Callable[..., bool]]
CLAIMS: dict[str, list[Claim]] = {
    "hum_removal.py": [
        (r"the bin at 50 Hz: (\S+) dB lower", lambda drop: float(drop) >= 90.0),
        (r"energy below 40 Hz: changed by (\S+) dB", lambda change: abs(float(change)) < 1e-3),
        (r"energy above 60 Hz: changed by (\S+) dB", lambda change: abs(float(change)) < 1e-3),
        (
            r"the bins at 50, 100, 150, 200 Hz: (\S+), (\S+), (\S+), (\S+) dB lower",
            lambda *drops: min(float(drop) for drop in drops) >= 100.0,
        ),
        (r"outside the notches: changed by (\S+) dB", lambda change: abs(float(change)) < 1e-3),
    ],
    "ringing.py": [
        # The brick wall rings on; each transition is below its attenuation beyond 5 / W.
        (r"explicit roll-off \S+ \S+ \S+\s+\S+ dB\s+(\S+) dB", lambda at_50: float(at_50) > -60.0),
        (r"transition='auto' \(250\)\s+\S+ dB\s+(\S+) dB", lambda at_50: float(at_50) < -100),
        (r"transition=500, attenuation=100\s+(\S+) dB", lambda at_10: float(at_10) < -100.0),
        (r"transition=100, attenuation=100\s+\S+ dB\s+(\S+) dB", lambda at_50: float(at_50) < -100),
    ],
    "designing_a_filter.py": [
        (r"same template: (\w+) (\w+)", lambda *same: same == ("True", "True")),
        *(
            (
                rf"{kind}\s+at\s+{depth} dB: .* (\w+); from W on at most (\S+) dB",
                lambda exact, deepest, depth=depth: exact == "True" and float(deepest) <= -depth,
            )
            for kind in ("lowpass", "highpass", "bandpass", "bandstop")
            for depth in (60, 100)
        ),
    ],
    "streaming.py": [
        (r"(\d+) frames in,\s+(\d+) out after the flush", lambda n_in, n_out: n_in == n_out),
        (r"bit for bit the same: (\w+)", lambda same: same == "True"),
    ],
    "dask_along_time.py": [
        (r"bit for bit NumPy's method='overlap': (\w+)", lambda same: same == "True"),
        (r"from method='whole': (\S+) of the peak", lambda largest: float(largest) <= 1e-4),
    ],
}


# Each example writes its picture to a file when given one, the ringing also with --save.
ARGUMENTS = {name: ("figure.png",) for name in CLAIMS} | {"ringing.py": ("--save", "figure.png")}


def run_example(name: str, folder: Path, *arguments: str) -> str:
    """Run one example as a script from ``folder``, its temporary files there too."""
    scratch = folder / "tmp"
    scratch.mkdir()
    beside = sorted(EXAMPLES.iterdir())
    environment = {**os.environ, "MPLBACKEND": "Agg", "TMPDIR": str(scratch)}
    completed = subprocess.run(
        [sys.executable, "-W", "error", str(EXAMPLES / name), *arguments],
        check=False,
        cwd=folder,
        env=environment,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    assert sorted(EXAMPLES.iterdir()) == beside
    assert list(scratch.iterdir()) == []
    return completed.stdout


@pytest.mark.parametrize("name", sorted(CLAIMS))
def test_example_prints_its_claims(name: str, tmp_path: Path) -> None:
    pytest.importorskip("matplotlib")
    arguments = ARGUMENTS.get(name, ())
    output = run_example(name, tmp_path, *arguments)
    for pattern, holds in CLAIMS[name]:
        found = re.search(pattern, output)
        assert found is not None, f"{name} printed no line matching {pattern!r}:\n{output}"
        assert holds(*found.groups()), found.group(0)
    saved = sorted(path.name for path in tmp_path.iterdir() if path.name != "tmp")
    assert saved == [value for value in arguments if value.endswith(".png")]
    for picture in saved:
        assert (tmp_path / picture).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
