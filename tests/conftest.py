"""Points the suite at a build tree (SYLVEX_BUILD_LIB, set by scripts/test)
the way an installed copy is seen, or at the installed package itself."""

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
    try:
        import _sylvex  # noqa: F401
    except ImportError:
        raise pytest.UsageError(
            "_sylvex is not importable: run the suite with scripts/test, which builds it first"
        ) from None


_PLAIN = (type(None), bool, int, float, complex, str, bytes)


def _plain(value):
    # What the worker channel can carry; anything else as its repr.
    if type(value) is str:
        return value.encode("utf-8", "backslashreplace").decode("utf-8")  # lone surrogates too
    if type(value) in _PLAIN:
        return value
    if type(value) in (list, tuple, set, frozenset):
        return type(value)(_plain(v) for v in value)
    if type(value) is dict:
        return {_plain(k): _plain(v) for k, v in value.items()}
    return repr(value)


@pytest.hookimpl(wrapper=True)
def pytest_report_to_serializable(config, report):
    # A subtest's report carries its keyword values (elements, files...), which
    # parallel workers must send over their channel (and copy on the way).
    kwargs = getattr(getattr(report, "context", None), "kwargs", None)
    if type(kwargs) is dict:
        kwargs.update((key, _plain(value)) for key, value in kwargs.items())
    data = yield
    return _plain(data) if isinstance(data, dict) else data
