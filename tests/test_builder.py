"""TreeBuilder: construction, factories, placing character data, nesting and errors."""

import collections
import gc
import sys
import unittest
import weakref

import _sylvex
from _sylvex import Element, TreeBuilder
from leakcheck import assert_no_leak
from support import (
    COLLECTS_DURING_NATIVE_CALLS,
    assert_signatures,
    collect_inside,
    run_python,
)


_saved_defaults = None


def setUpModule():
    # Importing the package installs module default factories; these tests
    # start from none and set their own where they need them.
    global _saved_defaults
    _saved_defaults = _sylvex._set_factories(None, None)


def tearDownModule():
    _sylvex._set_factories(*_saved_defaults)


def raw_text(elem):
    # The collector sees the stored text object itself, before any join:
    # the traversal visits tag, text, tail in that order.
    return gc.get_referents(elem)[1]


def make_comment(text):
    node = Element("!comment")
    node.text = text
    return node


def make_pi(target, text):
    node = Element("?pi")
    node.text = "%s %s" % (target, text)
    return node


def started(tag, chunks):
    """A fresh builder inside a started tag element, with chunks handed to data()."""
    tb = TreeBuilder()
    elem = tb.start(tag, {})
    for chunk in chunks:
        tb.data(chunk)
    return tb, elem


class Node:
    """A tree node of another type, as an element factory may return."""

    def __init__(self, tag, attrib):
        self.tag = tag
        self.attrib = attrib
        self.text = None
        self.tail = None
        self.children = []

    def append(self, child):
        self.children.append(child)


class Defaults:
    """Runs a block with the given module default factories, then restores them."""

    def __init__(self, comment_factory, pi_factory):
        self.new = (comment_factory, pi_factory)

    def __enter__(self):
        self.old = _sylvex._set_factories(*self.new)

    def __exit__(self, *exc):
        _sylvex._set_factories(*self.old)


class Building(unittest.TestCase):
    def test_worked_trace(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        self.assertIs(type(a), Element)
        self.assertIsNone(tb.data("x"))
        b = tb.start("b", {"k": "v"})
        self.assertIs(tb.end("b"), b)
        tb.data("y")
        self.assertIs(tb.end("ignored"), a)
        self.assertIs(tb.close(), a)
        self.assertEqual((a.tag, a.text, a.tail, len(a)), ("a", "x", None, 1))
        self.assertIs(a[0], b)
        self.assertEqual((b.text, b.tail, b.attrib), (None, "y", {"k": "v"}))
        # close ends nothing: it can be asked again.
        self.assertIs(tb.close(), a)

    def test_close_without_root(self):
        self.assertIsNone(TreeBuilder().close())

    def test_start_keeps_the_given_attribute_dict(self):
        attrs = {"k": "v"}
        tb = TreeBuilder()
        self.assertIs(tb.start("a", attrs).attrib, attrs)

    def test_data_placement(self):
        tb = TreeBuilder()
        tb.data("dropped before the root")
        a = tb.start("a", {})
        self.assertIsNone(a.text)
        tb.end("a")
        tb.data("after")
        # close places nothing: the data stays pending.
        self.assertIs(tb.close(), a)
        self.assertIsNone(a.tail)
        # A comment (not inserted) flushes it into the root's tail.
        self.assertEqual(tb.comment("c"), "c")
        self.assertEqual(a.tail, "after")

    def test_runs_separated_by_uninserted_comment_and_pi(self):
        for first in (["x"], ["x", "y"]):
            with self.subTest(first=first):
                tb, a = started("a", first)
                tb.comment("c")
                tb.data("z")
                tb.pi("t", "p")
                tb.data("w")
                tb.end("a")
                self.assertEqual(a.text, "".join(first) + "zw")

    def test_comment_and_pi_inside_an_element(self):
        # Inserted, they take the data after them as tail; by default the
        # factories still run but all data joins the element's text.
        rows = [
            ({"insert_comments": True, "insert_pis": True}, "x", ("y", "z")),
            ({}, "xyz", (None, None)),
        ]
        for flags, text, tails in rows:
            with self.subTest(flags=flags):
                tb = TreeBuilder(comment_factory=make_comment, pi_factory=make_pi, **flags)
                a = tb.start("a", {})
                tb.data("x")
                c = tb.comment("note")
                tb.data("y")
                p = tb.pi("target", "body")
                tb.data("z")
                tb.end("a")
                self.assertEqual(a.text, text)
                self.assertEqual(list(a), [c, p] if flags else [])
                self.assertEqual((c.tag, c.text, c.tail), ("!comment", "note", tails[0]))
                self.assertEqual((p.text, p.tail), ("target body", tails[1]))

    def test_top_level_comment_and_pi_are_not_inserted(self):
        tb = TreeBuilder(
            comment_factory=make_comment, pi_factory=make_pi, insert_comments=True, insert_pis=True
        )
        before = tb.comment("before")
        a = tb.start("a", {})
        tb.end("a")
        tb.data("t1")
        after = tb.comment("after")
        tb.data("t2")
        pi = tb.pi("x", "y")
        self.assertEqual(len(a), 0)
        # The root stays the tail target across both top-level nodes.
        self.assertEqual(a.tail, "t1t2")
        for node in (before, after, pi):
            self.assertIs(type(node), Element)
            self.assertIsNone(node.tail)

    def test_comment_and_pi_without_factories(self):
        tb = TreeBuilder()
        text = object()
        self.assertIs(tb.comment(text), text)
        self.assertEqual(tb.pi("target", "text"), ("target", "text"))
        self.assertEqual(tb.pi("target"), ("target", None))

    def test_end_closes_whatever_is_open(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        b = tb.start("b", {})
        self.assertIs(tb.end("a"), b)
        self.assertIs(tb.end(None), a)


class CharacterData(unittest.TestCase):
    def test_three_chunks_make_one_join_flagged_list(self):
        tb, a = started("a", "xyz")
        tb.end("a")
        self.assertEqual(raw_text(a), ["x", "y", "z"])
        text = a.text
        self.assertEqual(text, "xyz")
        self.assertIs(a.text, text)
        self.assertIs(raw_text(a), text)

    def test_runs_split_by_markup_join_whole(self):
        # Runs after a comment or PI that stays out of the tree extend the
        # text or tail already stored, on every kind of node.
        class Sub(Element):
            pass

        doc = b"<a>x&amp;y<!--c-->z<?p d?>w<b/>t<!--c-->u&#233;<c>v</c></a>"
        for label, factory in (("exact", None), ("subclass", Sub)):
            with self.subTest(label):
                parser = _sylvex.XMLParser(target=TreeBuilder(element_factory=factory))
                parser.feed(doc)
                a = parser.close()
                self.assertEqual(a.text, "x&yzw")
                self.assertEqual(a[0].tail, "tu\u00e9")
                self.assertEqual(a[1].text, "v")

    def test_lone_chunk_is_stored_unchanged(self):
        chunk = "".join(["ab", "c"])
        tb = TreeBuilder()
        a = tb.start("a", {})
        tb.data(chunk)
        b = tb.start("b", {})
        tb.end("b")
        tb.data(chunk)
        tb.end("a")
        self.assertIs(a.text, chunk)
        self.assertIs(b.tail, chunk)

    def test_tail_chunks_are_joined_on_read(self):
        tb = TreeBuilder()
        tb.start("a", {})
        b = tb.start("b", {})
        tb.end("b")
        tb.data("p")
        tb.data("q")
        tb.end("a")
        self.assertEqual(b.tail, "pq")

    def test_second_run_extends_the_flagged_list(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        tb.data("x")
        tb.data("y")
        tb.comment("c")
        flagged = raw_text(a)
        tb.data("z")
        tb.data("w")
        tb.end("a")
        self.assertIs(raw_text(a), flagged)
        self.assertEqual(flagged, ["x", "y", "z", "w"])
        self.assertEqual(a.text, "xyzw")

    def test_single_byte_chunks_grow_one_bytes_object(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        # A fresh one-byte bytes object; b"a" itself is a shared singleton.
        tb.data((97).to_bytes(1, "big"))
        tb.data(b"b")
        tb.data(b"c")
        tb.end("a")
        self.assertIs(type(a.text), bytes)
        self.assertEqual(a.text, b"abc")

    def test_bytes_chunks_that_start_a_list(self):
        kept = bytes(bytearray(b"a"))  # still referenced here
        cases = [
            ("shared first chunk", lambda: kept, b"b"),
            ("singleton first chunk", lambda: b"a", b"b"),
            ("longer second chunk", lambda: bytes(bytearray(b"ab")), b"cd"),
            ("str second chunk", lambda: bytes(bytearray(b"ab")), "c"),
        ]
        for label, first, second in cases:
            with self.subTest(label):
                tb = TreeBuilder()
                a = tb.start("a", {})
                tb.data(first())
                tb.data(second)
                tb.end("a")
                self.assertEqual(raw_text(a), [first(), second])
                # A list holding bytes does not join into a str; it stays.
                with self.assertRaises(TypeError):
                    a.text
                self.assertEqual(raw_text(a), [first(), second])
        self.assertEqual(kept, b"a")

    def test_list_as_first_chunk_is_gathered_into(self):
        first = ["p"]
        tb = TreeBuilder()
        a = tb.start("a", {})
        tb.data(first)
        tb.data("q")
        tb.end("a")
        self.assertEqual(first, ["p", "q"])
        self.assertIs(raw_text(a), first)
        self.assertEqual(a.text, "pq")

    def test_non_str_chunk(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        tb.data(5)
        tb.start("b", {})
        self.assertEqual(a.text, 5)
        # Flushing onto a text already set: neither the list extension (a
        # flagged text) nor the join (a plain text) takes an integer.
        for before in (["x", "y"], ["x"]):
            with self.subTest(before=before):
                tb, b = started("b", before)
                tb.comment("flush")
                tb.data(5)
                for _ in range(2):  # still pending, still refused
                    with self.assertRaises(TypeError):
                        tb.end("b")
                # Once the text is free again, the pending integer lands there.
                b.text = None
                self.assertIs(tb.end("b"), b)
                self.assertEqual(b.text, 5)

    def test_bytes_growth_failure_keeps_the_gathered_bytes(self):
        proc = run_python("""
            import _testcapi
            from _sylvex import TreeBuilder
            tb = TreeBuilder()
            a = tb.start("a", {})
            tb.data(bytes(bytearray(b"xy")))
            _testcapi.set_nomemory(0, 0)
            try:
                tb.data(b"z")
            except MemoryError:
                outcome = "MemoryError"
            else:
                outcome = "grew"
            finally:
                _testcapi.remove_mem_hooks()
            tb.data(b"w")
            tb.end("a")
            print(outcome, a.text)
        """)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.split(), ["MemoryError", "b'xyw'"])


class ChunkListsAndTheCollector(unittest.TestCase):
    @staticmethod
    def stored_text(elem):
        lists = [o for o in gc.get_referents(elem) if type(o) is list]
        return lists[0] if lists else None

    def test_string_chunks_stay_out_of_the_collector(self):
        b, root = started("r", ("a", "b", "c"))
        b.end("r")
        chunks = self.stored_text(root)
        self.assertEqual(chunks, ["a", "b", "c"])
        self.assertFalse(gc.is_tracked(chunks))
        self.assertEqual(root.text, "abc")

    def test_a_chunk_that_can_form_a_cycle_is_collected(self):
        for first in (True, False):
            with self.subTest(first=first):
                b = TreeBuilder()
                root = b.start("r", {})
                node = Element("n")
                node.append(root)  # root -> chunk list -> node -> root
                for chunk in ("x", node, "y") if not first else (node, "x"):
                    b.data(chunk)
                b.end("r")
                chunks = self.stored_text(root)
                self.assertTrue(gc.is_tracked(chunks))
                ref = weakref.ref(root)
                del b, root, node, chunks
                gc.collect()
                self.assertIsNone(ref())

    def test_extending_an_untracked_list_with_a_node_tracks_it(self):
        b = TreeBuilder()
        root = b.start("r", {})
        b.data("a")
        b.data("b")
        b.comment("c")  # not inserted: flushes into the text, more data extends it
        # A lone pending chunk extends the list by its items: here a node's children.
        node = Element("n")
        child = Element("k")
        node.append(child)
        b.data(node)
        b.end("r")
        chunks = self.stored_text(root)
        self.assertEqual(chunks, ["a", "b", child])
        self.assertTrue(gc.is_tracked(chunks))

    def test_a_collection_while_the_chunk_list_is_made(self):
        # Making the list may run the collector, whose finalisers may flush
        # the pending chunk away: the new chunk goes where data goes now.
        state = {}

        def setup():
            state.clear()
            tb = state["tb"] = TreeBuilder()
            state["root"] = tb.start("r", {})
            tb.data("".join(["x", "y"]))  # held by the builder alone

        collect_inside(lambda: state["tb"].data("z"), lambda: state["tb"].end("r"), setup)
        tb, root = state.pop("tb"), state.pop("root")
        if COLLECTS_DURING_NATIVE_CALLS:
            self.assertEqual(root.text, "xy")
            tb.comment("c")
            self.assertEqual(root.tail, "z")
            expected = ("xy", "z")
        else:
            # The collection ran after data(): "z" had joined the text.
            self.assertEqual(root.text, "xyz")
            tb.comment("c")
            expected = ("xyz", None)
        del tb
        gc.collect()
        self.assertEqual((root.text, root.tail), expected)


class FreshElementsAndTheCollector(unittest.TestCase):
    """Elements the parser builds stay out of the collector only while the
    builder alone can reach them."""

    DOC = b"<r><a x='1'><b/>t</a><!--c--><?p d?><c>u<d/></c></r>"

    def parse(self, doc, events=None, target=None, pieces=1):
        target = TreeBuilder() if target is None else target
        # Kept alive: its release alone must not be what tracks the elements.
        self.target = target
        p = self.parser = _sylvex.XMLParser(target=target)
        queue = collections.deque()
        if events is not None:
            p._setevents(queue, events)
        step = max(1, len(doc) // pieces)
        seen = []
        for i in range(0, len(doc), step):
            p.feed(doc[i : i + step])
            seen.extend(queue)
            queue.clear()
        root = p.close()
        seen.extend(queue)
        return root, seen

    def assert_all_tracked(self, elems):
        untracked = [e.tag for e in elems if not gc.is_tracked(e)]
        self.assertEqual(untracked, [])

    def test_every_element_a_caller_can_reach_is_tracked(self):
        for events in (
            None,
            ("end",),
            ("start",),
            ("start", "end"),
            ("start-ns",),
            ("comment", "pi"),
        ):
            for pieces in (1, 7, len(self.DOC)):
                with self.subTest(events=events, pieces=pieces):
                    root, seen = self.parse(self.DOC, events, pieces=pieces)
                    self.assertEqual([e.tag for e in root.iter()], ["r", "a", "b", "c", "d"])
                    self.assert_all_tracked(root.iter())
                    self.assert_all_tracked(e for _, e in seen if isinstance(e, Element))

    def test_elements_seen_through_events_are_tracked_when_seen(self):
        # An event consumer may keep the element and make a cycle before
        # the parse ends.
        target = TreeBuilder()
        p = _sylvex.XMLParser(target=target)
        untracked = []

        class Queue(list):
            def append(self, event):
                if not gc.is_tracked(event[1]):
                    untracked.append(event)
                list.append(self, event)

        p._setevents(Queue(), ("start", "end"))
        p.feed(self.DOC)
        p.close()
        self.assertEqual(untracked, [])

    def test_a_factory_reaching_the_tree_mid_parse_sees_tracked_elements(self):
        seen = []

        def comment(text):
            # The builder hands out the tree built so far.
            seen.extend(builder.close().iter())
            return make_comment(text)

        builder = TreeBuilder(comment_factory=comment, insert_comments=True)
        root, _ = self.parse(self.DOC, target=builder)
        self.assertEqual([e.tag for e in seen], ["r", "a", "b"])
        self.assert_all_tracked(seen)
        self.assert_all_tracked(root.iter())

    def test_cycles_made_after_parsing_or_through_events_are_collected(self):
        def after_parse():
            root, _ = self.parse(self.DOC)
            root[0].attrib["up"] = root  # root -> a -> attrib -> root
            return root

        def through_events():
            root, seen = self.parse(self.DOC, ("start",), pieces=5)
            for _, elem in seen:
                elem.attrib["self"] = elem
            return root

        for make in (after_parse, through_events):
            with self.subTest(make.__name__):
                root = make()
                refs = [weakref.ref(e) for e in root.iter()]
                del root, self.target, self.parser
                gc.collect()
                self.assertEqual([r() for r in refs if r() is not None], [])

    def test_unfinished_and_failed_parses_release_their_elements(self):
        def unfinished():
            p = _sylvex.XMLParser(target=TreeBuilder())
            p.feed(self.DOC[:30])

        def failed():
            p = _sylvex.XMLParser(target=TreeBuilder())
            try:
                p.feed(self.DOC[:30] + b"</wrong>")
            except _sylvex.ParseError:
                pass

        def builder_in_a_cycle():
            # The builder reaches itself through its factory: only the
            # collector frees the half-built tree.
            builder = TreeBuilder(comment_factory=lambda text: builder and make_comment(text))
            p = _sylvex.XMLParser(target=builder)
            p.feed(self.DOC[:30])

        for workload in (unfinished, failed, builder_in_a_cycle):
            with self.subTest(workload.__name__):
                assert_no_leak(self, workload)


class Construction(unittest.TestCase):
    def test_method_signatures(self):
        expected = {
            "data": "($self, data, /)",
            "start": "($self, tag, attrs, /)",
            "end": "($self, tag, /)",
            "comment": "($self, text, /)",
            "pi": "($self, target, text=None, /)",
            "close": "($self, /)",
        }
        assert_signatures(self, TreeBuilder, expected)
        self.assertEqual(TreeBuilder.__module__, "xml.sylvex.Sylvex")
        self.assertEqual(TreeBuilder.__name__, "TreeBuilder")

    def test_argument_errors(self):
        tb = TreeBuilder()
        cases = [
            (lambda: TreeBuilder(None, None), "TreeBuilder"),
            (lambda: TreeBuilder(bogus=1), "TreeBuilder"),
            (lambda: TreeBuilder(None, element_factory=None), "TreeBuilder"),
            (lambda: TreeBuilder(None, make_comment), "TreeBuilder"),
            (lambda: tb.start("a"), r"start expected 2 arguments, got 1"),
            (lambda: tb.start("a", [], 1), r"start expected 2 arguments, got 3"),
            (lambda: tb.start("a", []), r"start\(\) argument 2 must be dict, not list"),
            (lambda: tb.pi(), r"pi expected at least 1 argument, got 0"),
            (lambda: tb.pi("a", "b", "c"), r"pi expected at most 2 arguments, got 3"),
            (lambda: tb.data(), r"takes exactly one argument"),
            (lambda: tb.close(1), r"takes no arguments"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaisesRegex(TypeError, message):
                    call()
        self.assertIsNone(tb.close())

    def test_attrs_may_be_a_dict_subclass(self):
        class D(dict):
            pass

        attrs = D(k="v")
        self.assertIs(TreeBuilder().start("a", attrs).attrib, attrs)

    def test_none_element_factory_makes_elements_directly(self):
        self.assertIs(type(TreeBuilder(None).start("a", {})), Element)

    def test_non_callable_factory_fails_at_first_use(self):
        tb = TreeBuilder(comment_factory=5, insert_comments=True)
        tb.start("a", {})
        with self.assertRaisesRegex(TypeError, "'int' object is not callable"):
            tb.comment("c")

    def test_failing_flag_leaves_the_factories(self):
        class Bad:
            def __bool__(self):
                raise ZeroDivisionError

        tb = TreeBuilder(comment_factory=make_comment, insert_comments=True)
        for kw in ("insert_comments", "insert_pis"):
            with self.assertRaises(ZeroDivisionError):
                tb.__init__(comment_factory=None, **{kw: Bad()})
        a = tb.start("a", {})
        c = tb.comment("kept")
        self.assertEqual((c.tag, list(a)), ("!comment", [c]))

    def test_module_defaults(self):
        f_calls, g_calls = [], []

        def f(text):
            f_calls.append(text)
            return make_comment(text)

        def g(target, text):
            g_calls.append(target)
            return make_pi(target, text)

        with Defaults(None, None):
            plain = TreeBuilder(insert_comments=True, insert_pis=True)
            with Defaults(f, g):
                defaulted = TreeBuilder(insert_comments=True)
                explicit = TreeBuilder(comment_factory=make_comment, insert_comments=True)
            later = TreeBuilder(insert_comments=True)

        # No default: the text and the tuple come back, nothing is inserted.
        a = plain.start("a", {})
        self.assertEqual((plain.comment("c"), plain.pi("t", "x")), ("c", ("t", "x")))
        self.assertEqual(len(a), 0)

        # Defaults in force at construction: f is inserted, g is not.
        a = defaulted.start("a", {})
        c = defaulted.comment("c")
        p = defaulted.pi("t", "x")
        self.assertEqual((f_calls, g_calls, list(a)), (["c"], ["t"], [c]))
        self.assertEqual(p.tag, "?pi")

        # An explicit factory wins over the default.
        a = explicit.start("a", {})
        explicit.comment("c2")
        explicit.pi("t2", "x")
        self.assertEqual((f_calls, g_calls, len(a)), (["c"], ["t", "t2"], 1))

        # Restoring the defaults after construction does not reach builders.
        self.assertEqual(later.comment("c3"), "c3")
        self.assertEqual(f_calls, ["c"])

    def test_init_again_mid_build(self):
        with Defaults(None, None):
            tb = TreeBuilder()
            a = tb.start("a", {})
            b = tb.start("b", {})
            tb.data("x")
            tb.__init__(comment_factory=make_comment, insert_comments=True)
            c = tb.comment("c")
            self.assertEqual((b.text, list(b)), ("x", [c]))
            tb.__init__()
            self.assertEqual(tb.comment("plain"), "plain")
            tb.end("b")
            self.assertIs(tb.end("a"), a)
            self.assertIs(tb.close(), a)
            self.assertEqual(list(a), [b])

    def test_subclass(self):
        class Sub(TreeBuilder):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.extra = 1

        tb = Sub(comment_factory=make_comment, insert_comments=True)
        a = tb.start("a", {})
        tb.comment("c")
        tb.end("a")
        self.assertEqual((tb.extra, len(a)), (1, 1))

    def test_collector(self):
        class Factory:
            collected = False

            def __call__(self, tag, attrib):
                return Element(tag, attrib)

            def __del__(self):
                Factory.collected = True

        factory = Factory()
        tb = TreeBuilder(factory)
        factory.builder = tb  # a cycle through the builder
        tb.start("a", {})
        # The stack list handed out by the collector is a valid list.
        for obj in gc.get_referents(tb):
            if type(obj) is list:
                self.assertEqual(len(list(obj)), len(obj))
                repr(obj)
        del factory, tb, obj
        gc.collect()
        self.assertTrue(Factory.collected)


class Errors(unittest.TestCase):
    def test_multiple_elements_on_top_level(self):
        tb = TreeBuilder()
        a = tb.start("a", {})
        tb.end("a")
        tb.data("t")
        for _ in range(2):
            with self.assertRaises(_sylvex.ParseError) as cm:
                tb.start("b", {})
            self.assertEqual(cm.exception.args, ("multiple elements on top level",))
            self.assertFalse(hasattr(cm.exception, "code"))
            self.assertFalse(hasattr(cm.exception, "position"))
        # The pending data was flushed before the refusal.
        self.assertEqual(a.tail, "t")
        self.assertIs(tb.close(), a)

    def test_pop_from_empty_stack(self):
        tb = TreeBuilder()
        with self.assertRaisesRegex(IndexError, "^pop from empty stack$"):
            tb.end("a")
        a = tb.start("a", {})
        tb.end("a")
        tb.data("t")
        with self.assertRaisesRegex(IndexError, "^pop from empty stack$"):
            tb.end("a")
        self.assertEqual(a.tail, "t")

    def test_raising_factories(self):
        def element_factory(tag, attrib):
            if tag == "bad":
                raise ValueError("element")
            return Element(tag, attrib)

        def comment_factory(text):
            raise ValueError("comment")

        def pi_factory(target, text):
            raise ValueError("pi")

        tb = TreeBuilder(
            element_factory,
            comment_factory=comment_factory,
            pi_factory=pi_factory,
            insert_comments=True,
            insert_pis=True,
        )
        a = tb.start("a", {})
        attrs = {"k": "v"}
        refs = sys.getrefcount(attrs)
        for i, (call, message) in enumerate(
            [
                (lambda: tb.start("bad", attrs), "element"),
                (lambda: tb.comment("c"), "comment"),
                (lambda: tb.pi("t", "x"), "pi"),
            ]
        ):
            tb.data(str(i))
            with self.assertRaisesRegex(ValueError, message):
                call()
        self.assertEqual(sys.getrefcount(attrs), refs)
        # Each call flushed its data before failing; nothing else changed.
        self.assertEqual((a.text, len(a)), ("012", 0))
        self.assertIs(tb.end("a"), a)
        self.assertIs(tb.close(), a)


class ForeignNodes(unittest.TestCase):
    def test_nodes_of_another_type(self):
        tb = TreeBuilder(Node)
        r = tb.start("r", {"k": "v"})
        tb.data("x")
        c = tb.start("c", {})
        tb.end("c")
        tb.data("y")
        tb.data("z")
        tb.end("r")
        self.assertIs(tb.close(), r)
        self.assertEqual((r.attrib, r.text, r.children), ({"k": "v"}, "x", [c]))
        self.assertEqual((c.attrib, c.text, c.tail), ({}, None, "yz"))
        # Text already set on such a node is extended by addition.
        tb = TreeBuilder(Node)
        r = tb.start("r", {})
        tb.data("a")
        tb.comment("flush")
        tb.data("b")
        tb.end("r")
        self.assertEqual(r.text, "ab")

    def test_foreign_node_under_an_exact_element(self):
        def factory(tag, attrib):
            return Element(tag, attrib) if tag == "e" else Node(tag, attrib)

        tb = TreeBuilder(factory)
        e = tb.start("e", {})
        tb.data("x")
        with self.assertRaisesRegex(TypeError, r'^expected an Element, not "Node"$'):
            tb.start("n", {})
        self.assertEqual((e.text, len(e)), ("x", 0))
        self.assertIs(tb.end("e"), e)

        # Comment and PI nodes are refused the same way.
        tb = TreeBuilder(
            comment_factory=lambda t: Node("c", {}),
            pi_factory=lambda t, x: Node("p", {}),
            insert_comments=True,
            insert_pis=True,
        )
        e = tb.start("e", {})
        for call in (lambda: tb.comment("c"), lambda: tb.pi("p", "x")):
            with self.assertRaisesRegex(TypeError, r'^expected an Element, not "Node"$'):
                call()
        tb.data("t")
        tb.end("e")
        self.assertEqual((e.text, len(e)), ("t", 0))

    def test_node_without_text_keeps_data_pending(self):
        class Bare:
            __slots__ = ()

            def __init__(self, tag, attrib):
                pass

        tb = TreeBuilder(Bare)
        tb.start("r", {})
        tb.data("x")
        with self.assertRaises(AttributeError):
            tb.end("r")
        with self.assertRaises(AttributeError):
            tb.end("r")

    def test_parent_append_without_or_raising(self):
        class NoAppend(Node):
            append = None

        class Raising(Node):
            def append(self, child):
                raise KeyError("append")

        for cls, exc in ((NoAppend, TypeError), (Raising, KeyError)):
            with self.subTest(cls=cls.__name__):
                tb = TreeBuilder(cls)
                r = tb.start("r", {})
                with self.assertRaises(exc):
                    tb.start("c", {})
                tb.data("x")
                self.assertIs(tb.end("r"), r)
                self.assertEqual(r.text, "x")

    def test_callbacks_into_the_builder(self):
        # Appends and text stores that call back into the same builder must
        # not crash or leak; the tree ends consistent with what was called.
        tb = None

        class EndsParent(Node):
            def append(self, child):
                super().append(child)
                tb.end("parent")

        class StartsSibling(Node):
            def append(self, child):
                super().append(child)
                if child.tag == "c":
                    tb.start("sib", {})
                    tb.data("s")
                    tb.end("sib")

        class DataOnText(Node):
            calls = 0

            @property
            def text(self):
                return self.__dict__.get("_text")

            @text.setter
            def text(self, value):
                self.__dict__["_text"] = value
                if value is not None and not DataOnText.calls:
                    DataOnText.calls += 1
                    tb.data("again")
                    tb.comment("flush")

        tb = TreeBuilder(EndsParent)
        r = tb.start("r", {})
        c = tb.start("c", {})
        self.assertIs(tb.end("c"), c)
        self.assertEqual(r.children, [c])
        with self.assertRaises(IndexError):
            tb.end("r")

        tb = TreeBuilder(StartsSibling)
        r = tb.start("r", {})
        c = tb.start("c", {})
        tb.end("c")
        tb.end("r")
        self.assertEqual([n.tag for n in r.children], ["c", "sib"])
        self.assertEqual(r.children[1].text, "s")

        tb = TreeBuilder(DataOnText)
        r = tb.start("r", {})
        tb.data("x")
        tb.start("c", {})
        tb.end("c")
        tb.end("r")
        self.assertEqual(r.text, "xagain")

    def test_data_during_a_text_store_starts_a_new_run(self):
        # A node whose text or tail store feeds the same builder: the data
        # being stored has left the builder, so it lands once, and what the
        # store delivered goes where data after the element goes.
        tb = None

        class Feeding(Node):
            failures = 0

            @property
            def text(self):
                return self.__dict__.get("_text")

            @text.setter
            def text(self, value):
                if value == "xq":
                    tb.data("zz")
                    if Feeding.failures:
                        Feeding.failures -= 1
                        raise KeyError("store")
                self.__dict__["_text"] = value

        tb = TreeBuilder(Feeding)
        r = tb.start("r", {})
        a = tb.start("a", {})
        tb.data("x")
        tb.data("q")
        tb.end("a")
        tb.end("r")
        self.assertEqual((r.text, a.text, a.tail), (None, "xq", "zz"))

        # A store that fails keeps the data pending, ahead of what it delivered.
        Feeding.failures = 1
        tb = TreeBuilder(Feeding)
        tb.start("r", {})
        a = tb.start("a", {})
        tb.data("xq")
        with self.assertRaises(KeyError):
            tb.end("a")
        tb.end("a")
        self.assertEqual(a.text, "xqzz")


class Leaks(unittest.TestCase):
    def test_error_paths_release_what_they_made(self):
        def element_factory(tag, attrib):
            if tag == "bad":
                raise ValueError(tag)
            return Node(tag, attrib) if tag == "node" else Element(tag, attrib)

        def raising(*args):
            raise ValueError("factory")

        def workload():
            tb = TreeBuilder(
                element_factory,
                comment_factory=make_comment,
                pi_factory=raising,
                insert_comments=True,
                insert_pis=True,
            )
            with self.assertRaises(IndexError):
                tb.end("x")
            tb.start("a", {"k": "v"})
            for tag in ("bad", "node"):
                tb.data("x")
                with self.assertRaises((ValueError, TypeError)):
                    tb.start(tag, {"k": "v"})
            tb.start("e", {})
            tb.data(bytes(bytearray(b"ab")))
            tb.data(b"c")
            tb.end("e")
            c = tb.comment("c")
            tb.data("y")
            with self.assertRaises(ValueError):
                tb.pi("t", "x")
            tb.data(3)
            with self.assertRaises(TypeError):
                tb.end("a")
            c.tail = None
            tb.end("a")
            with self.assertRaises(_sylvex.ParseError):
                tb.start("b", {})
            tb.close()

        assert_no_leak(self, workload)


class Depth(unittest.TestCase):
    def test_more_than_twenty_levels(self):
        tb = TreeBuilder()
        opened = [tb.start("e%d" % i, {}) for i in range(50)]
        for i in reversed(range(50)):
            tb.data("t%d" % i)
            self.assertIs(tb.end("e"), opened[i])
        root = tb.close()
        self.assertIs(root, opened[0])
        node = root
        for i in range(1, 50):
            self.assertEqual(len(node), 1)
            node = node[0]
            self.assertIs(node, opened[i])
            self.assertEqual(node.tail, "t%d" % (i - 1))
        # Every level is closed: nothing is open and the top level is current.
        with self.assertRaises(IndexError):
            tb.end("e")
        with self.assertRaises(_sylvex.ParseError):
            tb.start("again", {})
        # The stack list is written by index: a second descent reuses it.
        tb = TreeBuilder()
        r = tb.start("r", {})
        for _ in range(2):
            for _ in range(30):
                tb.start("x", {})
            for _ in range(30):
                tb.end("x")
        self.assertIs(tb.end("r"), r)
        self.assertEqual(len(r), 2)

    def test_hundred_thousand_levels_built_and_released(self):
        tb = TreeBuilder()
        root = tb.start("r", {})
        for _ in range(100000):
            tb.start("e", {})
        for _ in range(100000):
            tb.end("e")
        tb.end("r")
        self.assertIs(tb.close(), root)
        probe = weakref.ref(root)
        del root, tb
        self.assertIsNone(probe())


if __name__ == "__main__":
    unittest.main()
