"""Checks what `python -m build` made: the wheel ships the package, the compiled module, its stub
and py.typed and nothing else; the source release holds no environments or build output; both
carry the LICENSE, and the metadata states it as an SPDX expression with classifiers PyPI knows
(`twine check --strict` checks the rest of the metadata).

    python .ci/check_dists.py DIST_DIR
"""

from __future__ import annotations

import sys
import tarfile
import zipfile
from email.parser import HeaderParser
from pathlib import Path, PurePosixPath

from trove_classifiers import classifiers as known_classifiers

# Never part of a release: environments, build trees, caches, compiled objects.
DEBRIS_PARTS = {
    "build",
    "dist",
    "venv",
    "__pycache__",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".hypothesis",
    "CMakeFiles",
    "CMakeCache.txt",
    "build.ninja",
}
DEBRIS_PREFIXES = (".venv", "build-", ".ninja_")
DEBRIS_SUFFIXES = (".o", ".so", ".pyd", ".pyc", ".a")


def only(dist_dir: Path, pattern: str) -> Path:
    found = sorted(dist_dir.glob(pattern))
    if len(found) != 1:
        sys.exit(f"expected one {pattern} in {dist_dir}, found {[p.name for p in found]}")
    return found[0]


def is_debris(path: PurePosixPath) -> bool:
    return (
        any(part in DEBRIS_PARTS or part.startswith(DEBRIS_PREFIXES) for part in path.parts)
        or path.suffix in DEBRIS_SUFFIXES
    )


def sdist_problems(members: list[PurePosixPath]) -> list[str]:
    problems = [f"build debris in the sdist: {path}" for path in members if is_debris(path)]
    needed = [
        "pyproject.toml",
        "CMakeLists.txt",
        "LICENSE",
        "python/_vumo_cpp.pyi",
        "python/vumo/py.typed",
    ]
    problems += [
        f"missing from the sdist: {name}" for name in needed if PurePosixPath(name) not in members
    ]
    for folder in ("src", "tests"):
        if not any(path.parts[0] == folder for path in members):
            problems.append(f"missing from the sdist: {folder}/")
    return problems


def wheel_problems(members: list[PurePosixPath], python_files: set[str]) -> list[str]:
    """The wheel holds exactly the sdist's python/ folder (the package with its py.typed, and
    the stubs), the two compiled modules (the core beside the package, the package's own
    passes in it) and the metadata."""
    problems = []
    present = {str(path) for path in members if not path.parts[0].endswith(".dist-info")}
    for folder, name in (((), "_vumo_cpp"), (("vumo",), "_passes")):
        compiled = [
            str(path)
            for path in members
            if path.parts[:-1] == folder
            and path.name.startswith(f"{name}.")
            and path.suffix in (".so", ".pyd")
        ]
        if len(compiled) != 1:
            problems.append(f"expected one compiled {name} module, found {compiled}")
        present -= set(compiled)
    expected = python_files | {"vumo/py.typed", "_vumo_cpp.pyi"}
    problems += [f"missing from the wheel: {name}" for name in sorted(expected - present)]
    problems += [f"not part of the package: {name}" for name in sorted(present - expected)]
    return problems


def metadata_problems(metadata_text: str, members: list[PurePosixPath]) -> list[str]:
    """The wheel's METADATA names the licence by its SPDX expression and ships its file."""
    metadata = HeaderParser().parsestr(metadata_text)
    problems = []
    if metadata["License-Expression"] != "MIT":
        problems.append(f"License-Expression is {metadata['License-Expression']!r}, not 'MIT'")
    if metadata.get_all("License-File") != ["LICENSE"]:
        problems.append(f"License-File is {metadata.get_all('License-File')}, not ['LICENSE']")
    licences = [path for path in members if path.parts[-2:] == ("licenses", "LICENSE")]
    if len(licences) != 1 or not licences[0].parts[0].endswith(".dist-info"):
        problems.append(
            f"expected the LICENSE in the wheel's .dist-info/licenses, found {licences}"
        )
    problems += [
        f"not a classifier PyPI knows: {name!r}"
        for name in metadata.get_all("Classifier") or []
        if name not in known_classifiers
    ]
    return problems


def main() -> None:
    dist_dir = Path(sys.argv[1])
    with tarfile.open(only(dist_dir, "*.tar.gz")) as sdist:
        # Paths inside the archive, without its top folder (vumo-VERSION/).
        sdist_members = [
            PurePosixPath(*PurePosixPath(info.name).parts[1:]) for info in sdist.getmembers()
        ]
    sdist_members = [path for path in sdist_members if path.parts]
    with zipfile.ZipFile(only(dist_dir, "*.whl")) as wheel:
        wheel_members = [PurePosixPath(name) for name in wheel.namelist() if not name.endswith("/")]
        (metadata_name,) = [
            name for name in wheel.namelist() if name.endswith(".dist-info/METADATA")
        ]
        metadata_text = wheel.read(metadata_name).decode("utf-8")
    python_files = {
        str(path.relative_to("python")) for path in sdist_members if path.parts[0] == "python"
    }
    problems = (
        sdist_problems(sdist_members)
        + wheel_problems(wheel_members, python_files)
        + metadata_problems(metadata_text, wheel_members)
    )
    if problems:
        sys.exit("\n".join(problems))
    print(f"sdist ({len(sdist_members)} files) and wheel ({len(wheel_members)} files) look right")


if __name__ == "__main__":
    main()
