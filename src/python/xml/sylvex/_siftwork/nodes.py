"""The nodes an expression sees besides elements (attribute and text nodes,
the document node), their string values, and document-order walks over a
tree."""

# The xml prefix is bound by definition and needs no entry in a prefix map.
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"


_MISSING = object()


def _kind(tag):
    """ "element", "comment" or "pi" for a tree node's tag (None for the
    document node's): the factories that make the other nodes are their
    tags."""
    if isinstance(tag, str):
        return "element"
    if tag is None:
        return None
    name = getattr(tag, "__name__", None)
    return "pi" if name in ("ProcessingInstruction", "PI") else "comment"


def _pi_parts(node):
    """A processing instruction's (target, data): its text holds both."""
    text = node.text
    if not isinstance(text, str):
        return "", ""
    target, _, data = text.strip(" \t\r\n").partition(" ")
    return target, data.lstrip(" \t\r\n")


def _string_value(node):
    t = type(node)
    if t is _Attr or t is _Text:
        return node.value
    if isinstance(node.tag, str):
        return _text_content(node)
    if t is _DocNode:
        return "" if node.root is None else _text_content(node.root)
    if _kind(node.tag) == "pi":
        return _pi_parts(node)[1]
    # A comment or processing instruction: its own text.
    text = node.text
    return text if isinstance(text, str) else ""


# ---------------------------------------------------------------------------
# Nodes besides elements: attributes and text nodes exist only while an
# expression is evaluated. Each keeps its owner element alive, so that the
# owner's id, which identifies the node, cannot be reused meanwhile.


class _Attr:
    __slots__ = ("owner", "name", "value")

    def __init__(self, owner, name, value):
        self.owner = owner
        self.name = name
        self.value = value


class _Text:
    """A text node: the owner's text (index 0) or the tail of its child
    index - 1."""

    __slots__ = ("owner", "index", "value")

    def __init__(self, owner, index, value):
        self.owner = owner
        self.index = index
        self.value = value


_VIRTUAL = (_Attr, _Text)


class _DocNode:
    """The document node above a document's root element. It answers what
    the walks ask of an element; its tag is not a str, so no name test or
    attribute step takes it."""

    __slots__ = ("value", "root")

    tag = None
    text = None
    tail = None
    attrib = {}

    def __init__(self, document):
        self.value = document
        self.root = document.getroot()

    def get(self, key, default=None):
        return default

    def __iter__(self):
        return iter(() if self.root is None else (self.root,))

    def __len__(self):
        return 0 if self.root is None else 1

    def iter(self, tag=None):
        if tag is None or tag == "*":
            yield self
        if self.root is not None:
            yield from self.root.iter(tag)


def _ident(node):
    t = type(node)
    if t is _Attr:
        return ("a", id(node.owner), node.name)
    if t is _Text:
        return ("t", id(node.owner), node.index)
    return id(node)


def _attributes(elem):
    if not isinstance(elem.tag, str):
        return []
    return [_Attr(elem, k, v) for k, v in elem.attrib.items()]


def _child_texts(elem):
    if not isinstance(elem.tag, str):
        return []
    found = []
    text = elem.text
    if text:
        found.append(_Text(elem, 0, text))
    for i, c in enumerate(elem, 1):
        text = c.tail
        if text:
            found.append(_Text(elem, i, text))
    return found


def _child_nodes(elem):
    """elem's children with its text nodes between them."""
    if not isinstance(elem.tag, str):
        return list(elem) if type(elem) is _DocNode else []
    found = []
    text = elem.text
    if text:
        found.append(_Text(elem, 0, text))
    for i, c in enumerate(elem, 1):
        found.append(c)
        text = c.tail
        if text:
            found.append(_Text(elem, i, text))
    return found


def _walk(root, attributes, texts):
    """Yields the tree nodes of root's subtree in document order, each
    element's attribute nodes after it and its text nodes between its
    children, as asked."""
    if type(root) is _DocNode:
        yield root
        if root.root is not None:
            yield from _walk(root.root, attributes, texts)
        return
    yield root
    if not isinstance(root.tag, str):
        return
    if attributes:
        yield from _attributes(root)
    if texts and root.text:
        yield _Text(root, 0, root.text)
    stack = [(root, enumerate(root, 1), 0)]
    while stack:
        owner, children, index = stack[-1]
        for i, c in children:
            yield c
            if isinstance(c.tag, str):
                if attributes:
                    yield from _attributes(c)
                if texts and c.text:
                    yield _Text(c, 0, c.text)
                stack.append((c, enumerate(c, 1), i))
                break
            if texts and c.tail:
                yield _Text(owner, i, c.tail)
        else:
            stack.pop()
            if texts and stack and owner.tail:
                yield _Text(stack[-1][0], index, owner.tail)


def _text_content(elem):
    """Returns the text of elem and all its descendants joined, in document
    order. Comments and processing instructions (nodes whose tag is not a
    str) contribute their tails but not their own text."""
    parts = []
    text = elem.text
    if text:
        parts.append(text)
    stack = [(iter(elem), None)]
    while stack:
        children, owner = stack[-1]
        for c in children:
            if isinstance(c.tag, str):
                text = c.text
                if text:
                    parts.append(text)
                stack.append((iter(c), c))
                break
            text = c.tail
            if text:
                parts.append(text)
        else:
            stack.pop()
            if owner is not None:
                text = owner.tail
                if text:
                    parts.append(text)
    return "".join(parts)


def _has_namespace(tag):
    return tag[:1] == "{" and "}" in tag
