"""Inputs of the command-line tool: naming, opening and walking them."""

import os
import stat
import sys

from xml.sylvex._io import CHUNK

STDIN = "-"
STDIN_NAME = "<stdin>"
DEFAULT_PATTERNS = ("*.xml",)


class Failure(Exception):
    """A problem that ends the current file (or the command) with a one-line message."""


class UsageError(Failure):
    """A command line that cannot be carried out: status 2 before any input is read."""


def display_name(path):
    """The name used in messages and output prefixes.

    A name holding a control character (a newline above all) is quoted, so
    that every message stays on one line; undecodable bytes stay as they came.
    """
    if path == STDIN:
        return STDIN_NAME
    if any(ord(c) < 32 or ord(c) == 127 for c in path):
        return repr(path)
    return path


def os_error_text(name, err):
    return "%s: %s" % (name, err.strerror or err)


class Source:
    """One input: a named file or standard input, opened for binary reading.

    Reading goes through here so that bytes can be counted (for the size and
    the progress bar) whatever the input is.
    """

    def __init__(self, path):
        self.name = display_name(path)
        self.json_name = STDIN_NAME if path == STDIN else path  # JSON quotes what it must
        self.count = 0
        self.total = None
        self.on_read = None
        self._owned = path != STDIN
        if self._owned:
            try:
                self._file = open(path, "rb")
            except OSError as err:
                raise Failure(os_error_text(self.name, err)) from None
        else:
            stdin = sys.stdin
            if stdin is None or getattr(stdin, "buffer", None) is None:
                raise Failure("%s: standard input is not available" % self.name)
            self._file = stdin.buffer
        try:
            st = os.fstat(self._file.fileno())
        except (OSError, ValueError, AttributeError):
            st = None
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                self.close()
                raise Failure("%s: Is a directory" % self.name)
            if stat.S_ISREG(st.st_mode):
                self.total = st.st_size

    def read(self, size=-1):
        try:
            data = self._file.read(size)
        except OSError as err:
            raise Failure(os_error_text(self.name, err)) from None
        self.count += len(data)
        if self.on_read is not None:
            self.on_read(len(data))
        return data

    def chunks(self):
        while True:
            data = self.read(CHUNK)
            if not data:
                return
            yield data

    def close(self):
        if self._owned:
            self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Input:
    """A file to process, with the directory argument it was found under (or None)."""

    __slots__ = ("path", "base", "error")

    def __init__(self, path, base=None, error=None):
        self.path = path
        self.base = base
        self.error = error  # a walking error to report in this place, in order

    def size(self):
        """Its size in bytes; None when it cannot be known before reading (a pipe)."""
        if self.path == STDIN:
            return None
        if self.error is not None:
            return 0
        try:
            st = os.stat(self.path)
        except OSError:
            return 0
        return st.st_size if stat.S_ISREG(st.st_mode) else None


def read_file_list(source):
    """Paths from --files-from: one per line, empty lines skipped."""
    if source == STDIN:
        stdin = sys.stdin
        if stdin is None or getattr(stdin, "buffer", None) is None:
            raise UsageError("--files-from -: standard input is not available")
        data = stdin.buffer.read()
    else:
        try:
            with open(source, "rb") as f:
                data = f.read()
        except OSError as err:
            raise UsageError(os_error_text("--files-from " + display_name(source), err)) from None
    paths = []
    for line in data.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        if line:
            paths.append(os.fsdecode(line))
    return paths


def walk(top, patterns):
    """Files under directory top whose names match, depth first with the entries of
    each directory in sorted order (so a/b/c.xml comes between a/a.xml and a/d.xml).

    Links to files are followed, links to directories are not, so a link
    loop cannot trap the walk. An unreadable directory yields an Input that
    carries the error, in its place.
    """
    stack = [iter([top])]
    while stack:
        path = next(stack[-1], None)
        if path is None:
            stack.pop()
            continue
        if len(stack) == 1 or _is_real_dir(path):
            try:
                with os.scandir(path) as it:
                    names = sorted(entry.name for entry in it)
            except OSError as err:
                yield Input(path, top, os_error_text(display_name(path), err))
                continue
            stack.append(iter([os.path.join(path, name) for name in names]))
        elif _matches(os.path.basename(path), patterns) and not os.path.isdir(path):
            yield Input(path, top)


def _matches(name, patterns):
    from fnmatch import fnmatchcase  # only -r pays for it

    return any(fnmatchcase(name, p) for p in patterns)


def _is_real_dir(path):
    try:
        return stat.S_ISDIR(os.lstat(path).st_mode)
    except OSError:
        return False  # vanished or cannot be examined: opening it reports why


def expand(paths, recursive=False, patterns=None, files_from=None):
    """The list of Inputs the command line names, in order; UsageError when it cannot be done."""
    paths = list(paths)
    if files_from is not None:
        if files_from == STDIN and STDIN in paths:
            raise UsageError("standard input is named twice ('-' and --files-from -)")
        paths.extend(read_file_list(files_from))
    if paths.count(STDIN) > 1:
        raise UsageError("standard input ('-') is named more than once")
    patterns = tuple(patterns) if patterns else DEFAULT_PATTERNS
    inputs = []
    for path in paths:
        if path != STDIN and os.path.isdir(path):
            if not recursive:
                raise UsageError("%s: Is a directory (use -r to search it)" % display_name(path))
            inputs.extend(walk(path, patterns))
        else:
            inputs.append(Input(path))
    return inputs
