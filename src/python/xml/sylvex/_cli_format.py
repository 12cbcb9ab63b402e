"""`sylvex format` on one file: parse, indent, write where the options say.

A formatter changes whitespace only, so what surrounds the root element is
kept too: the DOCTYPE with its internal subset (copied as written), and the
comments and processing instructions before and after the root.
"""
import codecs
import collections
import os
import re
import stat
import tempfile

from xml.sylvex import Sylvex
from xml.sylvex._cli_inputs import STDIN, Failure, Source, display_name, os_error_text
from xml.sylvex._cli_work import parse_failure, use_prefixes

_DECLARED_ENCODING = re.compile(rb"""\A<\?xml\s[^>]*?encoding\s*=\s*["']([A-Za-z][\w.\-]*)["']""")
PROLOG_PEEK = 64 * 1024


def _prolog_codec(data):
    """The codec the prolog is written in, from its byte order mark or declaration."""
    if data.startswith(codecs.BOM_UTF8):
        return "utf-8-sig"
    if data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        return "utf-16"
    if data.startswith(b"<\x00"):
        return "utf-16-le"
    if data.startswith(b"\x00<"):
        return "utf-16-be"
    match = _DECLARED_ENCODING.match(data)
    if match is not None:
        try:
            return codecs.lookup(match.group(1).decode("ascii")).name
        except LookupError:
            pass
    return "utf-8"


def _skip_quoted(text, i):
    """The index after the literal starting at text[i] (a quote), or -1."""
    end = text.find(text[i], i + 1)
    return -1 if end < 0 else end + 1


def _doctype_end(text, i):
    """The index after the DOCTYPE declaration starting at text[i], or -1 when cut short."""
    n = len(text)
    subset = False
    while i < n:
        c = text[i]
        if c in "\"'":
            i = _skip_quoted(text, i)
            if i < 0:
                return -1
        elif subset and text.startswith("<!--", i):
            end = text.find("-->", i + 4)
            if end < 0:
                return -1
            i = end + 3
        elif subset and text.startswith("<?", i):
            end = text.find("?>", i + 2)
            if end < 0:
                return -1
            i = end + 2
        elif c == "[":
            subset = True
            i += 1
        elif c == "]" and subset:
            subset = False
            i += 1
        elif c == ">" and not subset:
            return i + 1
        else:
            i += 1
    return -1


# What may stand before the root besides the DOCTYPE: opener -> (kind, closer).
_PROLOG_MARKUP = {"<!--": ("comment", "-->"), "<?": ("pi", "?>")}


def scan_prolog(text):
    """The kinds of what stands before the root ("comment", "pi", "doctype") and the
    DOCTYPE's text; None when text ends before the root starts. The document is
    known to be well-formed, so this only has to find boundaries."""
    kinds = []
    doctype = None
    i = 0
    if text.startswith("\ufeff"):
        i = 1
    if text.startswith("<?xml", i) and len(text) > i + 5 and text[i + 5] in " \t\r\n":
        i = text.find("?>", i)
        if i < 0:
            return None
        i += 2
    n = len(text)
    while i < n:
        if text[i] in " \t\r\n":
            i += 1
        elif text.startswith(tuple(_PROLOG_MARKUP), i):
            opener = "<!--" if text.startswith("<!--", i) else "<?"
            kind, closer = _PROLOG_MARKUP[opener]
            end = text.find(closer, i + len(opener))
            if end < 0:
                return None
            kinds.append(kind)
            i = end + len(closer)
        elif text.startswith("<!DOCTYPE", i):
            end = _doctype_end(text, i + 9)
            if end < 0:
                return None
            kinds.append("doctype")
            doctype = text[i:end]
            i = end
        else:
            return kinds, doctype
    return None


def read_prolog(data):
    """scan_prolog over the start of the document, decoding as much as it needs."""
    decoder = codecs.getincrementaldecoder(_prolog_codec(data[:1024]))("replace")
    text = ""
    for start in range(0, len(data), PROLOG_PEEK):
        piece = data[start : start + PROLOG_PEEK]
        text += decoder.decode(piece, start + PROLOG_PEEK >= len(data))
        found = scan_prolog(text)
        if found is not None:
            return found
    return [], None


class Document:
    """A parsed document with what surrounds its root."""

    def __init__(self, root, declared, before, doctype, after):
        self.root = root
        self.declared = declared
        self.before = before  # comments, PIs and the DOCTYPE (as text), in order
        self.doctype = doctype
        self.after = after


def load_document(name, data):
    builder = Sylvex.TreeBuilder(insert_comments=True, insert_pis=True)
    parser = Sylvex.XMLParser(target=builder)
    events = collections.deque()
    parser._setevents(events, ("end", "comment", "pi", "start-ns"))
    declared = []
    outside = []  # comments and PIs: the prolog's first, the last after the last end tag
    prolog_seen = 0
    kinds, doctype = read_prolog(data)
    in_prolog = sum(1 for kind in kinds if kind != "doctype")
    after = []
    try:
        for start in range(0, len(data), 1 << 20):
            parser.feed(data[start : start + (1 << 20)])
            while events:
                event, node = events.popleft()
                if event == "end":
                    after.clear()
                elif event == "start-ns":
                    declared.append(node)
                elif prolog_seen < in_prolog:
                    outside.append(node)
                    prolog_seen += 1
                else:
                    after.append(node)
        root = parser.close()
        while events:
            event, node = events.popleft()
            if event == "end":
                after.clear()
            elif event != "start-ns":
                after.append(node)
    except (Sylvex.ParseError, LookupError, ValueError) as err:
        raise parse_failure(name, err) from None
    before = []
    nodes = iter(outside)
    for kind in kinds:
        before.append(doctype if kind == "doctype" else next(nodes))
    return Document(root, declared, before, doctype, after)


def _item_text(item):
    if isinstance(item, str):
        return item + "\n"
    item.tail = None
    return Sylvex.tostring(item, encoding="unicode") + "\n"


def render(name, document, opts, write):
    """Writes the formatted document, in the output encoding, as pieces to write.
    The body is indented as it streams, so memory stays in proportion to the depth."""
    encoding = opts.encoding
    root = document.root
    root.tail = None
    # One encoder for the pieces written here, so a byte order mark comes once.
    encode = codecs.getincrementalencoder(encoding)().encode
    head = "<?xml version='1.0' encoding='%s'?>\n" % encoding
    boms = (codecs.BOM_UTF32_LE, codecs.BOM_UTF32_BE, codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE, codecs.BOM_UTF8)
    try:
        head = encode(head + "".join(_item_text(item) for item in document.before))
        write(head)
        first = [True]

        def body(piece):
            if first[0] and piece:
                first[0] = False
                for bom in boms:
                    if head.startswith(bom) and piece.startswith(bom):
                        piece = piece[len(bom) :]
                        break
            write(piece)

        Sylvex.Document(root).write(_Pieces(body), encoding=encoding, xml_declaration=False,
                                    prefixes=use_prefixes(document.declared), indent=" " * opts.indent,
                                    indent_depth=opts.indent_depth)
        write(encode("\n" + "".join(_item_text(item) for item in document.after), True))
    except UnicodeEncodeError as err:
        raise Failure(
            "%s: cannot write %r in %s here (names, comments, processing instructions and the "
            "DOCTYPE have no character references)" % (name, err.object[err.start : err.end], encoding)
        ) from None


class _Pieces:
    """A binary file for Document.write that hands each piece on."""

    def __init__(self, write):
        self.write = write


def _write_all(f):
    def write(data):
        view = memoryview(data)
        while view:
            view = view[f.write(view) :]

    return write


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
    fd, temp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(target) + ".", suffix=".tmp")
    try:
        with open(fd, "wb") as f:
            produce(_write_all(f))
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
    elif opts.output is not None and opts.output != STDIN and not _is_regular_or_absent(opts.output):
        # A device or a pipe, which no rename can replace: written directly.
        try:
            with open(opts.output, "wb") as f:
                produce(_write_all(f))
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
