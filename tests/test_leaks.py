"""Reference-leak checks: one workload per type, run many times."""

import copy
import pickle
import unittest
from contextlib import suppress

import _sylvex
from _sylvex import Element, TreeBuilder, XMLParser
from leakcheck import assert_no_leak
from support import NullTarget

DOC = (
    b"<?xml version='1.0'?><!DOCTYPE r SYSTEM 'r.dtd'><r xmlns='urn:r' xmlns:p='urn:p'>"
    b"<a p:k='v' x='1'>t&amp;<b>u</b>tail<!--c--><?pi d?></a><a/>&#233;<c>x</c></r>"
)


class RaisingTarget(NullTarget):
    def end(self, tag):
        raise ValueError("no")


class SubBuilder(TreeBuilder):
    pass


def tree(n=20):
    root = Element("root", {"a": "1"})
    for i in range(n):
        child = _sylvex.SubElement(root, "c%d" % (i % 3), k=str(i))
        child.text = "t%d" % i
        child.tail = "tail"
        _sylvex.SubElement(child, "leaf")
    return root


class ElementLeaks(unittest.TestCase):
    def test_construction_and_mutation(self):
        def work():
            e = Element("a", {"x": "1"}, y="2")
            e.set("z", "3")
            e.attrib = {"k": "v"}
            e.text, e.tail = "t", "u"
            e.append(Element("b"))
            e.extend([Element("c"), Element("d")])
            e.insert(0, Element("e"))
            e.remove(e[0])
            e[0] = Element("f")
            del e[1]
            e.get("k"), e.keys(), e.items()
            e.clear()
            cycle = Element("cyc")
            cycle.append(cycle)

        assert_no_leak(self, work)

    def test_errors(self):
        def work():
            e = Element("a")
            for bad in (
                lambda: e.append("x"),
                lambda: e.__setitem__(0, e),
                lambda: e.extend([e, 5]),
                lambda: Element("a", attrib=5),
                lambda: e.remove(Element("z")),
                lambda: e.__getitem__("k"),
            ):
                with suppress(TypeError, ValueError, IndexError):
                    bad()

        assert_no_leak(self, work)

    def test_slicing(self):
        root = tree(12)

        def work():
            r = copy.copy(root)
            r[1:5], r[::-2], r[::3]
            r[2:4] = [Element("x"), Element("y"), Element("z")]
            r[::2] = list(r[::2])
            del r[::3]
            del r[1:2]
            with suppress(ValueError):
                r[::2] = [Element("w")]

        assert_no_leak(self, work)

    def test_copies_and_pickles(self):
        root = tree()
        shared = Element("shared")
        root.extend([shared, shared])
        root[0].__setstate__({"tag": "p", "text": ["pen", "ding"], "tail": ["x", 1]})
        # Positions on a parent, a leaf and the subclass-free shared child.
        for e in (root, root[1], root[1][0], shared):
            e.sourceline, e.sourcecolumn = 3, 4
        bad = (1, 2, "r", {}, None, None, 0, "c", None, None, None, "not an element")
        bad_positions = (3, 0, "r", None, None, None, b"\x02" + bytes(15))

        def work():
            copy.copy(root)
            copy.deepcopy(root)
            for proto in range(6):
                pickle.loads(pickle.dumps(root, proto))
            # A cycle made of restored elements, left to the collector.
            loop = pickle.loads(pickle.dumps(root, 5))
            loop[1].append(loop)
            with suppress(ValueError):
                Element("e").__setstate__(bad)
            with suppress(ValueError):
                Element("e").__setstate__(bad_positions)
            e = Element("e")
            e.sourceline = 1
            e.append(Element("c"))
            e.sourcecolumn = 2
            e.clear()
            del e[:]

        assert_no_leak(self, work, per_round=20)

    def test_iterators_abandoned_half_way(self):
        root = tree()

        def work():
            it = root.iter()
            for _ in range(7):
                next(it)
            it2 = root.itertext()
            next(it2)
            list(root.iter("c1"))

        assert_no_leak(self, work)

    def test_path_queries(self):
        root = tree()

        def work():
            root.find("c1"), root.findtext("c2"), root.findall("c0")
            root.findall(".//leaf"), root.find("c1/leaf"), list(root.iterfind("*[@k='3']"))
            root.findtext(".//c1", "d", {"p": "urn:p"})
            with suppress(SyntaxError):
                root.findall("a[")

        assert_no_leak(self, work)


class BuilderLeaks(unittest.TestCase):
    def test_builder_runs(self):
        def work():
            b = TreeBuilder(comment_factory=lambda t: Element("!c"), insert_comments=True)
            b.start("a", {})
            b.data("x")
            b.data("y")
            b.start("b", {"k": "v"})
            b.comment("c")
            b.data(b"z")
            b.end("b")
            b.pi("p", "d")
            b.end("a")
            b.close()
            with suppress(_sylvex.ParseError):
                b.start("second", {})
            with suppress(IndexError):
                b.end("x")

        assert_no_leak(self, work)


class ParserLeaks(unittest.TestCase):
    def parse(self, parser, data=DOC):
        parser.feed(data)
        return parser.close()

    def test_target_kinds(self):
        def work():
            self.parse(XMLParser())
            self.parse(XMLParser(target=TreeBuilder()))
            self.parse(XMLParser(target=SubBuilder()))
            self.parse(XMLParser(positions=True))
            self.parse(XMLParser(target=NullTarget(), positions=True))
            self.parse(XMLParser(target=NullTarget()))
            self.parse(XMLParser(target=object()))
            p = XMLParser()
            p.entity["e"] = "v"
            p.feed("<!DOCTYPE r SYSTEM 'r.dtd'><r>&e;</r>")
            p.close()

        assert_no_leak(self, work, per_round=50)

    def test_events(self):
        def work():
            p = XMLParser()
            q = []
            p._setevents(q, ["start", "end", "start-ns", "end-ns", "comment", "pi"])
            self.parse(p)
            p = XMLParser()
            p._setevents([], None)
            self.parse(p)
            # The native queue, half read, then released with events in it.
            p, q = XMLParser(), _sylvex._EventBuffer()
            p._setevents(q, ["start", "end", "comment"])
            self.parse(p)
            for _ in range(len(q) // 2):
                q.popleft()
            q.append(q)

        assert_no_leak(self, work, per_round=50)

    def test_failing_parses(self):
        def work():
            for data in (b"<a><b></a>", b"<a>&nope;</a>", b"<a", b"\xff"):
                with suppress(_sylvex.ParseError):
                    self.parse(XMLParser(), data)
            with suppress(ValueError):
                self.parse(XMLParser(target=RaisingTarget()))
            with suppress(ValueError):
                XMLParser()._setevents([], ["start", 5])

        assert_no_leak(self, work, per_round=50)


class SerializerLeaks(unittest.TestCase):
    def test_serializer(self):
        try:
            from xml.sylvex import Sylvex
        except ImportError:
            self.skipTest("serializer not built")
        root = tree()
        root.set("{urn:x}q", "v")

        def work():
            Sylvex.tostring(root)
            Sylvex.tostring(root, "unicode")
            Sylvex.tostring(root, "us-ascii", method="html")
            Sylvex.tostring(root, method="text", encoding="unicode")
            with suppress(TypeError):
                Sylvex.tostring(Element(5))

        assert_no_leak(self, work, per_round=30)


if __name__ == "__main__":
    unittest.main()
