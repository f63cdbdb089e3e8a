"""Prints a pip constraints file pinning every runtime dependency (the dependencies and the
user-facing extras) to its declared floor, so that CI can run the suite against the oldest
versions the project claims to support:

    python .ci/floors.py > floors.txt
    pip install --only-binary=:all: -c floors.txt "dist/vumo-...whl[test]"

A runtime dependency without a `>=` floor is refused: every claim is tested.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import tomllib

# Extras that hold the project's own test tools rather than what a user installs to run it.
NOT_RUNTIME = {"test"}
REQUIREMENT = re.compile(r"^(?P<name>[A-Za-z0-9._-]+)(\[[^]]*\])?\s*(?P<specifiers>.*)$")


def floors(pyproject: dict[str, object]) -> dict[str, str]:
    project = pyproject["project"]
    assert isinstance(project, dict)
    requirements = list(project["dependencies"])
    for extra, listed in project["optional-dependencies"].items():
        if extra not in NOT_RUNTIME:
            requirements += listed
    pins: dict[str, str] = {}
    for requirement in requirements:
        match = REQUIREMENT.match(requirement)
        if match is None or match["name"] == project["name"]:
            continue
        floor = re.search(r">=\s*([0-9][^,;\s]*)", match["specifiers"])
        if floor is None:
            sys.exit(f"{requirement!r} declares no floor (>=): the floors run cannot test it")
        pins[match["name"].lower()] = floor[1]
    return pins


def main() -> None:
    root = Path(__file__).resolve().parents[1]
    pyproject = tomllib.loads((root / "pyproject.toml").read_text(encoding="utf-8"))
    for name, version in sorted(floors(pyproject).items()):
        print(f"{name}=={version}")


if __name__ == "__main__":
    main()
