"""The supported Python versions are stated once and kept in step: requires-python's floor,
one classifier per version from there, and a wheel build for each of them."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

tomllib = pytest.importorskip("tomllib")  # Python 3.11 and later

PYPROJECT = tomllib.loads(
    (Path(__file__).resolve().parents[1] / "pyproject.toml").read_text(encoding="utf-8")
)


def test_classifiers_and_wheels_cover_the_same_python_versions() -> None:
    project = PYPROJECT["project"]
    floor = re.fullmatch(r">=\s*3\.(\d+)", project["requires-python"])
    assert floor is not None, project["requires-python"]
    classified = [
        int(match[1])
        for classifier in project["classifiers"]
        if (match := re.fullmatch(r"Programming Language :: Python :: 3\.(\d+)", classifier))
    ]
    assert classified == list(range(int(floor[1]), max(classified) + 1))
    built = [
        int(minor)
        for minor in re.findall(r"cp3(\d+)-\*", PYPROJECT["tool"]["cibuildwheel"]["build"])
    ]
    assert built == classified
