"""Ctrl-C on the command line before its run is under way: while Python loads the package,
NumPy, SciPy and the command's own modules, it is one line and status 130, as during a run."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from cli_files import STEREO, files_in, write_audio

if sys.platform == "win32":
    pytest.skip("SIGINT is sent to the process as POSIX does it", allow_module_level=True)

# Loaded by the interpreter at start-up from PYTHONPATH: Ctrl-C arrives just as the named
# module starts to load, wherever in the start-up that is.
SITECUSTOMIZE = """
import os, signal, sys

class InterruptAt:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None

sys.meta_path.insert(0, InterruptAt())
"""
SCRIPT = Path(sys.executable).parent / "vumo"
COMMANDS = {"python -m vumo": [sys.executable, "-m", "vumo"], "the vumo script": [str(SCRIPT)]}


@pytest.mark.parametrize(
    "module",
    [
        "numpy",  # while the package loads, before any of the command line's code
        "vumo.cli._command",  # the command's own modules
        "soundfile",  # checking the arguments, before the run starts
    ],
)
@pytest.mark.parametrize("command", COMMANDS.values(), ids=COMMANDS.keys())
def test_ctrl_c_while_starting_is_one_line(tmp_path: Path, module: str, command: list[str]) -> None:
    if not os.path.exists(command[0]):
        pytest.skip("the vumo script is installed beside the interpreter by pip")
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(SITECUSTOMIZE.format(module=module))
    source = write_audio(tmp_path / "in.wav", STEREO)
    path = os.pathsep.join(filter(None, [str(hooks), os.environ.get("PYTHONPATH")]))

    done = subprocess.run(
        [*command, "lowpass", "--fc", "1000", str(source), str(tmp_path / "out.wav")],
        env=dict(os.environ, PYTHONPATH=path),
        capture_output=True,
        check=False,
        text=True,
    )

    assert (done.returncode, done.stdout, done.stderr) == (130, "", "vumo: interrupted\n")
    assert files_in(tmp_path) == {"hooks", "in.wav"}


def test_a_program_importing_vumo_keeps_python_s_ctrl_c(tmp_path: Path) -> None:
    """Only the command line prints one line: a program of its own gets KeyboardInterrupt."""
    (tmp_path / "sitecustomize.py").write_text(SITECUSTOMIZE.format(module="numpy"))
    done = subprocess.run(
        [sys.executable, "-c", "import vumo"],
        env=dict(os.environ, PYTHONPATH=str(tmp_path)),
        capture_output=True,
        check=False,
        text=True,
    )
    assert done.returncode != 130 and "KeyboardInterrupt" in done.stderr
