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


def collect_inside(call, action, setup=None, attempts=16):
    """Calls call() so that a collection of the cyclic collector starts while
    call's own frame runs (so inside the native code it calls), and runs
    action() from that collection, as a finaliser could. setup(), if given,
    runs before each attempt. Returns call's result; fails when no attempt
    managed it."""
    import gc

    fired = []

    def callback(phase, info):
        if phase == "start" and not fired and sys._getframe(1).f_code is call.__code__:
            fired.append(True)
            action()

    old = gc.get_threshold()
    for padding in range(attempts):
        gc.collect()
        if setup is not None:
            setup()
        pad = [[] for _ in range(padding)]
        gc.callbacks.append(callback)
        gc.set_threshold(1)
        try:
            result = call()
        finally:
            gc.set_threshold(*old)
            gc.callbacks.remove(callback)
        del pad
        if fired:
            return result
    raise AssertionError("no collection started inside the call")
