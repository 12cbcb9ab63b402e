"""Output of the command-line tool: standard output written whole, lines and
JSON Lines, and the one-line messages on standard error."""

import os
import sys

from xml.sylvex._io import write_all

PROG = "sylvex"


class OutputClosed(OSError):
    """Standard output is closed: nothing can be written."""


def report(message):
    """One "sylvex: " line on stderr."""
    stderr = sys.stderr
    if stderr is None:
        return  # closed: the exit status is all that can tell
    stderr.write("%s: %s\n" % (PROG, message))
    stderr.flush()


def encode_text(text):
    """UTF-8, with bytes of undecodable file names given back as they came."""
    return text.encode("utf-8", "surrogateescape")


def json_line(record):
    """One JSON Lines record. Undecodable bytes (lone surrogates, as the
    file-system decoding leaves them) become \\uXXXX escapes, still valid JSON."""
    import json  # only --json pays for it

    return json.dumps(record, ensure_ascii=False).encode("utf-8", "backslashreplace") + b"\n"


def lines(text, prefix=None):
    """text as lines, each starting with prefix and a colon when one is given."""
    data = encode_text(text)
    if not data.endswith(b"\n"):
        data += b"\n"
    if prefix is not None:
        head = encode_text(prefix + ":")
        data = b"".join(head + line for line in data.splitlines(True))
    return data


def xpath_string(value):
    """A result that is not an element, written as a string conversion writes it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        from xml.sylvex import Siftwork

        return Siftwork._number_string(value)
    return str(value)


class Output:
    """Standard output as bytes, every write complete or an error."""

    def __init__(self):
        # A closed stdout is only an error once something is to be written:
        # check --quiet needs none.
        self.stream = None
        self._fileno = None
        stdout = sys.stdout
        if stdout is None:
            return
        stream = getattr(stdout, "buffer", stdout)
        try:
            self._fileno = stream.fileno()
            os.fstat(self._fileno)
        except (AttributeError, ValueError, OSError):
            self._fileno = None
            if stdout is sys.__stdout__:
                return
        self.stream = stream

    def write(self, data):
        if not data:
            return
        if self.stream is None:
            raise OutputClosed("standard output is closed")
        write_all(self.stream.write, data, self._fileno)

    def flush(self):
        if self.stream is not None:
            self.stream.flush()
