"""The work of the command-line tool on one file, the same in-process and in a worker.

Each command's function reads one input and reports through a sink: bytes for
standard output, one-line messages for standard error. In the tool's own
process the sink writes at once; in a worker it keeps everything, and the
tool replays it in input order.
"""

import collections
import os
import re

from xml.sylvex import Sylvex
from xml.sylvex.cli._inputs import Failure, Source, display_name
from xml.sylvex.cli._output import json_line, lines, xpath_string

# What one file comes to.
OK, MALFORMED, TROUBLE = 0, 1, 2

_POSITION_SUFFIX = re.compile(r": line \d+, column \d+\Z")


class Malformed(Failure):
    """A document that cannot be read as XML; carries its position when known."""

    def __init__(self, name, message, line=None, column=None, json_name=None):
        if line is None:
            text = "%s: %s" % (name, message)
        else:
            text = "%s:%d:%d: %s" % (name, line, column, message)
        super().__init__(text)
        self.name, self.message, self.line, self.column = name, message, line, column
        self.json_name = name if json_name is None else json_name

    def record(self):
        return {
            "file": self.json_name,
            "line": self.line,
            "column": self.column,
            "message": self.message,
        }


def parse_failure(name, err):
    """Malformed for a ParseError (columns counted from 1); Failure for a document in an
    encoding the parser cannot read, which is the tool's limit, not the document's fault."""
    if isinstance(err, Sylvex.ParseError) and not isinstance(err, LookupError):
        position = getattr(err, "position", None)
        message = _POSITION_SUFFIX.sub("", str(err))
        if isinstance(position, tuple) and len(position) == 2:
            return Malformed(name, message, position[0], position[1] + 1)
        return Malformed(name, message)
    return Failure("%s: %s" % (name, err))


class Result:
    """What one file came to: its status, its number of matches, its size and, from a
    worker, what it wrote as (kind, data) pairs: 1 with bytes for stdout, 2 with a
    message, 3 with a block of stdout (blocks of several files have a blank line between)."""

    __slots__ = ("status", "matched", "nbytes", "pieces", "measured")

    def __init__(self):
        self.status = OK
        self.matched = 0
        self.nbytes = 0
        self.pieces = []
        self.measured = None  # stats: (bytes, elements, max depth) of a file measured whole


class KeepingSink:
    """Keeps what a file writes, for a worker to hand back."""

    on_read = None

    def __init__(self, result):
        self._pieces = result.pieces

    def out(self, data):
        pieces = self._pieces
        if pieces and pieces[-1][0] == 1 and len(pieces[-1][1]) < 65536:
            pieces[-1] = (1, pieces[-1][1] + data)
        else:
            pieces.append((1, data))

    def err(self, message):
        self._pieces.append((2, message))

    def block(self, data):
        self._pieces.append((3, data))


# Loading documents.


def load(source, keep_comments=False, positions=False):
    """Parses a whole document; returns (root, [(prefix, uri), ...]) in declaration order.
    With positions, each element knows where its start tag is."""
    parser = None
    if keep_comments:
        parser = Sylvex.XMLParser(
            target=Sylvex.TreeBuilder(insert_comments=True, insert_pis=True), positions=positions
        )
    declared = []
    try:
        events = Sylvex.iterparse(
            source, events=("start-ns",), parser=parser, positions=positions and parser is None
        )
        for _event, pair in events:
            declared.append(pair)
        root = events.root
    except (Sylvex.ParseError, LookupError, ValueError) as err:
        raise parse_failure(source.name, err) from None
    return root, declared


def use_prefixes(declared):
    """The document's own prefixes for output (prefix -> URI; the first binding wins)."""
    prefixes = {}
    for prefix, uri in declared:
        prefixes.setdefault(prefix, uri)
    return prefixes


def serialize(elem, prefixes, **options):
    return Sylvex.tostring(elem, prefixes=prefixes, **options)


# One function per command.


class _Discard:
    """A parser target that keeps nothing: well-formedness only."""

    def close(self):
        return None


def check(opts, path, sink, result):
    with Source(path) as source:
        source.on_read = sink.on_read
        parser = Sylvex.XMLParser(target=_Discard())
        try:
            for data in source.chunks():
                parser.feed(data)
            parser.close()
        except (Sylvex.ParseError, LookupError, ValueError) as err:
            failure = parse_failure(source.name, err)
            if not isinstance(failure, Malformed):
                raise failure from None
            failure.json_name = source.json_name
            result.status = MALFORMED
            if opts.quiet:
                pass
            elif opts.json:
                sink.out(json_line(failure.record()))
            else:
                sink.out(lines(str(failure)))
            return
        finally:
            result.nbytes = source.count
    if opts.verbose and not opts.quiet and not opts.json:
        sink.out(lines("%s: well-formed" % source.name))


_XML_SPACE = " \t\r\n"


def select(root, opts):
    """The results of the expression on one document: the members of a
    node-set, or the one value of any other type."""
    from xml.sylvex import Siftwork

    value = Siftwork.evaluate(root, opts.path, opts.namespace_map)
    return value if isinstance(value, list) else [value]


def write_match(sink, opts, name, prefix, item, default, where=None):
    """Writes one result of find, in the form the options ask for; where is
    the file's name as -n prints it."""
    if not Sylvex.iselement(item):
        value = xpath_string(item)
        if opts.text and isinstance(item, str):
            value = value.strip(_XML_SPACE)
        sink.out(
            json_line({"file": name, "value": json_value(item, value)})
            if opts.json
            else lines(value, prefix)
        )
        return
    if opts.json:
        record = {"file": name, "tag": item.tag, "attrib": dict(item.attrib), "text": item.text}
        if opts.line_number:
            record["line"], record["column"] = item.sourceline, item.sourcecolumn
        sink.out(json_line(record))
        return
    if opts.line_number:
        prefix = "%s:%s:%s" % (where, item.sourceline, item.sourcecolumn)
    if opts.text:
        sink.out(lines("".join(item.itertext()).strip(_XML_SPACE), prefix))
        return
    tail = item.tail
    item.tail = None
    try:
        text = serialize(item, default, encoding="unicode")
    finally:
        item.tail = tail
    sink.out(lines(text, prefix))


def json_value(item, text):
    """A result for --json: booleans and finite numbers as JSON's own (3, not 3.0);
    NaN and the infinities, which JSON cannot hold, as XPath's string() writes them."""
    if isinstance(item, bool):
        return item
    if isinstance(item, float):
        if item != item or item in (float("inf"), float("-inf")):
            return text
        return int(item) if item.is_integer() and abs(item) < 2**53 else item
    return text


def find(opts, path, sink, result):
    with Source(path) as source:
        source.on_read = sink.on_read
        try:
            root, declared = load(source, positions=opts.line_number)
        finally:
            result.nbytes = source.count
    name = source.json_name
    prefix = source.name if opts.several else None
    default = None if opts.text or opts.count or opts.json else use_prefixes(declared)
    count = 0
    try:
        for item in select(root, opts):
            count += 1
            if not opts.count:
                write_match(sink, opts, name, prefix, item, default, source.name)
    except SyntaxError as err:
        raise Failure("bad path %r: %s" % (opts.path, err.msg if err.msg else err)) from None
    if opts.count:
        sink.out(
            json_line({"file": name, "count": count}) if opts.json else lines(str(count), prefix)
        )
    result.matched = count


def stats(opts, path, sink, result):
    with Source(path) as source:
        source.on_read = sink.on_read
        try:
            record = measure(source)
        finally:
            result.nbytes = source.count
    result.measured = (record["bytes"], record["elements"], record["max_depth"])
    if opts.json:
        sink.out(json_line(record))
        return
    text = [
        "%s:" % source.name,
        "  bytes:          %d" % record["bytes"],
        "  elements:       %d" % record["elements"],
        "  max depth:      %d" % record["max_depth"],
        "  distinct tags:  %d" % record["distinct_tags"],
        "  namespaces:     %d" % len(record["namespaces"]),
    ]
    for ns in record["namespaces"]:
        text.append("    %-12s %s" % (ns["prefix"] or "(default)", ns["uri"]))
    text.append("  top tags:")
    for top in record["top_tags"]:
        text.append("    %10d  %s" % (top["count"], top["tag"]))
    sink.block(lines("\n".join(text)))


def measure(source):
    """Streams one document and describes it; memory stays flat on any size."""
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
    except (Sylvex.ParseError, LookupError, ValueError) as err:
        raise parse_failure(source.name, err) from None
    return {
        "file": source.json_name,
        "bytes": source.count,
        "elements": elements,
        "max_depth": max_depth,
        "distinct_tags": len(tags),
        "namespaces": [{"prefix": p, "uri": u} for p, u in declared],
        "top_tags": [{"tag": t, "count": n} for t, n in tags.most_common(10)],
    }


def run_file(command, opts, path, base, sink, result=None):
    """Runs one command on one file; returns its Result. Never raises for the file's own trouble."""
    if result is None:
        result = Result()
    try:
        COMMANDS[command](opts, path, base, sink, result)
    except OSError:
        raise  # writing the output failed: the whole run ends
    except Malformed as err:
        result.status = MALFORMED
        sink.err(str(err))
    except Failure as err:
        result.status = TROUBLE
        sink.err(str(err))
    except MemoryError:
        result.status = TROUBLE
        sink.err("%s: out of memory" % display_name(path))
    except RecursionError:
        result.status = TROUBLE
        sink.err("%s: document nested too deeply" % display_name(path))
    except Exception as err:
        # A fault of the tool itself: still one line, naming the file and what went wrong.
        result.status = TROUBLE
        sink.err("%s: internal error: %s: %s" % (display_name(path), type(err).__name__, err))
    return result


# In a worker: the count of bytes read, shared with the tool (set as the worker
# starts), and whether a file is being worked on.
read_counter = None
_busy = False


class Terminated(BaseException):
    """SIGTERM in a worker busy with a file: raised so that what the file was
    writing (a temporary file beside its target) is removed on the way out."""


def on_terminate(signum, frame):
    import signal

    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # cleaning up runs once
    if not _busy:
        os._exit(128 + signum)
    raise Terminated()


def _count_read(n):
    with read_counter.get_lock():
        read_counter.value += n


def run_in_worker(task):
    """The worker side of --jobs: one file, everything it writes kept, the bytes
    it reads counted as it reads them."""
    command, opts, path, base = task
    result = Result()
    sink = KeepingSink(result)
    if read_counter is not None:
        sink.on_read = _count_read
    global _busy
    _busy = True
    try:
        return run_file(command, opts, path, base, sink, result)
    except Terminated:
        os._exit(128 + 15)
    finally:
        _busy = False


def _check(opts, path, base, sink, result):
    check(opts, path, sink, result)


def _find(opts, path, base, sink, result):
    find(opts, path, sink, result)


def _stats(opts, path, base, sink, result):
    stats(opts, path, sink, result)


def _format(opts, path, base, sink, result):
    from xml.sylvex.cli import _format_command

    _format_command.format_file(opts, path, base, sink, result)


COMMANDS = {"check": _check, "find": _find, "stats": _stats, "format": _format}
