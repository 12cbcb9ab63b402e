"""XML documents as trees of elements: parsing, searching and writing.

The element, builder and parser types are native (module _sylvex); the
serializer is native too (xml.sylvex._writer). This module adds documents,
the parsing front ends and the writing functions around them.
"""

import codecs
import io
import re
import sys
import warnings

import _sylvex
from _sylvex import Element, ParseError, SubElement, TreeBuilder, UnknownEncodingError, XMLParser

from xml.sylvex import _faithful, _writer
from xml.sylvex._faithful import DocType, XMLDeclaration
from xml.sylvex._io import CHUNK as _CHUNK
from xml.sylvex._io import feed_all as _feed_all
from xml.sylvex._io import whole_writes as _whole_writes

__all__ = [
    "C14NWriterTarget",  # noqa: F822 (loaded by __getattr__ on first use)
    "canonicalize",  # noqa: F822
    "Comment",
    "DocType",
    "Document",
    "dump",
    "Element",
    "fromstring",
    "fromstringlist",
    "indent",
    "iselement",
    "iterparse",
    "parse",
    "ParseError",
    "PI",
    "ProcessingInstruction",
    "QName",
    "register_namespace",
    "SubElement",
    "tostring",
    "tostringlist",
    "TreeBuilder",
    "UnknownEncodingError",
    "VERSION",
    "XML",
    "XMLDeclaration",
    "XMLID",
    "XMLParser",
    "XMLPullParser",
    "XMLWriter",
]

VERSION = "0.1.0"

# iterparse hands each piece it reads to the parser in parts this size. The
# events of one part queue up before the reader sees any; kept to a few
# hundred elements, a reader that drops what it handled frees them before the
# collector's young generation fills, so streaming runs almost no collections.
_FEED = 16 * 1024


def __getattr__(name):
    # Canonical XML loads with its first use, keeping the import of this module cheap.
    if name in ("C14NWriterTarget", "canonicalize"):
        from xml.sylvex import _c14n

        value = globals()[name] = getattr(_c14n, name)
        return value
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def Comment(text=None):
    """A comment node: an element whose tag is this function."""
    element = Element(Comment)
    element.text = text
    return element


def ProcessingInstruction(target, text=None):
    """A processing-instruction node: an element whose tag is this function."""
    element = Element(ProcessingInstruction)
    element.text = target
    if text:
        element.text = target + " " + text
    return element


PI = ProcessingInstruction


class QName:
    """A qualified name: "{uri}local", or any text, as a comparable value.

    The serializer writes a QName tag, attribute name or attribute value
    with the prefix chosen for its namespace.
    """

    __slots__ = ("text",)

    def __init__(self, text_or_uri, tag=None):
        if tag is not None:
            text_or_uri = "{%s}%s" % (text_or_uri, tag)
        self.text = text_or_uri

    def __str__(self):
        return self.text

    def __repr__(self):
        return "<%s %r>" % (type(self).__name__, self.text)

    def __hash__(self):
        return hash(self.text)

    def _other(self, other):
        if isinstance(other, QName):
            return other.text
        if isinstance(other, str):
            return other
        return NotImplemented

    def __eq__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text == other

    def __ne__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text != other

    def __lt__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text < other

    def __le__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text <= other

    def __gt__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text > other

    def __ge__(self, other):
        other = self._other(other)
        return other if other is NotImplemented else self.text >= other


def iselement(obj):
    """True for objects that look like elements (they have a tag)."""
    return hasattr(obj, "tag")


# Preferred prefixes by namespace URI. URIs not listed get ns0, ns1, ... in
# each output.
_namespace_map = {
    "http://www.w3.org/XML/1998/namespace": "xml",
    "http://www.w3.org/1999/xhtml": "html",
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#": "rdf",
    "http://schemas.xmlsoap.org/wsdl/": "wsdl",
    "http://www.w3.org/2001/XMLSchema": "xs",
    "http://www.w3.org/2001/XMLSchema-instance": "xsi",
    "http://purl.org/dc/elements/1.1/": "dc",
}

_generated_prefix = re.compile(r"ns\d+\Z")

# The entries of _namespace_map that register_namespace made: they win over
# the prefixes of a document; the built-in ones do not.
_registered = {}


def register_namespace(prefix, uri):
    """Makes the serializer write namespace uri with prefix.

    The prefix must be an XML name without colons; "xml" is bound to its
    own namespace only, and prefixes of the form ns<digits> are generated
    and cannot be registered. A new mapping replaces any earlier one for the
    same uri or prefix.
    """
    if prefix == "":
        raise ValueError(
            "the default namespace cannot be registered: use the "
            "default_namespace or prefixes argument of the writing functions"
        )
    _writer.check_prefix(prefix, uri)
    if _generated_prefix.match(prefix):
        raise ValueError("prefix %r has the form of a generated prefix" % (prefix,))
    for known_uri, known_prefix in list(_namespace_map.items()):
        if known_uri == uri or known_prefix == prefix:
            del _namespace_map[known_uri]
            _registered.pop(known_uri, None)
    _namespace_map[uri] = prefix
    _registered[uri] = prefix


def _prefix_map(prefixes, default_namespace):
    """The serializer's (uri -> prefix map, default namespace) for a prefixes
    argument: the given prefixes over the built-in ones, registered ones over
    both. (None, None) keeps the registry alone."""
    if not prefixes:
        return None, None
    items = getattr(prefixes, "items", None)
    if items is None:
        raise TypeError("prefixes must be a mapping, not %s" % type(prefixes).__name__)
    mapped, default = {}, None
    for prefix, uri in items():
        if not isinstance(prefix, str) or not isinstance(uri, str):
            raise TypeError(
                "prefixes must map str to str, not %s to %s"
                % (type(prefix).__name__, type(uri).__name__)
            )
        if prefix == "":
            default = uri or None
            continue
        _writer.check_prefix(prefix, uri)
        mapped.setdefault(uri, prefix)
    explicit = {uri: p for uri, p in _namespace_map.items() if _registered.get(uri) == p}
    taken = set(mapped.values()) | set(explicit.values())
    result = {
        uri: p
        for uri, p in _namespace_map.items()
        if uri not in explicit and uri not in mapped and p not in taken
    }
    result.update((uri, p) for uri, p in mapped.items() if p not in explicit.values())
    result.update(explicit)
    if default_namespace is not None or default in explicit:
        default = None
    return result, default


_sylvex._set_factories(Comment, ProcessingInstruction)
_writer._setup(Comment, ProcessingInstruction, QName, _namespace_map)


# ------------------------------------------------------------------ writing

# Encodings that need no declaration by default.
_IMPLIED_ENCODINGS = {"us-ascii", "ascii", "utf-8", "utf8", "unicode"}

# Output encoding name (lower case) -> whether the parser reads it back.
_readable_encodings = {}
_PROBE = "x \u00e9\u00fe\u20ac\u0436\u6771\U0001f600 y"


def _reads_back(encoding):
    """Whether a document written in encoding, with the declaration written
    by default, parses back to what was written: the test that decides which
    encodings the writer accepts."""
    probe = Element("a", {"b": _PROBE})
    probe.text = _PROBE
    declaration = _options(encoding, "xml", None, check=False)[2]
    try:
        data = _writer.serialize(probe, encoding=encoding, method="xml", declaration=declaration)
        back = fromstring(data)
    except Exception:
        return False
    return back.tag == "a" and back.text == _PROBE and back.get("b") == _PROBE and not len(back)


def _check_encoding(encoding):
    codecs.lookup(encoding)  # an unknown codec fails before anything is written
    key = encoding.lower()
    readable = _readable_encodings.get(key)
    if readable is None:
        readable = _readable_encodings[key] = _reads_back(encoding)
    if not readable:
        raise ValueError("cannot write encoding %r: the parser cannot read it back" % (encoding,))


def _options(encoding, method, xml_declaration, check=True):
    """Returns (encoding, method, declaration) for the serializer."""
    if encoding is None:
        encoding = "us-ascii"
    elif not isinstance(encoding, str):
        raise TypeError("encoding must be str, not %s" % type(encoding).__name__)
    if method is None:
        method = "xml"
    if method not in ("xml", "html", "text"):
        raise ValueError("unknown method %r" % (method,))
    unicode = encoding.lower() == "unicode"
    if check and not unicode:
        _check_encoding(encoding)
    # A declaration is written on request, and by default only for XML
    # output in an encoding a reader could not assume.
    if xml_declaration is None:
        xml_declaration = method == "xml" and encoding.lower() not in _IMPLIED_ENCODINGS
    declaration = None
    if xml_declaration:
        if unicode:
            declaration = "<?xml version='1.0'?>\n"
        else:
            declaration = "<?xml version='1.0' encoding='%s'?>\n" % (encoding,)
    return encoding, method, declaration


def tostring(
    element,
    encoding=None,
    method=None,
    *,
    xml_declaration=None,
    default_namespace=None,
    short_empty_elements=True,
    prefixes=None,
    indent=None,
    indent_depth=64,
    faithful=None,
):
    """Serializes element, its subtree and its tail: bytes, or str for "unicode".

    prefixes maps prefix to namespace URI ("" for the default namespace):
    the prefixes to write where they are unambiguous. indent, the string
    for one level (spaces and tabs), writes the tree indented, in the
    manner of indent() but without changing it: only the first indent_depth
    levels below element are indented, deeper content is written as it is
    (None indents every level; see indent()). faithful writes the
    namespace declarations of a faithful tree where its elements carry them;
    None (the default) does so when element carries a record of its own, as
    the root of a faithful parse does.

    Characters, names, comments and processing instructions that XML cannot
    carry raise ValueError.
    """
    return _serialize(
        element,
        None,
        encoding,
        method,
        xml_declaration,
        default_namespace,
        short_empty_elements,
        prefixes,
        indent,
        indent_depth,
        faithful,
    )


def tostringlist(
    element,
    encoding=None,
    method=None,
    *,
    xml_declaration=None,
    default_namespace=None,
    short_empty_elements=True,
    prefixes=None,
    indent=None,
    indent_depth=64,
    faithful=None,
):
    """Like tostring, as a list of pieces."""
    pieces = []
    _serialize(
        element,
        pieces.append,
        encoding,
        method,
        xml_declaration,
        default_namespace,
        short_empty_elements,
        prefixes,
        indent,
        indent_depth,
        faithful,
    )
    return pieces


def _serialize(
    element,
    write,
    encoding,
    method,
    xml_declaration,
    default_namespace,
    short_empty_elements,
    prefixes,
    indent,
    indent_depth,
    faithful,
):
    """tostring's and tostringlist's one call of the serializer: the result,
    or None with each piece given to write."""
    encoding, method, declaration = _options(encoding, method, xml_declaration)
    prefix_map, map_default = _prefix_map(prefixes, default_namespace)
    return _writer.serialize(
        element,
        encoding=encoding,
        method=method,
        declaration=declaration,
        default_namespace=default_namespace,
        short_empty_elements=short_empty_elements,
        write=write,
        prefix_map=prefix_map,
        map_default=map_default,
        indent=indent,
        indent_depth=indent_depth,
        faithful=faithful,
    )


def _text_sink(file, encoding):
    """A write function for a text file given bytes in encoding."""
    file_encoding = getattr(file, "encoding", None)
    name = codecs.lookup(encoding).name
    # ASCII output (the default) suits any file; other output only a file in
    # the same encoding, or the declaration would be wrong.
    if isinstance(file_encoding, str) and name != "ascii":
        if codecs.lookup(file_encoding).name != name:
            raise ValueError(
                "cannot write %s output to a text file encoded in %s" % (encoding, file_encoding)
            )
    decode = codecs.getincrementaldecoder(encoding)().decode
    write = file.write

    def sink(piece):
        write(decode(piece))

    return sink


def _write(
    element,
    file,
    encoding,
    xml_declaration,
    default_namespace,
    method,
    short_empty_elements,
    prefixes,
    indent,
    indent_depth=64,
    epilog=None,
):
    # With an epilog (a faithful document), xml_declaration is the text to
    # write first, and the epilog the text to write last.
    faithful = epilog is not None
    if faithful:
        encoding, method, declaration = _options(encoding, method, False)
        declaration = xml_declaration or None
    else:
        encoding, method, declaration = _options(encoding, method, xml_declaration)
    prefix_map, map_default = _prefix_map(prefixes, default_namespace)
    options = dict(
        method=method,
        declaration=declaration,
        default_namespace=default_namespace,
        short_empty_elements=short_empty_elements,
        prefix_map=prefix_map,
        map_default=map_default,
        indent=indent,
        indent_depth=indent_depth,
        faithful=faithful,
    )
    unicode = encoding.lower() == "unicode"
    write = getattr(file, "write", None)
    if write is None:
        # A path: a file of bytes; "unicode" output is stored as UTF-8.
        with open(file, "wb") as f:
            _writer.serialize(
                element, encoding="utf-8" if unicode else encoding, write=f.write, **options
            )
            if epilog:
                f.write(_faithful.encode_after(epilog, "utf-8" if unicode else encoding))
        return
    if not unicode and isinstance(file, io.TextIOBase):
        write = _text_sink(file, encoding)
    elif isinstance(file, io.RawIOBase):
        write = _whole_writes(write)
    _writer.serialize(element, encoding=encoding, write=write, **options)
    if epilog:
        write(epilog if unicode else _faithful.encode_after(epilog, encoding))


def dump(element):
    """Writes element (or a Document's root) to sys.stdout, for debugging."""
    if isinstance(element, Document):
        element = element.getroot()
    sys.stdout.write(tostring(element, encoding="unicode"))
    tail = element.tail
    if not tail or not tail.endswith("\n"):
        sys.stdout.write("\n")


_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"


def indent(tree, space="  ", level=0, *, indent_depth=64):
    """Indents tree (an element or a Document) in place.

    Each nesting level is written on a new line with one more space; text
    and tails that hold more than whitespace are kept. level is the depth
    of the given element. The root's own tail is left as it is.

    Whitespace that matters is never changed: nothing inside an element
    under xml:space="preserve" (inherited, until xml:space="default"), and
    nothing inside mixed content, an element whose text or a child's tail
    holds more than whitespace (with all its descendants).

    Only the first indent_depth levels below tree are indented; deeper
    content is left as it is (None indents every level). Indentation adds
    about d * len(space) characters for each element at depth d, so output
    grows with the square of the depth: the default bounds what a deeply
    nested document can make.

    One indentation string is kept per level, but those strings add up to
    about d * d / 2 characters for a tree of depth d: for deep trees, write
    with the indent argument of tostring or Document.write instead, which
    indents as it writes, holds memory in proportion to the depth only and
    changes nothing.
    """
    if isinstance(tree, Document):
        tree = tree.getroot()
    if level < 0:
        raise ValueError("initial indentation level must be >= 0, got %s" % (level,))
    if indent_depth is not None and indent_depth < 0:
        raise ValueError("indent_depth must be 0 or more, or None, not %r" % (indent_depth,))
    if not len(tree):
        return
    indents = ["\n" + level * space]
    deepest = None if indent_depth is None else level + indent_depth

    def indent_at(depth):
        while len(indents) <= depth - level:
            indents.append(indents[-1] + space)
        return indents[depth - level]

    # An explicit stack: trees may be deeper than the recursion limit. An
    # element met again (a shared subtree, or a tree containing itself) is
    # indented once.
    stack = [(tree, level, False)]
    seen = set()
    while stack:
        elem, depth, preserve = stack.pop()
        if id(elem) in seen or (deepest is not None and depth >= deepest):
            continue
        seen.add(id(elem))
        if elem.text and elem.text.strip() or any(c.tail and c.tail.strip() for c in elem):
            continue  # mixed content, to its last descendant
        declared = elem.get(_XML_SPACE)
        if declared in ("preserve", "default"):
            preserve = declared == "preserve"
        for child in elem:
            if len(child):
                stack.append((child, depth + 1, preserve))
        if preserve:
            continue
        inner = indent_at(depth + 1)
        elem.text = inner
        child = None
        for child in elem:
            child.tail = inner
        if child is not None:
            child.tail = indent_at(depth)


# ------------------------------------------------------------------ reading


class Document:
    """A whole document: a root element, and reading and writing of files.

    prefixes maps prefix to namespace URI ("" for the default namespace):
    the declarations that parsing saw (the first binding of a prefix wins),
    which write uses to keep the document's own prefixes.
    """

    def __init__(self, element=None, file=None):
        self._root = element
        self.prefixes = {}
        # What a faithful parse keeps around the root (see _faithful.py).
        self.faithful = False
        self.declaration = None
        self.doctype = None
        self.prolog = []
        self.epilog = []
        if file is not None:
            self.parse(file)

    def getroot(self):
        """The root element, or None for a document without one."""
        return self._root

    def _setroot(self, element):
        self._root = element

    def parse(self, source, parser=None, *, positions=False, faithful=False):
        """Reads a document from a path or a binary file; returns its root.

        With positions=True each element records the line and column of its
        start tag (sourceline, sourcecolumn). With faithful=True the document
        keeps what writing it back needs to change nothing but the edits:
        see _faithful.py.
        """
        if positions and parser is not None:
            raise TypeError(_POSITIONS_WITH_PARSER)
        if faithful and parser is not None:
            raise TypeError("a faithful parse makes its own parser")
        close_source = False
        if not hasattr(source, "read"):
            source = _open_path(source)
            close_source = True
        try:
            if parser is None:
                info = [] if faithful else None
                if faithful:
                    parser = _faithful.new_parser(info, positions)
                else:
                    parser = XMLParser(positions=True) if positions else XMLParser()
                prefixes = {}
                parser._keep_prefixes(prefixes)
                reader = _faithful.Peek(source) if faithful else source
                if close_source:
                    # A file of ours is fed from here: the young collection
                    # the interpreter owes for the new elements then runs
                    # between two calls, while they are out of its view,
                    # not over the whole tree once it is built (3.12+).
                    _feed_all(reader.read, parser.feed)
                    self._root = parser.close()
                else:
                    self._root = parser._parse_whole(reader)
                self.prefixes = prefixes
                if faithful:
                    _faithful.keep(self, info, reader.encoding)
                return self._root
            _feed_all(source.read, parser.feed)
            self._root = parser.close()
            return self._root
        finally:
            if close_source:
                source.close()

    def iter(self, tag=None):
        """The root element's iter(tag): the root and its descendants, in document order."""
        return self._root.iter(tag)

    @staticmethod
    def _relative(path):
        if path[:1] == "/":
            path = "." + path
            warnings.warn(
                "a path starting with '/' is searched from the root element; "
                "use %r to keep this behaviour" % (path,),
                FutureWarning,
                stacklevel=3,
            )
        return path

    def find(self, path, namespaces=None):
        """The first element path selects from the root, or None."""
        return self._root.find(self._relative(path), namespaces)

    def findtext(self, path, default=None, namespaces=None):
        """The text of the first element path selects ("" when it has none), or default."""
        return self._root.findtext(self._relative(path), default, namespaces)

    def findall(self, path, namespaces=None):
        """Every element path selects from the root, in document order, as a list."""
        return self._root.findall(self._relative(path), namespaces)

    def iterfind(self, path, namespaces=None):
        """Every element path selects from the root, in document order, as an iterator."""
        return self._root.iterfind(self._relative(path), namespaces)

    def write(
        self,
        file,
        encoding=None,
        xml_declaration=None,
        default_namespace=None,
        method=None,
        *,
        short_empty_elements=True,
        prefixes=None,
        indent=None,
        indent_depth=64,
    ):
        """Writes the document to a path, a binary file or a text file.

        A text file takes "unicode" output, or output in its own encoding.
        prefixes, indent and indent_depth are as for tostring; prefixes
        defaults to the document's own. Output is written in pieces as it is made: an error
        met halfway (such as a name that XML cannot carry) leaves what was
        already written.
        """
        if prefixes is None:
            prefixes = self.prefixes
        if self.faithful and method in (None, "xml"):
            encoding, declaration, epilog = _faithful.surroundings(self, encoding, xml_declaration)
            _write(
                self._root,
                file,
                encoding,
                declaration,
                default_namespace,
                method,
                short_empty_elements,
                prefixes,
                indent,
                indent_depth,
                epilog,
            )
            return
        _write(
            self._root,
            file,
            encoding,
            xml_declaration,
            default_namespace,
            method,
            short_empty_elements,
            prefixes,
            indent,
            indent_depth,
        )


def _open_path(source):
    """Opens a path for reading; a missing "path" that is a document's text says so."""
    try:
        return open(source, "rb")
    except FileNotFoundError as err:
        if isinstance(source, (str, bytes)) and source.lstrip()[:1] in ("<", b"<"):
            raise FileNotFoundError(
                err.errno,
                "%s (text starting with '<' is a document: parse it with "
                "fromstring)" % err.strerror,
                source,
            ) from None
        raise


_POSITIONS_WITH_PARSER = (
    "positions=True makes its own parser; give the parser positions=True instead"
)


def _positioned_parser(parser, positions):
    """The parser to use: a new one that records positions where asked."""
    if not positions:
        return parser
    if parser is not None:
        raise TypeError(_POSITIONS_WITH_PARSER)
    return XMLParser(positions=True)


def parse(source, parser=None, *, positions=False, faithful=False):
    """Reads a document from a path or a binary file.

    faithful=True keeps comments, processing instructions, the DOCTYPE, the
    XML declaration and every namespace declaration where it was written,
    so that write changes nothing but the edits.
    """
    document = Document()
    document.parse(source, parser, positions=positions, faithful=faithful)
    return document


def fromstring(text, parser=None, *, positions=False):
    """Parses a document from str or bytes; returns the root element."""
    parser = _positioned_parser(parser, positions)
    if parser is None:
        parser = XMLParser()
    parser.feed(text)
    return parser.close()


XML = fromstring


def fromstringlist(sequence, parser=None):
    """Parses a document given as a sequence of pieces."""
    if parser is None:
        parser = XMLParser()
    for piece in sequence:
        parser.feed(piece)
    return parser.close()


def XMLID(text, parser=None):
    """Parses text; returns (root, {id: element}) for elements with an id."""
    root = fromstring(text, parser)
    ids = {}
    for elem in root.iter():
        value = elem.get("id")
        if value is not None:
            ids[value] = elem
    return root, ids


class XMLPullParser:
    """A parser fed by the caller that queues parse events for reading.

    A ParseError met while feeding is queued behind the events before it
    and raised by read_events when the reader reaches it.
    """

    def __init__(self, events=None, *, positions=False, _parser=None):
        # The native queue: the parser appends to it and iterparse reads from
        # it without a method call per event.
        self._events_queue = _sylvex._EventBuffer()
        # A TreeBuilder made here takes the module's comment and PI factories,
        # so "comment" and "pi" events carry nodes.
        if _parser is None:
            _parser = XMLParser(target=TreeBuilder(), positions=positions)
        elif positions:
            raise TypeError(_POSITIONS_WITH_PARSER)
        self._parser = _parser
        self._failed = False
        if events is None:
            events = ("end",)
        self._parser._setevents(self._events_queue, events)

    def _run(self, operation, *args):
        if self._failed:
            return None
        try:
            return operation(*args)
        except ParseError as exc:
            self._failed = True
            self._events_queue.append(exc)
            return None

    def feed(self, data):
        """Parses a piece of the document."""
        if self._parser is None:
            raise ValueError("feed() called after close()")
        if data:
            self._run(self._parser.feed, data)

    def flush(self):
        """Makes the parser process input it has held back."""
        if self._parser is None:
            raise ValueError("flush() called after close()")
        self._run(self._parser.flush)

    def _close_and_return_root(self):
        parser, self._parser = self._parser, None
        if parser is None:
            return None
        return self._run(parser.close)

    def close(self):
        """Ends the document."""
        self._close_and_return_root()

    def read_events(self):
        """Iterates over the queued (event, payload) pairs, consuming them."""
        events = self._events_queue
        while events:
            event = events.popleft()
            if isinstance(event, Exception):
                raise event
            yield event


class _IterParseIterator(_sylvex._EventStream):
    """The iterator of iterparse. Holds no reference back from the parser, so
    releasing it early closes the file it opened at once.

    The native base hands out queued events; it calls _refill only when the
    queue runs dry, and _raise for a queued ParseError."""

    def __init__(self, pullparser, source, close_source):
        super().__init__(pullparser._events_queue)
        self.root = None
        self._pullparser = pullparser
        self._events = pullparser._events_queue
        self._source = source
        self._close_source = close_source
        self._finished = False
        self._piece = b""
        self._fed = 0

    def __iter__(self):
        return self

    def _refill(self):
        """Feeds the next piece of input; False once everything is read."""
        if self._finished:
            return False
        try:
            if self._fed >= len(self._piece):
                self._piece, self._fed = self._source.read(_CHUNK) or b"", 0
            data = self._piece[self._fed : self._fed + _FEED]
            self._fed += _FEED
            if data:
                self._pullparser.feed(data)
                if self._pullparser._failed:
                    # The error is queued behind the events before it and
                    # nothing more is read: the file goes now, as at the end
                    # of a good document, not when the iterator is collected.
                    self._finished = True
                    self._release_source()
            else:
                self._finished = True
                self._release_source()
                self.root = self._pullparser._close_and_return_root()
        except BaseException:
            self._abandon()
            raise
        return True

    def _raise(self, exc):
        self._abandon()
        raise exc

    def _abandon(self):
        self._finished = True
        self._events.clear()
        self._release_source()

    def _release_source(self):
        source, self._source = self._source, None
        if source is not None and self._close_source:
            source.close()

    def __del__(self):
        self._release_source()


def iterparse(source, events=None, parser=None, *, positions=False, faithful=False):
    """Parses a path or a binary file, yielding (event, element) pairs.

    The default events are ("end",). The iterator's root attribute is the
    root element once the document is finished. Handled elements stay in the
    tree, cleared or not; to keep memory flat, remove them from their parent
    (or clear the root, taken from its "start" event) once handled. With
    positions=True each element records where its start tag was read;
    faithful=True yields the elements of a faithful parse (see parse).
    """
    if faithful:
        if parser is not None:
            raise TypeError("a faithful parse makes its own parser")
        parser = XMLParser(
            target=TreeBuilder(insert_comments=True, insert_pis=True), positions=positions
        )
        positions = False
    pullparser = XMLPullParser(events=events, positions=positions, _parser=parser)
    if faithful:
        # After the events are set: the faithful parser takes over from there.
        parser._faithful([])
    close_source = False
    if not hasattr(source, "read"):
        source = _open_path(source)
        close_source = True
    return _IterParseIterator(pullparser, source, close_source)


# The incremental writer; its module uses the writing helpers above.
from xml.sylvex._xmlwriter import XMLWriter  # noqa: E402
