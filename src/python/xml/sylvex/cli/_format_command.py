"""`sylvex format` on one file: parse, indent, write where the options say.

A formatter changes whitespace only: the file is read in the faithful mode,
which keeps the XML declaration, the DOCTYPE with its internal subset, the
comments and processing instructions before and after the root, and every
namespace declaration where it was written.
"""

import io
import os
import stat
import tempfile

from xml.sylvex import Sylvex
from xml.sylvex._io import whole_writes
from xml.sylvex.cli._inputs import STDIN, Failure, Source, display_name, os_error_text
from xml.sylvex.cli._file_commands import parse_failure


def load_document(name, data):
    try:
        return Sylvex.parse(io.BytesIO(data), faithful=True)
    except (Sylvex.ParseError, LookupError, ValueError) as err:
        raise parse_failure(name, err) from None


def render(name, document, opts, write):
    """Writes the formatted document, in the output encoding (the document's
    own unless --encoding names one), as pieces to write. The body is indented
    as it streams, so memory stays in proportion to the depth."""
    encoding = opts.encoding
    # Output ends with a line break, as a formatter's should.
    epilog = document.epilog
    if not (epilog and isinstance(epilog[-1], str) and epilog[-1].endswith("\n")):
        epilog.append("\n")
    try:
        document.write(
            _Pieces(write),
            encoding=encoding,
            xml_declaration=True if encoding is not None else None,
            indent=" " * opts.indent,
            indent_depth=opts.indent_depth,
        )
    except UnicodeEncodeError as err:
        raise Failure(
            "%s: cannot write %r in %s here (names, comments, processing instructions and the "
            "DOCTYPE have no character references)"
            % (name, err.object[err.start : err.end], err.encoding)
        ) from None


class _Pieces:
    """A binary file for Document.write that hands each piece on."""

    def __init__(self, write):
        self.write = write


def output_path(opts, path, base):
    """Where --output-dir puts the result for path: its place below the directory
    argument it was found under, or its own name for a file given by itself."""
    if base is None:
        relative = os.path.basename(path)
    else:
        relative = os.path.relpath(path, base)
    return os.path.join(opts.output_dir, relative)


def write_file(target, produce, like=None):
    """Writes what produce(write) makes to a temporary file beside target and renames it over target, so
    that a failure leaves target as it was. The new file takes the permissions of
    like (the input, for --in-place) or of an existing target."""
    directory = os.path.dirname(target) or "."
    try:
        mode = os.stat(like if like is not None else target).st_mode & 0o7777
    except OSError:
        mode = None
    fd, temp = tempfile.mkstemp(
        dir=directory, prefix="." + os.path.basename(target) + ".", suffix=".tmp"
    )
    try:
        with open(fd, "wb") as f:
            produce(whole_writes(f.write))
            f.flush()
            os.fsync(f.fileno())
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temp, mode)
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


def _is_regular_or_absent(path):
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return False  # opening it reports why


def format_file(opts, path, base, sink, result):
    with Source(path) as source:
        source.on_read = sink.on_read
        try:
            data = b"".join(source.chunks())
        finally:
            result.nbytes = source.count
    name = source.name
    document = load_document(name, data)
    del data

    def produce(write):
        render(name, document, opts, write)

    if opts.in_place:
        target = os.path.realpath(path)  # a link keeps pointing at the formatted file
        like = target
    elif opts.output_dir is not None:
        target = output_path(opts, path, base)
        like = None
        try:
            os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        except OSError as err:
            raise Failure(os_error_text(display_name(os.path.dirname(target)), err)) from None
    elif (
        opts.output is not None and opts.output != STDIN and not _is_regular_or_absent(opts.output)
    ):
        # A device or a pipe, which no rename can replace: written directly.
        try:
            with open(opts.output, "wb") as f:
                produce(whole_writes(f.write))
        except OSError as err:
            raise Failure(os_error_text(display_name(opts.output), err)) from None
        return
    elif opts.output is not None and opts.output != STDIN:
        # Replaced whole, so a failure halfway (a name the encoding cannot hold)
        # leaves OUT as it was.
        target = os.path.realpath(opts.output)
        like = None
    else:
        produce(sink.out)
        return
    try:
        write_file(target, produce, like)
    except OSError as err:
        raise Failure(os_error_text(display_name(target), err)) from None
