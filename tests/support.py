"""Shared helpers for the tests."""
import os
import subprocess
import sys
import textwrap

BUILD_LIB = os.environ["SYLVEX_BUILD_LIB"]

# Makes a child interpreter see the build tree the way the test run does.
PRELUDE = "import site; site.addsitedir(%r)\n" % BUILD_LIB


def run_python(code, timeout=120, env=None):
    """Runs code in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=full_env,
    )
