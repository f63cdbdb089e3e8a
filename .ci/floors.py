"""Prints a pip constraints file pinning every runtime dependency that the suite runs with (the
dependencies, and the extras that the `test` extra installs) to its declared floor, so that CI
can run the suite against the oldest versions the project claims to support:

    python .ci/floors.py > floors.txt
    pip install --only-binary=:all: -c floors.txt "dist/vumo-...whl[test]"

A runtime dependency without a `>=` floor is refused: every claim is tested. An extra that the
`test` extra does not install (its floors would not be run) is named on standard error.
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import tomllib

REQUIREMENT = re.compile(
    r"^(?P<name>[A-Za-z0-9._-]+)(\[(?P<extras>[^]]*)\])?\s*(?P<specifiers>.*)$"
)


def parse(requirement: str) -> re.Match[str]:
    match = REQUIREMENT.match(requirement)
    if match is None:
        sys.exit(f"cannot read the requirement {requirement!r}")
    return match


def floors(pyproject: dict[str, object]) -> dict[str, str]:
    project = pyproject["project"]
    assert isinstance(project, dict)
    extras = project["optional-dependencies"]
    # What `pip install ".[test]"` brings of the project's own extras: vumo[cli,plot,...].
    tested = {
        extra.strip()
        for requirement in extras["test"]
        if (match := parse(requirement))["name"] == project["name"] and match["extras"]
        for extra in match["extras"].split(",")
    }
    requirements = list(project["dependencies"])
    for extra, listed in extras.items():
        if extra in tested:
            requirements += listed
        elif extra != "test":
            print(f"floors not run: the extra {extra!r} ({', '.join(listed)})", file=sys.stderr)
    pins: dict[str, str] = {}
    for requirement in requirements:
        match = parse(requirement)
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
