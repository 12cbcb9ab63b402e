"""The faithful document mode: what a document keeps around its root.

A faithful parse (parse(..., faithful=True)) keeps comments and processing
instructions in the tree, and gives the Document what lies outside it:

- declaration: the XML declaration (XMLDeclaration), or None where there was none;
- doctype: the DOCTYPE (DocType), or None;
- prolog: what comes before the root, in order: Comment and PI nodes, the
  DocType, and str items for the white space between them;
- epilog: the same after the root.

Each element keeps its own namespace declarations, and the prefix it was
written with where that is ambiguous, in its native record; the writer puts
them back (see xml.sylvex._writer). Writing changes what was edited and
nothing else, apart from what any parse normalises (docs/faithful.rst).
"""

import codecs
import re

_ATTRIBUTE = re.compile(r"""(version|encoding|standalone)\s*=\s*(["'])(.*?)\2""")
_SPACE = re.compile(r"[ \t\r\n]*\Z")


class XMLDeclaration:
    """The XML declaration of a document: version, encoding (or None) and
    standalone ("yes", "no" or None), and text, the declaration as written."""

    __slots__ = ("version", "encoding", "standalone", "text")

    def __init__(self, version="1.0", encoding=None, standalone=None, text=None):
        self.version = version
        self.encoding = encoding
        self.standalone = standalone
        self.text = text

    @classmethod
    def _from_text(cls, text):
        values = {name: value for name, _, value in _ATTRIBUTE.findall(text)}
        return cls(
            values.get("version", "1.0"), values.get("encoding"), values.get("standalone"), text
        )

    def _render(self, encoding, read=None):
        """The declaration for output in encoding ("unicode": none named):
        as written while the encoding is the one declared (or, where none is,
        read, the one the document was read in by its byte order mark)."""
        declared = self.encoding or read
        if self.text is not None and _same_codec(declared, encoding):
            return self.text
        quote = '"' if self.text is None or '"' in self.text else "'"
        parts = ["<?xml version=%s%s%s" % (quote, self.version, quote)]
        if encoding.lower() != "unicode":
            parts.append(" encoding=%s%s%s" % (quote, encoding, quote))
        if self.standalone is not None:
            parts.append(" standalone=%s%s%s" % (quote, self.standalone, quote))
        parts.append("?>")
        return "".join(parts)

    def __repr__(self):
        return "XMLDeclaration(%r, %r, %r)" % (self.version, self.encoding, self.standalone)


def _same_codec(declared, encoding):
    if encoding.lower() == "unicode":
        return declared is None
    if declared is None:
        return codecs.lookup(encoding).name == "utf-8"
    try:
        return codecs.lookup(declared).name == codecs.lookup(encoding).name
    except LookupError:
        return False


class DocType:
    """The DOCTYPE declaration: name, public_id and system_id (None where
    absent) and internal_subset, the text between the brackets as written
    (None where there were no brackets)."""

    __slots__ = ("name", "public_id", "system_id", "internal_subset")

    def __init__(self, name, public_id=None, system_id=None, internal_subset=None):
        self.name = name
        self.public_id = public_id
        self.system_id = system_id
        self.internal_subset = internal_subset

    def _render(self):
        parts = ["<!DOCTYPE ", self.name]
        if self.public_id is not None:
            parts += [" PUBLIC ", _literal(self.public_id), " ", _literal(self.system_id or "")]
        elif self.system_id is not None:
            parts += [" SYSTEM ", _literal(self.system_id)]
        if self.internal_subset is not None:
            parts += [" [", self.internal_subset, "]"]
        parts.append(">")
        return "".join(parts)

    def __repr__(self):
        return "DocType(%r, %r, %r, %r)" % (
            self.name,
            self.public_id,
            self.system_id,
            self.internal_subset,
        )


def _literal(value):
    if '"' not in value:
        return '"%s"' % value
    if "'" not in value:
        return "'%s'" % value
    raise ValueError("identifier %r holds both kinds of quote" % (value,))


class Peek:
    """A binary file that notes the encoding its first bytes' byte order
    mark names (None without one), for writing back in it."""

    __slots__ = ("_read", "encoding", "_first")

    def __init__(self, source):
        self._read = source.read
        self.encoding = None
        self._first = True

    def read(self, size):
        data = self._read(size)
        if self._first and data:
            self._first = False
            # UTF-8 is written without its mark: the writer takes no "utf-8-sig".
            if isinstance(data, bytes) and data.startswith(
                (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)
            ):
                self.encoding = "utf-16"
        return data


def new_parser(info, positions=False):
    """A parser that records into info what a faithful document keeps."""
    from xml.sylvex.Sylvex import TreeBuilder, XMLParser

    parser = XMLParser(
        target=TreeBuilder(insert_comments=True, insert_pis=True), positions=positions
    )
    parser._faithful(info)
    return parser


def keep(document, info, encoding=None):
    """Gives document what a faithful parse recorded in info; encoding is
    the one its byte order mark named."""
    from xml.sylvex.Sylvex import PI, Comment

    document.faithful = True
    document._read_encoding = encoding
    items = document.prolog = []
    document.epilog = []
    for entry in info:
        kind = entry[0]
        if kind == "root":
            items = document.epilog
        elif kind == "xml":
            document.declaration = XMLDeclaration._from_text(entry[1])
        elif kind == "doctype":
            document.doctype = DocType(*entry[1:])
            items.append(document.doctype)
        elif kind == "comment":
            items.append(Comment(entry[1]))
        elif kind == "pi":
            items.append(PI(entry[1], entry[2]))
        elif items and isinstance(items[-1], str):
            items[-1] += entry[1]
        else:
            items.append(entry[1])


def _render_items(items):
    from xml.sylvex.Sylvex import tostring

    pieces = []
    for item in items:
        if isinstance(item, str):
            if not _SPACE.match(item):
                raise ValueError(
                    "text outside the root element must be white space, not %r" % (item,)
                )
            pieces.append(item)
        elif isinstance(item, DocType):
            pieces.append(item._render())
        else:
            tail = item.tail
            if tail and not _SPACE.match(tail):
                raise ValueError(
                    "text outside the root element must be white space, not %r" % (tail,)
                )
            pieces.append(tostring(item, "unicode"))
    return "".join(pieces)


def surroundings(document, encoding, xml_declaration):
    """(encoding, text before the root, text after it) for writing document.

    The encoding defaults to the declared one (UTF-8 without a declaration);
    the declaration is written where the document had one, or on request.
    """
    declared = document.declaration
    if encoding is None:
        encoding = getattr(document, "_read_encoding", None) or "utf-8"
        if declared is not None and declared.encoding:
            # The declaration names the encoding; a byte order mark stays.
            encoding = encoding if _same_codec(declared.encoding, encoding) else declared.encoding
    if xml_declaration is None:
        xml_declaration = declared is not None
    head = ""
    if xml_declaration:
        read = getattr(document, "_read_encoding", None)
        head = (declared or XMLDeclaration())._render(encoding, read)
    doctype = document.doctype
    prolog = document.prolog
    if doctype is not None and not any(item is doctype for item in prolog):
        prolog = [doctype] + list(prolog)
    starts_with_space = bool(prolog) and isinstance(prolog[0], str)
    if head and declared is None and not starts_with_space:
        head += "\n"
    elif not head and declared is not None and starts_with_space:
        # The line break after a declaration left out goes with it.
        prolog = prolog[1:]
    return encoding, head + _render_items(prolog), _render_items(document.epilog)


def encode_after(text, encoding):
    """text in encoding, as it continues output already begun: no second
    byte order mark."""
    encoder = codecs.getincrementalencoder(encoding)()
    encoder.encode("<")
    return encoder.encode(text, final=True)


__all__ = ["DocType", "XMLDeclaration"]
