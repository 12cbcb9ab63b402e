"""Path queries and expressions over element trees.

The native search answers a plain tag among direct children by itself and
hands every other call to the four search functions here, which hand one
step by tag with one simple predicate back to a native walk; ``evaluate``
answers any expression, with results that need not be elements. They work
on any object that behaves like an element: ``tag``, ``text``, ``tail``,
``get(key, default)``, ``attrib`` (for attribute wildcards), iteration over
its children and ``iter(tag)`` walking its subtree in document order, itself
first. The language is described in docs/path-language.md; its pieces live
in the private package _siftwork, and this module keeps the public functions
and the cache of compiled paths.

This module must not import _sylvex: the native module imports it while it
starts up.
"""

from ._siftwork.evaluate import _Context, _descendants_named
from ._siftwork.nodes import _VIRTUAL, _DocNode
from ._siftwork.compiled import _number_string as _number_string  # for the CLI's output
from ._siftwork.compiled import _string_number as _string_number
from ._siftwork.parser import parse as _parse
from ._siftwork.room import _with_room
from ._siftwork.tokens import _located

__all__ = ["find", "findtext", "findall", "iterfind", "evaluate"]

_CACHE_MAX = 256
_cache = {}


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


# (_sylvex.Element, _sylvex._select_simple): the native walk that answers
# the plans of _siftwork.evaluate.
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
