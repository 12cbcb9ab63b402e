"""Stack room for deeply nested expressions: a raised recursion limit and,
before 3.11, a thread of its own with a C stack sized for them."""

import _thread
import sys

# Nesting (parentheses, predicates, calls) deeper than this is refused before
# it is parsed. A level takes at most 6 interpreter frames to parse and 5 to
# evaluate (measured); an expression nested deeper than _SHALLOW raises the
# recursion limit by _FRAMES_PER_LEVEL per level while it is parsed or
# evaluated, a bounded amount that the C stack holds on every interpreter.
_MAX_NESTING = 1000
_FRAMES_PER_LEVEL = 8
_SHALLOW = 16
_room_lock = _thread.allocate_lock()
# Before 3.11 every interpreter frame is a frame on the C stack too (about
# 4 KB a level of nesting, measured on 3.9): deep expressions run on a
# thread whose stack is sized for them, whatever the caller's thread has.
_FRAMES_ON_C_STACK = sys.version_info < (3, 11)
_STACK_BASE = 1 << 20
_STACK_PER_LEVEL = 16 << 10
_stack_lock = _thread.allocate_lock()


def _with_room(nesting, fn, *args):
    """Calls fn(*args) with room on the interpreter's stack for an
    expression nested nesting levels deep."""
    if nesting <= _SHALLOW:
        return fn(*args)
    extra = _FRAMES_PER_LEVEL * nesting
    with _room_lock:
        sys.setrecursionlimit(sys.getrecursionlimit() + extra)
    try:
        if _FRAMES_ON_C_STACK:
            return _on_own_stack(_STACK_BASE + _STACK_PER_LEVEL * nesting, fn, args)
        return fn(*args)
    finally:
        # Other threads may have raised it meanwhile: take back only this
        # call's share.
        with _room_lock:
            limit = sys.getrecursionlimit() - extra
            if limit > 0:
                try:
                    sys.setrecursionlimit(limit)
                except RecursionError:
                    pass


def _on_own_stack(size, fn, args):
    """Calls fn(*args) in a thread of its own with a C stack of size bytes,
    whatever stack the calling thread has, and waits for it."""
    outcome = []
    done = _thread.allocate_lock()
    done.acquire()

    def run():
        try:
            outcome.append((True, fn(*args)))
        except BaseException as err:
            outcome.append((False, err))
        finally:
            done.release()

    with _stack_lock:
        old = _thread.stack_size(size)
        try:
            _thread.start_new_thread(run, ())
        finally:
            _thread.stack_size(old)
    done.acquire()
    ok, value = outcome.pop()
    if ok:
        return value
    try:
        raise value
    finally:
        value = None
