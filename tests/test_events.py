"""Parse events: XMLParser._setevents, the tuples its builder delivers, the
native event queue and the stream that reads it."""

import collections
import gc
import random
import unittest
import weakref

from _sylvex import Element, TreeBuilder, XMLParser, _EventBuffer, _EventStream
from support import COLLECTS_DURING_NATIVE_CALLS, collect_inside

ALL = ["start", "end", "start-ns", "end-ns", "comment", "pi"]

DOC = [
    b"<?xml version='1.0'?><r xmlns='urn:d' xmlns:p='urn:p'>",
    b"<p:a k='v'>text<b/>tail</p:a>",
    b"<!--note--><?go now?>",
    b"</r>",
]


def brief(event):
    """An event tuple with its element replaced by the element's tag."""
    name, payload = event
    return (name, payload.tag if isinstance(payload, Element) else payload)


class Events(unittest.TestCase):
    def test_all_events_in_document_order_after_each_feed(self):
        p = XMLParser()
        q = []
        self.assertIsNone(p._setevents(q, ALL))
        seen = []
        for piece in DOC:
            p.feed(piece)
            seen.append([brief(e) for e in q])
            del q[:]
        root = p.close()
        self.assertEqual(
            seen,
            [
                [("start-ns", ("", "urn:d")), ("start-ns", ("p", "urn:p")), ("start", "{urn:d}r")],
                [
                    ("start", "{urn:p}a"),
                    ("start", "{urn:d}b"),
                    ("end", "{urn:d}b"),
                    ("end", "{urn:p}a"),
                ],
                # No factories: the comment's text and the PI's (target, text).
                [("comment", "note"), ("pi", ("go", "now"))],
                [("end", "{urn:d}r"), ("end-ns", None), ("end-ns", None)],
            ],
        )
        self.assertEqual(q, [])
        self.assertEqual(root.tag, "{urn:d}r")

    def test_payloads_are_the_live_elements(self):
        p = XMLParser()
        q = []
        p._setevents(q, ("start", "end"))
        p.feed(b"<a><b>x</b>y")
        (_, a), (_, b), (_, b_end) = q
        self.assertIs(b, b_end)
        self.assertEqual((b.text, b.tail), ("x", None))  # text complete at end, tail not yet
        self.assertIs(a[0], b)
        p.feed(b"</a>")
        self.assertIs(p.close(), a)
        self.assertEqual(b.tail, "y")

    def test_names_are_the_callers_objects(self):
        start, end, ns = b"start", b"end", "start-ns"
        end_again = "".join(["e", "nd"])
        cases = [
            ([start, end], {"start": start, "end": end}),
            # A name listed twice: the later item is the one carried.
            ([end, ns, end_again], {"start-ns": ns, "end": end_again}),
        ]
        for names, expected in cases:
            with self.subTest(names=names):
                p = XMLParser()
                q = []
                p._setevents(q, names)
                p.feed(b"<a xmlns='u'><b/></a>")
                p.close()
                for name, _ in q:
                    key = name.decode() if isinstance(name, bytes) else name
                    self.assertIs(name, expected[key])
                self.assertEqual(
                    {n.decode() if isinstance(n, bytes) else n for n, _ in q}, set(expected)
                )

    def test_none_means_end_only_and_replaces_earlier_settings(self):
        p = XMLParser()
        first = []
        p._setevents(first, ALL)
        q = []
        p._setevents(q)  # turns off everything, including the handlers' events
        p.feed(b"<a xmlns='u'><!--c--><?p?><b/></a>")
        p.close()
        self.assertEqual(first, [])
        self.assertEqual([brief(e) for e in q], [("end", "{u}b"), ("end", "{u}a")])
        self.assertIs(q[0][0], q[1][0])
        self.assertEqual(type(q[0][0]), str)

    def test_empty_sequence_and_generator(self):
        p = XMLParser()
        q = []
        p._setevents(q, [])
        p.feed(b"<a/>")
        self.assertEqual(q, [])
        p._setevents(q, (n for n in ["comment"]))
        p.feed(b"<!--c-->")
        p.close()
        self.assertEqual(q, [("comment", "c")])

    def test_builder_with_factories(self):
        b = TreeBuilder(
            comment_factory=lambda t: Element("!", {"t": t}),
            pi_factory=lambda t, d: Element("?", {"t": t}),
            insert_comments=True,
        )
        p = XMLParser(target=b)
        q = []
        p._setevents(q, ["comment", "pi"])
        p.feed(b"<a><!--c--><?x y?></a>")
        root = p.close()
        (c_name, c), (pi_name, pi) = q
        self.assertEqual(
            (c_name, c.tag, c.get("t"), pi_name, pi.tag), ("comment", "!", "c", "pi", "?")
        )
        self.assertEqual(list(root), [c])  # comments inserted, PIs only reported

    def test_errors(self):
        class NoAppend:
            pass

        cases = [
            (("q",), AttributeError, "'str' object has no attribute 'append'"),
            (([], 5), TypeError, "events must be a sequence"),
            (([], ["start", 5]), ValueError, "invalid events sequence"),
            (([], ["start", "\udc80"]), ValueError, "invalid events sequence"),
            (([], ["start", bytearray(b"end")]), ValueError, "invalid events sequence"),
            (([], ["start", "bogus"]), ValueError, "unknown event 'bogus'"),
            (([], ["start", b"Start"]), ValueError, "unknown event 'Start'"),
            ((), TypeError, "_setevents expected at least 1 argument, got 0"),
            (([], None, None), TypeError, "_setevents expected at most 2 arguments, got 3"),
        ]
        for args, exc, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    XMLParser()._setevents(*args)
                self.assertEqual(str(cm.exception), message)

        class Sub(TreeBuilder):
            pass

        for target in (Sub(), object()):
            with self.assertRaises(TypeError) as cm:
                XMLParser(target=target)._setevents([])
            self.assertEqual(
                str(cm.exception), "event handling only supported for Sylvex.TreeBuilder targets"
            )
        with self.assertRaises(ValueError) as cm:
            XMLParser.__new__(XMLParser)._setevents([])
        self.assertEqual(str(cm.exception), "XMLParser.__init__() wasn't called")

    def test_partial_failure_keeps_earlier_items_and_their_handlers(self):
        for bad in ("bogus", 5):
            with self.subTest(bad=bad):
                p = XMLParser()
                q = []
                with self.assertRaises(ValueError):
                    p._setevents(q, ["comment", "start-ns", bad, "end"])
                p.feed(b"<a xmlns:x='u'><!--c--></a>")
                p.close()
                self.assertEqual(q, [("start-ns", ("x", "u")), ("comment", "c")])

    def test_queue_without_append_keeps_earlier_queue(self):
        p = XMLParser()
        q = []
        p._setevents(q, ["end"])
        with self.assertRaises(AttributeError):
            p._setevents(object(), ["start"])
        p.feed(b"<a/>")
        self.assertEqual([brief(e) for e in q], [("end", "a")])

    def test_raising_queue_stops_the_parse_call(self):
        class Queue(list):
            def append(self, event):
                super().append(event)
                if brief(event) == ("start", "b"):
                    raise KeyError("full")

        p = XMLParser()
        q = Queue()
        p._setevents(q, ["start", "end", "comment"])
        with self.assertRaises(KeyError):
            p.feed(b"<a><b/><!--c--><c/>")
        self.assertEqual([brief(e) for e in q], [("start", "a"), ("start", "b")])

    def test_queue_may_reconfigure_from_inside_the_parse(self):
        second = []

        class Queue(list):
            def append(self, event):
                super().append(event)
                if event[0] == "start":
                    p._setevents(second, ["end"])

        p = XMLParser()
        first = Queue()
        p._setevents(first, ["start"])
        p.feed(b"<a><b/></a>")
        p.close()
        self.assertEqual([brief(e) for e in first], [("start", "a")])
        self.assertEqual([brief(e) for e in second], [("end", "b"), ("end", "a")])

    def test_collection_that_drops_the_event_name_while_the_tuple_is_made(self):
        # Making the event tuple may run the collector, whose finalisers may
        # reconfigure the events and so release the name being delivered.
        state = {}
        first, q = [], []

        def setup():
            state.clear()
            p = state["p"] = XMLParser()
            # "end" events named by a new str only the builder holds
            p._setevents(first)
            state["tb"] = p.target
            state["root"] = p.target.start("r", {})
            # Pairs then come from the allocator, which may start a collection.
            state["pairs"] = [(i, -i) for i in range(2500)]

        collect_inside(
            lambda: state["tb"].end("r"), lambda: state["p"]._setevents(q, ["start"]), setup
        )
        delivered = q
        if not COLLECTS_DURING_NATIVE_CALLS:
            # The collection ran after end(): the event went to the first queue.
            self.assertEqual(q, [])
            delivered = first[-1:]
        self.assertEqual(len(delivered), 1)
        self.assertEqual(delivered[0][0], "end")
        self.assertIs(delivered[0][1], state["root"])


class EventQueue(unittest.TestCase):
    def test_first_in_first_out_against_a_deque(self):
        # Runs of appends and pops of every length: the ring compacts and
        # grows under them.
        rng = random.Random(7)
        q, oracle = _EventBuffer(), collections.deque()
        n = 0
        for _ in range(400):
            for _ in range(rng.randrange(60)):
                q.append(n)
                oracle.append(n)
                n += 1
            for _ in range(rng.randrange(60)):
                if not oracle:
                    break
                self.assertEqual(q.popleft(), oracle.popleft())
            self.assertEqual((len(q), bool(q)), (len(oracle), bool(oracle)))
        q.clear()
        self.assertEqual((len(q), bool(q)), (0, False))
        with self.assertRaises(IndexError) as cm:
            q.popleft()
        self.assertEqual(str(cm.exception), "pop from an empty event queue")
        q.append("again")
        self.assertEqual(q.popleft(), "again")
        for args, kwargs in (((1,), {}), ((), {"size": 1})):
            with self.assertRaises(TypeError):
                _EventBuffer(*args, **kwargs)

    def test_parser_delivers_into_it_as_into_a_list(self):
        into_list, into_queue = [], _EventBuffer()
        for q in (into_list, into_queue):
            p = XMLParser()
            p._setevents(q, ALL)
            for piece in DOC:
                p.feed(piece)
            p.close()
        drained = []
        while into_queue:
            drained.append(into_queue.popleft())
        self.assertEqual([brief(e) for e in drained], [brief(e) for e in into_list])
        self.assertEqual(len(drained), 12)

    def test_switching_between_it_and_a_list(self):
        p = XMLParser()
        q, later = _EventBuffer(), []
        p._setevents(q, ("start", "end"))
        p.feed(b"<a><b/>")
        p._setevents(later, ("end",))
        p.feed(b"</a>")
        p.close()
        self.assertEqual(
            [brief(q.popleft()) for _ in range(len(q))],
            [("start", "a"), ("start", "b"), ("end", "b")],
        )
        self.assertEqual([brief(e) for e in later], [("end", "a")])

    def test_release_that_appends_while_clearing(self):
        q = _EventBuffer()

        class Appends:
            def __del__(self):
                q.append("from a finaliser")

        for _ in range(3):
            q.append(Appends())
        q.clear()
        self.assertEqual([q.popleft() for _ in range(len(q))], ["from a finaliser"] * 3)

    def test_cycle_through_it_is_collected(self):
        class Node:
            pass

        node, q = Node(), _EventBuffer()
        node.q = q
        q.append(("end", node))
        gone = weakref.ref(node)
        del node, q
        gc.collect()
        self.assertIsNone(gone())


class EventStream(unittest.TestCase):
    class Stream(_EventStream):
        def __init__(self, queue, pieces):
            super().__init__(queue)
            self.queue, self.pieces = queue, list(pieces)

        def _refill(self):
            if not self.pieces:
                return False
            piece = self.pieces.pop(0)
            if piece is not None:
                self.queue.append(piece)
            return True

        def _raise(self, exc):
            raise exc

    def test_native_and_other_queues(self):
        held = _EventBuffer()
        held.append(0)
        for queue, expect in (
            (_EventBuffer(), []),
            (held, [0]),
            (collections.deque(), []),
            (collections.deque([0]), [0]),
        ):
            with self.subTest(queue=type(queue).__name__, expect=expect):
                stream = self.Stream(queue, [1, None, 2, ValueError("queued"), 3])
                got = []
                with self.assertRaises(ValueError) as cm:
                    for item in stream:
                        got.append(item)
                self.assertEqual(str(cm.exception), "queued")
                self.assertEqual(got, expect + [1, 2])
                self.assertEqual(list(self.Stream(queue, [4])), [4])

    def test_uninitialised_and_without_popleft(self):
        with self.assertRaises(ValueError) as cm:
            next(_EventStream.__new__(_EventStream))
        self.assertEqual(str(cm.exception), "_EventStream.__init__() wasn't called")
        with self.assertRaises(AttributeError):
            _EventStream([])


if __name__ == "__main__":
    unittest.main()
