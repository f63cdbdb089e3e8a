"""Every snippet of the README runs as printed, alone, in a fresh folder.

The snippets are the README's fenced blocks:

- ``python``: run as a script of its own with this interpreter (so with the vumo installed
  here), in a fresh temporary folder holding a copy of ``examples/``;
- ``bash``, ``sh``, ``shell``: the command lines (a trailing backslash continues one) run by
  one bash in such a folder, which stops at the first that fails; ``console``: the same with
  the lines after a ``$`` prompt, the rest being output;
- any other language (``text``...) is not run.

Commands that start with ``pip`` are the set-up commands, which made the environment these
tests run in (one of them runs this suite): they are skipped, with whatever follows them on
their line. A snippet that is shown but not meant to run alone says so on the line just above
its opening fence, with the HTML comment ``<!-- readme-test: skip -->`` (a reason may follow
the word skip), which a rendered README does not show.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SKIP_MARK = re.compile(r"^<!--\s*readme-test:\s*skip\b.*-->$")
FENCE = re.compile(r"^(?P<fence>```+|~~~+)\s*(?P<language>[\w+-]*)")
SHELLS = {"bash", "sh", "shell", "console"}
TIMEOUT = 600


@dataclass(frozen=True)
class Snippet:
    language: str
    line: int  # of the opening fence, counted from 1
    code: str
    skipped: bool


def snippets(markdown: str) -> list[Snippet]:
    found = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if opening is None:
            i += 1
            continue
        end = i + 1
        while end < len(lines) and not lines[end].startswith(opening["fence"]):
            end += 1
        skipped = i > 0 and SKIP_MARK.match(lines[i - 1].strip()) is not None
        code = "\n".join(lines[i + 1 : end]) + "\n"
        found.append(Snippet(opening["language"].lower(), i + 1, code, skipped))
        i = end + 1
    return found


def commands(snippet: Snippet) -> list[str]:
    """The command lines of a shell snippet, without the set-up commands."""
    lines = snippet.code.splitlines()
    if snippet.language == "console":
        lines = [line[1:].strip() for line in lines if line.startswith("$")]
    joined: list[str] = []
    for line in lines:
        if joined and joined[-1].endswith("\\"):
            joined[-1] = joined[-1][:-1] + " " + line.strip()
        else:
            joined.append(line.strip())
    return [
        line
        for line in joined
        if line and not line.startswith("#") and not re.match(r"(python -m )?pip\b", line)
    ]


RUNNABLE = [
    snippet
    for snippet in snippets(README.read_text(encoding="utf-8"))
    if snippet.language == "python" or snippet.language in SHELLS
]


@pytest.fixture
def fresh_folder(tmp_path: Path) -> Path:
    shutil.copytree(
        ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("output")
    )
    return tmp_path


def run(argv: list[str] | str, folder: Path, shell: bool = False) -> None:
    # The interpreter's folder first, so that `python` and `vumo` are this environment's.
    env = dict(
        os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ["PATH"]])
    )
    result = subprocess.run(
        argv,
        cwd=folder,
        env=env,
        shell=shell,
        executable=shutil.which("bash") if shell else None,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=False,
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"


@pytest.mark.parametrize(
    "snippet", RUNNABLE, ids=[f"{snippet.language}-line{snippet.line}" for snippet in RUNNABLE]
)
def test_snippet_runs_alone_in_a_fresh_folder(snippet: Snippet, fresh_folder: Path) -> None:
    if snippet.skipped:
        pytest.skip("marked <!-- readme-test: skip --> in the README")
    if snippet.language == "python":
        script = fresh_folder / "snippet.py"
        script.write_text(snippet.code, encoding="utf-8")
        before = written_files(fresh_folder)
        run([sys.executable, script.name], fresh_folder)
    else:
        to_run = commands(snippet)
        if not to_run:
            pytest.skip("set-up commands only")
        if sys.platform == "win32" or shutil.which("bash") is None:
            # Windows' bash, where there is one, may be another system's (WSL) without this
            # venv.
            pytest.skip("the shell snippets are run with bash on POSIX systems")
        before = written_files(fresh_folder)
        # One shell for the snippet, as a reader pastes it, stopping at the first failure.
        run("\n".join(["set -e -o pipefail", *to_run]), fresh_folder, shell=True)
    # Run from a checkout, whatever a snippet writes outside the ignored output folder would
    # end up in the next source release.
    stray = sorted(
        str(path)
        for path in written_files(fresh_folder) - before
        if path.parts[:2] != ("examples", "output")
    )
    assert stray == [], "write outputs under examples/output/, which releases leave out"


def written_files(folder: Path) -> set[Path]:
    return {path.relative_to(folder) for path in folder.rglob("*") if not path.is_dir()}


def test_the_readme_has_snippets_that_run() -> None:
    assert any(not snippet.skipped for snippet in RUNNABLE)


@pytest.mark.parametrize(
    ("markdown", "expected"),
    [
        ("```python\nprint(1)\n```\n", [("python", 1, "print(1)\n", False)]),
        (
            "text\n<!-- readme-test: skip (needs a cluster) -->\n```python\nx = 1\n```\n",
            [("python", 3, "x = 1\n", True)],
        ),
        (
            "```text\nvumo lowpass\n```\n\n````bash\na\n```\nb\n````\n",
            [
                ("text", 1, "vumo lowpass\n", False),
                ("bash", 5, "a\n```\nb\n", False),
            ],
        ),
    ],
)
def test_snippets_are_read_from_the_fences(
    markdown: str, expected: list[tuple[object, ...]]
) -> None:
    assert [(s.language, s.line, s.code, s.skipped) for s in snippets(markdown)] == expected


@pytest.mark.parametrize(
    ("language", "code", "expected"),
    [
        ("bash", 'pip install ".[test]" && pytest\nvumo --version\n', ["vumo --version"]),
        (
            "bash",
            "vumo lowpass --fc 1000 \\\n    in.wav out.wav\n# a note\n",
            ["vumo lowpass --fc 1000  in.wav out.wav"],
        ),
        (
            "console",
            "$ vumo --version\nvumo 0.1.0\n$ python -m pip install vumo\n",
            ["vumo --version"],
        ),
    ],
)
def test_commands_skip_the_set_up_and_the_output(
    language: str, code: str, expected: list[str]
) -> None:
    assert commands(Snippet(language, 1, code, False)) == expected
