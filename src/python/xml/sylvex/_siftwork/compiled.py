"""Compiled expressions. Every value is computed by a function of the context:
the node, its position and the size of the list it was taken from, and the
evaluation's _Context. Types are known at compile time (variables are
compiled for their types), so type errors are found there. The conversions
between strings and numbers are here too."""

import math
import re
import sys
from decimal import Decimal

from .evaluate import (
    _ATTRIBUTE_EQ,
    _ATTRIBUTE_NE,
    _CHAIN,
    _HAS_ATTRIBUTE,
    _HAS_CHILD,
    _Position,
    _Positional,
    _Query,
    _TEXT_EQ,
    _TEXT_NE,
    _matcher,
    _pick,
)
from .nodes import _MISSING, _VIRTUAL, _ident, _string_value
from .tokens import _Bad, _located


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


# The conversions between strings and numbers.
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
    name = getattr(match, "tag", None)
    if name is not None:
        # The tags compared here, as has_named_child does: no call per child.

        def named_child(n, p, s, v):
            for c in n:
                if c.tag == name and (_string_value(c) == literal) == equal:
                    return True
            return False

        named_child.native = (_TEXT_EQ if equal else _TEXT_NE, name, literal)
        return named_child

    def child(n, p, s, v):
        for c in n:
            if match(c) and (_string_value(c) == literal) == equal:
                return True
        return False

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
