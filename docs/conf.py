"""Sphinx configuration of vumo's documentation.

Build it (from the project's folder, in a venv with vumo installed):

    python -m pip install --upgrade pip && pip install ".[cli,plot,dask]" --group docs
    sphinx-build -n -W --keep-going docs docs/_build/html

The gallery runs every script in examples/ at build time. No page loads anything from the
network: intersphinx is off, the theme's assets ship with it, formulas are drawn into
pictures at build time by matplotlib (``.. mathmpl::``, not MathJax from a CDN), and there is
no page of the gallery's run times (DataTables from CDNs). .ci/run checks the built site.
"""

from __future__ import annotations

import re
import sys
from importlib.metadata import metadata
from pathlib import Path

# The gallery's picture scraper lives beside this file.
sys.path.insert(0, str(Path(__file__).parent))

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
    "matplotlib.sphinxext.mathmpl",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "sphinxarg.ext",
    "myst_parser",  # the performance page includes benchmarks/README.md
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}

# sg_execution_times.rst: the run times' page, which older builds wrote (see below).
exclude_patterns = [
    "_build",
    "_drafts",
    "auto_examples/*.ipynb",
    "auto_examples/*.py",
    "sg_execution_times.rst",
]
templates_path = ["_templates"]
html_static_path = ["_static"]
html_css_files = ["vumo.css"]

# With intersphinx off, names in NumPy, SciPy and Dask have nothing to link to: they show as
# code. Any other reference that does not resolve fails the build (-n -W).
nitpick_ignore_regex = [(r"py:.*", r"(numpy|scipy|dask)(\..*)?")]

mathmpl_srcset = ["2x"]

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
    # A readable thumbnail for an example whose first figure has several panels.
    "image_scrapers": ("gallery_scraper.first_panel_thumbnail",),
    # Its page would load jQuery and DataTables from CDNs.
    "write_computation_times": False,
}

# Options and commands are written with two hyphens, which must stay two hyphens.
smartquotes = False

html_theme = "pydata_sphinx_theme"
html_title = f"vumo {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
}
# Pages without sub-pages have no section navigation to show.
html_sidebars = {"getting-started": [], "changelog": []}
html_show_sourcelink = False
