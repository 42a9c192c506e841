"""Sphinx configuration of the quorvane documentation (``make docs``).

The gallery scripts (examples/gallery/ and getting_started/) are executed by
sphinx-gallery on every build; the theory page's figures are computed by
figures.py before the build reads its sources. The build treats every warning
as an error (scripts/docs.sh passes -W).
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import quorvane  # noqa: E402  (the installed package: its extension is built)

project = "quorvane"
author = "the quorvane developers"
copyright = "the quorvane developers; GPL-3.0-or-later"
version = release = quorvane.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

html_theme = "furo"
html_title = f"quorvane {release}"
exclude_patterns = ["_build", "getting_started/*", "_generated/*.md", "auto_examples/*.ipynb", "auto_getting_started/*.ipynb",
                    "**/*.codeobj.json"]
suppress_warnings = ["config.cache"]   # sphinx-gallery's configuration holds callables

# -- API reference --------------------------------------------------------------
autosummary_generate = True
autodoc_default_options = {"members": True, "inherited-members": False, "show-inheritance": True}
autodoc_typehints = "none"               # the numpydoc sections carry the types
numpydoc_show_class_members = False      # members are documented by autodoc, once
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

# -- gallery --------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": [str(HERE.parent / "examples" / "gallery"), str(HERE / "getting_started")],
    "gallery_dirs": ["auto_examples", "auto_getting_started"],
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "image_scrapers": ("matplotlib",),
    "reset_modules": ("matplotlib",),
    "download_all_examples": False,
    "remove_config_comments": True,
    "show_memory": False,
    "min_reported_time": 0,
    "matplotlib_animations": False,
    "within_subsection_order": "FileNameSortKey",
    "backreferences_dir": None,
    "write_computation_times": True,
}


_LITERAL = re.compile(r"(``.*?``)")


def _escape_bars(app, what, name, obj, options, lines) -> None:
    """Docstrings write absolute values and norms as |E|²; bars outside literals are not substitutions."""
    for i, line in enumerate(lines):
        parts = _LITERAL.split(line)
        lines[i] = "".join(p if p.startswith("``") else p.replace("|", r"\|") for p in parts)


def _make_figures(app) -> None:
    import figures

    figures.main(HERE / "_generated")


def setup(app):
    app.connect("builder-inited", _make_figures)
    app.connect("autodoc-process-docstring", _escape_bars)
