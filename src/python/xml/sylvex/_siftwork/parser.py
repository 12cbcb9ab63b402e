"""The one reader of paths and expressions: a recursive descent over the
tokens that builds the compiled expression as it goes, and the messages the
searches give for malformed paths."""

import re
import sys

from .compiled import (
    _ArgumentType,
    _CHAINS,
    _Expr,
    _absolute,
    _arithmetic,
    _comparison,
    _constant,
    _filter,
    _filtered_path,
    _logic,
    _negation,
    _path_expr,
    _predicate,
    _union,
    _union_all,
)
from .evaluate import _Query, _keeps_virtual, _leaves, _texts_too
from .._names import split_universal
from .functions import _FUNCTIONS, _MANY
from .nodes import _XML_NAMESPACE
from .room import _MAX_NESTING, _with_room
from .tokens import _Bad, _located, _NAME_REST, _NAME_START, _nesting, _tokenize


_LOCAL = re.compile(_NAME_START + _NAME_REST + r"\Z")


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
        uri, local = split_universal(text)
        if uri is None:
            return None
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
        uri, local = split_universal(text)
        if uri is None or uri == "*":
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


def parse(src, namespaces, expression, variables=None):
    """Compiles src (a non-empty str) into an _Expr: a whole expression, or
    with expression false a path for the searches, which keep the messages
    they have always given for malformed paths. Raises SyntaxError."""
    tokens = _tokenize(src)
    try:
        return _Parser(src, tokens, namespaces, expression, variables).parse()
    except _Bad as bad:
        if not expression and not bad.specific:
            raise _located(_search_message(tokens, src, bad.pos), bad.pos, src) from None
        raise bad.error(src) from None


def _search_message(tokens, src, pos):
    """The searches' message for a path that failed to parse at pos: the
    fault named as they have always named it, in the step that holds it,
    whose predicates are looked at before its own text."""
    f = 0
    while tokens[f][2] < pos:
        f += 1
    kind, text, at = tokens[f]
    depth = 0
    start = 0  # the index of the first token of the step holding the fault
    step = 0  # where its text starts
    bracket = None  # the top-level "[" whose predicate holds it
    for i, (k, t, p) in enumerate(tokens[:f]):
        if k != "op":
            continue
        if t in ("[", "("):
            if not depth and t == "[":
                bracket = p
            depth += 1
        elif t in ("]", ")"):
            depth -= 1
            if not depth and t == "]":
                bracket = None
        elif not depth and t in ("/", "//"):
            start, step = i + 1, p + len(t)
    if tokens[start][1] == "[" and tokens[start][0] == "op":
        # A step of predicates alone.
        return "unsupported path syntax %r" % src[step : _next(tokens, start, ("/", "//"), src)]
    if bracket is not None:
        if kind == "bad" and text[0] in "'\"":
            return "unterminated string in predicate %r" % src[bracket:]
        if kind == "bad" and text == "{":
            return "missing '}' in predicate %r" % src[bracket:]
        close = _closing(tokens, f, depth)
        if close is None:
            return "unterminated predicate %r" % src[bracket:]
        return "invalid predicate %r" % src[bracket : tokens[close][2] + 1]
    if kind == "bad" and text == "{":
        return "missing '}' in %r" % src[at:]
    if start == f and f and tokens[f - 1][1] in ("/", "//"):
        before = tokens[f - 1][1]
        if kind == "end":
            return "path ends with %r" % before
        if kind == "op" and text in ("/", "//"):
            # The run of slashes, from the one that ended the last step.
            k = f
            while tokens[k][1] in ("/", "//"):
                k += 1
            return "unsupported path syntax %r" % src[tokens[f - 1][2] : tokens[k][2]]
    # The step's text runs to its first "[" or "/"; its predicates follow.
    end = _next(tokens, start, ("[", "/", "//"), src)
    i = start
    while tokens[i][2] < end:
        if tokens[i][0] == "bad" and tokens[i][1] == "{":
            return "missing '}' in %r" % src[tokens[i][2] :]
        i += 1
    while tokens[i][1] == "[" and tokens[i][0] == "op":
        close = _closing(tokens, i + 1, 1)
        if close is None:
            if any(k == "bad" and t[0] in "'\"" for k, t, _ in tokens[i:]):
                return "unterminated string in predicate %r" % src[tokens[i][2] :]
            if any(k == "bad" and t == "{" for k, t, _ in tokens[i:]):
                return "missing '}' in predicate %r" % src[tokens[i][2] :]
            return "unterminated predicate %r" % src[tokens[i][2] :]
        i = close + 1
    if i > start and tokens[i][2] < len(src) and tokens[i][1] not in ("/", "//") and at >= end:
        # Something after the predicates.
        return (
            "unsupported path syntax %r"
            % src[tokens[i][2] : _next(tokens, i + 1, ("[", "/", "//"), src)]
        )
    return "unsupported path syntax %r" % src[step:end]


def _next(tokens, i, stops, src):
    """The position of the first operator token from index i on that is one
    of stops, or the length of src."""
    for k, t, p in tokens[i:]:
        if k == "op" and t in stops:
            return p
    return len(src)


def _closing(tokens, i, depth):
    """The index of the "]" that closes the predicate open (depth levels of
    brackets deep) before token i, or None."""
    for j in range(i, len(tokens)):
        k, t, _ = tokens[j]
        if k == "op" and t in ("[", "("):
            depth += 1
        elif k == "op" and t in ("]", ")"):
            depth -= 1
            if not depth:
                return j if t == "]" else None
    return None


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

    def __init__(self, src, tokens, namespaces, expression=False, variables=None):
        kind, text, pos = tokens[0]
        if not expression and kind == "op" and text in ("/", "//"):
            # Said first, whatever follows.
            raise _Bad("cannot use absolute path on element", pos, final=True)
        for kind, text, pos in tokens:
            if kind == "bad":
                if text[0] == "'" or text[0] == '"':
                    raise _Bad("unterminated string", pos)
                raise _Bad("unexpected %r" % text[0], pos)
        self.variables = variables or {}
        self.src = src
        self.namespaces = namespaces
        self.tokens = tokens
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


_BUILDERS = {1: _logic, 2: _logic, 3: _comparison, 4: _comparison, 5: _arithmetic, 6: _arithmetic}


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
