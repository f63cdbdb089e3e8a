"""The documentation's checkable claims: the user guide's examples run as printed, and the
core's hand-written reference page matches the compiled module's stub and every message its
sources raise."""

from __future__ import annotations

import ast
import doctest
import importlib.util
import re
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
# The pages written by hand; the build generates the others (the gallery's, the API's stubs).
GENERATED = {"_build", "auto_examples", "generated"}
PAGES = sorted(path for path in DOCS.rglob("*.rst") if not GENERATED & set(path.parts))
# Pages whose examples need an optional part; they are skipped where it is not installed.
NEEDS = {"dask.rst": "dask.array"}


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(DOCS)))
def test_the_examples_of_each_page_run_as_printed(page: Path) -> None:
    if page.name in NEEDS:
        pytest.importorskip(NEEDS[page.name])
    text = page.read_text(encoding="utf-8")
    parser = doctest.DocTestParser()
    test = parser.get_doctest(text, {}, page.name, str(page), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    failed, _ = runner.summarize(verbose=False)
    assert failed == 0, f"{failed} example(s) of {page.name} failed (printed above)"


def stub_signatures() -> dict[str, str]:
    """Each function of the stub as the reference page writes it: ``name(a, b=1.0)``."""
    tree = ast.parse((ROOT / "python" / "_vumo_cpp.pyi").read_text(encoding="utf-8"))
    signatures = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            arguments = node.args.args
            defaults = [None] * (len(arguments) - len(node.args.defaults)) + node.args.defaults
            parts = [
                argument.arg if default is None else f"{argument.arg}={ast.unparse(default)}"
                for argument, default in zip(arguments, defaults)
            ]
            signatures[node.name] = f"{node.name}({', '.join(parts)})"
    return signatures


CORE_PAGE = (DOCS / "reference" / "core.rst").read_text(encoding="utf-8")


def test_the_core_page_documents_exactly_the_stubs_functions() -> None:
    documented = re.findall(r"^\.\. py:function:: (.+)$", CORE_PAGE, flags=re.MULTILINE)
    assert sorted(documented) == sorted(stub_signatures().values())


def test_the_core_page_lists_every_message_the_core_raises() -> None:
    # The core's sources: the package's own internal module (src/passes) is not the core.
    sources = [
        source
        for folder in ("kernels", "module")
        for source in (
            *(ROOT / "src" / folder).rglob("*.hpp"),
            *(ROOT / "src" / folder).rglob("*.cpp"),
        )
    ]
    messages = {
        message
        for source in sources
        for message in re.findall(
            r'throw std::\w+\("([^"]+)"\)', source.read_text(encoding="utf-8")
        )
    }
    assert len(messages) >= 9  # the cutoffs, fs, n and the multiply's shapes
    missing = sorted(message for message in messages if f"``{message}``" not in CORE_PAGE)
    assert missing == []


def load_offline_check() -> ModuleType:
    """docs/check_offline.py, which .ci/run runs on the site it builds."""
    spec = importlib.util.spec_from_file_location("check_offline", DOCS / "check_offline.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    ("text", "suffix", "found"),
    [
        ('<script src="https://cdn.example/mathjax.js"></script>', ".html", 1),
        ('<script src="//cdn.example/jquery.js"></script>', ".html", 1),
        ('<link rel="stylesheet" href="HTTP://cdn.example/x.css">', ".html", 1),
        ('<link rel="preload" as="font" href="https://fonts.example/a.woff2">', ".html", 1),
        ('<img srcset="_images/a.png 1x, https://cdn.example/a.png 2x">', ".html", 1),
        ("<style>@import 'https://fonts.example/css';</style>", ".html", 1),
        ('<div style="background: url(https://cdn.example/b.png)"></div>', ".html", 1),
        ("body { background: url('//cdn.example/b.png') }", ".css", 1),
        # What loads from the site itself, or only names a page to follow, is fine.
        ('<script src="_static/jquery.js"></script>', ".html", 0),
        ('<link rel="stylesheet" href="_static/styles/theme.css">', ".html", 0),
        ('<link rel="canonical" href="https://example.org/vumo/">', ".html", 0),
        ('<a href="https://pypi.org/project/vumo/">vumo</a>', ".html", 0),
        ('<img src="_images/a.png" srcset="_images/a.png, _images/a_2x.png 2x">', ".html", 0),
        ("body { background: url(../images/b.png) }", ".css", 0),
    ],
)
def test_the_offline_check_finds_what_a_page_fetches(text: str, suffix: str, found: int) -> None:
    assert len(load_offline_check().remote_loads(text, suffix)) == found
