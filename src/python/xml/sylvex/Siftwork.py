"""Path queries over element trees.

The native search answers a plain tag among direct children by itself and
hands every other call to the four functions here. They work on any object
that behaves like an element: ``tag``, ``text``, ``get(key, default)``,
iteration over its children and ``iter(tag)`` walking its subtree in
document order, itself first. The language is described in
docs/path-language.md.

This module must not import _sylvex: the native module imports it while it
starts up.
"""

import re
import sys

__all__ = ["find", "findtext", "findall", "iterfind"]

# The xml prefix is bound by definition and needs no entry in a prefix map.
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"

_CACHE_MAX = 256
_cache = {}

_MISSING = object()

# A local name: no path syntax, no whitespace, no colon, and not starting
# with a character that no XML name starts with (so that "..." or "[1.5]"
# cannot pass for names).
_LOCAL = re.compile(r"[^\s/\[\]{}@*=!()'\":.\-0-9][^\s/\[\]{}@*=!()'\":]*\Z")

# Predicate forms; names are checked again by _name_test and _attr_name.
_LITERAL = r"""(?:'[^']*'|"[^"]*")"""
_NAME = r"""(?:\{[^}]*\})?[^\s/\[\]{}@=!()'"]+"""
_OP = r"(=|!=)"
# Positions are ASCII numbers: \d would also take other scripts' digits,
# which start names.
_P_POSITION = re.compile(r"([0-9]+)\Z")
_P_NEGATIVE = re.compile(r"-\s*[0-9]+\Z")
_P_LAST = re.compile(r"last\s*\(\s*\)(?:\s*-\s*([0-9]+))?\Z")
_P_ATTR = re.compile(r"@\s*(%s)(?:\s*%s\s*(%s))?\Z" % (_NAME, _OP, _LITERAL))
_P_SELF = re.compile(r"\.\s*%s\s*(%s)\Z" % (_OP, _LITERAL))
_P_CHILD = re.compile(r"(%s)(?:\s*%s\s*(%s))?\Z" % (_NAME, _OP, _LITERAL))


# ---------------------------------------------------------------------------
# Public functions


def find(elem, path, namespaces=None):
    """Returns the first element matching path, or None."""
    query = _get(path, namespaces)
    name = query.descendants_of_root
    if name is not None:
        for node in elem.iter(name):
            if node is not elem:
                return node
        return None
    for node in query.select(elem):
        return node
    return None


def findtext(elem, path, default=None, namespaces=None):
    """Returns the text of the first element matching path ("" when it has
    none), or default when nothing matches."""
    node = find(elem, path, namespaces)
    if node is None:
        return default
    text = node.text
    return "" if text is None else text


def findall(elem, path, namespaces=None):
    """Returns a list of all elements matching path, in document order."""
    query = _get(path, namespaces)
    name = query.descendants_of_root
    if name is not None:
        # ".//name": the native walk does all the work; only the starting
        # element, which the walk yields first when it matches, is dropped.
        found = list(elem.iter(name))
        if found and found[0] is elem:
            del found[0]
        return found
    return list(query.select(elem))


def iterfind(elem, path, namespaces=None):
    """Returns a lazy iterator over the elements matching path, in document
    order. A malformed path raises here, not on the first step."""
    query = _get(path, namespaces)
    name = query.descendants_of_root
    if name is not None:
        return _descendants_named((elem,), name)
    return query.select(elem)


# ---------------------------------------------------------------------------
# Compilation and the cache


def _get(path, namespaces):
    """Returns the compiled query for path under namespaces, from the cache
    when it holds one."""
    tp = type(path)
    if tp is not str and tp is not bytes:
        # Subclasses are copied to the exact type so that their own hashing
        # or comparison cannot confuse the cache.
        if isinstance(path, str):
            path = str.__str__(path)
        elif isinstance(path, bytes):
            path = memoryview(path).tobytes()
        else:
            raise TypeError("path must be str or bytes, not %.200s" % tp.__name__)
    if type(path) is bytes:
        # Keyed as str: equal str and bytes hash alike, and comparing them
        # warns (raises, under -bb).
        try:
            path = path.decode("ascii")
        except UnicodeDecodeError:
            raise SyntaxError("non-ASCII bytes in path %r" % (path,)) from None
    if namespaces is None:
        key = path
    else:
        # Compiled from the very entries that make the key: a mapping whose
        # lookups say more than its items (a defaultdict) cannot leave a
        # query under another map's key.
        namespaces = dict(namespaces.items())
        key = (path, tuple(namespaces.items()))
    try:
        return _cache[key]
    except KeyError:
        pass
    except TypeError:
        # An unhashable prefix map: compile every time.
        return _compile(path, namespaces)
    query = _compile(path, namespaces)
    if len(_cache) >= _CACHE_MAX:
        try:
            del _cache[next(iter(_cache))]
        except (KeyError, RuntimeError, StopIteration):
            pass  # another thread changed the cache meanwhile
    _cache[key] = query
    return query


def _compile(path, namespaces):
    """Parses path (exact str or bytes) into a _Query; raises SyntaxError."""
    if type(path) is bytes:
        try:
            path = path.decode("ascii")
        except UnicodeDecodeError:
            raise SyntaxError("non-ASCII bytes in path %r" % (path,)) from None
    return _Query(_parse(path, namespaces))


def _parse(path, namespaces):
    """Splits path into steps: a list of (kind, test, predicates), kind being
    "self", "parent", "child", "desc", "descself" or "descparent"."""
    if not path:
        raise SyntaxError("empty path")
    if path[0] == "/":
        raise SyntaxError("cannot use absolute path on element")
    steps = []
    n = len(path)
    i = 0
    descendant = False
    while True:
        j = _step_end(path, i)
        text = path[i:j]
        if not text:
            k = path.find("/", i)
            raise SyntaxError("unsupported path syntax %r" % path[i : n if k < 0 else k])
        predicates = []
        while j < n and path[j] == "[":
            k = _predicate_end(path, j)
            predicates.append(_predicate(path[j:k], namespaces))
            j = k
        if j < n and path[j] != "/":
            raise SyntaxError("unsupported path syntax %r" % path[j:_step_end(path, j + 1)])
        steps.append(_step(text, predicates, descendant, namespaces))
        if j == n:
            return steps
        descendant = path.startswith("//", j)
        i = j + (2 if descendant else 1)
        if i == n:
            raise SyntaxError("path ends with %r" % path[j:])
        if path[i] == "/":
            k = i
            while k < n and path[k] == "/":
                k += 1
            raise SyntaxError("unsupported path syntax %r" % path[j:k])


def _step_end(path, i):
    """Returns the index of the first "/" or "[" at or after i that is not
    inside braces, or the length of path."""
    n = len(path)
    while i < n:
        c = path[i]
        if c == "/" or c == "[":
            return i
        if c == "{":
            k = path.find("}", i)
            if k < 0:
                raise SyntaxError("missing '}' in %r" % path[i:])
            i = k
        i += 1
    return n


def _predicate_end(path, i):
    """Returns the index after the "]" that closes the predicate opened at i;
    quoted strings and braces may hold "]"."""
    n = len(path)
    j = i + 1
    while j < n:
        c = path[j]
        if c == "]":
            return j + 1
        if c == "'" or c == '"':
            k = path.find(c, j + 1)
            if k < 0:
                raise SyntaxError("unterminated string in predicate %r" % path[i:])
            j = k
        elif c == "{":
            k = path.find("}", j + 1)
            if k < 0:
                raise SyntaxError("missing '}' in predicate %r" % path[i:])
            j = k
        j += 1
    raise SyntaxError("unterminated predicate %r" % path[i:])


def _step(text, predicates, descendant, namespaces):
    if text == ".":
        return ("descself" if descendant else "self", None, predicates)
    if text == "..":
        return ("descparent" if descendant else "parent", None, predicates)
    test = _name_test(text, namespaces)
    if test is None:
        raise SyntaxError("unsupported path syntax %r" % text)
    return ("desc" if descendant else "child", test, predicates)


def _resolve(prefix, namespaces):
    if namespaces is not None:
        try:
            uri = namespaces[prefix]
        except KeyError:
            pass
        else:
            if not isinstance(uri, str):
                raise TypeError(
                    "namespace URI for prefix %r must be str, not %.200s"
                    % (prefix, type(uri).__name__)
                )
            return uri
    if prefix == "xml":
        return _XML_NAMESPACE
    raise SyntaxError("prefix %r not found in prefix map" % prefix)


def _name_test(text, namespaces):
    """Turns an element name into a test: ("eq", tag), ("any", None),
    ("ns", uri) for every name in one namespace ("" for none) or
    ("local", name) for a local name in any namespace or none. Returns None
    for text that is not a name."""
    if text == "*":
        return ("any", None)
    if text[0] == "{":
        k = text.find("}")
        if k < 0:
            return None
        uri = text[1:k]
        local = text[k + 1 :]
        if uri == "*":
            if local == "*":
                return ("any", None)
            return ("local", local) if _LOCAL.match(local) else None
    elif ":" in text:
        prefix, _, local = text.partition(":")
        if not _LOCAL.match(prefix):
            return None
        if local != "*" and not _LOCAL.match(local):
            return None
        uri = _resolve(prefix, namespaces)
    else:
        if not _LOCAL.match(text):
            return None
        local = text
        uri = ""
        if namespaces is not None and "" in namespaces:
            uri = _resolve("", namespaces)
    if local == "*":
        return ("ns", uri)
    if not _LOCAL.match(local):
        return None
    # Interned, so that tags which are the same object (literals in the
    # caller's code, names shared by a parser) compare by identity.
    return ("eq", sys.intern("{%s}%s" % (uri, local) if uri else local))


def _attr_name(text, namespaces):
    """Returns the attribute key for text, or None when it is not an
    attribute name. Unprefixed names are in no namespace."""
    if text[0] == "{":
        k = text.find("}")
        if k < 0:
            return None
        uri = text[1:k]
        local = text[k + 1 :]
        if uri == "*":
            return None
    elif ":" in text:
        prefix, _, local = text.partition(":")
        if not _LOCAL.match(prefix):
            return None
        uri = None  # resolved below, once the local name is known good
    else:
        local = text
        uri = ""
    if not _LOCAL.match(local):
        return None
    if uri is None:
        uri = _resolve(prefix, namespaces)
    return "{%s}%s" % (uri, local) if uri else local


def _predicate(src, namespaces):
    """Compiles the predicate src ("[...]") into a filter function taking an
    element, or a position (index, from_end)."""
    body = src[1:-1].strip()
    m = _P_POSITION.match(body)
    if m:
        number = _position_number(m.group(1))
        if number == 0:
            raise SyntaxError("invalid position %r: positions start at 1" % src)
        return _Position(number - 1, False)
    if _P_NEGATIVE.match(body):
        raise SyntaxError("invalid position %r: positions start at 1" % src)
    m = _P_LAST.match(body)
    if m:
        return _Position(_position_number(m.group(1) or "0"), True)
    m = _P_ATTR.match(body)
    if m:
        key = _attr_name(m.group(1), namespaces)
        if key is None:
            raise SyntaxError("invalid predicate %r" % src)
        return _attr_filter(key, m.group(2), m.group(3))
    m = _P_SELF.match(body)
    if m:
        return _text_filter(m.group(1), m.group(2)[1:-1])
    m = _P_CHILD.match(body)
    if m:
        test = _name_test(m.group(1), namespaces)
        if test is None:
            raise SyntaxError("invalid predicate %r" % src)
        return _child_filter(_matcher(test), m.group(2), m.group(3))
    raise SyntaxError("invalid predicate %r" % src)


def _position_number(digits):
    # Past any sibling count, and short of the interpreter's limit on int()
    # of long digit strings.
    digits = digits.lstrip("0") or "0"
    return int(digits) if len(digits) <= 18 else sys.maxsize


class _Position:
    """A positional predicate: index counts from the first (0 is [1]) or,
    with from_end, back from the last (0 is [last()])."""

    __slots__ = ("index", "from_end")

    def __init__(self, index, from_end):
        self.index = index
        self.from_end = from_end


def _attr_filter(key, op, literal):
    if op is None:
        return lambda e: e.get(key, _MISSING) is not _MISSING
    value = literal[1:-1]
    # An element without the attribute matches neither "=" nor "!=".
    if op == "=":

        def test(e):
            v = e.get(key, _MISSING)
            return v is not _MISSING and v == value

    else:

        def test(e):
            v = e.get(key, _MISSING)
            return v is not _MISSING and v != value

    return test


def _text_filter(op, value):
    if op == "=":
        return lambda e: _text_content(e) == value
    return lambda e: _text_content(e) != value


def _child_filter(match, op, literal):
    if op is None:

        def test(e):
            for c in e:
                if match(c):
                    return True
            return False

        return test
    value = literal[1:-1]
    equal = op == "="

    def test(e):
        # True when some matching child compares true (existential, as a
        # comparison with a node-set is).
        for c in e:
            if match(c) and (_text_content(c) == value) == equal:
                return True
        return False

    return test


def _matcher(test):
    """Returns a function telling whether an element passes a name test."""
    kind, arg = test
    if kind == "eq":
        return lambda e: e.tag == arg
    if kind == "any":
        return lambda e: isinstance(e.tag, str)
    if kind == "ns":
        if not arg:
            return lambda e: isinstance(e.tag, str) and not _has_namespace(e.tag)
        start = "{%s}" % arg
        return lambda e: isinstance(e.tag, str) and e.tag.startswith(start)

    def match_local(e):
        tag = e.tag
        if not isinstance(tag, str):
            return False
        if _has_namespace(tag):
            return tag[tag.find("}") + 1 :] == arg
        return tag == arg

    return match_local


def _has_namespace(tag):
    return tag[:1] == "{" and "}" in tag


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


# ---------------------------------------------------------------------------
# Evaluation


class _Query:
    """A compiled path: a chain of step functions, each mapping an iterable
    of nodes to an iterable of nodes, with a reordering after the steps that
    may leave their results out of document order or duplicated."""

    __slots__ = ("runs", "needs_parents", "descendants_of_root")

    def __init__(self, steps):
        self.runs = []
        self.needs_parents = False
        self.descendants_of_root = None
        # The nodes in hand start as the one starting element: an antichain
        # (no node is an ancestor of another). A child or descendant step over
        # an antichain keeps document order; over anything else it may not.
        antichain = True
        for kind, test, predicates in steps:
            if kind == "self":
                if not predicates:
                    continue
                run = _run_self(predicates)
                reorder = False
            elif kind == "child":
                run = _run_child(test, predicates)
                reorder = not antichain
            elif kind == "desc":
                run = _run_desc(test, predicates)
                reorder = not antichain
                antichain = False
            elif kind == "descself":
                run = _run_descself(predicates)
                reorder = not antichain
                antichain = False
            else:  # "parent" or "descparent"
                run = (_run_parent if kind == "parent" else _run_descparent)(predicates)
                self.needs_parents = True
                reorder = True
                antichain = False
            self.runs.append(run)
            if reorder:
                self.runs.append(_in_document_order)
        # ".//name" (steps "." and "//name"): answered by one native walk.
        steps = [s for s in steps if s[0] != "self" or s[2]]
        if len(steps) == 1:
            kind, test, predicates = steps[0]
            if kind == "desc" and test[0] == "eq" and not predicates:
                self.descendants_of_root = test[1]

    def select(self, elem):
        """Returns a lazy iterator over the matches under elem."""
        context = _Context(elem)
        nodes = (elem,)
        for run in self.runs:
            nodes = run(nodes, context)
        return iter(nodes)


class _Context:
    """What one evaluation shares between its steps: the starting element,
    and the parent map, built on first use."""

    __slots__ = ("root", "parents", "nodes")

    def __init__(self, root):
        self.root = root
        self.parents = None
        self.nodes = None

    def parent(self, node):
        parents = self.parents
        if parents is None:
            # The list keeps every node of the tree alive for as long as the
            # map is used, so no id in it can be reused by another object.
            self.nodes = list(self.root.iter())
            parents = self.parents = {id(c): p for p in self.nodes for c in p}
        return parents.get(id(node))


def _pick(candidates, predicates):
    """Applies predicates left to right to candidates, the nodes one step
    selected from one context node; returns the survivors."""
    for p in predicates:
        if type(p) is _Position:
            i = len(candidates) - 1 - p.index if p.from_end else p.index
            candidates = [candidates[i]] if 0 <= i < len(candidates) else []
        else:
            candidates = [c for c in candidates if p(c)]
        if not candidates:
            break
    return candidates


def _all_of(predicates):
    """Combines filter predicates into one filter, or returns None when one of
    them is a position (which needs the sibling list)."""
    if any(type(p) is _Position for p in predicates):
        return None
    if len(predicates) == 1:
        return predicates[0]
    return lambda e: all(p(e) for p in predicates)


def _run_self(predicates):
    def run(nodes, context):
        for node in nodes:
            yield from _pick([node], predicates)

    return run


def _run_child(test, predicates):
    kind, name = test
    if not predicates and kind == "eq":

        def run(nodes, context):
            for node in nodes:
                for c in node:
                    if c.tag == name:
                        yield c

        return run
    match = _matcher(test)
    check = _all_of(predicates) if predicates else None
    if check is not None or not predicates:

        def run(nodes, context):
            for node in nodes:
                for c in node:
                    if match(c) and (check is None or check(c)):
                        yield c

        return run

    def run(nodes, context):
        for node in nodes:
            yield from _pick([c for c in node if match(c)], predicates)

    return run


def _descendants_named(nodes, name):
    for node in nodes:
        found = node.iter(name)
        for d in found:
            # Only the first one can be the node itself.
            if d is not node:
                yield d
            break
        yield from found


def _run_desc(test, predicates):
    kind, name = test
    if not predicates and kind == "eq":
        return lambda nodes, context: _descendants_named(nodes, name)
    check = _all_of(predicates) if predicates else None
    if check is not None or not predicates:
        if kind == "eq":
            source, match = name, None
        else:
            source, match = None, _matcher(test)

        def run(nodes, context):
            for node in nodes:
                for d in node.iter(source):
                    if d is node:
                        continue
                    if match is not None and not match(d):
                        continue
                    if check is not None and not check(d):
                        continue
                    yield d

        return run

    # A position counts among the siblings the step selects under each
    # parent, so every node of the subtree picks its children itself; with a
    # position among the predicates each parent picks at most one.
    match = _matcher(test)

    def chosen(parent):
        picked = _pick([c for c in parent if match(c)], predicates)
        return picked[0] if picked else None

    def run(nodes, context):
        for node in nodes:
            stack = [(iter(node), chosen(node))]
            while stack:
                children, pick = stack[-1]
                for c in children:
                    if c is pick:
                        yield c
                    stack.append((iter(c), chosen(c)))
                    break
                else:
                    stack.pop()

    return run


def _run_descself(predicates):
    def run(nodes, context):
        for node in nodes:
            for d in node.iter():
                if not predicates or _pick([d], predicates):
                    yield d

    return run


def _run_parent(predicates):
    def run(nodes, context):
        for node in nodes:
            p = context.parent(node)
            if p is not None:
                yield from _pick([p], predicates)

    return run


def _run_descparent(predicates):
    def run(nodes, context):
        for node in nodes:
            for d in node.iter():
                p = context.parent(d)
                if p is not None:
                    yield from _pick([p], predicates)

    return run


def _in_document_order(nodes, context):
    """Yields nodes once each, in document order."""
    wanted = {}
    for node in nodes:
        wanted[id(node)] = node  # holding node keeps its id unique
    if len(wanted) <= 1:
        yield from wanted.values()
        return
    for node in context.root.iter():
        if wanted.pop(id(node), None) is not None:
            yield node
            if not wanted:
                return
