"""Path queries and expressions over element trees.

The native search answers a plain tag among direct children by itself and
hands every other call to the four search functions here, which hand one
step by tag with one simple predicate back to a native walk; ``evaluate``
answers any expression, with results that need not be elements. They work
on any object that behaves like an element: ``tag``, ``text``, ``tail``,
``get(key, default)``, ``attrib`` (for attribute wildcards), iteration over
its children and ``iter(tag)`` walking its subtree in document order, itself
first. The language is described in docs/path-language.md.

This module must not import _sylvex: the native module imports it while it
starts up.
"""

import itertools
import math
import re
import sys
import _thread
from decimal import Decimal

__all__ = ["find", "findtext", "findall", "iterfind", "evaluate"]

# The xml prefix is bound by definition and needs no entry in a prefix map.
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"

_CACHE_MAX = 256
# The most step runs evaluated as one lazy chain of generators.
_CHAIN = 32
# Nesting (parentheses, predicates, calls) deeper than this is refused before
# it is parsed. A level takes at most 6 interpreter frames to parse and 5 to
# evaluate (measured); an expression nested deeper than _SHALLOW raises the
# recursion limit by _FRAMES_PER_LEVEL per level while it is parsed or
# evaluated, a bounded amount that the C stack holds on every interpreter.
_MAX_NESTING = 1000
_FRAMES_PER_LEVEL = 8
_SHALLOW = 16
_room_lock = _thread.allocate_lock()
# Before 3.11 every interpreter frame is a frame on the C stack too (about
# 4 KB a level of nesting, measured on 3.9): deep expressions run on a
# thread whose stack is sized for them, whatever the caller's thread has.
_FRAMES_ON_C_STACK = sys.version_info < (3, 11)
_STACK_BASE = 1 << 20
_STACK_PER_LEVEL = 16 << 10
_stack_lock = _thread.allocate_lock()
_cache = {}

_MISSING = object()

# A local name: no path or operator syntax, no whitespace, no colon, and not
# starting with a character that no XML name starts with (so that "..." or
# "[1.5]" cannot pass for names).
_NAME_START = r"[^\s/\[\]{}@*=!()'\":.\-0-9|<>+,$]"
_NAME_REST = r"[^\s/\[\]{}@*=!()'\":|<>+,$]*"
_LOCAL = re.compile(_NAME_START + _NAME_REST + r"\Z")


# ---------------------------------------------------------------------------
# Public functions


def find(elem, path, namespaces=None):
    """Returns the first element matching path, or None."""
    query = _get(path, namespaces)
    if query.native is not None:
        found = _answer_natively(elem, query.native, True)
        if found is not None:
            return found[0] if found else None
    name = query.descendants_of_root
    if name is not None:
        for node in elem.iter(name):
            if node is not elem:
                return node
        return None
    return _with_room(query.nesting, _first, query, elem)


def _first(query, elem):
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
    if query.native is not None:
        found = _answer_natively(elem, query.native, False)
        if found is not None:
            return found
    name = query.descendants_of_root
    if name is not None:
        # ".//name": the native walk does all the work; only the starting
        # element, which the walk yields first when it matches, is dropped.
        found = list(elem.iter(name))
        if found and found[0] is elem:
            del found[0]
        return found
    return _with_room(query.nesting, _every, query, elem)


def _every(query, elem):
    return list(query.select(elem))


def iterfind(elem, path, namespaces=None):
    """Returns a lazy iterator over the elements matching path, in document
    order. A malformed path raises here, not on the first step."""
    query = _get(path, namespaces)
    name = query.descendants_of_root
    if name is not None:
        return _descendants_named((elem,), name)
    return query.select(elem)


def evaluate(elem, expression, namespaces=None, variables=None):
    """Returns the value of expression read from elem (an element, or a
    document: then the context is the document node): a list in document
    order for a node-set (elements, and str for attributes and text nodes,
    the document itself for the document node), a float for a number, a
    bool or a str. variables maps names to values for $name: str, int or
    float, bool, or a list of elements."""
    values = types = None
    if variables is not None:
        values = {}
        for name, value in variables.items():
            if not isinstance(name, str):
                raise TypeError("variable names must be str, not %.200s" % type(name).__name__)
            values[name] = _variable_value(name, value)
        types = tuple(sorted((name, t) for name, (t, _) in values.items()))
    compiled = _get(expression, namespaces, True, types)
    if not hasattr(elem, "tag") and hasattr(elem, "getroot"):
        elem = _DocNode(elem)
    env = _Context(elem)
    if values:
        env.variables = {
            name: env.sorted(v) if t == "nodeset" and len(v) > 1 else v
            for name, (t, v) in values.items()
        }
    return _with_room(compiled.nesting, _value, compiled, elem, env)


def _value(compiled, elem, env):
    value = compiled.fn(elem, 1, 1, env)
    if compiled.type != "nodeset":
        return value
    return [n.value if type(n) in _VIRTUAL or type(n) is _DocNode else n for n in value]


# One step by tag with at most one simple predicate, over a tree of exact
# native elements, is answered by a native walk (_sylvex._select_simple) that
# gives up, returning None, wherever only Python code could decide (a
# subclass, a tag or value that is not an exact str, unjoined text); the
# evaluation here answers then. The predicate kinds it knows:
_HAS_ATTRIBUTE, _ATTRIBUTE_EQ, _ATTRIBUTE_NE, _HAS_CHILD, _TEXT_EQ, _TEXT_NE, _POSITION = range(
    1, 8
)
_native = None


def _answer_natively(elem, plan, first):
    global _native
    if _native is None:
        # Looked up at first use: the native module imports this one while it
        # starts up.
        try:
            from _sylvex import Element, _select_simple
        except ImportError:
            Element = _select_simple = False
        _native = (Element, _select_simple)
    element_type, select = _native
    if type(elem) is not element_type:
        return None
    return select(elem, first, *plan)


def _variable_value(name, value):
    """(type, value) for a variable's Python value."""
    if isinstance(value, bool):
        return "boolean", value
    if isinstance(value, (int, float)):
        return "number", float(value)
    if isinstance(value, str):
        return "string", str.__str__(value)
    if isinstance(value, (list, tuple)):
        nodes = []
        for node in value:
            if not hasattr(node, "tag"):
                if not hasattr(node, "getroot"):
                    raise TypeError(
                        "variable %r: a node-set holds elements, not %.200s"
                        % (name, type(node).__name__)
                    )
                node = _DocNode(node)
            nodes.append(node)
        return "nodeset", nodes
    raise TypeError(
        "variable %r: cannot be a %.200s (str, int, float, bool or a list of "
        "elements)" % (name, type(value).__name__)
    )


# ---------------------------------------------------------------------------
# Compilation and the cache


def _get(path, namespaces, expression=False, variables=None):
    """Returns the compiled query (or, with expression, the compiled
    expression) for path under namespaces, from the cache when it holds
    one."""
    tp = type(path)
    if tp is not str and tp is not bytes:
        # Subclasses are copied to the exact type so that their own hashing
        # or comparison cannot confuse the cache.
        if isinstance(path, str):
            path = str.__str__(path)
        elif isinstance(path, bytes):
            path = memoryview(path).tobytes()
        else:
            what = "expression" if expression else "path"
            raise TypeError("%s must be str or bytes, not %.200s" % (what, tp.__name__))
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
    if expression:
        key = (key, "expression")
        if variables:
            # Compiled for the variables' types, which it checks.
            key = (key, variables)
    try:
        return _cache[key]
    except KeyError:
        pass
    except TypeError:
        # An unhashable prefix map: compile every time.
        return _compiled(path, namespaces, expression, variables)
    query = _compiled(path, namespaces, expression, variables)
    if len(_cache) >= _CACHE_MAX:
        try:
            del _cache[next(iter(_cache))]
        except (KeyError, RuntimeError, StopIteration):
            pass  # another thread changed the cache meanwhile
    _cache[key] = query
    return query


def _compiled(path, namespaces, expression, variables):
    if variables:
        return _compile(path, namespaces, True, variables=dict(variables))
    return _compile(path, namespaces, True) if expression else _compile(path, namespaces)


def _compile(path, namespaces, expression=False, variables=None):
    """Parses path (exact str or bytes) into a _Query for the searches or,
    with expression, into an _Expr; raises SyntaxError."""
    if type(path) is bytes:
        try:
            path = path.decode("ascii")
        except UnicodeDecodeError:
            raise SyntaxError("non-ASCII bytes in path %r" % (path,)) from None
    if not path:
        raise SyntaxError("empty expression" if expression else "empty path")
    try:
        compiled = _parse(path, namespaces, expression, variables)
    except RecursionError:
        raise SyntaxError("expression nested too deeply") from None
    if expression:
        return compiled
    query = compiled.query
    if query is None or compiled.steps is None:
        raise _located(
            "%r is not a location path: use Siftwork.evaluate() for other expressions" % path,
            0,
            path,
        )
    kind, test, _ = compiled.steps[-1]
    if kind in ("attr", "descattr") or (test is not None and test[0] == "text"):
        what = "text" if kind not in ("attr", "descattr") else "attribute values"
        raise _located(
            "path %r selects %s, not elements: use Siftwork.evaluate() for it" % (path, what),
            0,
            path,
        )
    return query


def _with_room(nesting, fn, *args):
    """Calls fn(*args) with room on the interpreter's stack for an
    expression nested nesting levels deep."""
    if nesting <= _SHALLOW:
        return fn(*args)
    extra = _FRAMES_PER_LEVEL * nesting
    with _room_lock:
        sys.setrecursionlimit(sys.getrecursionlimit() + extra)
    try:
        if _FRAMES_ON_C_STACK:
            return _on_own_stack(_STACK_BASE + _STACK_PER_LEVEL * nesting, fn, args)
        return fn(*args)
    finally:
        # Other threads may have raised it meanwhile: take back only this
        # call's share.
        with _room_lock:
            limit = sys.getrecursionlimit() - extra
            if limit > 0:
                try:
                    sys.setrecursionlimit(limit)
                except RecursionError:
                    pass


def _on_own_stack(size, fn, args):
    """Calls fn(*args) in a thread of its own with a C stack of size bytes,
    whatever stack the calling thread has, and waits for it."""
    outcome = []
    done = _thread.allocate_lock()
    done.acquire()

    def run():
        try:
            outcome.append((True, fn(*args)))
        except BaseException as err:
            outcome.append((False, err))
        finally:
            done.release()

    with _stack_lock:
        old = _thread.stack_size(size)
        try:
            _thread.start_new_thread(run, ())
        finally:
            _thread.stack_size(old)
    done.acquire()
    ok, value = outcome.pop()
    if ok:
        return value
    try:
        raise value
    finally:
        value = None


def _nesting(tokens):
    depth = deepest = 0
    for kind, text, _ in tokens:
        if kind == "op":
            if text == "(" or text == "[":
                depth += 1
                if depth > deepest:
                    deepest = depth
            elif text == ")" or text == "]":
                depth -= 1
    return deepest


def _parse(path, namespaces, expression, variables=None):
    try:
        return _Parser(path, namespaces, expression, variables).parse()
    except _Bad as bad:
        if not expression and not bad.specific:
            # The searches keep the messages they have always given for
            # malformed paths; the parser's own is the fallback.
            try:
                _diagnose(path, namespaces)
            except SyntaxError as err:
                raise _located(str(err), bad.pos, path) from None
        raise bad.error(path) from None


def _located(message, pos, text):
    """A SyntaxError carrying the position (offset counts from 1, as the
    interpreter's own do) and the text it was found in."""
    err = SyntaxError(message)
    err.offset = pos + 1
    err.text = text
    return err


class _Bad(Exception):
    """A parse failure at pos. A specific one names its fault exactly and is
    shown as it is; a plain one ("unexpected ...") may be explained better by
    the search's path diagnosis."""

    def __init__(self, message, pos, specific=False, final=False):
        Exception.__init__(self, message)
        self.message = message
        self.pos = pos
        self.specific = specific or final
        self.final = final

    def error(self, text):
        if self.final:
            return _located(self.message, self.pos, text)
        return _located("%s at position %d in %r" % (self.message, self.pos, text), self.pos, text)


def _diagnose(path, namespaces):
    """Reads a path that failed to parse step by step, as the searches
    always have, and raises the message they give for its first fault;
    returns when it finds none."""
    if path[0] == "/":
        raise SyntaxError("cannot use absolute path on element")
    n = len(path)
    i = 0
    while True:
        j = _step_end(path, i)
        text = path[i:j]
        if not text:
            k = path.find("/", i)
            raise SyntaxError("unsupported path syntax %r" % path[i : n if k < 0 else k])
        while j < n and path[j] == "[":
            k = _predicate_end(path, j)
            _check_predicate(path[j:k], namespaces)
            j = k
        if j < n and path[j] != "/":
            raise SyntaxError("unsupported path syntax %r" % path[j : _step_end(path, j + 1)])
        _check_step(text, namespaces)
        if j == n:
            return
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
    quoted strings and braces may hold "]", and predicates nest."""
    n = len(path)
    j = i + 1
    depth = 1
    while j < n:
        c = path[j]
        if c == "]":
            depth -= 1
            if not depth:
                return j + 1
        elif c == "[":
            depth += 1
        elif c == "'" or c == '"':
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


def _check_predicate(src, namespaces):
    try:
        _Parser("." + src, namespaces).parse()
    except _Bad as bad:
        if bad.final:
            raise SyntaxError(bad.message) from None
        if bad.specific:
            raise SyntaxError("%s in predicate %r" % (bad.message, src)) from None
        raise SyntaxError("invalid predicate %r" % src) from None


def _check_step(text, namespaces):
    try:
        compiled = _Parser(text, namespaces).parse()
    except _Bad as bad:
        if bad.final:
            raise SyntaxError(bad.message) from None
        compiled = None
    if compiled is None or compiled.steps is None or len(compiled.steps) != 1:
        raise SyntaxError("unsupported path syntax %r" % text)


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


def _attr_test(text, namespaces):
    """Turns an attribute name into a test: ("aeq", key), ("aany", None) or
    ("ans", uri); None for text that is not an attribute name."""
    if text == "*":
        return ("aany", None)
    if text.endswith("*"):
        if text[0] == "{" and text.endswith("}*") and text != "{*}*":
            return ("ans", text[1:-2])
        prefix = text[:-2]
        if text.endswith(":*") and _LOCAL.match(prefix):
            return ("ans", _resolve(prefix, namespaces))
        return None
    key = _attr_name(text, namespaces)
    return None if key is None else ("aeq", key)


# ---------------------------------------------------------------------------
# Tokens

_NAME = r"(?:\{[^}]*\}(?:\*|N)|N(?::(?:\*|N))?|\*)".replace("N", _NAME_START + _NAME_REST)
_TOKEN = re.compile(
    r"(?P<ws>[ \t\r\n]+)"
    r"|(?P<num>[0-9]+(?:\.[0-9]*)?|\.[0-9]+)"
    r"|(?P<lit>\"[^\"]*\"|'[^']*')"
    r"|(?P<name>%s)"
    r"|(?P<op>//|::|\.\.|!=|<=|>=|[/()\[\]@,|+\-=<>.$])" % _NAME
)
_OPERATOR_NAMES = ("and", "or", "mod", "div")
_NODE_TYPES = ("node", "text", "comment", "processing-instruction")
# After these an operand may start, so "*" is a name test and "div" a name.
_BEFORE_OPERAND = {
    "@",
    "::",
    "(",
    "[",
    ",",
    "and",
    "or",
    "mod",
    "div",
    "*",
    "/",
    "//",
    "|",
    "+",
    "-",
    "=",
    "!=",
    "<",
    "<=",
    ">",
    ">=",
}


def _tokenize(src):
    """Returns the tokens of src as (kind, text, pos) ending with ("end",
    "", len(src)); kind is "num", "lit", "name", "func", "nodetype",
    "axis" or "op" (operators, operator names and punctuation)."""
    raw = []
    n = len(src)
    i = 0
    while i < n:
        m = _TOKEN.match(src, i)
        if m is None:
            c = src[i]
            if c == "'" or c == '"':
                raise _Bad("unterminated string", i)
            raise _Bad("unexpected %r" % c, i)
        kind = m.lastgroup
        if kind != "ws":
            raw.append([kind, m.group(), i])
        i = m.end()
    raw.append(["end", "", n])
    prev = None
    for k, tok in enumerate(raw):
        kind, text, _ = tok
        if kind == "name":
            if prev is not None and prev not in _BEFORE_OPERAND:
                if text == "*" or text in _OPERATOR_NAMES:
                    tok[0] = "op"
            else:
                after = raw[k + 1][1]
                if after == "(":
                    tok[0] = "nodetype" if text in _NODE_TYPES else "func"
                elif after == "::":
                    tok[0] = "axis"
        prev = text if tok[0] == "op" else kind
    return [tuple(t) for t in raw]


# ---------------------------------------------------------------------------
# Parsing: a recursive descent over the tokens that builds the compiled
# expression as it goes.


class _Parser:
    # virtual: whether the context node may be an attribute or text node
    # (inside the predicates of such steps, and of filter expressions).
    __slots__ = (
        "src",
        "namespaces",
        "tokens",
        "i",
        "virtual",
        "expression",
        "variables",
        "nesting",
    )

    def __init__(self, src, namespaces, expression=False, variables=None):
        self.variables = variables or {}
        self.src = src
        self.namespaces = namespaces
        self.tokens = _tokenize(src)
        self.i = 0
        self.virtual = False
        self.expression = expression
        self.nesting = _nesting(self.tokens)
        if self.nesting > _MAX_NESTING:
            raise SyntaxError("expression nested too deeply")

    def parse(self):
        expr = _with_room(self.nesting, self.expr)
        kind, text, pos = self.tokens[self.i]
        if kind != "end":
            raise _Bad("unexpected %r" % text, pos)
        expr.nesting = self.nesting
        if expr.query is not None:
            expr.query.nesting = self.nesting
        return expr

    def peek(self):
        return self.tokens[self.i]

    def take(self, text):
        """Consumes the next token when it is the operator text."""
        kind, t, _ = self.tokens[self.i]
        if kind == "op" and t == text:
            self.i += 1
            return True
        return False

    def unexpected(self):
        kind, text, pos = self.tokens[self.i]
        if kind == "end":
            raise _Bad("unexpected end of expression", pos)
        raise _Bad("unexpected %r" % text, pos)

    def expr(self):
        # Operator precedence by an explicit stack: nesting costs the C stack
        # only through parentheses, predicates and calls. A chain of
        # operators of one level is built as one node, so that evaluating it
        # needs no recursion however long it is. Each open level holds
        # [level, left operand, links so far, pending operator, its position].
        tokens = self.tokens
        open_levels = []
        while True:
            negations = 0
            while self.take("-"):
                negations += 1
            value = self.union()
            if negations:
                value = _negation(value, negations)
            kind, text, pos = tokens[self.i]
            level = _PRECEDENCE.get(text, 0) if kind == "op" else 0
            while open_levels and open_levels[-1][0] > level:
                top = open_levels.pop()
                top[2].append((top[3], value, top[4]))
                value = _joined(top[0], top[1], top[2])
            if not level:
                return value
            self.i += 1
            if open_levels and open_levels[-1][0] == level:
                top = open_levels[-1]
                top[2].append((top[3], value, top[4]))
                top[3], top[4] = text, pos
            else:
                open_levels.append([level, value, [], text, pos])

    def union(self):
        left = self.path_expr()
        parts = [left]
        while True:
            kind, text, pos = self.tokens[self.i]
            if kind != "op" or text != "|":
                break
            self.i += 1
            right = self.path_expr()
            if left.type != "nodeset" or right.type != "nodeset":
                raise _Bad("'|' joins node-sets only", pos, specific=True)
            parts.append(right)
        if len(parts) == 1:
            return left
        return _union(*parts) if len(parts) == 2 else _union_all(parts)

    def path_expr(self):
        kind, text, pos = self.tokens[self.i]
        if kind in ("num", "lit", "func") or (kind == "op" and text in ("(", "$")):
            expr = self.filter_expr()
            kind, text, pos = self.tokens[self.i]
            if kind == "op" and text in ("/", "//"):
                if expr.type != "nodeset":
                    raise _Bad("%r needs a node-set on its left" % text, pos, specific=True)
                self.i += 1
                steps, query = self.location_path(text == "//", True)
                expr = _filtered_path(expr, query)
            return expr
        if kind == "op" and text in ("/", "//"):
            if not self.expression:
                raise _Bad("cannot use absolute path on element", pos, final=True)
            self.i += 1
            query = None
            after, following, _ = self.tokens[self.i]
            if (
                text == "//"
                or after in ("name", "nodetype", "axis")
                or (after == "op" and following in (".", "..", "@"))
            ):
                query = self.location_path(text == "//", False)[1]
            return _absolute(query, pos, self.src)
        steps, query = self.location_path(False, self.virtual)
        return _path_expr(steps, query, self.virtual)

    def location_path(self, descendant, virtual_input):
        steps = []
        virtual = virtual_input
        while True:
            if descendant and self.tokens[self.i][0] == "axis":
                # "//" is descendant-or-self::node()/ before any written axis,
                # text nodes included: their siblings and ancestors count.
                steps.append(("descself", ("node", None), []))
                descendant = False
                virtual = True
            step = self.step(descendant, virtual)
            steps.append(step)
            kind, test, _ = step
            if _leaves(kind, test) or _texts_too(kind, test):
                virtual = True
            elif not _keeps_virtual(kind, test):
                virtual = False
            kind, text, _ = self.tokens[self.i]
            if kind == "op" and text in ("/", "//"):
                self.i += 1
                descendant = text == "//"
                continue
            return steps, _Query(steps, virtual_input)

    def step(self, descendant, virtual):
        kind, text, pos = self.tokens[self.i]
        self.i += 1
        if kind == "op" and text in (".", ".."):
            after, bracket, bpos = self.tokens[self.i]
            if self.expression and after == "op" and bracket == "[":
                # The language has no predicate on an abbreviated step; the
                # searches have always taken one.
                raise _Bad(
                    "a predicate cannot follow %r: write %s[...]"
                    % (text, "self::node()" if text == "." else "parent::node()"),
                    bpos,
                    specific=True,
                )
            test = None
            if text == ".":
                kind = "descself" if descendant else "self"
                if descendant and self.expression:
                    # descendant-or-self::node(): text nodes too.
                    test = ("node", None)
            else:
                kind = "descparent" if descendant else "parent"
                if descendant and self.expression:
                    # The parents of text nodes too.
                    test = ("node", None)
        elif kind == "op" and text == "@":
            kind, name, npos = self.tokens[self.i]
            self.i += 1
            test = self.resolved(_attr_test, name, npos) if kind == "name" else None
            if test is None:
                raise _Bad("expected an attribute name after '@'", npos)
            kind = "descattr" if descendant else "attr"
        elif kind == "name":
            test = self.resolved(_name_test, text, pos)
            if test is None:
                raise _Bad("invalid name %r" % text, pos)
            kind = "desc" if descendant else "child"
        elif kind == "nodetype":
            test = self.node_type(text)
            if test[0] == "node" and self.expression:
                # node() in an expression takes text nodes too; the searches
                # keep their elements, comments and processing instructions.
                test = ("tnode", None)
            kind = "desc" if descendant else "child"
        elif kind == "axis":
            kind, test = self.axis_step(text, pos)
        else:
            self.i -= 1
            self.unexpected()
        outer = self.virtual
        self.virtual = (
            _leaves(kind, test)
            or _texts_too(kind, test)
            or (virtual and _keeps_virtual(kind, test))
        )
        predicates = self.predicates()
        self.virtual = outer
        return (kind, test, predicates)

    def axis_step(self, axis, pos):
        """The axis and node test of a written-out step, as a step kind and
        test; the axes the abbreviations reach keep their own kinds."""
        if axis not in _AXES:
            raise _Bad("unknown axis %s::" % axis, pos, specific=True)
        if axis == "namespace":
            raise _Bad(
                "axis namespace:: is not supported: the trees keep no namespace nodes",
                pos,
                specific=True,
            )
        self.i += 1  # "::"
        kind, text, tpos = self.tokens[self.i]
        self.i += 1
        if kind == "nodetype":
            test = self.node_type(text)
            if test[0] == "node" and self.expression and axis not in ("self", "parent"):
                test = ("tnode", None)
        elif kind == "name":
            test = self.resolved(_attr_test if axis == "attribute" else _name_test, text, tpos)
            if test is None:
                raise _Bad("invalid name %r" % text, tpos)
        else:
            self.i -= 1
            self.unexpected()
        if axis == "attribute":
            if test[0] in ("node", "tnode"):
                test = ("aany", None)
            elif test[0] == "text":
                test = ("anone", None)
            return "attr", test
        if axis == "child":
            return "child", test
        if test[0] == "node" and axis in ("self", "parent"):
            return axis, None
        return "axis", (axis, test)

    def node_type(self, text):
        self.i += 1  # "("
        target = None
        if text == "processing-instruction":
            kind, literal, _ = self.tokens[self.i]
            if kind == "lit":
                target = literal[1:-1]
                self.i += 1
            text = "pi"
        if not self.take(")"):
            if text == "pi":
                raise _Bad(
                    "processing-instruction() takes a target literal or nothing",
                    self.peek()[2],
                    specific=True,
                )
            raise _Bad("%s() takes no arguments" % text, self.peek()[2], specific=True)
        return (text, target)

    def resolved(self, make, name, pos):
        try:
            return make(name, self.namespaces)
        except SyntaxError as err:
            raise _Bad(err.msg, pos, final=True) from None

    def predicates(self):
        found = []
        while True:
            kind, text, start = self.tokens[self.i]
            if kind != "op" or text != "[":
                return found
            self.i += 1
            first = self.i
            expr = self.expr()
            kind, text, end = self.tokens[self.i]
            if kind != "op" or text != "]":
                self.unexpected()
            # Whether it may go beyond the node's own children: worth an
            # answer kept per node.
            far = any(
                k == "op" and t in ("..", "//", "[") for k, t, _ in self.tokens[first : self.i]
            )
            self.i += 1
            found.append(_predicate(expr, self.src[start : end + 1], start, far, self.expression))

    def filter_expr(self):
        kind, text, pos = self.tokens[self.i]
        self.i += 1
        if kind == "num":
            expr = _constant("number", float(text), "num")
        elif kind == "lit":
            expr = _constant("string", text[1:-1], "lit")
        elif kind == "func":
            expr = self.call(text, pos)
        elif text == "$":
            kind, name, _ = self.tokens[self.i]
            if kind not in ("name", "func") or name == "*" or name.startswith("{"):
                raise _Bad("expected a variable name after '$'", pos + 1)
            self.i += 1
            t = self.variables.get(name)
            if t is None:
                raise _Bad("unbound variable $%s" % name, pos, specific=True)
            expr = _Expr(t, lambda n, p, s, v: v.variables[name])
        else:  # "("
            expr = self.expr()
            if not self.take(")"):
                self.unexpected()
        kind, text, pos = self.tokens[self.i]
        if kind == "op" and text == "[":
            if expr.type != "nodeset":
                raise _Bad("a predicate needs a node-set before it", pos, specific=True)
            outer, self.virtual = self.virtual, True
            expr = _filter(expr, self.predicates())
            self.virtual = outer
        return expr

    def call(self, name, pos):
        spec = _FUNCTIONS.get(name)
        if spec is None:
            raise _Bad("unknown function %s()" % name, pos, specific=True)
        self.i += 1  # "("
        args = []
        if not self.take(")"):
            while True:
                args.append(self.expr())
                if self.take(")"):
                    break
                if not self.take(","):
                    self.unexpected()
        low, high, build = spec
        if not low <= len(args) <= high:
            if low == high:
                wanted = "%d argument%s" % (low, "" if low == 1 else "s")
            elif high == _MANY:
                wanted = "at least %d arguments" % low
            else:
                wanted = "%d to %d arguments" % (low, high)
            raise _Bad("%s() takes %s (%d given)" % (name, wanted, len(args)), pos, specific=True)
        try:
            return build(*args)
        except _ArgumentType as err:
            raise _Bad(
                "%s() needs a node-set, not a %s" % (name, err.args[0]), pos, specific=True
            ) from None


# Binding strength of the binary operators, and what builds each level.
_PRECEDENCE = {
    "or": 1,
    "and": 2,
    "=": 3,
    "!=": 3,
    "<": 4,
    "<=": 4,
    ">": 4,
    ">=": 4,
    "+": 5,
    "-": 5,
    "*": 6,
    "div": 6,
    "mod": 6,
}


def _joined(level, left, links):
    build = _BUILDERS[level]
    if len(links) == 1:
        op, right, pos = links[0]
        return build(op, left, right, pos)
    return _CHAINS[build](left, links)


# ---------------------------------------------------------------------------
# Compiled expressions. Every value is computed by a function of the context:
# the node, its position and the size of the list it was taken from, and the
# evaluation's _Context. Types are known at compile time (the language has no
# variables), so type errors are found there.


class _Expr:
    """One compiled expression: its type ("nodeset", "string", "number" or
    "boolean"), its function, whether it reads the context position or size,
    and what pattern matching needs: a form ("num", "neg", "lit", "last",
    "lastminus", "attr", "self") with its value, and for a location path its
    steps and query. A node-set also has values, a function giving the
    string values of its nodes in document order."""

    __slots__ = ("type", "fn", "ctx", "form", "value", "steps", "query", "values", "nesting")

    def __init__(self, type_, fn, ctx=False, form=None, value=None):
        self.type = type_
        self.fn = fn
        self.ctx = ctx
        self.form = form
        self.value = value
        self.steps = None
        self.query = None
        self.values = None
        self.nesting = 0
        if type_ == "nodeset":
            self.values = lambda n, p, s, v: map(_string_value, fn(n, p, s, v))


class _ArgumentType(Exception):
    pass


def _constant(type_, value, form):
    return _Expr(type_, lambda n, p, s, v: value, False, form, value)


def _path_expr(steps, query, virtual):
    """A location path; virtual says whether its context node may be an
    attribute or text node."""
    select = query.select
    expr = _Expr("nodeset", lambda n, p, s, v: select(n, v))
    expr.steps = steps
    expr.query = query
    if len(steps) == 1 and not steps[0][2]:
        kind, test, _ = steps[0]
        if kind == "attr" and test[0] == "aeq" and not virtual:
            # One attribute: answered with get(), no attribute nodes made.
            key = test[1]
            expr.form, expr.value = "attr", key

            def values(n, p, s, v):
                value = n.get(key, _MISSING)
                return () if value is _MISSING else (value,)

            expr.values = values
        elif kind == "child" and test[0] not in ("text", "tnode") and not virtual:
            # Children by name, as the simple predicates have always been
            # answered: no step chain.
            match = _matcher(test)
            expr.form, expr.value = "child", match
            expr.values = lambda n, p, s, v: [_string_value(c) for c in n if match(c)]
        elif kind == "self":
            expr.form = "self"
            expr.values = lambda n, p, s, v: (_string_value(n),)
    elif (
        len(steps) > 1 and steps[-1][0] == "attr" and steps[-1][1][0] == "aeq" and not steps[-1][2]
    ):
        # "path/@name": the values come from get() on the elements the path
        # before it selects, with no attribute nodes made.
        key = steps[-1][1][1]
        owners = _Query(steps[:-1], virtual).select

        def values(n, p, s, v):
            for e in owners(n, v):
                if type(e) not in _VIRTUAL:
                    value = e.get(key, _MISSING)
                    if value is not _MISSING:
                        yield value

        expr.values = values
    return expr


def _absolute(query, pos, src):
    """A path from the document node: "/" alone when query is None."""

    def run(n, p, s, v):
        top = v.top
        if top is None:
            raise _located("cannot use absolute path on element", pos, src)
        return (top,) if query is None else query.select(top, v)

    return _Expr("nodeset", run)


def _filter(expr, predicates):
    fn = expr.fn

    def filtered(n, p, s, v):
        # Positions count over the whole node-set, in document order.
        return _pick(list(fn(n, p, s, v)), predicates, v)

    return _Expr("nodeset", filtered, expr.ctx)


def _filtered_path(expr, query):
    fn, select = expr.fn, query.select

    def run(n, p, s, v):
        found = [m for node in fn(n, p, s, v) for m in select(node, v)]
        return found if len(found) <= 1 else v.sorted(found)

    return _Expr("nodeset", run, expr.ctx)


def _union(left, right):
    lf, rf = left.fn, right.fn

    def union(n, p, s, v):
        a = list(lf(n, p, s, v))
        b = list(rf(n, p, s, v))
        if not a:
            return b
        if not b:
            return a
        return v.sorted(a + b)

    return _Expr("nodeset", union, left.ctx or right.ctx)


def _union_all(parts):
    fns = [e.fn for e in parts]

    def union(n, p, s, v):
        found = []
        for fn in fns:
            found.extend(fn(n, p, s, v))
        return found if len(found) <= 1 else v.sorted(found)

    return _Expr("nodeset", union, any(e.ctx for e in parts))


def _logic_chain(left, links):
    parts = [left] + [e for _, e, _ in links]
    fns = [_boolean(e) for e in parts]
    ctx = any(e.ctx for e in parts)
    if links[0][0] == "and":
        return _Expr("boolean", lambda n, p, s, v: all(f(n, p, s, v) for f in fns), ctx)
    return _Expr("boolean", lambda n, p, s, v: any(f(n, p, s, v) for f in fns), ctx)


_ARITHMETIC = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "div": lambda a, b: _divide(a, b),
    "mod": lambda a, b: _modulo(a, b),
}


def _arithmetic_chain(left, links):
    first = _as_number(left)
    rest = [(_ARITHMETIC[op], _as_number(e)) for op, e, _ in links]

    def fn(n, p, s, v):
        acc = first(n, p, s, v)
        for op, f in rest:
            acc = op(acc, f(n, p, s, v))
        return acc

    return _Expr("number", fn, left.ctx or any(e.ctx for _, e, _ in links))


def _comparison_chain(left, links):
    # After the first comparison the left operand is a boolean: each later
    # link compares that value with its right operand as _comparison would.
    op, right, pos = links[0]
    first = _comparison(op, left, right, pos).fn
    rest = []
    for op, right, _ in links[1:]:
        cmp = _COMPARE[op]
        if op in ("=", "!=") or right.type in ("boolean", "nodeset"):
            rest.append((cmp, _boolean(right)))
        else:
            rest.append((cmp, _as_number(right)))

    def fn(n, p, s, v):
        acc = first(n, p, s, v)
        for cmp, f in rest:
            acc = cmp(acc, f(n, p, s, v))  # a bool compares as 0 or 1
        return acc

    return _Expr("boolean", fn, left.ctx or any(e.ctx for _, e, _ in links))


def _as_string(expr):
    fn, t = expr.fn, expr.type
    if t == "string":
        return fn
    if t == "number":
        return lambda n, p, s, v: _number_string(fn(n, p, s, v))
    if t == "boolean":
        return lambda n, p, s, v: "true" if fn(n, p, s, v) else "false"
    values = expr.values

    def first(n, p, s, v):
        for value in values(n, p, s, v):
            return value
        return ""

    return first


def _as_number(expr):
    fn, t = expr.fn, expr.type
    if t == "number":
        return fn
    if t == "boolean":
        return lambda n, p, s, v: 1.0 if fn(n, p, s, v) else 0.0
    text = _as_string(expr)
    return lambda n, p, s, v: _string_number(text(n, p, s, v))


def _boolean(expr):
    fn, t = expr.fn, expr.type
    if t == "boolean":
        return fn
    if t == "number":

        def truth(n, p, s, v):
            x = fn(n, p, s, v)
            return x != 0 and x == x

        return truth
    if t == "string":
        return lambda n, p, s, v: len(fn(n, p, s, v)) > 0
    if expr.form == "attr":
        key = expr.value

        def has_attribute(n, p, s, v):
            return n.get(key, _MISSING) is not _MISSING

        has_attribute.native = (_HAS_ATTRIBUTE, key, None)
        return has_attribute
    if expr.form == "child":
        match = expr.value
        name = getattr(match, "tag", None)
        if name is not None:

            def has_named_child(n, p, s, v):
                for c in n:
                    if c.tag == name:
                        return True
                return False

            has_named_child.native = (_HAS_CHILD, name, None)
            return has_named_child

        def has_child(n, p, s, v):
            for c in n:
                if match(c):
                    return True
            return False

        return has_child

    query = expr.query
    if query is not None and query.costly and len(query.steps) <= _CHAIN:
        return _exists(query)

    def exists(n, p, s, v):
        for _ in fn(n, p, s, v):
            return True
        return False

    return exists


def _exists(query):
    """Whether a location path selects anything, with every answer kept
    for the evaluation: nested predicates ask it again and again from the
    same nodes (all siblings of one parent after "..", every node of a
    chain after ".//"), which would multiply their costs."""
    steps = query.steps
    last = len(steps) - 1
    key = object()

    def from_step(i, node, env, memo):
        k = (i, _ident(node))
        hit = memo.get(k)
        if hit is not None:
            return hit[0]
        run, walk = steps[i]
        if walk is not None:
            value = _descendant_exists(from_step, i, i == last, node, env, memo, walk)
        else:
            value = False
            for found in run((node,), env, node):
                if i == last or from_step(i + 1, found, env, memo):
                    value = True
                    break
        memo[k] = (value, node)  # holding node keeps its id unique
        return value

    def exists(n, p, s, v):
        memo = v.memos.get(key)
        if memo is None:
            memo = v.memos[key] = {}
        return from_step(0, n, v, memo)

    return exists


def _descendant_exists(from_step, i, last, top, env, memo, walk):
    """Whether step i (a descendant step) leads anywhere from top: from a
    child that passes, or from below a child. Every node walked through
    is answered for, without recursion, so no node is walked twice."""
    match, check = walk
    stack = [(top, iter(top))]
    below = False  # the answer for the node popped last
    while stack:
        node, children = stack[-1]
        found = below
        below = False
        deeper = None
        if not found:
            for c in children:
                if (
                    match(c)
                    and (check is None or check(c, 0, 0, env))
                    and (last or from_step(i + 1, c, env, memo))
                ):
                    found = True
                    break
                hit = memo.get((i, id(c)))
                if hit is None:
                    deeper = c
                    break
                if hit[0]:
                    found = True
                    break
        if deeper is not None:
            stack.append((deeper, iter(deeper)))
            continue
        stack.pop()
        if stack:
            memo[(i, id(node))] = (found, node)
        below = found
    return below


def _logic(op, left, right, pos):
    a, b = _boolean(left), _boolean(right)
    if op == "and":
        fn = lambda n, p, s, v: a(n, p, s, v) and b(n, p, s, v)  # noqa: E731
    else:
        fn = lambda n, p, s, v: a(n, p, s, v) or b(n, p, s, v)  # noqa: E731
    return _Expr("boolean", fn, left.ctx or right.ctx)


_COMPARE = {
    "=": lambda a, b: a == b,
    "!=": lambda a, b: a != b,
    "<": lambda a, b: a < b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    ">=": lambda a, b: a >= b,
}


def _comparison(op, left, right, pos):
    lt, rt = left.type, right.type
    ctx = left.ctx or right.ctx
    if lt == "nodeset" and rt == "nodeset":
        fn = _compare_sets(op, left.values, right.values)
    elif lt == "nodeset" or rt == "nodeset":
        fn = _compare_set(op, left, right)
    else:
        cmp = _COMPARE[op]
        if op in ("=", "!=") and "boolean" in (lt, rt):
            a, b = _boolean(left), _boolean(right)
        elif op in ("=", "!=") and "number" not in (lt, rt):
            a, b = left.fn, right.fn
        else:
            a, b = _as_number(left), _as_number(right)
        fn = lambda n, p, s, v: cmp(a(n, p, s, v), b(n, p, s, v))  # noqa: E731
    return _Expr("boolean", fn, ctx)


def _compare_sets(op, lv, rv):
    """Two node-sets compare true when some pair of their string values does
    (as numbers for the order comparisons)."""
    if op == "=":

        def fn(n, p, s, v):
            theirs = set(rv(n, p, s, v))
            return bool(theirs) and any(x in theirs for x in lv(n, p, s, v))

    elif op == "!=":

        def fn(n, p, s, v):
            theirs = set(rv(n, p, s, v))
            for x in lv(n, p, s, v):
                if len(theirs) > 1 or (theirs and x not in theirs):
                    return True
            return False

    else:
        # Some pair is in order exactly when the extremes are (NaN is in no
        # order): linear, where trying every pair would be quadratic.
        cmp = _COMPARE[op]
        low = op in ("<", "<=")

        def fn(n, p, s, v):
            ours = [x for x in map(_string_number, lv(n, p, s, v)) if x == x]
            theirs = [y for y in map(_string_number, rv(n, p, s, v)) if y == y]
            if not ours or not theirs:
                return False
            if low:
                return cmp(min(ours), max(theirs))
            return cmp(max(ours), min(theirs))

    return fn


def _compare_set(op, left, right):
    """A node-set against another type: true when some node's value compares
    true, the node's value converted to the other's type; against a boolean
    the node-set itself converts."""
    cmp = _COMPARE[op]
    on_left = left.type == "nodeset"
    nodes, other = (left, right) if on_left else (right, left)
    if other.type == "boolean":
        a, b = _boolean(left), _boolean(right)
        return lambda n, p, s, v: cmp(a(n, p, s, v), b(n, p, s, v))
    values = nodes.values
    if other.type == "number" or op not in ("=", "!="):
        convert, want = _string_number, _as_number(other)
    else:
        convert, want = None, other.fn
        if nodes.form in ("child", "self") and other.form == "lit":
            return _text_equals(nodes, other.value, op == "=")
        if nodes.form == "attr" and other.form == "lit":
            key, literal = nodes.value, other.value
            equal = op == "="

            def attribute(n, p, s, v):
                value = n.get(key, _MISSING)
                return value is not _MISSING and (value == literal) == equal

            attribute.native = (_ATTRIBUTE_EQ if equal else _ATTRIBUTE_NE, key, literal)
            return attribute

    def fn(n, p, s, v):
        y = want(n, p, s, v)
        for x in values(n, p, s, v):
            if convert is not None:
                x = convert(x)
            if cmp(x, y) if on_left else cmp(y, x):
                return True
        return False

    return fn


def _text_equals(nodes, literal, equal):
    """[name='text'] and [.='text'], as they have always been answered."""
    if nodes.form == "self":
        return lambda n, p, s, v: (_string_value(n) == literal) == equal
    match = nodes.value

    def child(n, p, s, v):
        for c in n:
            if match(c) and (_string_value(c) == literal) == equal:
                return True
        return False

    name = getattr(match, "tag", None)
    if name is not None:
        child.native = (_TEXT_EQ if equal else _TEXT_NE, name, literal)
    return child


def _arithmetic(op, left, right, pos):
    a, b = _as_number(left), _as_number(right)
    if op == "+":
        fn = lambda n, p, s, v: a(n, p, s, v) + b(n, p, s, v)  # noqa: E731
    elif op == "-":
        fn = lambda n, p, s, v: a(n, p, s, v) - b(n, p, s, v)  # noqa: E731
    elif op == "*":
        fn = lambda n, p, s, v: a(n, p, s, v) * b(n, p, s, v)  # noqa: E731
    elif op == "div":
        fn = lambda n, p, s, v: _divide(a(n, p, s, v), b(n, p, s, v))  # noqa: E731
    else:
        fn = lambda n, p, s, v: _modulo(a(n, p, s, v), b(n, p, s, v))  # noqa: E731
    expr = _Expr("number", fn, left.ctx or right.ctx)
    if (
        op == "-"
        and left.form == "last"
        and right.form == "num"
        and (right.value == math.inf or right.value.is_integer())
    ):
        expr.form, expr.value = "lastminus", right.value
    return expr


def _negation(expr, count):
    if expr.form == "num":
        # A constant still, so that [--1] is a position as [1] is.
        value = -expr.value if count % 2 else expr.value
        return _constant("number", value, "neg" if count % 2 else "num")
    a = _as_number(expr)
    fn = (lambda n, p, s, v: -a(n, p, s, v)) if count % 2 else a
    return _Expr("number", fn, expr.ctx)


_CHAINS = {}


def _divide(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0:
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _modulo(a, b):
    # The remainder takes the dividend's sign, as in C's fmod.
    try:
        return math.fmod(a, b)
    except ValueError:
        return math.nan


_CHAINS.update(
    {_logic: _logic_chain, _comparison: _comparison_chain, _arithmetic: _arithmetic_chain}
)
_BUILDERS = {1: _logic, 2: _logic, 3: _comparison, 4: _comparison, 5: _arithmetic, 6: _arithmetic}


def _predicate(expr, src, pos, far=False, expression=False):
    """Turns a predicate's expression into a _Position, a _Positional or a
    filter function; src is the predicate as written, for messages; far
    says whether its paths may reach beyond the node's children."""
    form = expr.form
    if expression and form in ("num", "neg") and not (form == "num" and _is_position(expr.value)):
        # [0], [-1], [1.5]: no position equals them. The searches refuse
        # them, as they always have.
        return _never
    if form == "num":
        number = expr.value
        if number == 0:
            raise _Bad("invalid position %r: positions start at 1" % src, pos, final=True)
        if number != math.inf and not number.is_integer():
            raise _Bad("invalid predicate %r" % src, pos, final=True)
        return _Position(_index(number) - 1, False)
    if form == "neg":
        raise _Bad("invalid position %r: positions start at 1" % src, pos, final=True)
    if form == "last":
        return _Position(0, True)
    if form == "lastminus":
        return _Position(_index(expr.value), True)
    if expr.type == "number":
        # A number is compared with the position, as [N] is.
        fn = expr.fn
        return _Positional(lambda n, p, s, v: fn(n, p, s, v) == p)
    test = _boolean(expr)
    if expr.ctx:
        return _Positional(test)
    return _remembered(test) if far else test


def _is_position(number):
    return number >= 1 and (number == math.inf or number.is_integer())


def _never(n, p, s, v):
    return False


def _remembered(test):
    """test, with its answer for each node kept for the evaluation: inside
    another predicate it is asked again from the same nodes."""
    key = object()

    def remembered(n, p, s, v):
        memo = v.memos.get(key)
        if memo is None:
            memo = v.memos[key] = {}
        k = _ident(n)
        hit = memo.get(k)
        if hit is None:
            hit = memo[k] = (test(n, p, s, v), n)  # holding n keeps its id unique
        return hit[0]

    return remembered


def _index(number):
    # Past any sibling count, and an int however large the literal.
    return sys.maxsize if number >= 2**62 else int(number)


class _Position:
    """A positional predicate: index counts from the first (0 is [1]) or,
    with from_end, back from the last (0 is [last()])."""

    __slots__ = ("index", "from_end")

    def __init__(self, index, from_end):
        self.index = index
        self.from_end = from_end


class _Positional:
    """A predicate that reads the position or size: test(node, position,
    size, context)."""

    __slots__ = ("test",)

    def __init__(self, test):
        self.test = test


_AXES = (
    "ancestor",
    "ancestor-or-self",
    "attribute",
    "child",
    "descendant",
    "descendant-or-self",
    "following",
    "following-sibling",
    "namespace",
    "parent",
    "preceding",
    "preceding-sibling",
    "self",
)


# ---------------------------------------------------------------------------
# Functions: name -> (fewest arguments, most arguments, builder).

_MANY = sys.maxsize


def _call(type_, impl, fns, args, form=None):
    ctx = any(a.ctx for a in args)
    if not fns:
        fn = lambda n, p, s, v: impl()  # noqa: E731
    elif len(fns) == 1:
        (f,) = fns
        fn = lambda n, p, s, v: impl(f(n, p, s, v))  # noqa: E731
    elif len(fns) == 2:
        f, g = fns
        fn = lambda n, p, s, v: impl(f(n, p, s, v), g(n, p, s, v))  # noqa: E731
    else:
        fn = lambda n, p, s, v: impl(*[f(n, p, s, v) for f in fns])  # noqa: E731
    return _Expr(type_, fn, ctx, form)


def _context_string(n, p, s, v):
    return _string_value(n)


def _strings(args):
    return [_as_string(a) for a in args] if args else [_context_string]


def _nodes(expr):
    if expr.type != "nodeset":
        raise _ArgumentType(expr.type)
    return expr


def _named(name_of):
    def build(*args):
        if not args:
            return _Expr("string", lambda n, p, s, v: name_of(n))
        fn = _nodes(args[0]).fn

        def first(n, p, s, v):
            for node in fn(n, p, s, v):
                return name_of(node)
            return ""

        return _Expr("string", first, args[0].ctx)

    return build


def _count(expr):
    fn = _nodes(expr).fn
    return _Expr("number", lambda n, p, s, v: float(sum(1 for _ in fn(n, p, s, v))), expr.ctx)


def _sum(expr):
    values = _nodes(expr).values
    return _Expr(
        "number", lambda n, p, s, v: sum(map(_string_number, values(n, p, s, v)), 0.0), expr.ctx
    )


def _substring(s, start, length=None):
    first = _round(start)
    # Without a length every character from start on, even from -Infinity
    # (where -Infinity + Infinity would be NaN).
    last = math.inf if length is None else first + _round(length)
    # Comparisons with NaN are false: a NaN bound selects nothing.
    lo = max(first, 1.0) if first == first else math.nan
    hi = min(last, len(s) + 1.0) if last == last else math.nan
    if not lo < hi:
        return ""
    return s[int(lo) - 1 : int(hi) - 1]


def _before(s, t):
    i = s.find(t)
    return "" if i < 0 else s[:i]


def _after(s, t):
    i = s.find(t)
    return "" if i < 0 else s[i + len(t) :]


_SPACE = re.compile(r"[ \t\r\n]+")


def _normalize(s):
    return _SPACE.sub(" ", s).strip(" ")


def _translate(s, source, target):
    table = {}
    for i, c in enumerate(source):
        if c not in table:
            table[c] = target[i] if i < len(target) else None
    return "".join(c if table.get(c, c) is c else (table[c] or "") for c in s)


def _floor(x):
    if x != x or x in (math.inf, -math.inf) or x == 0:
        return x  # -0 keeps its sign
    return float(math.floor(x))


def _ceiling(x):
    if x != x or x in (math.inf, -math.inf) or x == 0:
        return x  # -0 keeps its sign
    r = float(math.ceil(x))
    return -0.0 if r == 0 and x < 0 else r


def _round(x):
    if x != x or x in (math.inf, -math.inf) or abs(x) >= 2**52:
        return x
    # Not floor(x + 0.5): the sum itself rounds, 0.49999999999999994 to 1.
    r = math.floor(x)
    r = float(r + 1 if x - r >= 0.5 else r)
    return -0.0 if r == 0 and (x < 0 or math.copysign(1.0, x) < 0) else r


def _node_name(node):
    t = type(node)
    if t is _Attr:
        return node.name
    if t is _Text:
        return ""
    tag = node.tag
    if isinstance(tag, str):
        return tag
    return _pi_parts(node)[0] if _kind(tag) == "pi" else ""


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


def _local_name(node):
    name = _node_name(node)
    if name[:1] == "{":
        k = name.find("}")
        if k > 0:
            return name[k + 1 :]
    return name


def _namespace_uri(node):
    name = _node_name(node)
    if name[:1] == "{":
        k = name.find("}")
        if k > 0:
            return name[1:k]
    return ""


_XML_LANG = "{%s}lang" % _XML_NAMESPACE
_XML_ID = "{%s}id" % _XML_NAMESPACE


def _lang(expr):
    want = _as_string(expr)

    def lang(n, p, s, v):
        # The nearest xml:lang on the node or above it, within reach.
        wanted = want(n, p, s, v).lower()
        node = n.owner if type(n) in _VIRTUAL else n
        while node is not None:
            value = node.get(_XML_LANG, None) if isinstance(node.tag, str) else None
            if value is not None:
                value = value.lower()
                return value == wanted or value.startswith(wanted + "-")
            node = v.parent(node)
        return False

    return _Expr("boolean", lang, expr.ctx)


def _id(expr):
    """The elements whose xml:id is one of the whitespace-separated names
    (of each node's string value, for a node-set)."""
    if expr.type == "nodeset":
        values = expr.values
        names = lambda n, p, s, v: [w for x in values(n, p, s, v) for w in x.split()]  # noqa: E731
    else:
        text = _as_string(expr)
        names = lambda n, p, s, v: text(n, p, s, v).split()  # noqa: E731
    key = object()

    def ids(n, p, s, v):
        table = v.memos.get(key)
        if table is None:
            table = v.memos[key] = {}
            for e in v.all_nodes():
                if isinstance(e.tag, str):
                    value = e.get(_XML_ID, None)
                    if value is not None:
                        table.setdefault(value, e)  # the first one counts
        found = {id(e): e for e in map(table.get, names(n, p, s, v)) if e is not None}
        return list(found.values()) if len(found) <= 1 else v.sorted(list(found.values()))

    return _Expr("nodeset", ids, expr.ctx)


def _position(n, p, s, v):
    return float(p)


def _last(n, p, s, v):
    return float(s)


_FUNCTIONS = {
    "not": (1, 1, lambda a: _call("boolean", lambda x: not x, [_boolean(a)], [a])),
    "true": (0, 0, lambda: _constant("boolean", True, None)),
    "false": (0, 0, lambda: _constant("boolean", False, None)),
    "count": (1, 1, _count),
    "lang": (1, 1, _lang),
    "id": (1, 1, _id),
    "position": (0, 0, lambda: _Expr("number", _position, True)),
    "last": (0, 0, lambda: _Expr("number", _last, True, "last")),
    "contains": (2, 2, lambda *a: _call("boolean", lambda x, y: y in x, _strings(a), a)),
    "starts-with": (2, 2, lambda *a: _call("boolean", str.startswith, _strings(a), a)),
    "substring": (
        2,
        3,
        lambda *a: _call(
            "string", _substring, [_as_string(a[0])] + [_as_number(x) for x in a[1:]], a
        ),
    ),
    "substring-before": (2, 2, lambda *a: _call("string", _before, _strings(a), a)),
    "substring-after": (2, 2, lambda *a: _call("string", _after, _strings(a), a)),
    "string-length": (0, 1, lambda *a: _call("number", lambda x: float(len(x)), _strings(a), a)),
    "normalize-space": (0, 1, lambda *a: _call("string", _normalize, _strings(a), a)),
    "translate": (3, 3, lambda *a: _call("string", _translate, _strings(a), a)),
    "concat": (2, _MANY, lambda *a: _call("string", lambda *x: "".join(x), _strings(a), a)),
    "string": (0, 1, lambda *a: _call("string", lambda x: x, _strings(a), a)),
    "number": (
        0,
        1,
        lambda *a: _call(
            "number",
            lambda x: x,
            [_as_number(a[0])] if a else [lambda n, p, s, v: _string_number(_string_value(n))],
            a,
        ),
    ),
    "boolean": (1, 1, lambda a: _call("boolean", lambda x: x, [_boolean(a)], [a])),
    "sum": (1, 1, _sum),
    "floor": (1, 1, lambda a: _call("number", _floor, [_as_number(a)], [a])),
    "ceiling": (1, 1, lambda a: _call("number", _ceiling, [_as_number(a)], [a])),
    "round": (1, 1, lambda a: _call("number", _round, [_as_number(a)], [a])),
    "name": (0, 1, _named(_node_name)),
    "local-name": (0, 1, _named(_local_name)),
    "namespace-uri": (0, 1, _named(_namespace_uri)),
}


# ---------------------------------------------------------------------------
# Values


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


_NUMBER = re.compile(r"[ \t\r\n]*(-?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+))[ \t\r\n]*\Z")


def _string_number(text):
    if text.isdigit() and text.isascii():
        return float(text)
    m = _NUMBER.match(text)
    return float(m.group(1)) if m else math.nan


def _number_string(x):
    if x != x:
        return "NaN"
    if x in (math.inf, -math.inf):
        return "Infinity" if x > 0 else "-Infinity"
    if x == int(x) and abs(x) < 1e16:
        return str(int(x))  # also turns -0 into "0"
    # Plain decimal digits, never an exponent; the shortest that round-trips.
    text = format(Decimal(repr(x)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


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


def _matcher(test):
    """Returns a function telling whether a tree node passes a name test."""
    kind, arg = test
    if kind == "eq":

        def match_tag(e):
            return e.tag == arg

        match_tag.tag = arg  # lets the callers that can compare tags themselves
        return match_tag
    if kind == "node" or kind == "tnode":
        return lambda e: True
    if kind == "comment":
        return lambda e: _kind(e.tag) == "comment"
    if kind == "pi":
        if arg is None:
            return lambda e: _kind(e.tag) == "pi"
        return lambda e: _kind(e.tag) == "pi" and _pi_parts(e)[0] == arg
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


def _attribute_axis(test):
    kind, arg = test
    if kind == "aeq":

        def axis(e):
            value = e.get(arg, _MISSING)
            return () if value is _MISSING else (_Attr(e, arg, value),)

        return axis
    if kind == "aany":
        return _attributes
    if kind == "anone":
        return lambda e: ()
    if not arg:
        return lambda e: [a for a in _attributes(e) if not _has_namespace(a.name)]
    start = "{%s}" % arg
    return lambda e: [a for a in _attributes(e) if a.name.startswith(start)]


def _native_form(predicate):
    """What the native walk needs of a predicate it can answer, or None."""
    if type(predicate) is _Position:
        return None if predicate.from_end else (_POSITION, predicate.index, None)
    return getattr(predicate, "native", None)


def _keeps_virtual(kind, test):
    """Whether a step can select the attribute or text node it starts from."""
    if kind in ("self", "descself"):
        return True
    return (
        kind == "axis"
        and test[0] in ("ancestor-or-self", "descendant-or-self")
        and (test[1][0] in ("node", "tnode"))
    )


def _sibling_pair(steps):
    """The index of a sibling axis step that directly follows the first
    real step when that is a plain descendant step by name, else None."""
    k = 0
    while k < len(steps) and steps[k][0] == "self" and not steps[k][2]:
        k += 1
    if k + 1 >= len(steps):
        return None
    kind, test, predicates = steps[k]
    if kind != "desc" or predicates or test[0] not in ("eq", "any", "ns", "local"):
        return None
    kind, test, _ = steps[k + 1]
    if kind != "axis" or test[0] not in ("following-sibling", "preceding-sibling"):
        return None
    if test[1][0] in ("text", "tnode"):
        return None
    return k + 1


def _leaves(kind, test):
    """Whether a step selects only attribute or text nodes."""
    if kind in ("attr", "descattr"):
        return True
    if test is None:
        return False
    return test[0] == "text" or (kind == "axis" and test[1][0] == "text")


def _texts_too(kind, test):
    """Whether a step selects text nodes among others."""
    if test is None:
        return False
    return test[0] == "tnode" or kind == "descself" or (kind == "axis" and test[1][0] == "tnode")


def _has_namespace(tag):
    return tag[:1] == "{" and "}" in tag


# ---------------------------------------------------------------------------
# Evaluation of location paths


class _Query:
    """A compiled location path: a chain of step functions, each mapping an
    iterable of nodes to an iterable of nodes, with a reordering after the
    steps that may leave their results out of document order or duplicated.
    virtual_input says whether the path may start from an attribute or text
    node (inside a predicate)."""

    __slots__ = ("runs", "descendants_of_root", "native", "steps", "costly", "nesting")

    def __init__(self, steps, virtual_input):
        self.nesting = 0
        self.runs = []
        # Per step: its run, and for a descendant step without positions
        # (matcher, filter) for _exists. costly: whether a step reaches
        # beyond the node's own children and attributes, or filters.
        self.steps = []
        self.costly = False
        self.descendants_of_root = None
        self.native = None
        # The nodes in hand start as the one starting node: an antichain (no
        # node is an ancestor of another). A child or descendant step over an
        # antichain keeps document order; over anything else it may not.
        antichain = True
        virtual = virtual_input
        parents = False
        fused = None if virtual_input else _sibling_pair(steps)
        for k, (kind, test, predicates) in enumerate(steps):
            leaves = _leaves(kind, test)
            if fused is not None and k == fused:
                # Folded into the step before it.
                continue
            if fused is not None and k == fused - 1:
                # ".//name/following-sibling::..." from the starting node:
                # one walk, no parent links, already in document order.
                run = _run_desc_siblings(test, *steps[fused][1:])
                self.runs.append(run)
                self.steps.append((run, None))
                self.costly = True
                antichain = virtual = False
                continue
            if kind == "self":
                if not predicates:
                    continue
                run = _run_self(predicates)
                reorder = False
            elif kind == "child":
                run = _run_child(test, predicates)
                reorder = not antichain
            elif kind == "attr":
                run = _run_attr(_attribute_axis(test), predicates)
                reorder = not antichain
            elif kind == "desc":
                run = _run_desc(test, predicates)
                reorder = not antichain
                antichain = False
            elif kind == "descattr":
                run = _run_descattr(_attribute_axis(test), predicates)
                reorder = not antichain
            elif kind == "descself":
                run = _run_descself_texts() if test else _run_descself(predicates)
                reorder = not antichain
                antichain = False
            elif kind == "axis":
                run = _run_axis(test, predicates)
                parents = True
                reorder = True
                antichain = False
            else:  # "parent" or "descparent"
                run = (
                    _run_parent(predicates)
                    if kind == "parent"
                    else _run_descparent(predicates, test is not None)
                )
                parents = True
                reorder = True
                antichain = False
            if virtual and kind in ("child", "attr", "desc", "descattr"):
                run = _skipping_virtual(run)
            self.runs.append(run)
            walk = None
            if kind == "desc" and test[0] not in ("text", "tnode") and not virtual:
                check = _all_of(predicates) if predicates else None
                if check is not None or not predicates:
                    walk = (_matcher(test), check)
            self.steps.append((run, walk))
            if kind != "child" and kind != "attr" or predicates:
                self.costly = True
            if reorder:
                self.runs.append(_reorder_from_root if parents else _reorder_from_start)
            if leaves:
                antichain = virtual = True
            elif _texts_too(kind, test):
                virtual = True
            elif not _keeps_virtual(kind, test):
                virtual = False
        # ".//name" (steps "." and "//name"): answered by one native walk.
        steps = [s for s in steps if s[0] != "self" or s[2]]
        if len(steps) == 1 and not virtual_input:
            kind, test, predicates = steps[0]
            if kind == "desc" and test[0] == "eq" and not predicates:
                self.descendants_of_root = test[1]
            elif kind in ("child", "desc") and test[0] == "eq" and len(predicates) <= 1:
                # (tag, descendant, predicate kind, its name or index, its literal)
                if not predicates:
                    self.native = (test[1], False, 0, None, None)
                else:
                    form = _native_form(predicates[0])
                    if form is not None:
                        self.native = (test[1], kind == "desc") + form

    def select(self, elem, env=None):
        """Returns a lazy iterator over the matches under elem; env is the
        evaluation this is part of, a new one when None."""
        if env is None:
            env = _Context(elem)
        nodes = (elem,)
        runs = self.runs
        last = len(runs) - 1
        for k, run in enumerate(runs):
            nodes = run(nodes, env, elem)
            if k % _CHAIN == _CHAIN - 1 and k < last:
                # Each run pulls from the one before: an unbounded chain of
                # generators would overflow the stack when it is advanced or
                # torn down. Collecting every so many steps bounds its length
                # and keeps a short path lazy.
                nodes = list(nodes)
        return iter(nodes)


class _Context:
    """What one evaluation shares between its steps: the starting element,
    and the parent map and document order of its tree, built on first use."""

    __slots__ = (
        "root",
        "parents",
        "indexes",
        "children",
        "nodes",
        "order",
        "virtual_order",
        "memos",
        "top",
        "variables",
    )

    def __init__(self, root):
        self.root = root
        self.parents = None
        self.nodes = None
        self.order = None
        self.virtual_order = None
        self.memos = {}
        self.indexes = {}
        self.children = {}
        # The document node, when the evaluation started from a document.
        self.top = root if type(root) is _DocNode else None
        self.variables = None

    def all_nodes(self):
        if self.nodes is None:
            # The list keeps every node of the tree alive for as long as the
            # maps are used, so no id in them can be reused by another object.
            self.nodes = list(self.root.iter())
        return self.nodes

    def links(self):
        # One pass gives each node its parent, only for the expressions that
        # go up or aside; indexes among siblings come per parent, as asked.
        self.parents = {id(c): p for p in self.all_nodes() for c in p}

    def parent(self, node):
        if type(node) in _VIRTUAL:
            return node.owner
        if self.parents is None:
            self.links()
        return self.parents.get(id(node))

    def index(self, node):
        """node's index among its parent's children (it has a parent)."""
        parent = self.parent(node)
        table = self.indexes.get(id(parent))
        if table is None:
            table = self.indexes[id(parent)] = {id(c): i for i, c in enumerate(self.kids(parent))}
        return table[id(node)]

    def kids(self, parent):
        """parent's children as a list, made once per evaluation."""
        kids = self.children.get(id(parent))
        if kids is None:
            kids = self.children[id(parent)] = list(parent)
        return kids

    def sorted(self, nodes):
        """nodes once each in document order. Inside predicates this runs
        once per candidate, so it sorts by a map built once, instead of
        walking the tree each time."""
        if any(type(n) in _VIRTUAL for n in nodes):
            # Attribute and text nodes are numbered too, by one walk that
            # makes them all: a walk per call would be quadratic.
            order = self.virtual_order
            if order is None:
                self.all_nodes()
                order = self.virtual_order = {
                    _ident(n): i for i, n in enumerate(_walk(self.root, True, True))
                }
            unique = {_ident(n): n for n in nodes}
            return [unique[k] for k in sorted(unique, key=lambda k: order.get(k, -1))]
        order = self.order
        if order is None:
            order = self.order = {id(n): i for i, n in enumerate(self.all_nodes())}
        unique = {id(n): n for n in nodes}
        # A node missing from the map (the tree changed meanwhile) goes first.
        return [unique[k] for k in sorted(unique, key=lambda k: order.get(k, -1))]


def _pick(candidates, predicates, env):
    """Applies predicates left to right to candidates, the nodes one step
    selected from one context node (or a whole filtered node-set); returns
    the survivors."""
    for p in predicates:
        t = type(p)
        if t is _Position:
            i = len(candidates) - 1 - p.index if p.from_end else p.index
            candidates = [candidates[i]] if 0 <= i < len(candidates) else []
        elif t is _Positional:
            test, size = p.test, len(candidates)
            candidates = [c for i, c in enumerate(candidates, 1) if test(c, i, size, env)]
        else:
            candidates = [c for c in candidates if p(c, 0, 0, env)]
        if not candidates:
            break
    return candidates


def _all_of(predicates):
    """Combines filter predicates into one filter, or returns None when one of
    them reads positions (which needs the sibling list)."""
    if any(type(p) in (_Position, _Positional) for p in predicates):
        return None
    if len(predicates) == 1:
        return predicates[0]
    return lambda e, p, s, v: all(q(e, p, s, v) for q in predicates)


def _skipping_virtual(run):
    # Attribute and text nodes have no children and no attributes.
    return lambda nodes, env, start: run((n for n in nodes if type(n) not in _VIRTUAL), env, start)


def _run_self(predicates):
    def run(nodes, env, start):
        for node in nodes:
            yield from _pick([node], predicates, env)

    return run


def _run_child(test, predicates):
    kind, name = test
    if kind == "text":
        return _run_attr(_child_texts, predicates)
    if kind == "tnode":
        return _run_attr(_child_nodes, predicates)
    if not predicates and kind == "eq":

        def run(nodes, env, start):
            for node in nodes:
                for c in node:
                    if c.tag == name:
                        yield c

        return run
    match = _matcher(test)
    check = _all_of(predicates) if predicates else None
    if check is not None or not predicates:

        def run(nodes, env, start):
            for node in nodes:
                for c in node:
                    if match(c) and (check is None or check(c, 0, 0, env)):
                        yield c

        return run

    def run(nodes, env, start):
        for node in nodes:
            yield from _pick([c for c in node if match(c)], predicates, env)

    return run


def _run_attr(axis, predicates):
    """A step whose candidates axis(node) gives: attributes, or text nodes."""
    if not predicates:

        def run(nodes, env, start):
            for node in nodes:
                yield from axis(node)

        return run

    def run(nodes, env, start):
        for node in nodes:
            yield from _pick(list(axis(node)), predicates, env)

    return run


def _run_descattr(axis, predicates):
    def run(nodes, env, start):
        for node in nodes:
            for d in node.iter():
                found = axis(d)
                yield from _pick(list(found), predicates, env) if predicates else found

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
    if kind == "text":
        return _run_desc_text(predicates)
    if kind == "tnode":
        return _run_desc_text(predicates, _child_nodes, False)
    if not predicates and kind == "eq":
        return lambda nodes, env, start: _descendants_named(nodes, name)
    check = _all_of(predicates) if predicates else None
    if check is not None or not predicates:
        if kind == "eq":
            source, match = name, None
        else:
            source, match = None, _matcher(test)

        def run(nodes, env, start):
            for node in nodes:
                for d in node.iter(source):
                    if d is node:
                        continue
                    if match is not None and not match(d):
                        continue
                    if check is not None and not check(d, 0, 0, env):
                        continue
                    yield d

        return run

    # A position counts among the siblings the step selects under each
    # parent, so every node of the subtree picks its children itself.
    match = _matcher(test)
    if any(type(p) is _Position for p in predicates):
        # After a fixed position each parent picks at most one child.
        if len(predicates) == 1:
            (only,) = predicates
            index, from_end = only.index, only.from_end

            def choose(kids, env):
                # The common [N] and [last()], without the general picking.
                i = len(kids) - 1 - index if from_end else index
                return (id(kids[i]),) if 0 <= i < len(kids) else ()

        else:

            def choose(kids, env):
                picked = _pick(kids, predicates, env)
                return (id(picked[0]),) if picked else ()

    else:

        def choose(kids, env):
            return map(id, _pick(kids, predicates, env))

    return _run_chosen_children(kind, name, match, choose)


def _sized(node):
    """Whether the tree under node tells its nodes' numbers of children by
    len(): native trees do."""
    if type(node) is _DocNode:
        node = node.root
    return node is not None and hasattr(node, "__len__")


def _run_chosen_children(kind, name, match, choose):
    """The descendants that choose(kids, env) picks among their parent's
    children that pass the test: one walk in document order, where each
    parent picks before its children are reached."""
    if kind != "eq":
        name = None

    def run(nodes, env, start):
        for node in nodes:
            picked = set()
            # A leaf, most of the tree, is told by len() where the nodes
            # have it; the others are asked for their children.
            sized = _sized(node)
            for d in node.iter():
                if id(d) in picked:
                    yield d
                if sized and not len(d):
                    continue
                if name is not None:
                    kids = [c for c in d if c.tag == name]
                else:
                    kids = [c for c in d if match(c)]
                if kids:
                    picked.update(choose(kids, env))

    return run


def _run_desc_siblings(test, axis_test, predicates):
    """ ".//name/following-sibling::test[...]" (or preceding-sibling) from
    one node: each parent, as the walk reaches it, picks among its children
    the siblings of those that pass the first test."""
    name = test[1] if test[0] == "eq" else None
    match = _matcher(test)
    axis, node_test = axis_test
    sibling = _matcher(node_test)
    forward = axis == "following-sibling"
    first = None
    if predicates and type(predicates[0]) is _Position and not predicates[0].from_end:
        first, predicates = predicates[0].index, predicates[1:]

    def picks(kids, env):
        for i, c in enumerate(kids):
            if not (c.tag == name if name is not None else match(c)):
                continue
            found = (
                itertools.islice(kids, i + 1, None)
                if forward
                else (kids[j] for j in range(i - 1, -1, -1))
            )
            found = (s for s in found if sibling(s))
            if first is not None:
                found = itertools.islice(found, first, first + 1)
            if predicates:
                found = _pick(list(found), predicates, env)
            yield from found

    def run(nodes, env, start):
        for node in nodes:
            picked = set()
            sized = _sized(node)
            for d in node.iter():
                if id(d) in picked:
                    yield d
                if sized and len(d) < 2:
                    continue  # no siblings to pick among
                kids = list(d)
                if len(kids) > 1:
                    picked.update(map(id, picks(kids, env)))

    return run


def _run_desc_text(predicates, kids=_child_texts, only_texts=True):
    """ ".//text()", or with kids=_child_nodes and not only_texts ".//node()":
    the predicates choose among each node's children."""

    def run(nodes, env, start):
        for node in nodes:
            walk = _walk(node, False, True)
            next(walk)  # node itself
            if predicates:
                picked = {_ident(t) for d in node.iter() for t in _pick(kids(d), predicates, env)}
                walk = (t for t in walk if _ident(t) in picked)
            for t in walk:
                if not only_texts or type(t) is _Text:
                    yield t

    return run


def _run_descself(predicates):
    def run(nodes, env, start):
        for node in nodes:
            found = (node,) if type(node) in _VIRTUAL else node.iter()
            for d in found:
                if not predicates or _pick([d], predicates, env):
                    yield d

    return run


def _run_axis(test, predicates):
    """A step on one of the axes the abbreviations do not reach: each
    context node's candidates in the axis's order (reverse document order
    for the reverse axes), then the predicates."""
    axis, node_test = test
    texts = node_test[0] in ("text", "tnode")
    nodes_of = (_AXIS_NODES_TEXTS if texts else _AXIS_NODES)[axis]
    match = (lambda c: type(c) is _Text) if node_test[0] == "text" else _matcher(node_test)
    any_node = node_test[0] in ("node", "tnode")
    first = None
    if predicates and type(predicates[0]) is _Position and not predicates[0].from_end:
        # [N] first: only as many candidates are made as it needs, so that
        # preceding::*[1] does not list the whole document before it.
        first, predicates = predicates[0].index, predicates[1:]

    def run(nodes, env, start):
        for node in nodes:
            # An attribute or text node (self, or-self axes) passes node() only.
            found = (
                c
                for c in nodes_of(node, env)
                if any_node or ((texts or type(c) not in _VIRTUAL) and match(c))
            )
            if first is not None:
                found = list(itertools.islice(found, first, first + 1))
            if predicates:
                found = _pick(list(found), predicates, env)
            yield from found

    return run


def _owner_and_start(node, env):
    """The element whose children follow node, and the index of the first
    of them: an element's parent and its next sibling; an attribute's or
    text node's owner and the child after it."""
    t = type(node)
    if t is _Attr:
        return node.owner, 0
    if t is _Text:
        return node.owner, node.index
    parent = env.parent(node)
    return parent, (0 if parent is None else env.index(node) + 1)


def _ancestors(node, env):
    node = env.parent(node)
    while node is not None:
        yield node
        node = env.parent(node)


def _ancestors_or_self(node, env):
    yield node
    yield from _ancestors(node, env)


def _descendants(node, env):
    if type(node) in _VIRTUAL:
        return
    found = iter(node.iter())
    next(found)
    yield from found


def _descendants_or_self(node, env):
    if type(node) in _VIRTUAL:
        yield node
        return
    yield from node.iter()


def _self(node, env):
    return (node,)


def _parent(node, env):
    p = env.parent(node)
    return () if p is None else (p,)


def _following_siblings(node, env):
    if type(node) is _Attr:
        return ()
    owner, start = _owner_and_start(node, env)
    if owner is None:
        return ()
    return itertools.islice(env.kids(owner), start, None)


def _preceding_siblings(node, env):
    if type(node) is _Attr:
        return ()
    owner, start = _owner_and_start(node, env)
    if owner is None:
        return ()
    kids = env.kids(owner)
    # A text node stands before the child of its index, an element at it.
    end = start if type(node) is _Text else start - 1
    return (kids[i] for i in range(end - 1, -1, -1))


def _following(node, env):
    # Everything after node but its own subtree: what follows it among its
    # siblings, then what follows its parent, and so up.
    owner, start = _owner_and_start(node, env)
    while owner is not None:
        for c in itertools.islice(env.kids(owner), start, None):
            yield from c.iter()
        node = owner
        owner, start = _owner_and_start(node, env)


def _preceding(node, env):
    # Everything before node but its ancestors, nearest first.
    t = type(node)
    if t in _VIRTUAL:
        # An attribute comes before its owner's children, a text node after
        # the children before its index.
        kids = env.kids(node.owner)
        for i in range((node.index if t is _Text else 0) - 1, -1, -1):
            yield from _reverse_subtree(kids[i])
        node = node.owner
    while True:
        owner = env.parent(node)
        if owner is None:
            return
        kids = env.kids(owner)
        for i in range(env.index(node) - 1, -1, -1):
            yield from _reverse_subtree(kids[i])
        node = owner


def _reverse_subtree(top):
    """top's subtree in reverse document order, lazily."""
    stack = [(top, reversed(list(top)))]
    while stack:
        node, kids = stack[-1]
        for c in kids:
            stack.append((c, reversed(list(c))))
            break
        else:
            stack.pop()
            yield node


_AXIS_NODES = {
    "ancestor": _ancestors,
    "ancestor-or-self": _ancestors_or_self,
    "descendant": _descendants,
    "descendant-or-self": _descendants_or_self,
    "following": _following,
    "following-sibling": _following_siblings,
    "parent": _parent,
    "preceding": _preceding,
    "preceding-sibling": _preceding_siblings,
    "self": _self,
}


def _text_at(owner, kids, i):
    """The text node before owner's child i (at the end when i is
    len(kids)), or None."""
    text = owner.text if i == 0 else kids[i - 1].tail
    return _Text(owner, i, text) if text else None


def _siblings_after(node, env):
    """following-sibling::node(), text nodes included."""
    if type(node) is _Attr:
        return
    owner, start = _owner_and_start(node, env)
    if owner is None:
        return
    kids = env.kids(owner)
    texts = type(owner) is not _DocNode
    if texts and type(node) is not _Text:
        t = _text_at(owner, kids, start)
        if t is not None:
            yield t
    for i in range(start, len(kids)):
        yield kids[i]
        if texts:
            t = _text_at(owner, kids, i + 1)
            if t is not None:
                yield t


def _siblings_before(node, env):
    """preceding-sibling::node(), text nodes included, nearest first."""
    if type(node) is _Attr:
        return
    owner, start = _owner_and_start(node, env)
    if owner is None:
        return
    kids = env.kids(owner)
    texts = type(owner) is not _DocNode
    end = start if type(node) is _Text else start - 1
    if texts and type(node) is not _Text:
        t = _text_at(owner, kids, end)
        if t is not None:
            yield t
    for i in range(end - 1, -1, -1):
        yield kids[i]
        if texts:
            t = _text_at(owner, kids, i)
            if t is not None:
                yield t


def _descendant_nodes(node, env):
    if type(node) in _VIRTUAL:
        return
    walk = _walk(node, False, True)
    next(walk)
    yield from walk


def _descendant_or_self_nodes(node, env):
    if type(node) in _VIRTUAL:
        yield node
        return
    yield from _walk(node, False, True)


def _following_nodes(node, env):
    if type(node) is _Attr:
        # What follows an attribute starts with its owner's content.
        node = node.owner
        yield from _descendant_nodes(node, env)
    while node is not None:
        for c in _siblings_after(node, env):
            if type(c) is _Text:
                yield c
            else:
                yield from _walk(c, False, True)
        node = env.parent(node)


def _preceding_nodes(node, env):
    if type(node) is _Attr:
        node = node.owner
    while node is not None:
        for c in _siblings_before(node, env):
            if type(c) is _Text:
                yield c
            else:
                yield from _reverse_walk(c)
        node = env.parent(node)


def _reverse_walk(top):
    """top's subtree in reverse document order with its text nodes, lazily."""
    stack = [(top, reversed(_child_nodes(top)))]
    while stack:
        node, kids = stack[-1]
        for c in kids:
            if type(c) is _Text:
                yield c
                continue
            stack.append((c, reversed(_child_nodes(c))))
            break
        else:
            stack.pop()
            yield node


# Text nodes are made only for the steps that may select them.
_AXIS_NODES_TEXTS = dict(
    _AXIS_NODES,
    descendant=_descendant_nodes,
    following=_following_nodes,
    preceding=_preceding_nodes,
    **{
        "descendant-or-self": _descendant_or_self_nodes,
        "following-sibling": _siblings_after,
        "preceding-sibling": _siblings_before,
    },
)


def _run_descself_texts():
    def run(nodes, env, start):
        for node in nodes:
            if type(node) in _VIRTUAL:
                yield node
            else:
                yield from _walk(node, False, True)

    return run


def _run_parent(predicates):
    def run(nodes, env, start):
        for node in nodes:
            p = env.parent(node)
            if p is not None:
                yield from _pick([p], predicates, env)

    return run


def _run_descparent(predicates, texts):
    def run(nodes, env, start):
        for node in nodes:
            if type(node) in _VIRTUAL:
                found = (node,)
            else:
                found = _walk(node, False, True) if texts else node.iter()
            for d in found:
                p = env.parent(d)
                if p is not None:
                    yield from _pick([p], predicates, env)

    return run


def _reorder_from_root(nodes, env, start):
    if start is env.root:
        # At the top the walk can stop at the last node wanted.
        return _in_document_order(nodes, start)
    found = list(nodes)
    return found if len(found) <= 1 else env.sorted(found)


def _reorder_from_start(nodes, env, start):
    # No step so far went up: every node is inside start's subtree.
    return _in_document_order(nodes, start.owner if type(start) in _VIRTUAL else start)


def _in_document_order(nodes, scope):
    """Yields nodes once each, in document order; all are inside scope's
    subtree."""
    wanted = {}
    virtual = False
    for node in nodes:
        if type(node) in _VIRTUAL:
            virtual = True
        wanted[_ident(node)] = node  # holding node keeps its id unique
    if len(wanted) <= 1:
        yield from wanted.values()
        return
    if virtual:
        walk = (_ident(n) for n in _walk(scope, True, True))
    else:
        walk = map(id, scope.iter())
    for key in walk:
        node = wanted.pop(key, None)
        if node is not None:
            yield node
            if not wanted:
                return
