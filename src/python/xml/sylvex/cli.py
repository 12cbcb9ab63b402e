"""The command-line tool: check, search, pretty-print and measure XML files.

Installed as the console script ``sylvex``; also runs as ``python -m xml.sylvex``.
Every failure the user can cause ends in one line on stderr that starts with
"sylvex: " and an exit status, never a traceback.
"""
import argparse
import collections
import os
import re
import stat
import sys
import time

from xml.sylvex import Sylvex

PROG = "sylvex"
STDIN_NAME = "<stdin>"
CHUNK = 64 * 1024
PROGRESS_THRESHOLD = 8 * 1024 * 1024

# Exit statuses.
OK, FAILED, TROUBLE = 0, 1, 2
INTERRUPTED = 128 + 2
BROKEN_PIPE = 128 + 13

_POSITION_SUFFIX = re.compile(r": line \d+, column \d+\Z")
_PREFIX = re.compile(r"\A[^\W\d][\w.\-]*\Z")
_GENERATED_PREFIX = re.compile(r"\Ans\d+\Z")


class Failure(Exception):
    """A problem that ends the current file (or the command) with a one-line message."""


def parse_error_text(name, err):
    """FILE:LINE:COLUMN: MESSAGE for a ParseError, the column counted from 1."""
    position = getattr(err, "position", None)
    message = _POSITION_SUFFIX.sub("", str(err))
    if isinstance(position, tuple) and len(position) == 2:
        line, column = position
        return "%s:%d:%d: %s" % (name, line, column + 1, message)
    return "%s: %s" % (name, message)


def undecodable_text(name, err):
    """FILE: MESSAGE for a document in an encoding the parser cannot read."""
    return "%s: %s" % (name, err)


def display_name(path):
    return STDIN_NAME if path == "-" else path


class Source:
    """One input: a named file or standard input, opened for binary reading.

    Reading goes through here so that bytes can be counted (for the size and
    the progress bar) whatever the input is.
    """

    def __init__(self, path):
        self.name = display_name(path)
        self.count = 0
        self.total = None
        self.on_read = None
        self._owned = path != "-"
        if self._owned:
            try:
                self._file = open(path, "rb")
            except OSError as err:
                raise Failure("%s: %s" % (path, err.strerror or err)) from None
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
            raise Failure("%s: %s" % (self.name, err.strerror or err)) from None
        self.count += len(data)
        if self.on_read is not None:
            self.on_read(self.count)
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


class Progress:
    """A one-line bar on a terminal stderr: bytes read of the total."""

    WIDTH = 30

    def __init__(self, stream, total):
        self.stream = stream
        self.total = total
        self.last = 0.0
        self.shown = False

    @classmethod
    def for_source(cls, source):
        stream = sys.stderr
        if source.total is None or source.total <= PROGRESS_THRESHOLD:
            return None
        try:
            if stream is None or not stream.isatty():
                return None
        except (AttributeError, ValueError, OSError):
            return None
        return cls(stream, source.total)

    def update(self, done):
        now = time.monotonic()
        if now - self.last < 0.1 and done < self.total:
            return
        self.last = now
        frac = min(done / self.total, 1.0)
        filled = int(frac * self.WIDTH)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(
            "\r[%s] %3d%% %.1f/%.1f MiB" % (bar, int(frac * 100), done / 1048576, self.total / 1048576)
        )
        self.stream.flush()
        self.shown = True

    def finish(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


class Output:
    """UTF-8 lines to stdout, each prefixed with a file name when several are searched."""

    def __init__(self):
        self.stream = sys.stdout.buffer

    def lines(self, text, prefix=None):
        data = text.encode("utf-8", "surrogateescape")
        if not data.endswith(b"\n"):
            data += b"\n"
        if prefix is not None:
            head = (prefix + ":").encode("utf-8", "surrogateescape")
            data = b"".join(head + line for line in data.splitlines(True))
        self.stream.write(data)

    def raw(self, data):
        self.stream.write(data)


# Loading documents.


def load(source, keep_comments=False):
    """Parses a whole document; returns (root, [(prefix, uri), ...]) in declaration order."""
    parser = None
    if keep_comments:
        parser = Sylvex.XMLParser(target=Sylvex.TreeBuilder(insert_comments=True, insert_pis=True))
    declared = []
    try:
        events = Sylvex.iterparse(source, events=("start-ns",), parser=parser)
        for _event, pair in events:
            declared.append(pair)
        root = events.root
    except Sylvex.ParseError as err:
        raise Failure(parse_error_text(source.name, err)) from None
    except (LookupError, ValueError) as err:
        raise Failure(undecodable_text(source.name, err)) from None
    return root, declared


def use_prefixes(declared):
    """Registers the document's own prefixes for output; returns its default namespace or None."""
    prefixes, uris = set(), set()
    default = None
    for prefix, uri in declared:
        if not uri or prefix in prefixes or uri in uris:
            continue
        if prefix == "":
            if default is None:
                default = uri
            continue
        if prefix == "xml" or _GENERATED_PREFIX.match(prefix):
            continue
        try:
            Sylvex.register_namespace(prefix, uri)
        except ValueError:
            continue
        prefixes.add(prefix)
        uris.add(uri)
    return default


def serialize(elem, default_namespace, **options):
    if default_namespace is not None:
        try:
            return Sylvex.tostring(elem, default_namespace=default_namespace, **options)
        except ValueError:
            pass  # unqualified names beside the default namespace: write it prefixed
    return Sylvex.tostring(elem, **options)


# Commands.


def cmd_check(args, out):
    status = OK
    for path in args.files:
        try:
            with Source(path) as source:
                parser = Sylvex.XMLParser(target=_Discard())
                try:
                    for data in source.chunks():
                        parser.feed(data)
                    parser.close()
                except Sylvex.ParseError as err:
                    out.lines(parse_error_text(source.name, err))
                    status = max(status, FAILED)
                    continue
                except (LookupError, ValueError) as err:
                    raise Failure(undecodable_text(source.name, err)) from None
        except Failure as err:
            report(err)
            status = TROUBLE
            continue
        if args.verbose:
            out.lines("%s: well-formed" % display_name(path))
    return status


class _Discard:
    """A parser target that keeps nothing: well-formedness only."""

    def close(self):
        return None


def parse_namespace_options(options):
    namespaces = {}
    for option in options:
        prefix, sep, uri = option.partition("=")
        if not sep or not uri or (prefix and not _PREFIX.match(prefix)):
            raise Failure("bad -N option %r: expected PREFIX=URI" % option)
        namespaces[prefix] = uri
    return namespaces


def cmd_find(args, out):
    namespaces = parse_namespace_options(args.namespaces) or None
    path = args.path
    try:
        # Compiles the path once up front, so a bad one stops before any input is read.
        # iterfind, as below: findall answers a plain-looking tag natively, unparsed.
        Sylvex.Element("_").iterfind(path, namespaces)
    except SyntaxError as err:
        raise Failure("bad path %r: %s" % (path, err.msg if err.msg else err)) from None
    several = len(args.files) > 1
    matched = False
    status = OK
    for file in args.files:
        try:
            with Source(file) as source:
                root, declared = load(source)
        except Failure as err:
            report(err)
            status = TROUBLE
            continue
        prefix = source.name if several else None
        default = None if args.text or args.count else use_prefixes(declared)
        count = 0
        try:
            for elem in root.iterfind(path, namespaces):
                count += 1
                if args.count:
                    continue
                if args.text:
                    out.lines("".join(elem.itertext()), prefix)
                    continue
                tail = elem.tail
                elem.tail = None
                try:
                    text = serialize(elem, default, encoding="unicode")
                finally:
                    elem.tail = tail
                out.lines(text, prefix)
        except SyntaxError as err:
            raise Failure("bad path %r: %s" % (path, err.msg if err.msg else err)) from None
        if args.count:
            out.lines(str(count), prefix)
        matched = matched or count > 0
    if status != OK:
        return status
    return OK if matched else FAILED


def cmd_format(args, out):
    if args.indent < 0:
        raise Failure("bad --indent %d: must be 0 or more" % args.indent)
    encoding = args.encoding
    try:
        "<".encode(encoding)
    except LookupError:
        raise Failure("unknown encoding %r" % encoding) from None
    with Source(args.file) as source:
        root, declared = load(source, keep_comments=True)
    default = use_prefixes(declared)
    Sylvex.indent(root, space=" " * args.indent)
    if not root.tail or root.tail.isspace():
        root.tail = "\n"
    try:
        data = serialize(root, default, encoding=encoding, xml_declaration=True)
    except UnicodeEncodeError as err:
        raise Failure(
            "%s: cannot write %r in %s here (names, comments and processing instructions "
            "have no character references)" % (source.name, err.object[err.start : err.end], encoding)
        ) from None
    if args.output is None or args.output == "-":
        out.raw(data)
        return OK
    try:
        with open(args.output, "wb") as f:
            f.write(data)
    except OSError as err:
        raise Failure("%s: %s" % (args.output, err.strerror or err)) from None
    return OK


def cmd_stats(args, out):
    status = OK
    first = True
    for path in args.files:
        try:
            with Source(path) as source:
                result = measure(source)
        except Failure as err:
            report(err)
            status = TROUBLE
            continue
        if not first:
            out.lines("")
        first = False
        out.lines(result)
    return status


def measure(source):
    """Streams one document and describes it; memory stays flat on any size."""
    progress = Progress.for_source(source)
    if progress is not None:
        source.on_read = progress.update
    elements = 0
    max_depth = 0
    tags = collections.Counter()
    declared = {}
    stack = []
    try:
        for event, node in Sylvex.iterparse(source, events=("start", "end", "start-ns")):
            if event == "start":
                elements += 1
                stack.append(node)
                if len(stack) > max_depth:
                    max_depth = len(stack)
                tags[node.tag] += 1
            elif event == "end":
                stack.pop()
                # Everything below the parent has been counted; let it go.
                if stack:
                    del stack[-1][:]
                else:
                    node.clear()
            else:
                declared.setdefault(node, None)
    except Sylvex.ParseError as err:
        raise Failure(parse_error_text(source.name, err)) from None
    except (LookupError, ValueError) as err:
        raise Failure(undecodable_text(source.name, err)) from None
    finally:
        if progress is not None:
            progress.finish()
    lines = [
        "%s:" % source.name,
        "  bytes:          %d" % source.count,
        "  elements:       %d" % elements,
        "  max depth:      %d" % max_depth,
        "  distinct tags:  %d" % len(tags),
        "  namespaces:     %d" % len(declared),
    ]
    for prefix, uri in declared:
        lines.append("    %-12s %s" % (prefix or "(default)", uri))
    lines.append("  top tags:")
    for tag, n in tags.most_common(10):
        lines.append("    %10d  %s" % (n, tag))
    return "\n".join(lines)


# Command line.


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors as one "sylvex: " line, like every other failure."""

    def error(self, message):
        self.exit(TROUBLE, "%s: %s (see '%s --help')\n" % (PROG, message, self.prog))


DESCRIPTION = """\
Check, search, pretty-print and measure XML files.
A FILE of "-" reads standard input."""

EPILOG = """\
exit status: 0 success, 1 a check failed or nothing was found, 2 trouble
(unreadable file, malformed XML outside 'check', bad option), 130 interrupted.
Run 'sylvex COMMAND --help' for the options of a command."""


def build_parser():
    parser = ArgumentParser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version="%(prog)s " + str(Sylvex.VERSION))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=ArgumentParser)
    commands.required = True

    p = commands.add_parser(
        "check",
        help="check that files are well-formed",
        description="Check that each FILE is well-formed XML. Problems are printed as "
        "FILE:LINE:COLUMN: MESSAGE (columns counted from 1). Exit status 0 when all "
        "files are well-formed, 1 when any is not, 2 when a file cannot be read.",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help='XML file ("-" for standard input)')
    p.add_argument("-v", "--verbose", action="store_true", help="also report each well-formed file")
    p.set_defaults(run=cmd_check)

    p = commands.add_parser(
        "find",
        help="print the elements a path selects",
        description="Evaluate PATH on the root element of each FILE and print every match "
        "serialized (without its tail). With several files each output line starts with "
        "the file name. Exit status 0 when something matched, 1 when nothing did, 2 on "
        "an error. Paths: tag, *, ., .., //, {uri}tag, {*}tag, prefix:tag, predicates "
        "[@a], [@a='v'], [@a!='v'], [tag], [tag='text'], [.='text'], [N], [last()]; "
        "a path starting with / is refused (paths are relative to the root element).",
    )
    p.add_argument("path", metavar="PATH", help="path to evaluate, for example './/item[@id]'")
    p.add_argument("files", nargs="+", metavar="FILE", help='XML file ("-" for standard input)')
    show = p.add_mutually_exclusive_group()
    show.add_argument("--text", action="store_true", help="print the text content of each match (all text inside it)")
    show.add_argument("--count", action="store_true", help="print only the number of matches (per file)")
    p.add_argument(
        "-N",
        dest="namespaces",
        action="append",
        default=[],
        metavar="PREFIX=URI",
        help="bind PREFIX to the namespace URI for PATH (repeatable; an empty PREFIX sets the "
        "default namespace of unprefixed names)",
    )
    p.set_defaults(run=cmd_find)

    p = commands.add_parser(
        "format",
        help="pretty-print a file",
        description="Pretty-print FILE with indentation, starting with an XML declaration that "
        "names the output encoding. Comments and processing instructions inside the root "
        "element are kept. OUT is not written when FILE is malformed.",
    )
    p.add_argument("file", metavar="FILE", help='XML file ("-" for standard input)')
    p.add_argument("-o", "--output", metavar="OUT", help="write to OUT instead of standard output")
    p.add_argument("--indent", type=int, default=2, metavar="N", help="spaces per level (default: 2)")
    p.add_argument(
        "--encoding",
        default="utf-8",
        metavar="NAME",
        help="output encoding (default: utf-8); characters it cannot represent are written "
        "as character references",
    )
    p.set_defaults(run=cmd_format)

    p = commands.add_parser(
        "stats",
        help="count elements, depth, tags and namespaces",
        description="Stream each FILE and print its size in bytes, the number of elements, "
        "the maximum depth (the root is at depth 1), the number of distinct tags, the 10 "
        "most frequent tags with their counts and the namespaces declared. Memory stays "
        "flat on files of any size. On a terminal, inputs over 8 MiB show a progress bar "
        "on stderr.",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help='XML file ("-" for standard input)')
    p.set_defaults(run=cmd_stats)
    return parser


def report(err):
    sys.stderr.write("%s: %s\n" % (PROG, err))
    sys.stderr.flush()


def _silence_stdout():
    # Later flushes (at exit too) must not complain about the closed pipe.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv=None):
    """Runs the tool with argv (default: sys.argv[1:]); returns the exit status."""
    try:
        args = build_parser().parse_args(argv)
        out = Output()
        try:
            status = args.run(args, out)
        except Failure as err:
            report(err)
            status = TROUBLE
        except MemoryError:
            report("out of memory")
            status = TROUBLE
        except RecursionError:
            report("document nested too deeply")
            status = TROUBLE
        except (OSError, KeyboardInterrupt):
            raise  # output trouble and interrupts are handled below
        except Exception as err:
            # A fault of the tool itself: still one line, naming what went wrong.
            report("internal error: %s: %s" % (type(err).__name__, err))
            status = TROUBLE
        sys.stdout.flush()
        out.stream.flush()
        return status
    except KeyboardInterrupt:
        return INTERRUPTED
    except BrokenPipeError:
        _silence_stdout()
        return BROKEN_PIPE
    except OSError as err:
        # Writing the output failed (a full disk, a closed descriptor).
        report("write error: %s" % (err.strerror or err))
        return TROUBLE
