"""Sphinx configuration of vumo's documentation.

Build it (from the project's folder, in a venv with vumo installed):

    pip install ".[cli,plot,dask]" --group docs
    sphinx-build -W --keep-going docs docs/_build/html

The gallery runs every script in examples/ at build time. Nothing is fetched from the
network: intersphinx is off, and the theme's assets ship with it.
"""

from __future__ import annotations

import re
from importlib.metadata import metadata

_vumo = metadata("vumo")

project = "vumo"
author = _vumo["Author"]
copyright = f"2026, {author}"
release = version = _vumo["Version"]

# The supported Python versions, as the package metadata's classifiers state them.
_python_versions = [
    line.rsplit("::", 1)[1].strip()
    for line in _vumo.get_all("Classifier") or []
    if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", line)
]
rst_epilog = f"""
.. |python_versions| replace:: {", ".join(_python_versions)}
.. |requires_python| replace:: {_vumo["Requires-Python"]}
"""

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "myst_parser",  # the performance page includes benchmarks/README.md
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}

exclude_patterns = ["_build", "_drafts", "auto_examples/*.ipynb", "auto_examples/*.py"]
templates_path: list[str] = []

autosummary_generate = True
autodoc_typehints = "none"  # numpydoc's Parameters section says the types
numpydoc_show_class_members = False
numpydoc_validation_checks: set[str] = set()

sphinx_gallery_conf = {
    "examples_dirs": "../examples",
    "gallery_dirs": "auto_examples",
    # Every script is a worked example and runs at build time, except the one that makes
    # the example recording (it writes into examples/).
    "filename_pattern": r"\.py$",
    "ignore_pattern": r"make_example_recording\.py$",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "within_subsection_order": "FileNameSortKey",
    "min_reported_time": 1,
}

# Options and commands are written with two hyphens, which must stay two hyphens.
smartquotes = False

html_theme = "pydata_sphinx_theme"
html_title = f"vumo {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
html_show_sourcelink = False
