"""The Python side's one home for two rules about names.

A universal name is "{uri}local". A local name never holds "}", while a
namespace URI read from a document may, so the split is at the last "}".

An XML name (XML 1.0, fifth edition) as regular expression classes. The
native writer checks names with the same table (src/native/writer/names.cpp);
a test compares the two on every code point class boundary.
"""

import re

# NameStartChar without ":" (a namespace-aware name holds at most one colon,
# between a prefix and a local part).
NAME_START = (
    "A-Z_a-z\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u02ff\u0370-\u037d\u037f-\u1fff"
    "\u200c-\u200d\u2070-\u218f\u2c00-\u2fef\u3001-\ud7ff\uf900-\ufdcf\ufdf0-\ufffd"
    "\U00010000-\U000effff"
)
NAME_REST = NAME_START + r"\-.0-9\u00b7\u0300-\u036f\u203f-\u2040"
# A name without a colon, as a pattern to build others from.
NCNAME = "[%s][%s]*" % (NAME_START, NAME_REST)

# Compiled at first use: their classes take some 15 ms to compile, which
# every import would pay (the path module imports this for split_universal).
_NCNAME = _QNAME = None


def _compile():
    global _NCNAME, _QNAME
    _NCNAME = re.compile(NCNAME + r"\Z")
    _QNAME = re.compile("(?:(%s):)?(%s)\\Z" % (NCNAME, NCNAME))


def is_ncname(text):
    """Whether text is an XML name without a colon."""
    if _NCNAME is None:
        _compile()
    return _NCNAME.match(text) is not None


def split_qname(text):
    """(prefix or None, local) of a name with at most one colon, or None when
    text is not such a name."""
    if _QNAME is None:
        _compile()
    m = _QNAME.match(text)
    return None if m is None else m.groups()


def split_universal(name):
    """(uri or None, local) of "{uri}local" or a plain "local"; a "{" with no
    "}" after it is not split."""
    if name[:1] == "{":
        close = name.rfind("}")
        if close > 0:
            return name[1:close], name[close + 1 :]
    return None, name
