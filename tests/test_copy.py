"""Copying, pickling and the element factories."""

import base64
import copy
import gc
import os
import pickle
import struct
import unittest
import weakref

import _sylvex
import xml.sylvex.Sylvex  # noqa: F401  (pickle finds the element type there)
from pickled_types import Attrib, Sub
from support import (
    COLLECTS_DURING_NATIVE_CALLS,
    EXTRA,
    GROWN,
    assert_type_errors,
    collect_inside,
    pending,
    run_python,
    unknown_keyword,
)

Element = _sylvex.Element
SubElement = _sylvex.SubElement


def position_item(*triples):
    """The positions item of a compact state: (item, line, column) entries."""
    return b"".join(struct.pack("<QII", *triples[i : i + 3]) for i in range(0, len(triples), 3))


BASE = Element.__basicsize__
PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def shape(e):
    """Everything observable about a tree but the types, pending text
    resolved."""
    return (e.tag, e.attrib, e.text, e.tail, [shape(c) for c in e])


def fixture():
    root = Element("root", {"id": "1"})
    root.text = "head"
    a = SubElement(root, "a", x="y")
    a.tail = "after a"
    b = pending("b", ["pen", "ding"], tail="tb")
    root.append(b)
    s = Sub("sub", {"k": "v"})
    s.text = "in sub"
    SubElement(s, "leaf")
    root.append(s)
    return root


def old_pickle_tree():
    """The tree saved in fixtures/pickles-0.1.0.txt by the first release's
    pickled form, one line per protocol."""
    from xml.sylvex import Sylvex

    root = Sylvex.fromstring(
        '<root xmlns:n="urn:n" id="1">head&amp;more<n:a n:x="y">in a</n:a>after a'
        "<p>one&lt;two<q/>three&gt;four</p></root>"
    )
    root.tail = "root tail"
    comment = Sylvex.Comment("a comment")
    comment.tail = "\n"
    root.append(comment)
    pi = Sylvex.PI("target", "data")
    pi.tail = "after pi"
    root.append(pi)
    root.append(pending("b", ["pen", "ding"], tail=["t", "b"], attrib={"k": "v"}))
    s = Sub("sub", {"k": "v"})
    s.text = "in sub"
    SubElement(s, "leaf").tail = "leaf tail"
    root.append(s)
    shared = Element("shared")
    root.extend([shared, shared])
    return root


class ShallowCopyTest(unittest.TestCase):
    def test_shares_what_it_should(self):
        e = Element("a", k="v")
        e.text, e.tail = "t", "u"
        children = [Element("c"), Element("d")]
        e.extend(children)
        weakref.ref(e)
        c = copy.copy(e)
        self.assertIs(type(c), Element)
        self.assertIs(c.tag, e.tag)
        self.assertIs(c.attrib, e.attrib)
        self.assertIs(c.text, e.text)
        self.assertIs(c.tail, e.tail)
        self.assertEqual(list(c), children)
        self.assertEqual(weakref.getweakrefcount(c), 0)
        c.set("n", "1")
        self.assertEqual(e.get("n"), "1")
        c.append(Element("own"))
        self.assertEqual(len(e), 2)

    def test_empty_dictionary_not_shared(self):
        e = Element("a")
        d = e.attrib
        c = copy.copy(e)
        self.assertIsNot(c.attrib, d)

    def test_subclass_gives_element(self):
        s = Sub("s", a="1")
        s.append(Sub("child"))
        c = copy.copy(s)
        self.assertIs(type(c), Element)
        self.assertIs(type(c[0]), Sub)

    def test_pending_text_reads_joined(self):
        e = pending("a", ["x", "y"], tail=["t", "u"])
        c = copy.copy(e)
        self.assertEqual((c.text, c.tail, e.text, e.tail), ("xy", "tu", "xy", "tu"))


class DeepCopyTest(unittest.TestCase):
    def test_fixture_tree(self):
        root = fixture()
        d = copy.deepcopy(root)
        self.assertEqual(shape(d), shape(fixture()))
        self.assertTrue(all(type(e) is Element for e in (d, d[2], d[2][0])))
        self.assertIsNot(d[0], root[0])
        self.assertIsNot(d.attrib, root.attrib)

    def test_pending_text(self):
        e = pending("a", ["x", "y"], tail=["t", "u"])
        d = copy.deepcopy(e)
        self.assertEqual((d.text, d.tail, e.text, e.tail), ("xy", "tu", "xy", "tu"))

        # A pending list that cannot be joined is copied and stays pending.
        items = ["x", 1]
        e = pending("a", items)
        d = copy.deepcopy(e)
        for element in (d, e):
            with self.assertRaises(TypeError):
                element.text
        self.assertEqual(d.__getstate__()["text"], items)
        self.assertIsNot(d.__getstate__()["text"], items)

    def test_memo_of_unshared_tree(self):
        # Unshared exact elements, strings and string dictionaries are
        # copied natively: the memo gets one entry per element and nothing
        # from the copy module (which would add its keep-alive list).
        root = Element("r", k="v")
        SubElement(SubElement(root, "a"), "b", x="1")
        SubElement(root, "c")
        ids = [id(root), id(root[0]), id(root[0][0]), id(root[1])]
        memo = {}
        d = root.__deepcopy__(memo)
        copies = [d, d[0], d[0][0], d[1]]
        self.assertEqual(memo, dict(zip(ids, copies)))

    def test_unshared_element_as_a_field(self):
        # Copied natively, as an unshared child is, with the same memo.
        e = Element("e")
        e.text = Element("inner")
        SubElement(e.text, "leaf")
        memo = {}
        d = e.__deepcopy__(memo)
        self.assertEqual(shape(d.text), shape(e.text))
        self.assertIsNot(d.text, e.text)
        self.assertIsNot(d.text[0], e.text[0])
        self.assertEqual(memo, {id(e): d, id(e.text): d.text, id(e.text[0]): d.text[0]})

    def test_shared_child_copied_once(self):
        shared = Element("s")
        root = Element("r")
        root.extend([shared, shared])
        memo = {}
        d = copy.deepcopy(root, memo)
        self.assertIs(d[0], d[1])
        self.assertIsNot(d[0], shared)
        self.assertIs(memo[id(shared)], d[0])

    def test_memo_subclass_set_directly(self):
        class Memo(dict):
            def __setitem__(self, key, value):
                raise AssertionError("not used")

        memo = Memo()
        e = Element("a")
        d = e.__deepcopy__(memo)
        self.assertIs(dict.__getitem__(memo, id(e)), d)

    def test_bad_memo(self):
        with self.assertRaises(TypeError) as cm:
            Element("a").__deepcopy__(5)
        self.assertEqual(str(cm.exception), "__deepcopy__() argument must be dict, not int")

    def test_child_copy_not_an_element(self):
        class Odd(Element):
            def __deepcopy__(self, memo):
                return "not an element"

        first = Element("first")
        root = Element("r")
        root.extend([first, Odd("o"), Element("never")])
        memo = {}
        with self.assertRaises(TypeError) as cm:
            root.__deepcopy__(memo)
        self.assertEqual(str(cm.exception), 'expected an Element, not "str"')
        self.assertIn(id(first), memo)
        self.assertNotIn(id(root), memo)

    def test_deep_chain(self):
        # The tree's depth costs no native stack; each level holds a pending
        # text and a shared leaf that goes through the copy module.
        result = run_python(
            """
            import copy, sys, _sylvex
            sys.setrecursionlimit(100)
            leaf = _sylvex.Element("leaf")
            root = e = _sylvex.Element("r")
            for i in range(1000000):
                e = _sylvex.SubElement(e, "c")
                if i % 1000 == 999:
                    e.set("k", str(i))
                elif i % 1000 == 0:
                    e.__setstate__({"tag": "c", "text": ["t", str(i)], "_children": [leaf]})
            d = copy.deepcopy(root)
            depth, texts, leaves = 0, 0, set()
            while len(d):
                d = d[-1]
                depth += 1
                texts += d.text is not None
                if len(d) and d[0].tag == "leaf":
                    leaves.add(id(d[0]))
            print(depth, texts, len(leaves), id(leaf) in leaves, d.get("k"))
            """
        )
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(result.stdout, "1000000 1000 1 False 999999\n")

    def test_source_changed_during_copy(self):
        root = Element("r")

        class ClearingTag:
            # Reached through the copy module from an unshared child: the
            # parent's clear() drops the child half-way through its copy.
            def __deepcopy__(self, memo):
                root.clear()
                return "cleared"

        class GrowingTag:
            def __deepcopy__(self, memo):
                root.extend([Element("g%d" % i) for i in range(20)])
                return "grown"

        root.append(Element(ClearingTag()))
        root.append(Element("never"))
        d = copy.deepcopy(root)
        self.assertEqual([c.tag for c in d], ["cleared"])

        root.extend([Element("a"), Element(GrowingTag()), Element("b")])
        d = copy.deepcopy(root)
        self.assertEqual([c.tag for c in d], ["a", "grown", "b"] + ["g%d" % i for i in range(20)])

        class Resetting:
            def __deepcopy__(self, memo):
                root.__setstate__({"tag": "r", "attrib": 5})
                return "x"

        root[:] = [Element(Resetting())]
        d = copy.deepcopy(root)
        self.assertEqual(d[0].tag, "x")

    def test_collection_during_copies(self):
        source = Element("s", k="v")
        actions = [
            source.clear,
            lambda: source.extend([Element("g")] * 30),
            lambda: source.__setstate__({"tag": "t", "attrib": 5}),
            lambda: setattr(source, "tag", ["replaced"]),
        ]

        def setup():
            source.__setstate__({"tag": ["tag"], "attrib": {"k": "v"}, "_children": []})
            source.extend(Element("c%d" % i) for i in range(6))
            source.text = ["text"]
            return ()

        for function in (source.__copy__, source.__getstate__):
            for action in actions:
                for outcome in collect_inside(function, action, setup, every=True):
                    self.assertEqual(outcome[0], "ok", outcome)

        def deep_setup():
            setup()
            return ({},)

        for action in actions:
            for outcome in collect_inside(source.__deepcopy__, action, deep_setup, every=True):
                if outcome[0] == "err":  # a non-dictionary attrib found mid-copy
                    self.assertEqual(str(outcome[1]), "attrib must be dict, not int")

        def reduce_setup():
            setup()
            source[0].extend([Element("g"), pending("p", ["a", "b"])])
            return (5,)

        for action in actions:
            for outcome in collect_inside(source.__reduce_ex__, action, reduce_setup, every=True):
                self.assertEqual(outcome[0], "ok", outcome)

        # Restoring into the element that the collection changes: the state
        # read wins, unless the collection runs after the call.
        state = fixture().__reduce_ex__(5)[2]
        for action in actions:
            for outcome in collect_inside(
                source.__setstate__, action, lambda: (state,), every=True
            ):
                self.assertEqual(outcome[0], "ok", outcome)
            if COLLECTS_DURING_NATIVE_CALLS:
                self.assertEqual(shape(source), shape(fixture()))


class StateTest(unittest.TestCase):
    def test_getstate(self):
        e = Element("a")
        state = e.__getstate__()
        self.assertEqual(list(state), ["tag", "_children", "attrib", "text", "tail"])
        self.assertEqual(
            state, {"tag": "a", "_children": [], "attrib": {}, "text": None, "tail": None}
        )
        self.assertIsNot(e.__getstate__()["attrib"], state["attrib"])
        self.assertEqual(e.__sizeof__(), BASE)

        e = Element("a", k="v")
        c = Element("c")
        e.append(c)
        state = e.__getstate__()
        self.assertIs(state["attrib"], e.attrib)
        self.assertEqual(state["_children"], [c])

    def test_round_trip_on_bare_element(self):
        root = fixture()
        bare = Element.__new__(Element)
        bare.__setstate__(root.__getstate__())
        self.assertEqual(shape(bare), shape(fixture()))

    def test_state_holds_no_live_text(self):
        # Parsed text broken by references is pending inside the element;
        # the state gives it joined, so nothing done to the state reaches
        # the element.
        p = _sylvex.XMLParser()
        p.feed("<r k='v'>a&amp;b<c/>x&lt;y</r>")
        root = p.close()
        for e, field, value in ((root, "text", "a&b"), (root[0], "tail", "x<y")):
            with self.subTest(field=field):
                state = e.__getstate__()
                self.assertIs(type(state[field]), str)
                self.assertEqual(state[field], value)
        state = root.__getstate__()
        self.assertIs(state["attrib"], root.attrib)
        state["_children"].clear()
        self.assertEqual(len(root), 1)

        items = ["x", 1]
        e = pending("a", items, tail=["t", "u"])
        state = e.__getstate__()
        self.assertEqual((state["text"], state["tail"]), (items, "tu"))
        state["text"].append(e)  # a cycle through the element's own list would leak
        self.assertEqual(e.__getstate__()["text"], ["x", 1])

    def test_partial_states(self):
        child = Element("c")
        d = {"k": "v"}

        def element():
            e = Element("old", d)
            e.text, e.tail = "t", "u"
            e.append(child)
            return e

        e = element()
        e.__setstate__({"tag": "new"})
        self.assertEqual(
            (e.tag, e.text, e.tail, list(e), e.attrib), ("new", None, None, [child], d)
        )

        e = element()
        e.__setstate__({"tag": "new", "_children": []})
        self.assertEqual((len(e), e.keys()), (0, []))
        self.assertIsNot(e.__getstate__()["attrib"], e.__getstate__()["attrib"])

        e = element()
        other = {"o": "1"}
        e.__setstate__({"tag": "new", "attrib": other})
        self.assertIs(e.attrib, other)
        self.assertEqual(list(e), [child])

        class L(list):
            pass

        e = element()
        e.__setstate__({"tag": "new", "_children": L([child, child]), "text": ("tu", "ple")})
        self.assertEqual((len(e), e.text, e.attrib), (2, ("tu", "ple"), {}))

    def test_state_errors_before_any_change(self):
        class D(dict):
            pass

        rows = [
            ([1], 'Don\'t know how to unpickle "[1]" as an Element'),
            (D(tag="x"), "Don't know how to unpickle \"{'tag': 'x'}\" as an Element"),
            ({}, "tag may not be NULL"),
            ({"text": "t"}, "tag may not be NULL"),
            ({"tag": "x", "foo": 1}, unknown_keyword("this function", "foo")),
            ({"tag": "x", 1: 1}, "keywords must be strings"),
        ]
        for state, message in rows:
            with self.subTest(state=state):
                e = Element("old", k="v")
                e.text = "t"
                with self.assertRaises(TypeError) as cm:
                    e.__setstate__(state)
                self.assertEqual(str(cm.exception), message)
                self.assertEqual((e.tag, e.text, e.attrib), ("old", "t", {"k": "v"}))

    def test_state_errors_after_fields(self):
        kept, dropped = Element("kept"), Element("dropped")
        dropped_ref = weakref.ref(dropped)
        e = Element("old", k="v")
        d = e.attrib
        e.append(dropped)
        del dropped
        with self.assertRaises(TypeError) as cm:
            e.__setstate__({"tag": "new", "text": "t", "_children": (kept,), "attrib": {}})
        self.assertEqual(str(cm.exception), "'_children' is not a list")
        self.assertEqual((e.tag, e.text, len(e), e.attrib), ("new", "t", 1, d))

        with self.assertRaises(TypeError) as cm:
            e.__setstate__({"tag": "newer", "_children": [kept, 5, Element("z")], "attrib": {}})
        self.assertEqual(str(cm.exception), 'expected an Element, not "int"')
        self.assertEqual((e.tag, e.text, list(e)), ("newer", None, [kept]))
        self.assertIs(e.attrib, d)
        self.assertIsNone(dropped_ref())

    def test_pickles_of_the_first_release_load(self):
        from xml.sylvex import Sylvex

        path = os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "fixtures", "pickles-0.1.0.txt"
        )
        with open(path) as f:
            saved = dict(line.split() for line in f)
        self.assertEqual(sorted(saved), [str(p) for p in range(6)])
        for protocol, data in sorted(saved.items()):
            with self.subTest(protocol=protocol):
                root = pickle.loads(base64.b64decode(data))
                self.assertEqual(shape(root), shape(old_pickle_tree()))
                self.assertEqual([type(c) for c in root], [Element] * 5 + [Sub, Element, Element])
                self.assertEqual(
                    (root[2].tag, root[3].tag), (Sylvex.Comment, Sylvex.ProcessingInstruction)
                )
                self.assertIs(root[-1], root[-2])


def round_trip(obj, protocol):
    return pickle.loads(pickle.dumps(obj, protocol))


# Every way a tree is copied whole: deepcopy and a pickle by each protocol.
COPY_WAYS = [("deepcopy", copy.deepcopy)] + [
    ("pickle %d" % p, lambda t, p=p: round_trip(t, p)) for p in PROTOCOLS
]


def echo(tree):
    """Runs in a worker process: the tree as it arrived, written out, and the
    tree itself sent back."""
    from xml.sylvex import Sylvex

    return Sylvex.tostring(tree), tree


class PickleTest(unittest.TestCase):
    def test_round_trips(self):
        class OwnReduce(Element):
            def __reduce__(self):
                return (Element, ("reduced",))

        for protocol in PROTOCOLS:
            with self.subTest(protocol=protocol):
                restored = round_trip(old_pickle_tree(), protocol)
                self.assertEqual(shape(restored), shape(old_pickle_tree()))
                self.assertEqual(
                    [type(c) for c in restored], [Element] * 5 + [Sub, Element, Element]
                )
                self.assertIs(restored[-1], restored[-2])
                self.assertEqual(round_trip(OwnReduce("x"), protocol).tag, "reduced")
                # Built outside the collector's view, but every element ends
                # up tracked, so cycles made later are still collected.
                self.assertTrue(all(gc.is_tracked(e) for e in restored.iter()))
                cycle = weakref.ref(restored[0])
                restored[0].append(restored)
                del restored
                gc.collect()
                self.assertIsNone(cycle())

    def test_identity_kept_across_the_pickle(self):
        d = {"k": "v"}
        root = Element("r")
        SubElement(SubElement(root, "a"), "b")
        for tag in ("x", "y"):
            SubElement(root, tag).attrib = d
        SubElement(root, "loop").append(root)
        for protocol in PROTOCOLS:
            with self.subTest(protocol=protocol):
                r, inner, dd = round_trip([root, root[0][0], d], protocol)
                self.assertIs(inner, r[0][0])
                self.assertIs(r[1].attrib, dd)
                self.assertIs(r[2].attrib, dd)
                self.assertIs(r[3][0], r)
                inner, r = round_trip([root[0][0], root], protocol)
                self.assertIs(inner, r[0][0])
                self.assertEqual(shape(r[0]), shape(root[0]))

    def test_unusual_fields(self):
        root = Element(("tuple", "tag"))
        root.tail = 5
        SubElement(root, "a").__setstate__({"tag": "a", "attrib": 5})
        SubElement(root, "b").attrib = Attrib(k="v")
        root.append(pending("c", ["x", 1], tail=["t", "u"]))
        SubElement(root, None).text = 1.5
        for protocol in PROTOCOLS:
            with self.subTest(protocol=protocol):
                r = round_trip(root, protocol)
                self.assertEqual(
                    (r.tag, r.tail, r[3].tag, r[3].text), (("tuple", "tag"), 5, None, 1.5)
                )
                self.assertEqual(r[0].__getstate__()["attrib"], 5)
                self.assertEqual((type(r[1].attrib), r[1].attrib), (Attrib, {"k": "v"}))
                self.assertEqual(r[2].__getstate__()["text"], ["x", 1])
                self.assertEqual(r[2].tail, "tu")
                with self.assertRaises(TypeError):
                    r[2].text

    def test_deep_tree_with_namespaces(self):
        from xml.sylvex import Sylvex

        root = e = Element("{urn:a}r", {"{urn:b}k": "v"})
        for i in range(100000):
            e = SubElement(e, "{urn:a}c" if i % 2 else "{urn:b}c")
            if i % 3 == 0:
                e.set("{urn:a}n", str(i))
            e.text, e.tail = "t%d" % i, "u" if i % 5 else None
        written = Sylvex.tostring(root)
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                self.assertEqual(Sylvex.tostring(round_trip(root, protocol)), written)
        self.assertEqual(Sylvex.tostring(copy.deepcopy(root)), written)

    def test_trees_travel_between_processes(self):
        from concurrent.futures import ProcessPoolExecutor
        import multiprocessing

        from xml.sylvex import Sylvex

        root = Sylvex.fromstring(
            '<r xmlns="urn:d" xmlns:p="urn:p"><p:a p:k="v">t&amp;u</p:a>tail<b/></r>'
        )
        with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
            written, back = pool.submit(echo, root).result()
        self.assertEqual(written, Sylvex.tostring(root))
        self.assertEqual(shape(back), shape(root))

    def test_compact_state(self):
        child = Element("child")
        e = Element("old", k="v")
        e.append(child)
        e.__setstate__(
            (1, 2, "new", {"n": "1"}, "text", ["ta", "il"], 0, "a", None, None, "after a", child)
        )
        self.assertEqual(
            shape(e),
            ("new", {"n": "1"}, "text", "tail", [("a", {}, None, "after a", []), shape(child)]),
        )
        self.assertIs(e[1], child)

        long_count = (1, 10**6, "r", None, None, None, child)
        rows = [
            ((1, 1, "r", None, None, None), ValueError, 1),
            ((1, 0, "r", None, None, None, child), ValueError, 6),
            ((1, -1, "r", None, None, None), ValueError, 1),
            ((1, 2**70, "r", None, None, None), ValueError, 1),
            (long_count, ValueError, 1),
            ((1, "0", "r", None, None, None), ValueError, 1),
            ((1, 1, "r", None, None, None, "child"), ValueError, 6),
            ((1, 2, "r", None, None, None, 0, "c", None, None), ValueError, 6),
            ((1, 2, "r", None, None, None, 0, "c", None, None, None), ValueError, 11),
            ((1, 1, "r", None, None, None, 1, "c", None, None, None), ValueError, 6),
            ((2, 0, "r", ("k",), None, None), ValueError, 3),
            ((2, 0, "r", ("k", 1), None, None), ValueError, 3),
            ((2, 0, "r", (), None, None), ValueError, 3),
            ((3, 0, "r", None, None, None), ValueError, 5),
            ((3, 0, "r", None, None, None, bytearray(position_item(1, 5, 7))), ValueError, 6),
            ((3, 0, "r", None, None, None, position_item(1, 5, 7)[:-1]), ValueError, 6),
            ((3, 0, "r", None, None, None, position_item(0, 5, 7)), ValueError, 6),
            ((3, 0, "r", None, None, None, position_item(2, 5, 7)), ValueError, 6),
            ((3, 0, "r", None, None, None, position_item(2**63, 5, 7)), ValueError, 6),
            (
                (
                    3,
                    1,
                    "r",
                    None,
                    None,
                    None,
                    0,
                    "c",
                    None,
                    None,
                    None,
                    position_item(6, 1, 1, 1, 1, 1),
                ),
                ValueError,
                11,
            ),
            ((4, 0, "r", None, None, None), TypeError, None),
            ((1, 0, "r", None, None), TypeError, None),
        ]
        for state, error, at in rows:
            with self.subTest(state=state):
                e = Element("old", k="v")
                e.text = "t"
                e.append(child)
                with self.assertRaises(error) as cm:
                    e.__setstate__(state)
                if at is None:
                    self.assertEqual(
                        str(cm.exception),
                        'Don\'t know how to unpickle "%r" as an Element' % (state,),
                    )
                else:
                    self.assertEqual(str(cm.exception), "malformed element state at item %d" % at)
                self.assertEqual(
                    (e.tag, e.text, e.attrib, list(e)), ("old", "t", {"k": "v"}, [child])
                )


def positioned_tree():
    """Positions on exact elements, on a subclass (pickled on its own), on a
    shared child and a column alone; one element without any."""
    root = Element("root")
    a = SubElement(root, "a")
    SubElement(a, "deep").sourceline = 2**32 - 1
    SubElement(root, "plain")
    s = Sub("sub")
    root.append(s)
    shared = Element("shared")
    root.extend([shared, shared])
    for n, e in enumerate((root, a, s, shared), 1):
        e.sourceline, e.sourcecolumn = n, 10 * n
    root[1].sourcecolumn = 7
    return root


def positions(root):
    return [(e.tag, e.sourceline, e.sourcecolumn) for e in root.iter()]


class PositionsTest(unittest.TestCase):
    def test_copies_and_pickles_keep_them(self):
        expected = positions(positioned_tree())
        for name, way in COPY_WAYS:
            with self.subTest(name):
                source = positioned_tree()
                copied = way(source)
                self.assertEqual(positions(copied), expected)
                self.assertIs(copied[-1], copied[-2])
                copied[0][0].sourceline = 5
                self.assertEqual(source[0][0].sourceline, 2**32 - 1)
        e = copy.copy(positioned_tree())
        self.assertEqual((e.sourceline, e.sourcecolumn), (1, 10))

    def test_states(self):
        root = positioned_tree()
        state = root.__reduce_ex__(2)[2]
        # Format 3: the positions follow the records, by the item where
        # each record starts.
        self.assertEqual(state[0], 3)
        self.assertEqual(state[-1], position_item(1, 1, 10, 6, 2, 20, 11, 4294967295, 0, 16, 0, 7))
        self.assertEqual(root[0].__reduce_ex__(2)[2][-1], position_item(1, 2, 20, 6, 4294967295, 0))
        root[0][0].sourceline = None
        self.assertEqual(root[0][0].__reduce_ex__(2)[2][0], 1)
        self.assertEqual(root[2].__getstate__()["sourceline"], 3)
        self.assertEqual(
            root[1].__getstate__(),
            {
                "tag": "plain",
                "_children": [],
                "attrib": {},
                "text": None,
                "tail": None,
                "sourceline": None,
                "sourcecolumn": 7,
            },
        )
        self.assertNotIn("sourceline", root[0][0].__getstate__())
        e = Element("x")
        e.__setstate__(
            (3, 1, "r", None, None, None, 0, "c", None, None, None, position_item(6, 8, 9))
        )
        self.assertEqual(positions(e), [("r", None, None), ("c", 8, 9)])


PARSED = b'<r xmlns:p="urn:p" a="1"><e x="v" y="v"/><e p:k="w" k="w"><e/></e>mixed<e z="1"/></r>'


def parsed_tree():
    parser = _sylvex.XMLParser()
    parser.feed(PARSED)
    return parser.close()


def attributes(root):
    return [e.items() for e in root.iter()]


class ParsedAttributesTest(unittest.TestCase):
    """Copies and pickles of parsed elements, whose attributes are kept
    packed until a dictionary is asked for."""

    def test_copies_and_pickles_round_trip(self):
        from xml.sylvex import Sylvex

        expected = attributes(parsed_tree())
        written = Sylvex.tostring(parsed_tree())
        for name, way in COPY_WAYS:
            with self.subTest(name):
                source = parsed_tree()
                copied = way(source)
                self.assertEqual(attributes(copied), expected)
                self.assertEqual(Sylvex.tostring(copied), written)
                # Neither side sees the other's changes.
                copied[0].set("x", "changed")
                source[0].attrib["y"] = "changed too"
                self.assertEqual(source[0].items(), [("x", "v"), ("y", "changed too")])
                self.assertEqual(copied[0].items(), [("x", "changed"), ("y", "v")])
                self.assertEqual(attributes(way(copied)), attributes(copied))

    def test_shared_pairs_outlive_their_source(self):
        from xml.sylvex import Sylvex

        expected = attributes(parsed_tree())
        tree = parsed_tree()
        for way in (copy.deepcopy, lambda t: round_trip(t, 5), copy.deepcopy):
            copied = way(tree)
            del tree
            gc.collect()
            self.assertEqual(attributes(copied), expected)
            tree = copied
        self.assertEqual(Sylvex.tostring(tree), Sylvex.tostring(parsed_tree()))

    def test_collection_while_pickling_pairs(self):
        # The pairs' tuples are made after the walk, where a collection may
        # run a finaliser that empties the tree they came from.
        root = parsed_tree()
        state = root.__reduce_ex__(5)[2]
        reduce = root.__reduce_ex__
        outcomes = set()
        for n in range(1, 12):
            root.__setstate__(state)
            seen = [0]

            def callback(phase, info, n=n):
                if phase == "start" and seen[0] >= 0:
                    seen[0] += 1
                    if seen[0] == n:
                        seen[0] = -1
                        for e in list(root.iter()):
                            e.clear()

            gc.collect()
            old = gc.get_threshold()
            gc.callbacks.append(callback)
            gc.set_threshold(1)
            try:
                got = reduce(5)[2]
            finally:
                gc.set_threshold(*old)
                gc.callbacks.remove(callback)
            outcomes.add((seen[0] == -1, got[0]))
            copied = Element("x")
            copied.__setstate__(got)
            self.assertIn(attributes(copied), (attributes(parsed_tree()), [[]]))
        if COLLECTS_DURING_NATIVE_CALLS:
            self.assertIn((True, 2), outcomes)  # emptied while the tuples were made

    def test_compact_format_only_where_pairs_are(self):
        root = parsed_tree()
        self.assertEqual(root.__reduce_ex__(2)[2][0], 2)
        for e in root.iter():
            e.attrib
        self.assertEqual(root.__reduce_ex__(2)[2][0], 1)
        self.assertEqual(fixture().__reduce_ex__(2)[2][0], 1)

    def test_shallow_copy_shares_one_dictionary(self):
        e = parsed_tree()[0]
        c = copy.copy(e)
        c.set("n", "1")
        self.assertIs(c.attrib, e.attrib)
        self.assertEqual(e.items(), [("x", "v"), ("y", "v"), ("n", "1")])

    def test_getstate_gives_the_elements_dictionary(self):
        e = parsed_tree()[0]
        state = e.__getstate__()
        self.assertEqual((type(state["attrib"]), state["attrib"]), (dict, {"x": "v", "y": "v"}))
        self.assertIs(state["attrib"], e.attrib)

    def test_tuples_in_states(self):
        def refused(e):
            with self.assertRaises(TypeError) as cm:
                e.get("k")
            return str(cm.exception)

        message = "attrib must be dict, not tuple"
        d = {"k": "v"}
        rows = [
            ({"tag": "a", "attrib": ("k", "v")}, refused, message),
            ((1, 0, "a", ("k", "v"), None, None), refused, message),
            ((1, 0, "a", d, None, None), lambda e: e.attrib is d, True),
            ((2, 0, "a", d, None, None), lambda e: e.attrib is d, True),
            (
                (2, 0, "a", ("k", "v", "{u}m", "w"), None, None),
                Element.items,
                [("k", "v"), ("{u}m", "w")],
            ),
        ]
        for state, read, expected in rows:
            with self.subTest(state=state):
                e = Element("old")
                e.__setstate__(state)
                self.assertEqual(read(e), expected)


class FactoryTest(unittest.TestCase):
    def test_makeelement(self):
        e = Sub("a")
        m = e.makeelement("t", {})
        self.assertEqual((type(m), m.tag, m.__sizeof__()), (Element, "t", BASE))
        d = {"k": "v"}
        m = e.makeelement(("any", "tag"), d)
        self.assertEqual((m.tag, m.attrib), (("any", "tag"), d))
        self.assertIsNot(m.attrib, d)
        rows = [
            (lambda: e.makeelement("t"), "makeelement expected 2 arguments, got 1"),
            (lambda: e.makeelement("t", 5), "makeelement() argument 2 must be dict, not int"),
        ]
        assert_type_errors(self, rows)

    def test_subelement_attributes(self):
        d = {"k": "1", "j": "2"}
        p = Element("p")
        rows = [
            ((d,), {"k": "kw"}, {"k": "kw", "j": "2"}),
            ((d,), {"attrib": "plain"}, {"k": "1", "j": "2", "attrib": "plain"}),
            ((), {"attrib": d, "k": "kw"}, {"k": "kw", "j": "2"}),
            ((), {"x": "1"}, {"x": "1"}),
        ]
        for args, kwargs, expected in rows:
            with self.subTest(args=args, kwargs=kwargs):
                child = SubElement(p, "c", *args, **kwargs)
                self.assertEqual(child.attrib, expected)
                self.assertIs(p[-1], child)
        self.assertEqual(d, {"k": "1", "j": "2"})
        self.assertEqual(SubElement(p, "bare").__sizeof__(), BASE)

    def test_subelement_errors(self):
        p = Element("p")
        rows = [
            (("x", "y"), {}, "SubElement() argument 1 must be xml.sylvex.Sylvex.Element, not str"),
            ((p,), {}, "SubElement() takes at least 2 arguments (1 given)"),
            ((p, "c", 5), {}, "SubElement() argument 3 must be dict, not int"),
            ((p, "c", {}, {}), {}, "SubElement() takes at most 3 arguments (4 given)"),
            ((p, "c"), {"attrib": 5}, "attrib must be dict, not int"),
        ]
        for args, kwargs, message in rows:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    SubElement(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)
        self.assertEqual(len(p), 0)

    def test_subelement_growth_and_types(self):
        p = Sub("p")
        children = [SubElement(p, "c%d" % i) for i in range(5)]
        self.assertEqual(list(p), children)
        self.assertEqual(p.__sizeof__() - Sub.__basicsize__, EXTRA + GROWN)
        self.assertTrue(all(type(c) is Element for c in children))

    def test_subelement_collection_changing_parent(self):
        p = Element("p")
        # Where the new child ends up when the collection runs after the call
        # (see COLLECTS_DURING_NATIVE_CALLS): none left, or before the 40.
        for action, later_place in ((p.clear, None), (lambda: p.extend([Element("g")] * 40), 4)):

            def setup():
                p[:] = [Element("c%d" % i) for i in range(4)]
                return (p, ["tag"], {"k": "v"})

            outcomes = collect_inside(SubElement, action, setup, every=True)
            for outcome in outcomes:
                self.assertEqual((outcome[0], outcome[1].tag), ("ok", ["tag"]))
            child = outcomes[-1][1]
            if COLLECTS_DURING_NATIVE_CALLS:
                self.assertIs(p[-1], child)
            elif later_place is None:
                self.assertEqual(len(p), 0)
            else:
                self.assertIs(p[later_place], child)


if __name__ == "__main__":
    unittest.main()
