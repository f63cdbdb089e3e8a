"""Shared test settings: one hypothesis profile for every property test, and Ctrl-C as an
interactive run gets it; the figures the command line draws."""

from __future__ import annotations

import os
import signal
from typing import Any

import pytest
from hypothesis import HealthCheck, settings

# No per-example deadline: a sanitized build or a busy machine runs the same examples slower,
# and these tests check values, not speed. Each test sets its own max_examples, which bounds
# the run. too_slow is suppressed for the same reason: the slow part is the libm reference.
settings.register_profile(
    "vumo", deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow]
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "vumo"))

# A suite started as a background job (`.ci/run &`, cron) inherits SIGINT ignored, and Python
# then leaves it ignored: the tests of what vumo does on Ctrl-C would see nothing arrive. Give
# this process Python's own handler back; the processes it starts then get the default action.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
# Under nohup, SIGHUP comes in ignored the same way, and the command line rightly leaves it so:
# the suite's own processes get the default action back for the tests that send it.
if hasattr(signal, "SIGHUP") and signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
    signal.signal(signal.SIGHUP, signal.SIG_DFL)


@pytest.fixture
def drawn(monkeypatch: pytest.MonkeyPatch) -> list[Any]:
    """The figures the command line saves, as they were drawn."""
    pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure

    figures: list[Any] = []
    real_savefig = Figure.savefig

    def keep(self: Any, *args: Any, **kwargs: Any) -> None:
        figures.append(self)
        real_savefig(self, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", keep)
    return figures
