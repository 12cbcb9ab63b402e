"""XMLWriter: a document written piece by piece, with no tree of the whole.

Every piece (a start tag, a subtree, text, a comment) is made by the native
serializer, which checks and escapes it as tostring does, and is complete
before any of it is written: what XML cannot carry raises first.
"""

import io
import re

from xml.sylvex import _writer
from xml.sylvex import Sylvex as _core
from xml.sylvex._io import whole_writes

_START, _CONTENT, _TEXT = 0, 1, 2

# Output reaches the file in pieces of about this size.
_FLUSH_AT = 1 << 18

# Whitespace as XML reads it between markup; nothing else may stand outside
# the root element.
_XML_SPACE = re.compile(r"[ \t\r\n]*\Z")
# Compiled at its first use, through re's cache: a class this wide takes
# milliseconds to build, which every import of the package would pay.
_NOT_XML_CHAR = "[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]"
_NOT_PUBID = re.compile(r"[^a-zA-Z0-9 \r\n\-'()+,./:=?;!*#@$_%]")
_XML_SPACE_ATTR = "{http://www.w3.org/XML/1998/namespace}space"


class _Open:
    """An element whose start tag is written and whose end tag is not."""

    __slots__ = (
        "block",
        "end",
        "scope",
        "default",
        "bare",
        "children",
        "level",
        "preserve",
        "mixed",
    )

    def __init__(self, block, end, scope, default, level, preserve, mixed):
        self.block = block
        self.end = end  # the end tag, encoded
        self.scope = scope  # uri -> prefix declared for its content
        self.default = default  # its default namespace, or None
        self.bare = True  # the start tag still lacks its ">"
        self.children = False  # markup was written in it
        self.level = level  # its depth: the root's is 0
        self.preserve = preserve  # under xml:space="preserve"
        self.mixed = mixed  # text beside markup was met in it or an ancestor


class _ElementBlock:
    """The context manager of XMLWriter.element: the start tag on entry, the
    end tag when the block ends without an exception."""

    __slots__ = ("_writer", "_tag", "_attrib", "_state")

    def __init__(self, writer, tag, attrib):
        self._writer = writer
        self._tag = tag
        self._attrib = attrib
        self._state = 0  # 1 while open, 2 once ended

    def __enter__(self):
        if self._state:
            raise ValueError("an element block can be entered once only")
        self._writer._start(self, self._tag, self._attrib)
        self._state = 1
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._writer._abandon()
            return False
        self._writer._end(self)
        self._state = 2
        return False


class XMLWriter:
    """Writes one document incrementally to a path, a binary file or a text
    file (the file rules of Document.write).

    Open elements with ``with writer.element(tag, attrib):``, write text,
    elements, comments and processing instructions with ``write``. The
    output is what tostring writes for the same tree with the same options,
    except that a namespace first needed below the root (and not given in
    prefixes) is declared on the element that first needs it. After an
    exception inside an element block nothing more is written: the output
    stops where the error was met and is visibly incomplete.
    """

    def __init__(
        self,
        file,
        encoding="utf-8",
        *,
        xml_declaration=None,
        indent=None,
        prefixes=None,
        short_empty_elements=True,
        indent_depth=64,
    ):
        self._stack = []
        self._buffer = []
        self._size = 0
        self._started = False  # anything was written
        self._doctype = False
        self._root = 0  # 1 while the root is open, 2 once it is written
        self._texted = False  # text stands since the last markup
        self._pending = []  # blank text that indentation may replace
        self._indents = []
        self._failed = False  # an exception ended an element block
        self._broken = False  # writing to the file failed
        self._closed = False
        self._owned = None
        self._decl_encoding = encoding
        encoding, _, declaration = _core._options(encoding, "xml", xml_declaration)
        self._prefix_map, self._map_default = _core._prefix_map(prefixes, None)
        # The caller's prefixes are declared on the root, all of them: which
        # will be needed is not known when it is written.
        self._seed = None
        if self._prefix_map is not None:
            self._seed = {
                uri: p for p, uri in prefixes.items() if p and self._prefix_map.get(uri) == p
            }
        self._unicode = encoding.lower() == "unicode"
        self._short = bool(short_empty_elements)
        self._indent = indent
        if indent_depth is not None and (not isinstance(indent_depth, int) or indent_depth < 0):
            raise ValueError("indent_depth must be 0 or more, or None, not %r" % (indent_depth,))
        self._indent_depth = indent_depth
        write = getattr(file, "write", None)
        if write is None and self._unicode:
            encoding = "utf-8"  # a path takes bytes; "unicode" is stored as UTF-8
            self._unicode = False
        self._encoding = encoding
        # A codec that starts its output with a byte order mark does so for
        # every piece: the mark is written once, at the start.
        self._bom = b"" if self._unicode else "".encode(encoding)
        # Checks the options (the indent string among them) before any file
        # is opened.
        self._empty = self._piece(_TEXT, "", None, None, 0)
        self._declaration = None if declaration is None else self._encode(declaration)
        self._gt, self._short_end, self._newline = (
            self._encode(">"),
            self._encode(" />"),
            self._encode("\n"),
        )
        if write is None:
            self._owned = open(file, "wb")
            write = self._owned.write
        elif not self._unicode and isinstance(file, io.TextIOBase):
            write = _core._text_sink(file, encoding)
        elif isinstance(file, io.RawIOBase):
            write = whole_writes(write)
        self._file = file if self._owned is None else self._owned
        self._sink = write

    # ---------------------------------------------------------------- pieces

    def _encode(self, text):
        if self._unicode:
            return text
        data = text.encode(self._encoding)
        return data[len(self._bom) :] if self._bom and data.startswith(self._bom) else data

    def _piece(self, kind, item, seed, map_default, depth):
        top = self._stack[-1] if self._stack else None
        # A subtree is indented as tostring would indent it in its place:
        # not at all in preserved or mixed content, and as deep as the
        # levels left.
        indent, bound = self._indent, self._indent_depth
        if top is not None and (top.preserve or top.mixed):
            indent = None
        if bound is not None:
            bound = max(bound - depth, 0)
        piece = _writer.stream_piece(
            kind,
            item,
            self._encoding,
            self._short,
            self._prefix_map,
            map_default,
            indent,
            bound,
            top.scope if top else None,
            top.default if top else None,
            seed,
            depth,
        )
        if self._bom:
            if kind == _START:
                start, end, scope, default = piece
                return (self._strip(start), self._strip(end), scope, default)
            return self._strip(piece)
        return piece

    def _strip(self, data):
        return data[len(self._bom) :] if data.startswith(self._bom) else data

    def _indentation(self, level):
        while len(self._indents) <= level:
            self._indents.append(self._encode("\n" + self._indent * len(self._indents)))
        return self._indents[level]

    def _out(self, data):
        if not self._started:
            self._started = True
            if self._bom:
                self._buffer.append(self._bom)
            if self._declaration is not None:
                self._buffer.append(self._declaration)
        self._buffer.append(data)
        self._size += len(data)
        if self._size >= _FLUSH_AT:
            self._drain()

    def _drain(self):
        if not self._buffer:
            return
        data = self._empty.join(self._buffer)
        self._buffer.clear()
        self._size = 0
        try:
            self._sink(data)
        except BaseException:
            # What reached the file is unknown: write nothing more.
            self._broken = True
            raise

    # ----------------------------------------------------------------- state

    def _usable(self):
        if self._closed:
            raise ValueError("the writer is closed")
        if self._failed or self._broken:
            raise ValueError("the writer stopped at an error: nothing more is written")

    def _abandon(self):
        self._failed = True

    def _indenting(self, top):
        """Whether the content of top is indented, by the rules of tostring:
        not under xml:space="preserve", not in mixed content, not below
        indent_depth levels. Mixed content is known once its first text
        with more than whitespace is written: children before it are
        indented already."""
        return (
            self._indent is not None
            and not top.preserve
            and not top.mixed
            and (self._indent_depth is None or top.level < self._indent_depth)
        )

    def _before_markup(self):
        """Settles the text before a child: the parent's start tag is closed,
        and with indent a blank text becomes the child's indentation."""
        top = self._stack[-1]
        if top.bare:
            self._out(self._gt)
            top.bare = False
        if not self._texted and self._indenting(top):
            self._out(self._indentation(len(self._stack)))
        self._pending.clear()
        self._texted = False
        top.children = True

    def _top_level(self, before_root):
        """Indented, markup outside the root stands on lines of its own."""
        if self._indent is not None and self._started and not before_root:
            self._out(self._newline)

    def _after_top_level(self):
        if self._indent is not None and self._root == 0:
            self._out(self._newline)

    def _text_piece(self, text, piece):
        if not self._stack:
            if not _XML_SPACE.match(text):
                raise ValueError("text outside the root element: %r" % (text[:40],))
            self._out(piece)
            return
        top = self._stack[-1]
        if not self._texted and text.isspace() and self._indenting(top):
            self._pending.append(piece)
            return
        if not text.isspace():
            top.mixed = True
        if top.bare:
            self._out(self._gt)
            top.bare = False
        for held in self._pending:
            self._out(held)
        self._pending.clear()
        self._out(piece)
        self._texted = True

    # ------------------------------------------------------------ the blocks

    def _start(self, block, tag, attrib):
        self._usable()
        if not self._stack and self._root:
            raise ValueError("a second root element %r: a document has one" % (tag,))
        if not isinstance(tag, (str, _core.QName)):
            raise TypeError("tag must be str or QName, not %s" % type(tag).__name__)
        root = not self._stack
        start, end, scope, default = self._piece(
            _START,
            _core.Element(tag, attrib),
            self._seed if root else None,
            self._map_default if root else None,
            len(self._stack),
        )
        parent = self._stack[-1] if self._stack else None
        preserve = parent is not None and parent.preserve
        space = attrib.get(_XML_SPACE_ATTR)
        if space in ("preserve", "default"):
            preserve = space == "preserve"
        if root:
            self._root = 1
        else:
            self._before_markup()
        self._out(start)
        self._stack.append(
            _Open(
                block,
                end,
                scope,
                default,
                len(self._stack),
                preserve,
                parent is not None and parent.mixed,
            )
        )

    def _end(self, block):
        self._usable()
        if not self._stack or self._stack[-1].block is not block:
            open_tag = self._stack[-1].block._tag if self._stack else None
            raise ValueError("end tag for %r, but the open element is %r" % (block._tag, open_tag))
        top = self._stack.pop()
        if top.children:
            if not self._texted and self._indenting(top):
                self._out(self._indentation(len(self._stack)))
            self._out(top.end)
        elif top.bare:
            if self._pending:
                self._out(self._gt)
                for held in self._pending:
                    self._out(held)
                self._out(top.end)
            elif self._short:
                self._out(self._short_end)
            else:
                self._out(self._gt)
                self._out(top.end)
        else:
            self._out(top.end)
        self._pending.clear()
        self._texted = False
        if not self._stack:
            self._root = 2

    # ------------------------------------------------------------ public API

    def element(self, tag, attrib=None, **extra):
        """A block for one element: ``with writer.element(tag, attrib):``
        writes the start tag, the block its content, and the end of the
        block the end tag (or ``<tag />`` if nothing was written into it).
        attrib and extra are its attributes. A block is entered once."""
        if attrib is None:
            attrib = {}
        elif not isinstance(attrib, dict):
            raise TypeError("attrib must be dict, not %s" % type(attrib).__name__)
        if extra:
            attrib = {**attrib, **extra}
        return _ElementBlock(self, tag, attrib)

    def write(self, *items):
        """Writes each item in order: a str as text (escaped), an Element
        with its subtree and its tail, a Comment or PI node. Outside the
        root only whitespace text, comments and processing instructions
        may stand; a whole root element may be written as one item."""
        for item in items:
            self._usable()
            if isinstance(item, str):
                if item:
                    self._text_piece(item, self._piece(_TEXT, item, None, None, 0))
            elif hasattr(item, "tag"):
                self._write_node(item)
            else:
                raise TypeError(
                    "cannot write %r (type %s): give str, an element, a comment "
                    "or a processing instruction" % (item, type(item).__name__)
                )

    def _write_node(self, node):
        tag = node.tag
        markup = tag is _core.Comment or tag is _core.ProcessingInstruction
        root = not self._stack and not markup
        if root:
            if self._root:
                raise ValueError("a second root element %r: a document has one" % (tag,))
            if tag is None:
                raise ValueError("an element without a tag cannot be the root")
        piece = self._piece(
            _CONTENT,
            node,
            self._seed if root else None,
            self._map_default if root else None,
            len(self._stack),
        )
        tail = node.tail
        if tail is not None and not isinstance(tail, str):
            tail = getattr(tail, "text", tail)  # a QName, as the serializer takes it
        tail_piece = self._piece(_TEXT, tail, None, None, 0) if tail else None
        if tail and not self._stack and not _XML_SPACE.match(tail):
            raise ValueError("text outside the root element: %r" % (tail[:40],))
        if self._stack:
            self._before_markup()
        else:
            self._top_level(self._root == 0)
        self._out(piece)
        if root:
            self._root = 2
        elif not self._stack:
            self._after_top_level()
        if tail_piece is not None:
            self._text_piece(tail, tail_piece)

    def comment(self, text):
        """Writes a comment."""
        self.write(_core.Comment(text))

    def pi(self, target, text=None):
        """Writes a processing instruction."""
        self.write(_core.ProcessingInstruction(target, text))

    def declaration(self):
        """Writes the XML declaration; only before anything else."""
        self._usable()
        if self._started:
            raise ValueError("the XML declaration must come before anything else")
        if self._declaration is None:
            declaration = _core._options(self._decl_encoding, "xml", True, check=False)[2]
            self._declaration = self._encode(declaration)
        self._out(self._empty)

    def doctype(self, name, pubid=None, system=None):
        """Writes ``<!DOCTYPE name PUBLIC "pubid" "system">`` (or SYSTEM),
        once, before the root element; no internal subset."""
        self._usable()
        if self._root or self._doctype:
            raise ValueError(
                "a document type declaration must come before the root element and only once"
            )
        if not isinstance(name, str) or name[:1] == "{":
            raise ValueError("document type name must be a plain XML name, not %r" % (name,))
        # The name is checked as a tag is.
        self._piece(_START, _core.Element(name), None, None, 0)
        text = "<!DOCTYPE " + name
        if pubid is not None:
            if system is None:
                raise ValueError("a public identifier needs a system identifier")
            if not isinstance(pubid, str) or _NOT_PUBID.search(pubid):
                raise ValueError("public identifier %r holds characters it cannot" % (pubid,))
            text += ' PUBLIC "%s"' % pubid
        if system is not None:
            if not isinstance(system, str) or re.search(_NOT_XML_CHAR, system):
                raise ValueError("system identifier %r is not XML text" % (system,))
            if '"' in system and "'" in system:
                raise ValueError("system identifier %r holds both quotes" % (system,))
            quote = "'" if '"' in system else '"'
            text += "%s %s%s%s" % ("" if pubid is not None else " SYSTEM", quote, system, quote)
        data = self._encode(text + ">\n")
        self._doctype = True
        self._out(data)

    def flush(self):
        """Writes what is buffered to the file and flushes the file."""
        self._usable()
        self._drain()
        flush = getattr(self._file, "flush", None)
        if flush is not None:
            flush()

    def close(self):
        """Writes what is buffered and closes a file opened from a path.
        Raises ValueError if the document is not complete (no root element,
        or an element still open); what was written stays written."""
        if self._closed:
            return
        incomplete = None
        if not (self._failed or self._broken):
            if self._stack:
                incomplete = "element %r is still open" % (self._stack[-1].block._tag,)
            elif self._root != 2:
                incomplete = "no root element was written"
        self._closed = True
        try:
            # After a failed block the pieces made before the error are
            # written, and no end tags.
            if not self._broken:
                self._drain()
                flush = getattr(self._file, "flush", None)
                if flush is not None and self._owned is None:
                    flush()
        finally:
            if self._owned is not None:
                self._owned.close()
        if incomplete is not None:
            raise ValueError("the document is incomplete: " + incomplete)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None:
            self._failed = True
            try:
                self.close()
            except Exception:
                pass  # the error that ended the block is the one to report
            return False
        self.close()
        return False
