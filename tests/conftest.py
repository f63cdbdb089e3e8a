"""Shared test settings: one hypothesis profile for every property test."""

from __future__ import annotations

import os

from hypothesis import HealthCheck, settings

# No per-example deadline: a sanitized build or a busy machine runs the same examples slower,
# and these tests check values, not speed. Each test sets its own max_examples, which bounds
# the run. too_slow is suppressed for the same reason: the slow part is the libm reference.
settings.register_profile(
    "vumo", deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow]
)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "vumo"))
