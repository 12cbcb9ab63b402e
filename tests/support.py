"""Shared helpers for the tests."""

import os
import signal
import struct
import subprocess
import sys
import textwrap

BUILD_LIB = os.environ.get("SYLVEX_BUILD_LIB")

# Makes a child interpreter see the build tree the way the test run does
# (nothing to do when the suite runs against an installed copy).
PRELUDE = "import site; site.addsitedir(%r)\n" % BUILD_LIB if BUILD_LIB else ""


# Through 3.11 an allocation may start the cyclic collector, so finalisers
# may run in the middle of native code. From 3.12 an allocation only asks for
# a collection, which runs at the next bytecode boundary: once the native call
# has returned.
COLLECTS_DURING_NATIVE_CALLS = sys.version_info < (3, 12)

# What Element.__sizeof__ adds to the type's basic size (element_record.h).
PTR = struct.calcsize("P")
EXTRA = (
    8 * PTR
)  # ElementExtra, made at the first child: length, allocated, children, four inline slots, annex
ANNEX = 8 + PTR  # ElementAnnex: line and column (32 bits each), the namespace record
GROWN = 8 * PTR  # the separate child array a fifth child makes (room for 8)


def unknown_keyword(function, keyword):
    """The interpreter's own TypeError text for a keyword that function (as
    "name()" or "this function") does not take; 3.13 reworded it."""
    if sys.version_info >= (3, 13):
        return "%s got an unexpected keyword argument '%s'" % (function, keyword)
    return "'%s' is an invalid keyword argument for %s" % (keyword, function)


# Child-interpreter code that copies pyexpat's capsule table into `table`
# (a ctypes Structure with every entry the module knows) and offers
# install(table), which publishes it as the capsule of a fake pyexpat.
FAKE_CAPSULE = """
import ctypes, sys, types
import pyexpat

# The table's head (magic, size, version) and its entries: the first
# REQUIRED are there on every Expat the module accepts, the rest are optional.
HEAD, REQUIRED, ENTRIES = 24, 18, 21

class Table(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_char_p), ("size", ctypes.c_int),
                ("major", ctypes.c_int), ("minor", ctypes.c_int), ("micro", ctypes.c_int)] + [
                ("entry%d" % i, ctypes.c_void_p) for i in range(ENTRIES)]

def size_with(entries):  # the table's size with that many entries
    return HEAD + entries * ctypes.sizeof(ctypes.c_void_p)

api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

real = api.PyCapsule_GetPointer(pyexpat.expat_CAPI, b"pyexpat.expat_CAPI")
real_size = ctypes.cast(real + 8, ctypes.POINTER(ctypes.c_int))[0]
table = Table()
ctypes.memmove(ctypes.addressof(table), real, min(real_size, ctypes.sizeof(Table)))
NAME = ctypes.c_char_p(b"pyexpat.expat_CAPI")

def install(table):
    fake = types.ModuleType("pyexpat")
    fake.expat_CAPI = api.PyCapsule_New(ctypes.addressof(table), NAME, None)
    sys.modules["pyexpat"] = fake
"""


def element(tag, attrib=None, text=None, tail=None, children=()):
    """An element with its text, tail and children in one call."""
    from xml.sylvex.Sylvex import Element

    elem = Element(tag, attrib or {})
    elem.text = text
    elem.tail = tail
    elem.extend(children)
    return elem


class NullTarget:
    """A parser target with every handler, each doing nothing."""

    def start(self, tag, attrib):
        pass

    def end(self, tag):
        pass

    def data(self, text):
        pass

    def comment(self, text):
        pass

    def pi(self, target, text):
        pass

    def start_ns(self, prefix, uri):
        pass

    def end_ns(self, prefix):
        pass

    def doctype(self, name, pubid, system):
        pass

    def close(self):
        return 1


def assert_signatures(case, cls, expected):
    """Each method named in expected has that text signature."""
    for name, sig in expected.items():
        with case.subTest(method=name):
            case.assertEqual(getattr(cls, name).__text_signature__, sig)


def assert_type_errors(case, rows):
    """Each (call, message) row raises TypeError with exactly that message."""
    for call, message in rows:
        with case.subTest(message=message):
            with case.assertRaises(TypeError) as cm:
                call()
            case.assertEqual(str(cm.exception), message)


def pending(tag, text=None, tail=None, **state):
    """A fresh element restored from state, so that a text or tail given as a
    list stays a not yet joined list of strings."""
    from _sylvex import Element

    state["tag"] = tag
    if text is not None:
        state["text"] = text
    if tail is not None:
        state["tail"] = tail
    e = Element.__new__(Element)
    e.__setstate__(state)
    return e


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


# The command-line tool in a child interpreter that sees the build tree.
TOOL = [
    sys.executable,
    "-c",
    PRELUDE + "import runpy; runpy.run_module('xml.sylvex', run_name='__main__', alter_sys=True)",
]


def run(*args, input=None, cwd=None, env=None, timeout=300):
    """Runs the command-line tool with args; returns the CompletedProcess."""
    return subprocess.run(
        TOOL + list(args), input=input, cwd=cwd, env=env, capture_output=True, timeout=timeout
    )


def run_changed(case, template, change):
    """Runs template with its {change} line replaced in a fresh interpreter;
    its output, stripped, once it has exited 0."""
    proc = run_python(template.replace("{change}", change))
    case.assertEqual(proc.returncode, 0, proc.stderr)
    return proc.stdout.strip()


class _Counted:
    """An object the collector counts (a list or dict from a free list is not)."""


def collect_inside(call, action, setup=None, attempts=12, every=False):
    """Calls call(*setup()) (call() without setup) so that a collection of
    the cyclic collector starts inside it, in the native code it runs, and
    runs action() from that collection, as a finaliser could: at most once
    per attempt. Each attempt shifts the collector's count by one allocation
    more, so that the collection starts at another allocation. Inside means,
    for a built-in, between its call and its return; for a Python function,
    while its own frame is the one running.

    Returns call's result from the first attempt in which action ran; with
    every, runs all attempts and returns their outcomes, ("ok", result) or
    ("err", exception). Fails when action never ran."""
    import gc

    code = getattr(call, "__code__", None)
    # Everything lives in state, not in locals: the profiler call copies this
    # frame's locals into a dictionary and so releases replaced values just
    # before the call.
    state = {"armed": False, "fired": False, "infos": [], "outcomes": []}

    def callback(phase, info):
        state["infos"].append(info)  # kept off the dict free list
        if phase != "start" or state["fired"]:
            return
        if code is not None:
            inside = sys._getframe(1).f_code is code
        else:
            inside = state["armed"]
        if inside:
            state["fired"] = True
            action()

    def profile(frame, event, arg):
        if arg is call:
            state["armed"] = event == "c_call"

    old = gc.get_threshold()
    gc.callbacks.append(callback)
    try:
        for k in range(attempts):
            state["args"] = state["hold"] = state["drain"] = None
            state["fired"] = False
            del state["infos"][:]
            state["args"] = (setup() if setup is not None else None) or ()
            locals()
            gc.collect()
            # Empty the list and dict free lists, then shift the count by k.
            state["drain"] = [[] for _ in range(100)], [{} for _ in range(100)]
            gc.set_threshold(1)
            state["hold"] = []
            for _ in range(k):
                state["hold"].append(_Counted())
            if code is None:
                sys.setprofile(profile)
            try:
                outcome = ("ok", call(*state["args"]))
            except Exception as exc:
                outcome = ("err", exc)
            finally:
                sys.setprofile(None)
                gc.set_threshold(*old)
                state["armed"] = False
            if state["fired"] and not every:
                if outcome[0] == "err":
                    raise outcome[1]
                return outcome[1]
            state["outcomes"].append(outcome)
            state["any"] = state.get("any", False) or state["fired"]
    finally:
        gc.callbacks.remove(callback)
    if not state.get("any"):
        raise AssertionError("no collection started inside the call")
    return state["outcomes"]


def default_sigint():
    """For preexec_fn: a child started from a background job inherits an
    ignored SIGINT, and the interpreter then leaves it ignored; the Ctrl-C
    tests need the default handling."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def parse(data, **kwargs):
    """The tree an XMLParser made with kwargs builds of data, fed whole."""
    from _sylvex import XMLParser

    p = XMLParser(**kwargs)
    p.feed(data)
    return p.close()
