"""The function library: name -> (fewest arguments, most arguments, builder)."""

import math
import re
import sys

from .._names import split_universal
from .compiled import (
    _ArgumentType,
    _Expr,
    _as_number,
    _as_string,
    _boolean,
    _constant,
    _string_number,
)
from .nodes import (
    _Attr,
    _Text,
    _VIRTUAL,
    _XML_NAMESPACE,
    _kind,
    _pi_parts,
    _string_value,
)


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


def _local_name(node):
    return split_universal(_node_name(node))[1]


def _namespace_uri(node):
    return split_universal(_node_name(node))[0] or ""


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
