"""The tokens of a path or expression, and the failure the parser raises."""

import re

# A local name: no path or operator syntax, no whitespace, no colon, and not
# starting with a character that no XML name starts with (so that "..." or
# "[1.5]" cannot pass for names).
_NAME_START = r"[^\s/\[\]{}@*=!()'\":.\-0-9|<>+,$]"
_NAME_REST = r"[^\s/\[\]{}@*=!()'\":|<>+,$]*"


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
    "axis", "op" (operators, operator names and punctuation) or "bad" (text
    that is no token: the parser refuses it)."""
    raw = []
    n = len(src)
    i = 0
    while i < n:
        m = _TOKEN.match(src, i)
        if m is None:
            # Kept as a "bad" token, so that the parser's message can tell
            # what follows it; a brace runs to its "}", named whole.
            end = i + 1
            if src[i] == "{":
                close = src.find("}", i)
                if close > 0:
                    end = close + 1
            raw.append(["bad", src[i:end], i])
            i = end
            continue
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
