"""Sphinx configuration for the Sylvex reference (built by scripts/docs)."""

import os
import site

# scripts/docs points SYLVEX_BUILD_LIB at the build tree, laid out like an
# installed copy; without it the installed package is documented.
if os.environ.get("SYLVEX_BUILD_LIB"):
    site.addsitedir(os.path.abspath(os.environ["SYLVEX_BUILD_LIB"]))

import xml.sylvex  # noqa: E402

project = "Sylvex"
author = "The Sylvex developers"
copyright = "The Sylvex developers"
release = version = xml.sylvex.__version__

extensions = ["sphinx.ext.autodoc", "myst_parser"]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"
# The signatures come from the sources, which carry no annotations; the
# types are in the shipped stubs.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
myst_heading_anchors = 3
html_theme = "alabaster"
html_title = "Sylvex %s" % release
