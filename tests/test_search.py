"""Path search (native answers and hand-off to the path-query module) and the
element iterator."""

import gc
import sys
import unittest
import weakref
from unittest import mock

import _sylvex
import xml.sylvex.Siftwork  # noqa: F401  (the module the searches hand off to)
from support import pending

Element = _sylvex.Element
SIFTWORK = sys.modules["xml.sylvex.Siftwork"]


class Sub(Element):
    pass


def node(tag, text=None, tail=None, children=(), cls=Element):
    e = cls(tag)
    e.text = text
    e.tail = tail
    for c in children:
        e.append(c)
    return e


def fixture():
    """R(A(A1, A2), B): every text and tail set, except where a None or an
    empty value shows that it is skipped."""
    a1 = node("a1", "a1-text", "a1-tail")
    a2 = node("a2", None, "a2-tail")
    a = node("a", "", "a-tail", [a1, a2])
    b = node("b", "b-text", "b-tail", cls=Sub)
    return node("r", "r-text", "r-tail", [a, b])


def tags(elements):
    return [e.tag for e in elements]


class RaisingEq(str):
    """A tag whose equality comparison raises."""

    def __eq__(self, other):
        raise ValueError("no comparison")

    __hash__ = str.__hash__


class Recorder:
    """Stands in for one function of the path-query module."""

    def __init__(self, name):
        self.name = name
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return ("delegated", self.name)


class Delegation:
    """Replaces the path-query module's four functions with recorders."""

    def __enter__(self):
        self.recorders = {n: Recorder(n) for n in ("find", "findtext", "findall", "iterfind")}
        self.patches = [
            mock.patch.object(SIFTWORK, n, r, create=True) for n, r in self.recorders.items()
        ]
        for p in self.patches:
            p.start()
        return self.recorders

    def __exit__(self, *exc):
        for p in reversed(self.patches):
            p.stop()


class IteratorOrderTest(unittest.TestCase):
    def test_element_mode_walks_in_document_order(self):
        r = fixture()
        self.assertEqual(tags(r.iter()), ["r", "a", "a1", "a2", "b"])
        self.assertIs(next(r.iter()), r)
        self.assertIsInstance(list(r.iter())[-1], Sub)
        self.assertEqual(tags(r[0].iter()), ["a", "a1", "a2"])

    def test_text_mode_order_and_skipping(self):
        r = fixture()
        self.assertEqual(
            list(r.itertext()),
            ["r-text", "a1-text", "a1-tail", "a2-tail", "a-tail", "b-text", "b-tail"],
        )
        # The starting element's tail is never produced, whatever element starts.
        self.assertEqual(list(r[0].itertext()), ["a1-text", "a1-tail", "a2-tail"])

    def test_leaf(self):
        leaf = node("x", "t", "tail")
        self.assertEqual(list(leaf.iter()), [leaf])
        self.assertEqual(list(leaf.itertext()), ["t"])
        self.assertEqual(list(node("x", "", "tail").itertext()), [])

    def test_tag_filter(self):
        r = fixture()
        r[1].append(node("a1"))
        everything = tags(r.iter())
        cases = [
            ("*", everything),
            (b"*", everything),
            (None, everything),
            ("a1", ["a1", "a1"]),
            ("r", ["r"]),
            ("**", []),
            ("*a", []),
            ("missing", []),
        ]
        for tag, expected in cases:
            with self.subTest(tag=tag):
                self.assertEqual(tags(r.iter(tag)), expected)
                self.assertEqual(tags(r.iter(tag=tag)), expected)
        self.assertEqual(tags(r.iter()), everything)

    def test_star_only_as_a_whole_tag(self):
        # "*" is the wildcard only as a one-character str or bytes object;
        # elements whose tag is literally "**" or b"*x" are found by equality.
        r = node("r", children=[node("**"), node(b"*x"), node(b"*")])
        self.assertEqual(tags(r.iter("**")), ["**"])
        self.assertEqual(tags(r.iter(b"*x")), [b"*x"])
        self.assertEqual(len(list(r.iter(b"*"))), 4)

    def test_true_values_of_any_type_are_produced(self):
        r = node("r", 5, None, [node("c", 0, []), node("d", "", ["x"])])
        self.assertEqual(list(r.itertext()), [5, ["x"]])

    def test_pending_text_is_joined_and_stored(self):
        c = pending("c", ["x", "y", "z"])
        r = node("r", children=[c])
        self.assertEqual(list(r.itertext()), ["xyz"])
        self.assertIs(c.text, c.text)
        self.assertEqual(c.text, "xyz")

    def test_deep_tree(self):
        depth = 10000
        root = cur = node(0, "t0")
        for i in range(1, depth + 1):
            child = node(i, "t%d" % i, "u%d" % i)
            cur.append(child)
            cur = child
        self.assertEqual(tags(root.iter()), list(range(depth + 1)))
        self.assertEqual(tags(root.iter(depth)), [depth])
        texts = list(root.itertext())
        self.assertEqual(len(texts), 2 * depth + 1)
        self.assertEqual(texts[:3], ["t0", "t1", "t2"])
        turn = ["t%d" % depth, "u%d" % depth, "u%d" % (depth - 1)]
        self.assertEqual(texts[depth : depth + 3], turn)
        self.assertEqual(texts[-1], "u1")


class IteratorMutationTest(unittest.TestCase):
    def test_child_removed_during_walk(self):
        r = node("r", children=[node(i) for i in range(4)])
        seen = []
        for e in r.iter():
            seen.append(e.tag)
            if e.tag == 1:
                r.remove(r[0])
        # The walk goes on at the saved index of the shortened list: 2 is skipped.
        self.assertEqual(seen, ["r", 0, 1, 3])

    def test_child_appended_during_walk(self):
        r = node("r", children=[node(0)])
        seen = []
        for e in r.iter():
            seen.append(e.tag)
            if e.tag == 0:
                r[0].append(node("deep"))
                r.append(node(1))
        self.assertEqual(seen, ["r", 0, "deep", 1])

    def test_path_detached_and_cleared(self):
        r = fixture()
        it = r.iter()
        self.assertEqual(tags([next(it), next(it), next(it)]), ["r", "a", "a1"])
        a = r[0]
        r.clear()
        a.clear()
        del a
        gc.collect()
        # Elements on the path are held by the iterator; their emptied child
        # lists end the walk.
        self.assertEqual(list(it), [])

    def test_text_mode_tail_after_subtree_changes(self):
        r = fixture()
        it = r.itertext()
        self.assertEqual([next(it), next(it)], ["r-text", "a1-text"])
        r[0].clear()
        # a1 is still on the path and gives its tail; a's tail went with clear.
        self.assertEqual(list(it), ["a1-tail", "b-text", "b-tail"])

    def test_comparison_that_clears_the_tree(self):
        r = node("r", children=[node("x"), node("y", children=[node("z")]), node("x")])

        class Clearing(str):
            def __eq__(self, other):
                r.clear()
                return False

            __hash__ = str.__hash__

        r[1].tag = Clearing("y")
        self.assertEqual(tags(r.iter("x")), ["x"])
        self.assertEqual(len(r), 0)


class IteratorFailureTest(unittest.TestCase):
    def test_raising_comparison_then_children(self):
        bad = node(RaisingEq("bad"), children=[node("x", children=[node("y")])])
        r = node("x", children=[bad, node("x")])
        it = r.iter("x")
        self.assertIs(next(it), r)
        with self.assertRaisesRegex(ValueError, "no comparison"):
            next(it)
        self.assertEqual(tags(it), ["x", "x"])

    def test_raising_truth_test_then_continues(self):
        class Bad:
            def __bool__(self):
                raise ValueError("no truth")

        r = node("r", "r-text", children=[node("c", Bad(), "c-tail")])
        it = r.itertext()
        self.assertEqual(next(it), "r-text")
        with self.assertRaisesRegex(ValueError, "no truth"):
            next(it)
        self.assertEqual(list(it), ["c-tail"])

    def test_failing_join_then_continues(self):
        c = pending("c", ["x", 1])
        r = node("r", "r-text", children=[c, node("d", "d-text")])
        it = r.itertext()
        self.assertEqual(next(it), "r-text")
        with self.assertRaises(TypeError):
            next(it)
        self.assertEqual(list(it), ["d-text"])

    def test_exhaustion(self):
        for it in (fixture().iter(), fixture().itertext(), node("x").iter("nothing")):
            with self.subTest(it=it):
                list(it)
                for _ in range(3):
                    with self.assertRaises(StopIteration):
                        next(it)

    def test_arguments(self):
        e = node("x")
        for call in (
            lambda: e.iter("a", "b"),
            lambda: e.iter(bad="a"),
            lambda: e.itertext("a"),
        ):
            with self.assertRaises(TypeError):
                call()


class IteratorTypeTest(unittest.TestCase):
    def test_type(self):
        it = node("x").iter()
        t = type(it)
        self.assertEqual(t.__name__, "_element_iterator")
        self.assertEqual(t.__module__, "_sylvex")
        self.assertIs(type(node("x").itertext()), t)
        self.assertIs(iter(it), it)
        with self.assertRaises(TypeError):
            t()
        with self.assertRaises(TypeError):
            type("Derived", (t,), {})
        self.assertFalse(any(v is t for v in vars(_sylvex).values()))

    def test_iterator_keeps_path_alive(self):
        r = fixture()
        it = r.iter()
        next(it)
        next(it)
        refs = [weakref.ref(r), weakref.ref(r[0])]
        del r
        gc.collect()
        self.assertEqual(next(it).tag, "a1")
        self.assertTrue(all(ref() is not None for ref in refs))
        del it
        self.assertTrue(all(ref() is None for ref in refs))

    def test_cycle_through_iterator_is_collected(self):
        class Holder:
            pass

        # The cycle runs through the starting element, the path entries or
        # the tag filter.
        for steps, through_filter in ((0, False), (2, False), (0, True)):
            with self.subTest(steps=steps, through_filter=through_filter):
                r = fixture()
                holder = None
                if through_filter:
                    holder = Holder()
                    holder.r = r
                it = r.iter(holder)
                for _ in range(steps):
                    next(it)
                r[0][0].text = it
                ref = weakref.ref(r)
                del r, it, holder
                gc.collect()
                self.assertIsNone(ref())


# Paths with the expected outcome: True when the search hands them to the
# path-query module, False when it answers natively.
CHECKPATH_CASES = [
    ("tag", False),
    ("", True),
    ("{http://a.b/c@d[e]*}tag", False),
    ("{}", True),
    ("{}tag", True),
    ("{*}tag", True),
    ("{*}", True),
    ("{a*}", True),
    ("{x}{}tag", True),
    ("{x}a/b", True),
    ("*", True),
    ("a.b", False),  # "." may follow a name's first character
    ("a-1", False),
    (".b", True),
    ("-a", True),
    ("1a", True),
    ("a/b", True),
    ("@a", True),
    ("a[1]", True),
    (".", True),
    ("{unclosed/a.b", True),
    ("}a", True),
    ("}*", True),
    ("a}.", True),
    ("\u012f\u022e\u402a", False),  # units whose low byte is a special character
    ("\U0001002a\U0001002e", False),
    ("\u00e9/x", True),
    ("\u20ac.x", False),
    ("{\u20ac/}\U0001f600", False),
    ("\U0001f600[1]", True),
    # Expressions, prefixes and whitespace are the path-query module's to
    # read or refuse.
    ("count(a)", True),
    ("a | b", True),
    ("a b", True),
    ("p:a", True),
    ("xml:a", True),
    ("$v", True),
    ("(a)", True),
    ("a\u00a0b", True),
    ("a\x1cb", True),
    ("\u3000", True),
    ("{u} ", True),
    ("{u}a b", True),
    ("{a b}c", False),
    (b"tag", False),
    (b"{a/b.c}tag", False),
    (b"{}", True),
    (b"{}tag", True),
    (b"{*}tag", True),
    (b"a/b", True),
    (b"a*", True),
    (b"\xaf\xae", True),
    (None, True),
    (5, True),
    (bytearray(b"tag"), True),
    (("tag",), True),
]


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class CheckpathTest(unittest.TestCase):
    def test_table(self):
        cases = CHECKPATH_CASES + [
            (StrSub("tag"), False),
            (StrSub("a/b"), True),
            (BytesSub(b"tag"), False),
            (BytesSub(b"{}tag"), True),
        ]
        for path, delegated in cases:
            with self.subTest(path=path):
                # A bytes path is read as ASCII: it finds the str tag.
                child = node(path.decode("latin-1") if isinstance(path, bytes) else path, "found")
                r = node("r", children=[node("other"), child])
                with Delegation() as rec:
                    results = (r.find(path), r.findtext(path), r.findall(path))
                    if delegated:
                        self.assertEqual(
                            results,
                            (
                                ("delegated", "find"),
                                ("delegated", "findtext"),
                                ("delegated", "findall"),
                            ),
                        )
                        self.assertEqual(rec["find"].calls, [((r, path, None), {})])
                        self.assertEqual(rec["findtext"].calls, [((r, path, None, None), {})])
                        self.assertEqual(rec["findall"].calls, [((r, path, None), {})])
                    else:
                        self.assertEqual(results, (child, "found", [child]))
                        self.assertIs(results[0], child)
                        self.assertEqual([rec[n].calls for n in rec], [[], [], [], []])


class DelegationTest(unittest.TestCase):
    def test_namespaces_always_delegate(self):
        r = node("r", children=[node("c")])
        for ns in ({}, {"p": "uri"}, 0):
            with self.subTest(namespaces=ns), Delegation() as rec:
                r.find("c", ns)
                r.findall("c", namespaces=ns)
                r.findtext("c", namespaces=ns)
                r.findtext(path="c", default="d", namespaces=ns)
                self.assertEqual(rec["find"].calls, [((r, "c", ns), {})])
                self.assertEqual(rec["findall"].calls, [((r, "c", ns), {})])
                self.assertEqual(
                    rec["findtext"].calls, [((r, "c", None, ns), {}), ((r, "c", "d", ns), {})]
                )

    def test_iterfind_always_delegates(self):
        r = node("r", children=[node("c")])
        sub = node("s", cls=Sub)
        with Delegation() as rec:
            self.assertEqual(r.iterfind("c"), ("delegated", "iterfind"))
            r.iterfind(path="c", namespaces={})
            sub.iterfind("a/b", None)
            self.assertEqual(
                rec["iterfind"].calls,
                [((r, "c", None), {}), ((r, "c", {}), {}), ((sub, "a/b", None), {})],
            )
            self.assertEqual(rec["find"].calls, [])

    def test_module_errors_reach_the_caller(self):
        r = node("r")

        def boom(*args):
            raise KeyError("from the module")

        with mock.patch.object(SIFTWORK, "findall", boom, create=True):
            with self.assertRaises(KeyError):
                r.findall("a/b")
        missing = object()
        saved = vars(SIFTWORK).pop("find", missing)
        try:
            with self.assertRaises(AttributeError):
                r.find("a/b")
        finally:
            if saved is not missing:
                SIFTWORK.find = saved

    def test_arguments(self):
        r = node("r")
        for call in (
            lambda: r.find(),
            lambda: r.find("a", None, None),
            lambda: r.find("a", bad=1),
            lambda: r.findtext("a", None, None, None),
            lambda: r.findall(namespaces=None),
            lambda: r.iterfind(),
        ):
            with self.assertRaises(TypeError):
                call()


class AgreementTest(unittest.TestCase):
    def test_methods_agree_with_the_module(self):
        # Every method gives what the path-query module gives for the same
        # path: the same elements, or a SyntaxError.
        tags = [
            "a",
            "b",
            "a.b",
            "count(a)",
            "a | b",
            "a b",
            "p:a",
            "$v",
            "",
            "(a)",
            "{u}a",
            "{http://www.w3.org/XML/1998/namespace}a",
            "\u00e9",
            "-a",
        ]
        r = node("r", children=[node(t, "text of %r" % t) for t in tags])
        paths = tags + ["xml:a", "{}a", "{*}a", "a\u00a0b"]
        paths += [p.encode() for p in paths] + [b"\xc3\xa9"]
        for path in paths:
            for name in ("find", "findall", "findtext", "iterfind"):
                with self.subTest(path=path, method=name):
                    try:
                        expected = getattr(SIFTWORK, name)(r, path)
                    except SyntaxError:
                        with self.assertRaises(SyntaxError):
                            getattr(r, name)(path)
                        continue
                    got = getattr(r, name)(path)
                    if name == "iterfind":
                        got, expected = list(got), list(expected)
                    self.assertEqual(got, expected)
                    if name == "findall" and isinstance(path, str) and path in tags[:2]:
                        self.assertEqual(len(got), 1)


SIMPLE_DOC = b"""<r xmlns:m="urn:m">
<item id="a" kind="x"><name>one</name><m:t>t</m:t></item>
<item id="b"><name>two</name><item id="c"><name/></item><item id="d"/></item>
<m:item m:id="e" id="e"><name>one</name></m:item>
<item id="f" kind=""><!--c--><name>two</name>tail</item>
<other><item id="g"><name>one</name></item><item/></other>
</r>"""

SIMPLE_PATHS = [
    ".//item[@id='b']",
    ".//item[@id!='b']",
    ".//item[@kind]",
    ".//item[@kind='']",
    ".//item[name]",
    ".//item[name='one']",
    ".//item[name!='one']",
    ".//item[name='two']",
    ".//item[name='']",
    ".//item[1]",
    ".//item[2]",
    ".//item[9223372036854775807]",
    "item[@id]",
    "item[name='one']",
    "item[2]",
    "./item[1]",
    ".//m:item[@m:id='e']",
    ".//{urn:m}item[@{urn:m}id]",
    ".//m:item[m:t]",
    ".//item[m:t='t']",
    "m:item",
    ".//item[@xml:lang]",
    ".//missing[1]",
    ".//item[last()]",
    ".//item[@id='a' or @id='b']",
]


class SimpleSearchTest(unittest.TestCase):
    """The native walk behind one step with one simple predicate gives what
    the module's own evaluation gives, and gives up where it cannot read the
    tree without running code."""

    def evaluated(self, elem, path, ns):
        # The module's evaluation alone: no element counts as native.
        with mock.patch.object(SIFTWORK, "_native", (None, None)):
            return elem.findall(path, ns), elem.find(path, ns), elem.findtext(path, "-", ns)

    def check(self, elem, paths, answered):
        ns = {"m": "urn:m"}
        for path in paths:
            with self.subTest(path=path):
                # First: reading a text through Python joins it.
                plan = SIFTWORK._get(path, ns).native
                if plan is not None:
                    found = SIFTWORK._answer_natively(elem, plan, False)
                    self.assertEqual(found is not None, answered)
                expected = self.evaluated(elem, path, ns)
                got = elem.findall(path, ns), elem.find(path, ns), elem.findtext(path, "-", ns)
                self.assertEqual(got, expected)
                self.assertTrue(all(a is b for a, b in zip(got[0], expected[0])))
                self.assertIs(got[1], expected[1])

    def test_parsed_and_built_trees(self):
        import xml.sylvex.Sylvex as Sylvex

        root = Sylvex.fromstring(SIMPLE_DOC)
        self.check(root, SIMPLE_PATHS, True)
        plans = [SIFTWORK._get(p, {"m": "urn:m"}).native for p in SIMPLE_PATHS]
        self.assertEqual(sum(p is None for p in plans), 2)  # last(), "or"
        # Attributes held in a dictionary, as a caller's changes leave them.
        for e in root.iter():
            e.attrib
        root[0].set("kind", "y")
        self.check(root, SIMPLE_PATHS, True)

    def test_what_the_walk_leaves_to_the_module(self):
        import xml.sylvex.Sylvex as Sylvex

        class Tag(str):
            __hash__ = str.__hash__

        every = [".//item[@id='a']", ".//item[name='one']", ".//item[2]", ".//item[name]"]
        cases = [
            (lambda r: r[1].append(node("item", cls=Sub)), every),
            (lambda r: r[1].append(node(Tag("item"))), every),
            (lambda r: r[0].set("id", 5), [".//item[@id='a']"]),
            (lambda r: r[0].attrib.__setitem__(("k",), "v"), [".//item[@id='a']", ".//item[@k]"]),
            (lambda r: r[1].insert(0, pending("name", ["o", "ne"])), [".//item[name='one']"]),
            (lambda r: r[1].insert(0, node("name", Tag("one"))), [".//item[name='one']"]),
            (lambda r: r[1][0].append(node("b", "!")), [".//item[name='two']"]),
        ]
        for change, paths in cases:
            root = Sylvex.fromstring(SIMPLE_DOC)
            change(root)
            self.check(root, paths, False)
        sub = node("r", children=[node("item")], cls=Sub)
        self.assertIsNone(SIFTWORK._answer_natively(sub, ("item", True, 0, None, None), False))

    def test_bad_plans(self):
        r = node("r", children=[node("a")])
        select = _sylvex._select_simple
        for args in [
            (r, False, b"a", True, 0, None, None),
            (r, False, "a", True, 99, None, None),
            (r, False, "a", True, 2, "k", None),
            (r, False, "a", True, 7, -1, None),
        ]:
            with self.subTest(args=args):
                self.assertIsNone(select(*args))
        self.assertEqual(select(r, False, "a", True, 0, None, None), [r[0]])
        for args in [(r,), (r, False, "a", True, "x", None, None)]:
            with self.assertRaises(TypeError):
                select(*args)


class NativeSearchTest(unittest.TestCase):
    def test_find_and_findall(self):
        x1, x2 = node("x", "1"), node("x", "2", children=[node("g")])
        r = node("r", children=[node("y"), x1, node(b"x"), x2])
        with Delegation() as rec:
            self.assertIs(r.find("x"), x1)
            self.assertIs(r.find(path="x"), x1)
            self.assertIs(r.find("x", None), x1)
            # Read as ASCII, as every other search reads bytes: the bytes tag
            # is not what it names.
            self.assertIs(r.find(b"x"), x1)
            self.assertEqual(r.findall(b"x"), [x1, x2])
            self.assertEqual(r.findtext(b"x"), "1")
            self.assertIsNone(r.find("z"))
            self.assertIs(r.find("y"), r[0])
            self.assertIsNone(r.find("g"))
            self.assertEqual(r.findall("g"), [])
            self.assertIsNone(node("leaf").find("x"))
            found = r.findall("x")
            self.assertEqual(found, [x1, x2])
            self.assertIs(found[1], x2)
            empty = r.findall("z")
            self.assertEqual(empty, [])
            self.assertIsNot(empty, r.findall("z"))
            self.assertEqual(node("leaf").findall("x"), [])
            self.assertEqual([rec[n].calls for n in rec], [[], [], [], []])

    def test_subclass_children(self):
        s = node("s", "t", cls=Sub)
        r = node("r", children=[s])
        self.assertIs(r.find("s"), s)
        self.assertEqual(r.findtext("s"), "t")
        self.assertIs(s.find("nothing"), None)

    def test_findtext_rules(self):
        joined = pending("p", ["ab", "c"])
        r = node(
            "r",
            children=[
                node("none", None),
                node("int", 5),
                node("t", "first"),
                node("t", "second"),
                joined,
            ],
        )
        default = object()
        cases = [
            (("t",), {}, "first"),
            (("none",), {}, ""),
            (("int",), {}, 5),
            (("missing",), {}, None),
            (("missing", default), {}, default),
            (("missing",), {"default": default}, default),
            (("missing", default, None), {}, default),
            (("p",), {}, "abc"),
        ]
        for args, kwargs, expected in cases:
            with self.subTest(args=args, kwargs=kwargs):
                got = r.findtext(*args, **kwargs)
                self.assertIs(type(got), type(expected))
                self.assertEqual(got, expected)
                if expected is default:
                    self.assertIs(got, default)
        self.assertIs(node("leaf").findtext("x", default), default)
        # The joined text was stored back: the child now returns that object.
        self.assertIs(r.findtext("p"), joined.text)

    def test_findtext_join_failure(self):
        r = node("r", children=[pending("p", ["a", None])])
        for _ in range(2):
            with self.assertRaises(TypeError):
                r.findtext("p")

    def test_raising_comparison(self):
        r = node("r", children=[node("a"), node(RaisingEq("bad")), node("b")])
        for method in (r.find, r.findtext, r.findall):
            with self.subTest(method=method.__name__):
                with self.assertRaisesRegex(ValueError, "no comparison"):
                    method("b")
                # A match before the raising child ends find and findtext first.
                if method.__name__ != "findall":
                    self.assertIsNotNone(method("a"))

    def test_comparison_that_changes_the_element(self):
        class Shrinking(str):
            def __eq__(self, other):
                r.clear()
                return False

            __hash__ = str.__hash__

        class Growing(str):
            def __eq__(self, other):
                r.append(node("x", "appended"))
                return False

            __hash__ = str.__hash__

        # Shrinking empties the element under search; Growing appends a match
        # past the child count the search started with.
        for cls, found, text in ((Shrinking, 0, "none"), (Growing, 2, "original")):
            with self.subTest(cls=cls.__name__):
                r = node("r", children=[node(cls("c")), node("x", "original")])
                self.assertEqual(len(r.findall("x")), found)
                r = node("r", children=[node(cls("c")), node("x", "original")])
                self.assertEqual(r.findtext("x", "none"), text)
                r = node("r", children=[node(cls("c")), node("x", "original")])
                self.assertEqual(r.find("x") is None, found == 0)


if __name__ == "__main__":
    unittest.main()
