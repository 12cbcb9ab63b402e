"""Element construction, fields, attributes, size, repr, weak references, GC."""

import copy
import gc
import itertools
import pickle
import unittest
import weakref

import _sylvex
from support import (
    ANNEX,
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

BASE = Element.__basicsize__


class Sub(Element):
    pass


class ConstructionTest(unittest.TestCase):
    def test_tag_only(self):
        e = Element("a")
        self.assertEqual((e.tag, e.text, e.tail, len(e)), ("a", None, None, 0))
        self.assertEqual(e.__sizeof__(), BASE)
        self.assertFalse(e)

    def test_empty_attributes_store_no_extra(self):
        for e in (Element("a", {}), Element("a", **{})):
            self.assertEqual(e.__sizeof__(), BASE)

    def test_attribute_sources(self):
        d = {"k": "1"}
        rows = [
            (lambda: Element("t", d), {"k": "1"}),
            (lambda: Element("t", d, k="2"), {"k": "2"}),
            (lambda: Element("t", attrib={"a": "1"}, b="2"), {"a": "1", "b": "2"}),
            (lambda: Element("t", attrib={"k": "1"}, k="2"), {"k": "2"}),
            (lambda: Element("t", {}, attrib="x"), {"attrib": "x"}),
            (lambda: Element("t", x="1"), {"x": "1"}),
        ]
        for row, (make, expected) in enumerate(rows):
            with self.subTest(row=row, expected=expected):
                e = make()
                self.assertEqual(e.attrib, expected)
                self.assertEqual(e.__sizeof__(), BASE)
        e = Element("t", d)
        d["b"] = "2"
        self.assertEqual(e.attrib, {"k": "1"})
        self.assertEqual(d, {"k": "1", "b": "2"})

    def test_bad_arguments(self):
        rows = [
            ((), {}, "Element() takes at least 1 argument (0 given)"),
            (("a", 5), {}, "Element() argument 2 must be dict, not int"),
            (("a", {}, {}), {}, "Element() takes at most 2 arguments (3 given)"),
            (("a",), {"attrib": 5}, "attrib must be dict, not int"),
        ]
        for args, kwargs, message in rows:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError) as cm:
                    Element(*args, **kwargs)
                self.assertEqual(str(cm.exception), message)

    def test_second_init(self):
        e = Element("a", x="1")
        c = Element("c")
        e.append(c)
        e.text = "t"
        e.__init__("b")
        self.assertEqual((e.tag, e.text, e.attrib, e[0] is c), ("b", None, {"x": "1"}, True))
        e.__init__("c", y="2")
        self.assertEqual((e.tag, e.attrib, len(e)), ("c", {"y": "2"}, 1))

    def test_subclass(self):
        s = Sub("x", a="1")
        s.extra_field = 3
        self.assertIsInstance(s, Element)
        self.assertEqual((s.tag, s.get("a"), s.extra_field), ("x", "1", 3))
        self.assertIs(type(s.makeelement("y", {})), Element)
        self.assertEqual(s.__sizeof__(), Sub.__basicsize__)


class FieldsTest(unittest.TestCase):
    def test_pending_text_joins_once(self):
        e = pending("a", text=["x", "y", "z"], tail=["t", "u"])
        first = e.text
        self.assertEqual(first, "xyz")
        self.assertIs(e.text, first)
        self.assertIs(e.__getstate__()["text"], first)  # stored back, flag gone
        self.assertEqual(e.tail, "tu")

    def test_pending_text_with_non_string_fails_every_time(self):
        items = ["x", 1]
        e = pending("a", text=items)
        for _ in range(2):
            with self.assertRaises(TypeError) as cm:
                e.text
            self.assertEqual(str(cm.exception), "sequence item 1: expected str instance, int found")
        self.assertEqual(e.__getstate__()["text"], items)

    def test_read_outlives_the_release_of_its_pieces(self):
        # Releasing the joined pieces may run code that replaces the field
        # just read: the value handed out must stay alive.
        victims, reuse = [], []

        class Piece(str):
            def __del__(self):
                if victims:
                    element, field = victims.pop()
                    setattr(element, field, "replaced")
                    # Likely to take the block of a str freed just now.
                    reuse.append("".join(["z"] * 80))

        rows = [
            ("text", lambda p: p[0].text),
            ("tail", lambda p: p[0].tail),
            ("text", lambda p: p.findtext("a")),
            ("text", lambda p: list(p.itertext())[0]),
            ("tail", lambda p: list(p.itertext())[0]),
        ]
        for row, (field, read) in enumerate(rows):
            with self.subTest(row=row, field=field):
                tb = _sylvex.TreeBuilder()
                tb.start("p", {})
                tb.start("a", {})
                if field == "tail":
                    tb.end("a")
                tb.data(Piece("x" * 40))  # only the builder's list holds them
                tb.data(Piece("y" * 40))
                if field == "text":
                    tb.end("a")
                tb.end("p")
                root = tb.close()
                victims.append((root[0], field))
                self.assertEqual(read(root), "x" * 40 + "y" * 40)
                self.assertEqual(victims, [])
                self.assertEqual(getattr(root[0], field), "replaced")

    def test_any_value_accepted(self):
        e = Element("a")
        for name in ("tag", "text", "tail"):
            setattr(e, name, 5)
            self.assertEqual(getattr(e, name), 5)
        e.text = ["not", "pending"]  # a plain store never sets the join flag
        self.assertEqual(e.text, ["not", "pending"])

    def test_delete_refused(self):
        e = Element("a", k="v")
        for name in ("tag", "text", "tail", "attrib"):
            with self.assertRaises(AttributeError) as cm:
                delattr(e, name)
            self.assertEqual(str(cm.exception), "can't delete element attribute")
        self.assertEqual((e.tag, e.attrib), ("a", {"k": "v"}))

    def test_property_docs(self):
        self.assertEqual(
            Element.tag.__doc__, "A string identifying what kind of data this element represents"
        )
        self.assertEqual(
            Element.text.__doc__, "A string of text directly after the start tag, or None"
        )
        self.assertEqual(
            Element.tail.__doc__, "A string of text directly after the end tag, or None"
        )
        self.assertEqual(Element.attrib.__doc__, "A dictionary containing the element's attributes")


class AttributesTest(unittest.TestCase):
    def test_attrib_is_shared_on_demand(self):
        e = Element("a")
        d = e.attrib
        self.assertEqual(d, {})
        self.assertIs(e.attrib, d)
        d["k"] = "v"
        self.assertEqual((e.get("k"), e.keys(), e.items()), ("v", ["k"], [("k", "v")]))

    def test_attrib_assignment(self):
        e = Element("a", old="1")
        d = {"x": "1"}
        e.attrib = d
        d["y"] = "2"
        self.assertEqual(e.keys(), ["x", "y"])
        with self.assertRaises(TypeError) as cm:
            e.attrib = ["x"]
        self.assertEqual(str(cm.exception), "attrib must be dict, not list")
        self.assertIs(e.attrib, d)

        class D(dict):
            pass

        e.attrib = D(z="3")
        self.assertEqual(e.get("z"), "3")

    def test_reads_allocate_nothing(self):
        e = Element("a")
        self.assertEqual((e.keys(), e.items(), e.get("k")), ([], [], None))
        self.assertEqual(e.__sizeof__(), BASE)

    def test_get(self):
        e = Element("a", k="v")
        rows = [
            ((("k",), {}), "v"),
            ((("m",), {}), None),
            ((("m", 1), {}), 1),
            (((), {"key": "m", "default": 2}), 2),
            ((("m",), {"default": 3}), 3),
            (((), {"key": "k"}), "v"),
        ]
        for (args, kwargs), expected in rows:
            with self.subTest(args=args, kwargs=kwargs):
                self.assertEqual(e.get(*args, **kwargs), expected)

    def test_get_unhashable(self):
        self.assertEqual(Element("a").get([], "d"), "d")
        e = Element("a")
        e.attrib  # an empty dictionary now exists
        with self.assertRaises(TypeError) as cm:
            e.get([], "d")
        self.assertEqual(str(cm.exception), "unhashable type: 'list'")

    def test_set(self):
        e = Element("a")
        e.set("k", "v")
        self.assertEqual(e.items(), [("k", "v")])
        with self.assertRaises(TypeError) as cm:
            e.set([], "v")
        self.assertEqual(str(cm.exception), "unhashable type: 'list'")
        self.assertEqual(e.items(), [("k", "v")])

    def test_argument_errors(self):
        e = Element("a")
        rows = [
            (lambda: e.set("k"), "set expected 2 arguments, got 1"),
            (lambda: e.set("k", "v", "w"), "set expected 2 arguments, got 3"),
            (lambda: e.get(), "get() missing required argument 'key' (pos 1)"),
            (lambda: e.get(1, 2, 3), "get() takes at most 2 arguments (3 given)"),
            (lambda: e.get("k", other=1), unknown_keyword("get()", "other")),
            (lambda: e.keys(1), "Element.keys() takes no arguments (1 given)"),
        ]
        assert_type_errors(self, rows)

    def test_clear(self):
        e = Element("a", k="v")
        e.extend([Element("b"), Element("c")])
        e.text, e.tail = "t", "u"
        old = e.attrib
        e.clear()
        self.assertEqual((e.tag, e.text, e.tail, len(e), e.keys()), ("a", None, None, 0, []))
        self.assertEqual(e.__sizeof__(), BASE)
        self.assertIsNot(e.attrib, old)
        self.assertEqual(e.attrib, {})

    def test_key_equality_replacing_the_dictionary(self):
        # The key's __eq__ drops the dictionary being searched or filled.
        e = Element("a")

        class Key:
            def __hash__(self):
                return hash("k")

            def __eq__(self, other):
                e.attrib = {}
                return True

        for _ in range(3):
            e.attrib = {"k": "v"}
            self.assertEqual(e.get(Key()), "v")
            e.attrib = {"k": "v"}
            e.set(Key(), "w")

    def test_collection_while_creating_dictionary(self):
        e = Element("a")
        actions = [
            e.clear,
            lambda: e.__setstate__({"tag": "a", "attrib": 5}),
            lambda: setattr(e, "attrib", {"other": "1"}),
        ]

        def setup(*args):
            def prepare():
                e.clear()
                e.append(Element("c"))  # an ElementExtra without a dictionary
                return args

            return prepare

        for function, prepare in ((getattr, setup(e, "attrib")), (e.set, setup("k", "v"))):
            for action in actions:
                for outcome in collect_inside(function, action, prepare, every=True):
                    if outcome[0] == "err":
                        self.assertEqual(str(outcome[1]), "attrib must be dict, not int")
                    self.assertIn(
                        e.attrib, ({}, {"k": "v"}, {"other": "1"}, {"other": "1", "k": "v"}, 5)
                    )

    def test_non_dict_attrib_from_state(self):
        e = Element("a")
        e.__setstate__({"tag": "a", "attrib": 5, "_children": [Element("c")]})
        self.assertEqual(e.attrib, 5)
        for call in (
            lambda: e.get("k"),
            lambda: e.set("k", "v"),
            e.keys,
            e.items,
            e.__copy__,
            lambda: e.__deepcopy__({}),
        ):
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertEqual(str(cm.exception), "attrib must be dict, not int")
        self.assertEqual(e.__getstate__()["attrib"], 5)
        e.attrib = {"k": "v"}
        self.assertEqual(e.get("k"), "v")


# Attribute counts 0 to 5, namespaced names, values shared between elements
# and within one, references in values.
PARSED = (
    b'<r xmlns:p="urn:p" a="1"><e/><e x="v" y="v"/>'
    b'<e p:k="&amp;&#233;" k="w" z="" q="v" b="2"/>'
    b'<e xmlns="urn:d" d="3" p:d="4"><e p:k="x"/></e></r>'
)


def expat_attributes(data):
    """(tag, [(key, value), ...]) per element in document order, by pyexpat."""
    import pyexpat

    found = []
    parser = pyexpat.ParserCreate(namespace_separator="}")
    parser.ordered_attributes = True

    def universal(name):
        return "{" + name if "}" in name else name

    def start(tag, attrs):
        found.append((universal(tag), [(universal(k), v) for k, v in zip(attrs[::2], attrs[1::2])]))

    parser.StartElementHandler = start
    parser.Parse(PARSED, True)
    return found


def parsed():
    parser = _sylvex.XMLParser()
    parser.feed(PARSED)
    return list(parser.close().iter())


def holds_dict(e):
    return any(type(r) is dict for r in gc.get_referents(e))


class ParsedAttributesTest(unittest.TestCase):
    """A parsed element keeps its attributes packed until a dictionary is
    asked for; every read agrees with the document before and after."""

    def assert_agrees(self, elements, expected):
        for e, (tag, pairs) in zip(elements, expected):
            with self.subTest(tag=tag, pairs=pairs):
                self.assertEqual(e.tag, tag)
                self.assertEqual(e.items(), pairs)
                self.assertEqual(e.keys(), [k for k, _ in pairs])
                for k, v in pairs:
                    self.assertEqual(e.get(k), v)
                    self.assertEqual(e.get(k, 0), v)
                self.assertEqual(e.get("missing", 7), 7)
                self.assertEqual(e.get("{urn:p}missing"), None)

    def test_reads_agree_with_the_document_and_stay_packed(self):
        expected = expat_attributes(PARSED)
        elements = parsed()
        self.assertEqual(len(elements), len(expected))
        self.assert_agrees(elements, expected)
        self.assertFalse(any(holds_dict(e) for e in elements))
        self.assertIs(elements[2].get("x"), elements[2].get("y"))  # shared values stay shared

        dicts = [e.attrib for e in elements]
        for d, (_, pairs) in zip(dicts, expected):
            self.assertEqual(list(d.items()), pairs)  # document order
        self.assert_agrees(elements, expected)
        self.assertEqual([e.attrib for e in elements], dicts)
        self.assertTrue(all(e.attrib is d for e, d in zip(elements, dicts)))

    def test_searches_leave_the_pairs_packed(self):
        root = parsed()[0]
        self.assertEqual([e.get("b") for e in root.findall(".//e[@k='w']")], ["2"])
        self.assertEqual(len(root.findall(".//*[@{urn:p}k]")), 2)
        self.assertFalse(any(holds_dict(e) for e in root.iter()))

    def test_keys_that_are_not_plain_strings(self):
        e = parsed()[3]  # p:k, k, z, q, b

        class Str(str):
            pass

        class Key:
            def __init__(self, name):
                self.name = name

            def __hash__(self):
                return hash(self.name)

            def __eq__(self, other):
                return other == self.name

        rows = [(Str("k"), "w"), (Key("q"), "v"), (Key("nope"), None), (1, None), (b"k", None)]
        for key, expected in rows:
            with self.subTest(key=key):
                self.assertEqual(e.get(key), expected)
        with self.assertRaises(TypeError) as cm:
            e.get([])
        self.assertEqual(str(cm.exception), "unhashable type: 'list'")

        class Boom:
            def __hash__(self):
                return hash("k")

            def __eq__(self, other):
                raise KeyError("eq")

        with self.assertRaises(KeyError):
            e.get(Boom())
        self.assertFalse(holds_dict(e))

    def test_key_comparison_replacing_the_attributes(self):
        elements = parsed()
        e = elements[3]

        class Key:
            def __hash__(self):
                return hash("k")

            def __eq__(self, other):
                e.clear()
                e.attrib = {"k": "other"}
                return other == "k"

        self.assertEqual(e.get(Key()), "w")  # the pairs looked at when the call began
        self.assertEqual(e.items(), [("k", "other")])

    def test_changes_reach_every_reader(self):
        from xml.sylvex import Sylvex

        rows = [
            ("set existing", lambda e: e.set("k", "new"), lambda d: d.update(k="new")),
            ("set new", lambda e: e.set("n", "1"), lambda d: d.update(n="1")),
            (
                "through attrib",
                lambda e: e.attrib.update(k="d", n="1"),
                lambda d: d.update(k="d", n="1"),
            ),
            (
                "attrib replaced",
                lambda e: setattr(e, "attrib", {"n": "1"}),
                lambda d: (d.clear(), d.update(n="1")),
            ),
        ]
        for name, change, change_oracle in rows:
            with self.subTest(name):
                e = parsed()[3]
                oracle = dict(e.items())
                change(e)
                change_oracle(oracle)
                self.assertEqual(e.items(), list(oracle.items()))
                self.assertEqual([e.get(k) for k in oracle], list(oracle.values()))
                self.assertEqual(Sylvex.tostring(e), Sylvex.tostring(_sylvex.Element("e", oracle)))

    def test_output_unchanged_by_unpacking(self):
        from xml.sylvex import Sylvex

        def outputs(root):
            return (
                Sylvex.tostring(root),
                Sylvex.tostring(root, method="html"),
                Sylvex.canonicalize(Sylvex.tostring(root)),
            )

        packed = parsed()[0]
        unpacked = parsed()[0]
        for e in unpacked.iter():
            e.attrib
        self.assertEqual(outputs(packed), outputs(unpacked))

    def test_clear_and_second_init_drop_the_pairs(self):
        e = parsed()[3]
        e.clear()
        self.assertEqual((e.items(), e.get("k"), e.__sizeof__()), ([], None, BASE))
        e = parsed()[3]
        e.__init__("e", {"n": "1"})
        self.assertEqual(e.items(), [("n", "1")])

    @unittest.skipUnless(COLLECTS_DURING_NATIVE_CALLS, "collections wait for the call to return")
    def test_collection_while_unpacking(self):
        # Code run by a collection inside the unpacking changes the element;
        # the pairs read before it must not come back.
        e = Element("e")
        clear = e.clear
        replace = lambda: setattr(e, "attrib", {"other": "1"})  # noqa: E731
        odd = lambda: e.__setstate__({"tag": "e", "attrib": 5})  # noqa: E731
        get = (getattr, (e, "attrib"))
        put = (e.set, ("k", "s"))
        state = (e.__getstate__, ())
        rows = [
            (clear, get, {}),
            (clear, put, {"k": "s"}),
            (clear, state, {}),
            (replace, get, {"other": "1"}),
            (replace, put, {"other": "1", "k": "s"}),
            (replace, state, {"other": "1"}),
            (odd, get, 5),
            (odd, put, TypeError("attrib must be dict, not int")),
            (odd, state, 5),
        ]

        def setup():
            # Packed pairs again, as a compact state gives them.
            e.__setstate__((2, 0, "e", ("k", "w", "q", "v"), None, None))
            return args

        for action, (read, args), expected in rows:  # noqa: B007 (setup returns args)
            with self.subTest(action=action, read=read):
                if isinstance(expected, Exception):
                    with self.assertRaises(type(expected)) as cm:
                        collect_inside(read, action, setup)
                    self.assertEqual(str(cm.exception), str(expected))
                else:
                    collect_inside(read, action, setup)
                    self.assertEqual(e.attrib, expected)
                    if expected != 5:
                        self.assertEqual(e.items(), list(expected.items()))

    def test_other_targets_get_dictionaries(self):
        seen = []

        def factory(tag, attrib):
            seen.append(type(attrib))
            return _sylvex.Element(tag, attrib)

        class Builder(_sylvex.TreeBuilder):
            def start(self, tag, attrib):
                seen.append(type(attrib))
                return super().start(tag, attrib)

        for target in (_sylvex.TreeBuilder(element_factory=factory), Builder()):
            seen.clear()
            parser = _sylvex.XMLParser(target=target)
            parser.feed(PARSED)
            root = parser.close()
            self.assertEqual(seen, [dict] * len(expat_attributes(PARSED)))
            self.assertEqual(
                [e.items() for e in root.iter()], [p for _, p in expat_attributes(PARSED)]
            )


def positioned(tag, line, column):
    e = Element(tag)
    e.sourceline, e.sourcecolumn = line, column
    return e


class PositionTest(unittest.TestCase):
    """sourceline and sourcecolumn, kept in the annex: in the child slot of
    an element without children, in the child block of one with them."""

    def test_values_and_errors(self):
        e = Element("a")
        self.assertEqual((e.sourceline, e.sourcecolumn, e.__sizeof__()), (None, None, BASE))
        e.sourceline = None  # makes nothing
        self.assertEqual(e.__sizeof__(), BASE)
        for line, column in ((1, 1), (2**32 - 1, 7), (12, None), (None, 3)):
            with self.subTest(line=line, column=column):
                e.sourceline, e.sourcecolumn = line, column
                self.assertEqual((e.sourceline, e.sourcecolumn), (line, column))
                self.assertEqual(e.__sizeof__(), BASE + ANNEX)
        rows = [
            (0, ValueError),
            (-1, ValueError),
            (2**32, ValueError),
            (2**70, ValueError),
            ("1", TypeError),
            (1.0, TypeError),
        ]
        for name in ("sourceline", "sourcecolumn"):
            for value, error in rows:
                with self.subTest(name, value=value):
                    e.sourceline, e.sourcecolumn = 5, 6
                    with self.assertRaises(error) as cm:
                        setattr(e, name, value)
                    self.assertIn(name, str(cm.exception))
                    self.assertEqual((e.sourceline, e.sourcecolumn), (5, 6))
            with self.assertRaises(AttributeError) as cm:
                delattr(e, name)
            self.assertEqual(str(cm.exception), "can't delete element attribute")

    def test_kept_through_the_children(self):
        ways = {
            "append": lambda e, k: [e.append(c) for c in k],
            "extend": lambda e, k: e.extend(k),
            "insert": lambda e, k: [e.insert(0, c) for c in reversed(k)],
            "slice": lambda e, k: e.__setitem__(slice(0, 0), k),
            "setstate": lambda e, k: e.__setstate__({"tag": "p", "_children": k}),
        }
        removals = {
            "remove": lambda e: [e.remove(c) for c in list(e)],
            "del slice": lambda e: e.__delitem__(slice(None, None, -1)),
            "setstate": lambda e: e.__setstate__({"tag": "p", "_children": []}),
            "clear": Element.clear,
        }
        for (name, add), (removal, remove), n in itertools.product(
            ways.items(), removals.items(), (1, 5)
        ):
            with self.subTest(name, removal=removal, n=n):
                e = positioned("p", 3, 9)
                children = [positioned("c%d" % i, 4, i + 1) for i in range(n)]
                add(e, children)
                self.assertEqual((list(e), e.sourceline, e.sourcecolumn), (children, 3, 9))
                size = BASE + EXTRA + ANNEX + (0 if n <= 4 else GROWN)
                self.assertEqual(e.__sizeof__(), size)
                e.sourcecolumn = 10  # written where it now lives
                remove(e)
                self.assertEqual((len(e), e.sourceline, e.sourcecolumn), (0, 3, 10))
                e.append(Element("again"))
                self.assertEqual((e.sourceline, e.sourcecolumn), (3, 10))
                self.assertEqual(
                    [(c.sourceline, c.sourcecolumn) for c in children],
                    [(4, i + 1) for i in range(n)],
                )

    def test_failed_setstate_keeps_the_position(self):
        e = positioned("p", 3, 9)
        e.append(Element("c"))
        with self.assertRaises(TypeError):
            e.__setstate__({"tag": "p", "_children": [Element("x"), 5]})
        with self.assertRaises(ValueError):
            e.__setstate__({"tag": "new", "sourceline": 0})
        self.assertEqual((e.tag, e.sourceline, e.sourcecolumn), ("p", 3, 9))

    def test_released_with_the_element(self):
        # Under the sanitizer build a lost or doubly freed annex shows here.
        for n in (0, 1, 5):
            e = positioned("p", 1, 1)
            e.extend([positioned("c", 2, 2) for _ in range(n)])
            e.append(e)  # a cycle: the collector clears it
            del e
            gc.collect()


class SizeReprTest(unittest.TestCase):
    def test_sizeof(self):
        for attrib in ({}, {"k": "v"}):
            e = Element("a", attrib)
            sizes = []
            for _ in range(5):
                e.append(Element("c"))
                sizes.append(e.__sizeof__())
            self.assertEqual(sizes, [BASE + EXTRA] * 4 + [BASE + EXTRA + GROWN])
            self.assertEqual(e.attrib, attrib)

    def test_an_element_with_attributes_takes_children_every_way(self):
        def kids(n):
            return [Element("c%d" % i) for i in range(n)]

        ways = {
            "append": lambda e, k: [e.append(c) for c in k],
            "extend": lambda e, k: e.extend(k),
            "insert": lambda e, k: [e.insert(0, c) for c in reversed(k)],
            "slice": lambda e, k: e.__setitem__(slice(0, 0), k),
        }
        for name, add in ways.items():
            for n in (1, 4, 5, 20):
                with self.subTest(name, n=n):
                    e = Element("a", {"k": "v"})
                    children = kids(n)
                    add(e, children)
                    self.assertEqual(list(e), children)
                    self.assertEqual(e.attrib, {"k": "v"})
                    c = copy.deepcopy(e)
                    self.assertEqual([x.tag for x in c], [x.tag for x in children])
                    self.assertEqual(c.attrib, {"k": "v"})
                    p = pickle.loads(pickle.dumps(e, 5))
                    self.assertEqual([x.tag for x in p], [x.tag for x in children])

    def test_attributes_outlive_the_children(self):
        removals = {
            "remove": lambda e: [e.remove(c) for c in list(e)],
            "del index": lambda e: [e.__delitem__(-1) for _ in range(len(e))],
            "del slice": lambda e: e.__delitem__(slice(None, None, -1)),
            "assign slice": lambda e: e.__setitem__(slice(None), []),
            "setstate": lambda e: e.__setstate__(
                {"tag": e.tag, "attrib": e.attrib, "_children": []}
            ),
        }
        sources = {
            "dict": lambda: Element("a", {"k": "v", "m": "w"}),
            "parsed": lambda: parsed()[2],
        }
        for (source, make), (name, remove), n in itertools.product(
            sources.items(), removals.items(), (1, 4, 5)
        ):
            with self.subTest(source, removal=name, n=n):
                e = make()
                before = e.items()
                e.extend([Element("c%d" % i) for i in range(n)])
                remove(e)
                self.assertEqual((len(e), e.items()), (0, before))
                e.append(Element("again"))
                self.assertEqual(([c.tag for c in e], e.items()), (["again"], before))

    def test_children_then_attributes_then_clear(self):
        ways = {
            "set": lambda e: e.set("k", "v"),
            "attrib setter": lambda e: setattr(e, "attrib", {"k": "v"}),
            "attrib dict": lambda e: e.attrib.__setitem__("k", "v"),
            "init": lambda e: e.__init__(e.tag, k="v"),
            "setstate": lambda e: e.__setstate__({"tag": e.tag, "attrib": {"k": "v"}}),
        }
        for name, add in ways.items():
            for n in (1, 5):
                with self.subTest(name, n=n):
                    e = Element("p")
                    children = [Element("c%d" % i) for i in range(n)]
                    e.extend(children)
                    size = e.__sizeof__()
                    add(e)
                    self.assertEqual(
                        (list(e), e.items(), e.__sizeof__()), (children, [("k", "v")], size)
                    )
                    e.clear()
                    self.assertEqual(
                        (len(e), e.items(), e.get("k"), e.__sizeof__()), (0, [], None, BASE)
                    )

    def test_leaves_with_attributes_keep_no_child_block(self):
        leaf = parsed()[2]
        made = {
            "parsed": leaf,
            "copy": copy.copy(leaf),
            "deepcopy": copy.deepcopy(leaf),
            "pickle 0": pickle.loads(pickle.dumps(leaf, 0)),
            "pickle 5": pickle.loads(pickle.dumps(leaf, 5)),
            "emptied": Element("e", {"x": "v", "y": "v"}),
        }
        made["emptied"].append(Element("c"))
        del made["emptied"][0]
        for name, e in made.items():
            with self.subTest(name):
                self.assertEqual(e.items(), [("x", "v"), ("y", "v")])
                self.assertEqual(e.__sizeof__(), BASE if name != "emptied" else BASE + EXTRA)
        root = parsed()[0]
        for name, tree in (
            ("deepcopy", copy.deepcopy(root)),
            ("pickle", pickle.loads(pickle.dumps(root, 5))),
        ):
            with self.subTest(name):
                self.assertEqual(
                    [e.__sizeof__() == BASE for e in tree.iter()],
                    [len(e) == 0 for e in tree.iter()],
                )

    def test_repr(self):
        e = Element("a")
        self.assertEqual(repr(e), "<Element 'a' at %#x>" % id(e))
        e.tag = 5
        self.assertEqual(repr(e), "<Element 5 at %#x>" % id(e))

    def test_reentrant_repr(self):
        class Tag:
            def __repr__(self):
                return repr(e)

        e = Element(Tag())
        with self.assertRaises(RuntimeError) as cm:
            repr(e)
        self.assertEqual(
            str(cm.exception), "reentrant call inside xml.sylvex.Sylvex.Element.__repr__"
        )
        e.tag = "fine"
        self.assertEqual(repr(e), "<Element 'fine' at %#x>" % id(e))

    def test_truth(self):
        e = Element("a")
        self.assertFalse(e)
        e.append(Element("b"))
        self.assertTrue(e)


class LifecycleTest(unittest.TestCase):
    def test_weakref(self):
        e = Element("a")
        r = weakref.ref(e)
        self.assertIs(r(), e)
        del e
        self.assertIsNone(r())

    def test_cycles_are_collected(self):
        builders = [
            lambda e: e.append(e),
            lambda e: e.set("self", e),
            lambda e: setattr(e, "tag", [e]),
            lambda e: setattr(e, "tail", [e]),
            lambda e: e.__setstate__({"tag": "a", "text": [e]}),  # pending list
        ]
        for build in builders:
            e = Element("a")
            build(e)
            r = weakref.ref(e)
            del e
            gc.collect()
            self.assertIsNone(r())

    def test_deep_chain_release(self):
        result = run_python(
            """
            import _sylvex
            root = e = _sylvex.Element("r")
            for _ in range(1000000):
                e = _sylvex.SubElement(e, "c")
            del e, root
            print("ok")
            """
        )
        self.assertEqual((result.returncode, result.stdout), (0, "ok\n"), result.stderr)


if __name__ == "__main__":
    unittest.main()
