"""Points the suite at a build tree (SYLVEX_BUILD_LIB, set by scripts/test)
the way an installed copy is seen, or at the installed package itself."""
import importlib.util
import os
import site
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

if os.environ.get("SYLVEX_BUILD_LIB"):
    # Processes xml-sylvex.pth like an installed copy.
    site.addsitedir(os.path.abspath(os.environ["SYLVEX_BUILD_LIB"]))
sys.path.insert(0, HERE)


def pytest_configure(config):
    if importlib.util.find_spec("_sylvex") is None:
        raise pytest.UsageError("_sylvex is not importable: run the suite with scripts/test, which builds it first")
