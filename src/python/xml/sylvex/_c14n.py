"""Canonical XML 2.0: one byte form for documents that mean the same.

C14NWriterTarget is a parser target: the parser hands it start, data, end,
namespace, comment and processing-instruction events, and it writes the
canonical form as it goes, so memory grows with the nesting depth and the
longest text run only. canonicalize drives it over a string or a file.
"""

import heapq

from _sylvex import XMLParser

from xml.sylvex._io import feed_all
from xml.sylvex._names import split_qname, split_universal

__all__ = ["C14NWriterTarget", "canonicalize"]

XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"
_XML_SPACE = "{%s}space" % XML_NAMESPACE
_WHITESPACE = " \t\n\r"


# Replacement order matters: "&" first, so no inserted reference is escaped again.
_TEXT_ESCAPES = (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ("\r", "&#xD;"))
_ATTR_ESCAPES = (
    ("&", "&amp;"),
    ("<", "&lt;"),
    ('"', "&quot;"),
    ("\t", "&#x9;"),
    ("\n", "&#xA;"),
    ("\r", "&#xD;"),
)


def _escape(text, escapes):
    for char, ref in escapes:
        if char in text:
            text = text.replace(char, ref)
    return text


def _escape_text(text):
    return _escape(text, _TEXT_ESCAPES)


def _escape_attr(text):
    return _escape(text, _ATTR_ESCAPES)


def _split(name):
    """(namespace URI, local name) of a universal name; "" for no namespace."""
    uri, local = split_universal(name)
    return uri or "", local


class _Scope:
    """Nested namespace bindings, key -> value, undone element by element.

    Each key holds a stack of values, so lookups cost the same at any depth.
    """

    __slots__ = ("stacks", "frames")

    def __init__(self):
        self.stacks = {}
        self.frames = []

    def push(self, bindings):
        """Opens an element's frame with its (key, value) bindings."""
        for key, value in bindings:
            self.stacks.setdefault(key, []).append(value)
        self.frames.append(bindings)

    def pop(self):
        for key, _ in self.frames.pop():
            stack = self.stacks[key]
            stack.pop()
            if not stack:
                del self.stacks[key]

    def get(self, key, default=None):
        stack = self.stacks.get(key)
        return stack[-1] if stack else default


class _Bindings:
    """The input's namespace bindings, undone element by element, and for a
    URI the prefix most recently bound to it that is still in effect.

    Walking every prefix ever bound to a URI to find that one was quadratic
    when many were bound to it and then rebound. Each URI has heaps of its
    bindings instead, newest first, for element names and for attribute
    names (which take no default namespace): a binding no longer in effect
    is dropped when it comes to the top, one back in effect (the binding
    that hid it undone) is offered again, and a heap mostly of dropped
    bindings is rebuilt, so memory stays in proportion to the open ones.
    """

    __slots__ = ("prefixes", "frames", "heaps", "open", "serial")

    def __init__(self):
        self.prefixes = {}  # prefix -> stack of (serial, uri)
        self.frames = []
        self.heaps = {}  # (uri, for an element) -> heap of (-serial, prefix)
        self.open = {}  # uri -> bindings to it on the open elements
        self.serial = 0

    def push(self, bindings):
        """Opens an element's frame with its (prefix, uri) bindings."""
        for prefix, uri in bindings:
            self.serial += 1
            self.prefixes.setdefault(prefix, []).append((self.serial, uri))
            self.open[uri] = self.open.get(uri, 0) + 1
            self._offer(prefix, self.serial, uri)
        self.frames.append(bindings)

    def pop(self):
        for prefix, uri in self.frames.pop():
            stack = self.prefixes[prefix]
            stack.pop()
            if stack:
                # Back in effect; repeats of it are bounded by the rebuild.
                serial, hidden = stack[-1]
                self._offer(prefix, serial, hidden)
                self._bound(hidden, self.open[hidden])
            else:
                del self.prefixes[prefix]
            left = self.open[uri] - 1
            if left:
                self.open[uri] = left
                self._bound(uri, left)
            else:
                del self.open[uri]
                self.heaps.pop((uri, True), None)
                self.heaps.pop((uri, False), None)

    def _offer(self, prefix, serial, uri):
        heaps = self.heaps
        entry = (-serial, prefix)
        heapq.heappush(heaps.setdefault((uri, True), []), entry)
        if prefix:
            heapq.heappush(heaps.setdefault((uri, False), []), entry)

    def _bound(self, uri, bindings):
        """Rebuilds the heaps of uri when most of them is dropped or repeated."""
        for key in ((uri, True), (uri, False)):
            heap = self.heaps.get(key)
            if heap is not None and len(heap) > 4 * bindings + 8:
                kept = [entry for entry in set(heap) if self._in_effect(entry)]
                if kept:
                    heapq.heapify(kept)
                    self.heaps[key] = kept
                else:
                    del self.heaps[key]

    def _in_effect(self, entry):
        stack = self.prefixes.get(entry[1])
        return stack is not None and stack[-1][0] == -entry[0]

    def get(self, prefix, default=None):
        stack = self.prefixes.get(prefix)
        return stack[-1][1] if stack else default

    def prefix_for(self, uri, element):
        """The newest prefix bound to uri and in effect ("" only for an
        element), or None."""
        heap = self.heaps.get((uri, element))
        while heap:
            if self._in_effect(heap[0]):
                return heap[0][1]
            heapq.heappop(heap)
        return None


class C14NWriterTarget:
    """A parser target that writes the canonical form of what it is fed.

    write is called with str pieces. with_comments keeps comments;
    strip_text strips the whitespace around each text run except where
    xml:space="preserve" is in effect; rewrite_prefixes names every namespace
    n0, n1, ... in the order of first use. qname_aware_tags and
    qname_aware_attrs name the elements whose text and the attributes whose
    values are QNames; exclude_tags and exclude_attrs name what is left out
    (an excluded element with its subtree). Names are universal names,
    "{uri}local", for namespaced ones.
    """

    def __init__(
        self,
        write,
        *,
        with_comments=False,
        strip_text=False,
        rewrite_prefixes=False,
        qname_aware_tags=None,
        qname_aware_attrs=None,
        exclude_attrs=None,
        exclude_tags=None,
    ):
        self._write = write
        self._with_comments = with_comments
        self._strip_text = strip_text
        self._rewrite = rewrite_prefixes
        self._qname_tags = frozenset(qname_aware_tags or ())
        self._qname_attrs = frozenset(qname_aware_attrs or ())
        self._exclude_attrs = frozenset(exclude_attrs or ())
        self._exclude_tags = frozenset(exclude_tags or ())

        # The input's bindings: prefix -> URI, and URI -> prefix bound to it
        # (the parser reports URIs only, so prefixes are found back from here).
        self._in_prefixes = _Bindings()
        self._in_prefixes.push([("xml", XML_NAMESPACE)])
        self._new_bindings = []
        # The output's declarations: prefix -> URI, or URI -> new prefix.
        self._out = _Scope()
        self._counter = 0

        self._names = []  # the written name of each open element
        self._preserve = [False]
        self._skip = 0  # depth inside an excluded element
        self._pending = None  # (tag, attrib) of a start tag not yet written
        self._text = []
        self._root_done = False

    # -------------------------------------------------------------- events

    def start_ns(self, prefix, uri):
        if not self._skip:
            self._new_bindings.append((prefix, uri))

    def start(self, tag, attrib):
        if self._skip:
            self._skip += 1
            return
        self._flush()
        bindings, self._new_bindings = self._new_bindings, []
        if tag in self._exclude_tags:
            self._skip = 1
            return
        self._in_prefixes.push(bindings)
        space = attrib.get(_XML_SPACE)
        self._preserve.append(self._preserve[-1] if space is None else space == "preserve")
        self._pending = (tag, attrib)

    def data(self, text):
        if self._skip or len(self._preserve) == 1:
            return  # outside the root only whitespace can occur, and is dropped
        if self._pending is not None and self._pending[0] not in self._qname_tags:
            self._flush()
        if self._pending is None and not (self._strip_text and not self._preserve[-1]):
            self._write(_escape_text(text))
        else:
            self._text.append(text)

    def end(self, tag):
        if self._skip:
            self._skip -= 1
            return
        self._flush()
        self._write("</%s>" % self._names.pop())
        self._out.pop()
        self._in_prefixes.pop()
        self._preserve.pop()
        if len(self._preserve) == 1:
            self._root_done = True

    def comment(self, text):
        if self._with_comments:
            self._node("<!--%s-->" % text)
        elif not self._skip:
            self._flush()  # a dropped comment still ends a text run

    def pi(self, target, data):
        self._node("<?%s %s?>" % (target, data) if data else "<?%s?>" % target)

    def close(self):
        return None

    # ------------------------------------------------------------- writing

    def _node(self, markup):
        """Writes a comment or PI; outside the root each has its own line."""
        if self._skip:
            return
        self._flush()
        if len(self._preserve) > 1:
            self._write(markup)
        elif self._root_done:
            self._write("\n" + markup)
        else:
            self._write(markup + "\n")

    def _flush(self):
        """Writes the pending start tag, then the text gathered after it."""
        if self._pending is not None:
            tag, attrib = self._pending
            self._pending = None
            self._start_tag(tag, attrib)
        if self._text:
            text = "".join(self._text)
            self._text = []
            if self._strip_text and not self._preserve[-1]:
                text = text.strip(_WHITESPACE)
            if text:
                self._write(_escape_text(text))

    def _qname_value(self, value):
        """(prefix, URI, local) of a QName value, or None when it is none.

        The whitespace around it is left to the caller."""
        parts = split_qname(value.strip(_WHITESPACE))
        if parts is None:
            return None
        prefix, local = parts[0] or "", parts[1]
        uri = self._in_prefixes.get(prefix)
        if uri is None:
            if prefix:
                return None  # an unbound prefix: not a QName we can follow
            uri = ""
        return prefix, uri, local

    @staticmethod
    def _around(value, qname):
        """value with its QName replaced by qname, keeping the whitespace."""
        core = value.strip(_WHITESPACE)
        start = value.index(core)
        return value[:start] + qname + value[start + len(core) :]

    def _input_prefix(self, uri, element):
        """A prefix bound to uri in the input; "" only for element names."""
        return self._in_prefixes.prefix_for(uri, element)

    def _start_tag(self, tag, attrib):
        tag_uri, tag_local = _split(tag)
        attrs = []
        qnames = []  # (attribute index or None for text, prefix, uri, local)
        for name, value in attrib.items():
            if name in self._exclude_attrs:
                continue
            uri, local = _split(name)
            if name in self._qname_attrs:
                parsed = self._qname_value(value)
                if parsed is not None:
                    qnames.append((len(attrs),) + parsed)
            attrs.append((uri, local, value))
        qname_text = None
        if tag in self._qname_tags and self._text:
            qname_text = "".join(self._text)
            parsed = self._qname_value(qname_text)
            if parsed is not None:
                qnames.append((None,) + parsed)
                self._text = []

        if self._rewrite:
            name, names, declarations = self._rewritten(tag_uri, tag_local, attrs, qnames)
        else:
            name, names, declarations = self._kept(tag_uri, tag_local, attrs, qnames)

        out = ["<", name]
        for prefix, uri in sorted(declarations):
            out.append(
                ' xmlns:%s="%s"' % (prefix, _escape_attr(uri))
                if prefix
                else ' xmlns="%s"' % _escape_attr(uri)
            )
        values = [value for _, _, value in attrs]
        text = None
        for index, qname in qnames:
            if index is None:
                text = self._around(qname_text, qname)
                if self._strip_text and not self._preserve[-1]:
                    text = qname
            else:
                values[index] = self._around(values[index], qname)
        order = sorted(range(len(attrs)), key=lambda i: attrs[i][:2])
        for i in order:
            out.append(' %s="%s"' % (names[i], _escape_attr(values[i])))
        out.append(">")
        if text is not None:
            out.append(_escape_text(text))
        self._write("".join(out))
        self._names.append(name)

    def _kept(self, tag_uri, tag_local, attrs, qnames):
        """Names and declarations that keep the input's prefixes."""
        used = {}
        if tag_uri:
            prefix = self._input_prefix(tag_uri, True)
            used[prefix] = tag_uri
            name = "%s:%s" % (prefix, tag_local) if prefix else tag_local
        else:
            used[""] = ""
            name = tag_local
        names = []
        for uri, local, _ in attrs:
            if uri:
                prefix = self._input_prefix(uri, False)
                used[prefix] = uri
                names.append("%s:%s" % (prefix, local))
            else:
                names.append(local)
        rewritten = []
        for index, prefix, uri, local in qnames:
            used[prefix] = uri
            rewritten.append((index, "%s:%s" % (prefix, local) if prefix else local))
        qnames[:] = rewritten

        declarations = []
        for prefix, uri in used.items():
            if prefix == "xml":
                continue
            if self._out.get(prefix, "" if not prefix else None) != uri:
                declarations.append((prefix, uri))
        self._out.push(declarations)
        return name, names, declarations

    def _rewritten(self, tag_uri, tag_local, attrs, qnames):
        """Names and declarations with every prefix renamed n0, n1, ..."""
        used = {tag_uri}
        used.update(uri for uri, _, _ in attrs)
        used.update(uri for _, _, uri, _ in qnames)
        used.discard("")
        used.discard(XML_NAMESPACE)
        declarations = []
        for uri in sorted(used):
            if self._out.get(uri) is None:
                declarations.append((uri, "n%d" % self._counter))
                self._counter += 1
        self._out.push(declarations)

        def qualified(uri, local):
            if not uri:
                return local
            prefix = "xml" if uri == XML_NAMESPACE else self._out.get(uri)
            return "%s:%s" % (prefix, local)

        names = [qualified(uri, local) for uri, local, _ in attrs]
        qnames[:] = [(index, qualified(uri, local)) for index, _, uri, local in qnames]
        return (
            qualified(tag_uri, tag_local),
            names,
            [(prefix, uri) for uri, prefix in declarations],
        )


def canonicalize(xml_data=None, *, out=None, from_file=None, **options):
    """Returns the canonical form of a document, or writes it to out.

    Give exactly one of xml_data (str or bytes) and from_file (a path or a
    binary file). With out, str pieces go to out.write and None is
    returned. options are those of C14NWriterTarget. Malformed input raises
    ParseError.
    """
    if (xml_data is None) == (from_file is None):
        raise ValueError("give exactly one of xml_data and from_file")
    pieces = None
    if out is None:
        pieces = []
        write = pieces.append
    else:
        write = out.write
    parser = XMLParser(target=C14NWriterTarget(write, **options))
    if xml_data is not None:
        parser.feed(xml_data)
    elif hasattr(from_file, "read"):
        feed_all(from_file.read, parser.feed)
    else:
        with open(from_file, "rb") as file:
            feed_all(file.read, parser.feed)
    parser.close()
    return None if pieces is None else "".join(pieces)
