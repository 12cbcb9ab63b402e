"""Evaluation of location paths: the step runs, the axes, document order,
and the evaluation's shared state (_Context)."""

import itertools

from .nodes import (
    _Attr,
    _DocNode,
    _MISSING,
    _Text,
    _VIRTUAL,
    _attributes,
    _child_nodes,
    _child_texts,
    _has_namespace,
    _ident,
    _kind,
    _pi_parts,
    _walk,
)


# The most step runs evaluated as one lazy chain of generators.
_CHAIN = 32


# One step by tag with at most one simple predicate, over a tree of exact
# native elements, is answered by a native walk (_sylvex._select_simple) that
# gives up, returning None, wherever only Python code could decide (a
# subclass, a tag or value that is not an exact str, unjoined text); the
# evaluation here answers then. The predicate kinds it knows:
_HAS_ATTRIBUTE, _ATTRIBUTE_EQ, _ATTRIBUTE_NE, _HAS_CHILD, _TEXT_EQ, _TEXT_NE, _POSITION = range(
    1, 8
)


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
        start, brace = "{%s}" % arg, len(arg) + 1
        # In arg when its "}" is the last one: the URI of "{a}b}c" is "a}b"
        # (the split of _names.split_universal, written out per node).
        return lambda e: (
            isinstance(e.tag, str) and e.tag.startswith(start) and e.tag.rfind("}") == brace
        )

    def match_local(e):
        tag = e.tag
        if not isinstance(tag, str):
            return False
        if _has_namespace(tag):
            return tag[tag.rfind("}") + 1 :] == arg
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
    start, brace = "{%s}" % arg, len(arg) + 1
    return lambda e: [
        a for a in _attributes(e) if a.name.startswith(start) and a.name.rfind("}") == brace
    ]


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


def _subtree(walk, self_too):
    """The descendant axis, or with self_too descendant-or-self, over what
    walk(node) yields of node's subtree, node first."""

    def axis(node, env):
        if type(node) in _VIRTUAL:
            if self_too:
                yield node
            return
        found = iter(walk(node))
        if not self_too:
            next(found)
        yield from found

    return axis


_descendants = _subtree(lambda node: node.iter(), False)
_descendants_or_self = _subtree(lambda node: node.iter(), True)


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
    return _sibling_nodes(node, env, True)


def _siblings_before(node, env):
    """preceding-sibling::node(), text nodes included, nearest first."""
    return _sibling_nodes(node, env, False)


def _sibling_nodes(node, env, forward):
    if type(node) is _Attr:
        return
    owner, start = _owner_and_start(node, env)
    if owner is None:
        return
    kids = env.kids(owner)
    texts = type(owner) is not _DocNode
    if forward:
        # The text before child i is the one after child i - 1.
        nearest, order, text_of = start, range(start, len(kids)), 1
    else:
        # A text node stands before the child of its index, an element at it.
        nearest = start if type(node) is _Text else start - 1
        order, text_of = range(nearest - 1, -1, -1), 0
    if texts and type(node) is not _Text:
        t = _text_at(owner, kids, nearest)
        if t is not None:
            yield t
    for i in order:
        yield kids[i]
        if texts:
            t = _text_at(owner, kids, i + text_of)
            if t is not None:
                yield t


# With text nodes.
_descendant_nodes = _subtree(lambda node: _walk(node, False, True), False)
_descendant_or_self_nodes = _subtree(lambda node: _walk(node, False, True), True)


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
