"""The package module: documents, parsing front ends, round trips, indent."""

import gc
import io
import itertools
import os
import tempfile
import tracemalloc
import unittest
import warnings
import weakref

from xml.sylvex import Sylvex
from xml.sylvex.Sylvex import (
    PI,
    XML,
    XMLID,
    Comment,
    Document,
    Element,
    ParseError,
    ProcessingInstruction,
    QName,
    SubElement,
    TreeBuilder,
    XMLParser,
    XMLPullParser,
    fromstring,
    fromstringlist,
    indent,
    iselement,
    iterparse,
    parse,
    register_namespace,
    tostring,
)

HERE = os.path.dirname(os.path.abspath(__file__))


def same_tree(test, a, b):
    """Compares tag, attrib, text and tail of two trees, without recursion."""
    stack = [(a, b, "root")]
    while stack:
        x, y, where = stack.pop()
        test.assertEqual(
            (x.tag, dict(x.attrib), x.text or None, x.tail or None, len(x)),
            (y.tag, dict(y.attrib), y.text or None, y.tail or None, len(y)),
            where,
        )
        stack.extend((cx, cy, "%s/%d" % (where, i)) for i, (cx, cy) in enumerate(zip(x, y)))


def keeping_parser():
    return XMLParser(target=TreeBuilder(insert_comments=True, insert_pis=True))


class RecordingFile(io.BytesIO):
    """A binary file that counts its close calls."""

    def __init__(self, data=b""):
        super().__init__(data)
        self.closes = 0

    def close(self):
        self.closes += 1
        super().close()


class Nodes(unittest.TestCase):
    def test_comment_and_pi(self):
        c = Comment("note")
        self.assertIs(c.tag, Comment)
        self.assertEqual(c.text, "note")
        self.assertIsNone(Comment().text)
        self.assertIs(PI, ProcessingInstruction)
        self.assertIs(PI("t").tag, ProcessingInstruction)
        self.assertEqual(PI("t").text, "t")
        self.assertEqual(PI("t", "a b").text, "t a b")

    def test_builders_keep_comments_and_pis_with_the_module_factories(self):
        root = fromstring("<r><!--c--><?t d?></r>", keeping_parser())
        self.assertEqual(
            [(n.tag, n.text) for n in root], [(Comment, "c"), (ProcessingInstruction, "t d")]
        )
        self.assertEqual(tostring(root), b"<r><!--c--><?t d?></r>")

    def test_qname(self):
        q = QName("urn:a", "b")
        self.assertEqual((q.text, str(q)), ("{urn:a}b", "{urn:a}b"))
        self.assertEqual(q, "{urn:a}b")
        self.assertEqual(q, QName("{urn:a}b"))
        self.assertNotEqual(q, QName("b"))
        self.assertEqual(hash(q), hash("{urn:a}b"))
        self.assertTrue(QName("a") < QName("b") <= "b" < QName("c"))
        self.assertTrue(QName("b") > "a" and QName("b") >= QName("b"))
        self.assertEqual(sorted([QName("z"), "m", QName("a")]), ["a", "m", "z"])
        self.assertNotEqual(q, 5)
        with self.assertRaises(TypeError):
            q < 5
        self.assertEqual({q: 1}["{urn:a}b"], 1)

    def test_iselement(self):
        self.assertTrue(iselement(Element("a")))
        self.assertTrue(iselement(Comment()))
        self.assertFalse(iselement("a"))

    def test_public_names(self):
        for name in Sylvex.__all__:
            self.assertTrue(hasattr(Sylvex, name), name)
        self.assertIsInstance(Sylvex.VERSION, str)
        self.assertIs(XML, fromstring)


class Namespaces(unittest.TestCase):
    def setUp(self):
        self.saved = dict(Sylvex._namespace_map)
        self.saved_registered = dict(Sylvex._registered)

    def tearDown(self):
        Sylvex._namespace_map.clear()
        Sylvex._namespace_map.update(self.saved)
        Sylvex._registered.clear()
        Sylvex._registered.update(self.saved_registered)

    def test_register_namespace_refuses_what_cannot_be_read_back(self):
        rows = [
            ("a b", "urn:y", "not an XML name"),
            ("x>y", "urn:y", "not an XML name"),
            ("p:q", "urn:y", "not an XML name"),
            ("1a", "urn:y", "not an XML name"),
            ("xml", "urn:y", "bound to its own namespace"),
            ("x", "http://www.w3.org/XML/1998/namespace", "cannot take the xml namespace"),
            ("xmlns", "urn:y", "reserved"),
            ("p", "http://www.w3.org/2000/xmlns/", "cannot be bound"),
            ("p", "", "cannot be bound"),
            ("", "urn:y", "default_namespace or prefixes"),
        ]
        before = dict(Sylvex._namespace_map)
        for prefix, uri, message in rows:
            with self.subTest(prefix=prefix, uri=uri):
                with self.assertRaisesRegex(ValueError, message):
                    register_namespace(prefix, uri)
        self.assertEqual(Sylvex._namespace_map, before)
        register_namespace("xml", "http://www.w3.org/XML/1998/namespace")
        register_namespace("\u00e9-1.x", "urn:y")
        self.assertEqual(
            tostring(Element("{urn:y}a"), "unicode"), '<\u00e9-1.x:a xmlns:\u00e9-1.x="urn:y" />'
        )

    POM = (
        b'<project xmlns="http://maven.apache.org/POM/4.0.0" '
        b'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        b'xsi:schemaLocation="urn:s"><modelVersion>4.0.0</modelVersion></project>'
    )
    SVG = (
        b'<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">'
        b'<use xlink:href="#a" /><g xmlns:xlink="urn:other" /></svg>'
    )

    def written(self, doc, **kwargs):
        out = io.BytesIO()
        doc.write(out, **kwargs)
        return out.getvalue()

    def test_documents_keep_their_prefixes(self):
        for data in (self.POM, self.SVG):
            doc = parse(io.BytesIO(data))
            self.assertEqual(self.written(doc), data.replace(b' xmlns:xlink="urn:other"', b""))
        doc = parse(io.BytesIO(self.SVG))
        # The first binding of a prefix wins.
        self.assertEqual(
            doc.prefixes,
            {"": "http://www.w3.org/2000/svg", "xlink": "http://www.w3.org/1999/xlink"},
        )
        self.assertEqual(
            Document(file=io.BytesIO(self.POM)).prefixes["xsi"],
            "http://www.w3.org/2001/XMLSchema-instance",
        )
        self.assertEqual(Document(Element("a")).prefixes, {})
        # Given prefixes replace the document's own; an empty map means none.
        self.assertEqual(
            self.written(doc, prefixes={"s": "http://www.w3.org/2000/svg"}),
            b'<s:svg xmlns:ns0="http://www.w3.org/1999/xlink" xmlns:s="http://www.w3.org'
            b'/2000/svg"><s:use ns0:href="#a" /><s:g /></s:svg>',
        )
        self.assertTrue(self.written(doc, prefixes={}).startswith(b"<ns0:svg"))

    def test_prefixes_argument(self):
        tree = fromstring('<a xmlns="urn:d" xmlns:p="urn:p" p:k="1"><p:b k="2" /></a>')
        for write in (tostring, lambda t, **kw: b"".join(Sylvex.tostringlist(t, **kw))):
            self.assertEqual(
                write(tree, prefixes={"": "urn:d", "p": "urn:p"}),
                b'<a xmlns="urn:d" xmlns:p="urn:p" p:k="1"><p:b k="2" /></a>',
            )
        rows = [
            # A default namespace beside a tag in no namespace: generated prefixes.
            (
                '<a xmlns="urn:d"><b xmlns="" /></a>',
                {"": "urn:d"},
                b'<ns0:a xmlns:ns0="urn:d"><b /></ns0:a>',
            ),
            # Attributes never take the default namespace.
            (
                '<a xmlns="urn:d" xmlns:q="urn:d" q:k="1" />',
                {"": "urn:d"},
                b'<a xmlns="urn:d" xmlns:ns0="urn:d" ns0:k="1" />',
            ),
            (
                '<a xmlns="urn:d" xmlns:q="urn:d" q:k="1" />',
                {"": "urn:d", "q": "urn:d"},
                b'<a xmlns="urn:d" xmlns:q="urn:d" q:k="1" />',
            ),
            # A mapped prefix that looks generated is not given twice.
            (
                '<a xmlns="urn:x"><b xmlns="urn:y" /></a>',
                {"ns0": "urn:y"},
                b'<ns1:a xmlns:ns0="urn:y" xmlns:ns1="urn:x"><ns0:b /></ns1:a>',
            ),
            # Two URIs mapped to one prefix: the first keeps it.
            (
                '<a xmlns="urn:x"><b xmlns="urn:y" /></a>',
                {"p": "urn:x", "p2": "urn:y"},
                b'<p:a xmlns:p="urn:x" xmlns:p2="urn:y"><p2:b /></p:a>',
            ),
            # The map wins over the built-in prefixes.
            (
                '<a xmlns="http://www.w3.org/2001/XMLSchema" />',
                {"xsd": "http://www.w3.org/2001/XMLSchema"},
                b'<xsd:a xmlns:xsd="http://www.w3.org/2001/XMLSchema" />',
            ),
        ]
        for text, prefixes, expected in rows:
            with self.subTest(text=text, prefixes=prefixes):
                self.assertEqual(tostring(fromstring(text), prefixes=prefixes), expected)
        for bad, exc in (
            ({"a b": "urn:x"}, ValueError),
            ({"xml": "urn:x"}, ValueError),
            ({"p": ""}, ValueError),
            ({"p": 1}, TypeError),
            ([("p", "urn:p")], TypeError),
        ):
            with self.subTest(bad=bad):
                with self.assertRaises(exc):
                    tostring(tree, prefixes=bad)

    def test_explicit_choices_win_over_the_map(self):
        doc = parse(io.BytesIO(self.POM))
        pom = "http://maven.apache.org/POM/4.0.0"
        self.assertTrue(
            self.written(doc, default_namespace=pom).startswith(
                b'<project xmlns="%s"' % pom.encode()
            )
        )
        with self.assertRaises(ValueError):
            self.written(Document(Element("plain")), default_namespace=pom, prefixes={"": pom})
        register_namespace("mvn", pom)
        register_namespace("si", "http://www.w3.org/2001/XMLSchema-instance")
        self.assertEqual(
            self.written(doc),
            b'<mvn:project xmlns:mvn="http://maven.apache.org/POM/4.0.0" '
            b'xmlns:si="http://www.w3.org/2001/XMLSchema-instance" '
            b'si:schemaLocation="urn:s"><mvn:modelVersion>4.0.0</mvn:modelVersion>'
            b"</mvn:project>",
        )

    def test_register_namespace(self):
        tree = Element("{urn:reg}a", {"{urn:reg}k": "v"})
        register_namespace("reg", "urn:reg")
        self.assertEqual(tostring(tree), b'<reg:a xmlns:reg="urn:reg" reg:k="v" />')
        register_namespace("other", "urn:reg")  # a URI again: replaced
        self.assertEqual(tostring(tree), b'<other:a xmlns:other="urn:reg" other:k="v" />')
        register_namespace("other", "urn:new")  # a prefix again: replaced
        self.assertEqual(tostring(tree), b'<ns0:a xmlns:ns0="urn:reg" ns0:k="v" />')
        for prefix in ("ns0", "ns12"):
            with self.assertRaises(ValueError):
                register_namespace(prefix, "urn:x")
        register_namespace("nsx", "urn:x")  # not a generated form

    def test_well_known_prefixes(self):
        rows = [
            ("http://www.w3.org/1999/xhtml", "html"),
            ("http://www.w3.org/1999/02/22-rdf-syntax-ns#", "rdf"),
            ("http://schemas.xmlsoap.org/wsdl/", "wsdl"),
            ("http://www.w3.org/2001/XMLSchema", "xs"),
            ("http://www.w3.org/2001/XMLSchema-instance", "xsi"),
            ("http://purl.org/dc/elements/1.1/", "dc"),
        ]
        for uri, prefix in rows:
            self.assertEqual(
                tostring(Element("{%s}a" % uri)),
                ('<%s:a xmlns:%s="%s" />' % (prefix, prefix, uri)).encode(),
            )


ROUND_TRIPS = [
    (
        "namespaces",
        "<a:r xmlns:a='urn:a' xmlns:b='urn:b' b:k='1' k='2'><b:c a:x='y'/>"
        "<d xmlns='urn:d'><e/></d></a:r>",
        {},
    ),
    (
        "default namespace",
        "<r xmlns='urn:d' xmlns:p='urn:p'><c p:k='v' k='w'>t</c></r>",
        {"default_namespace": "urn:d"},
    ),
    ("escaped attributes", "<r a='&amp;&lt;&gt;&quot;&apos;&#10;&#13;&#9; x' b=\"'\"/>", {}),
    ("escaped text", "<r>&amp;&lt;&gt;\"' ]]&gt;<c>x</c>&lt;tail&gt;</r>", {}),
    ("comments and pis", "<r><!-- c <> --><?pi some data?><c/><!--x-->tail</r>", {}),
    ("cdata", "<r><![CDATA[<not>&markup;]]> and <c><![CDATA[]]>x</c></r>", {}),
    ("mixed content", "<r>a<b>b<c>c</c>d</b>e<f/>g</r>", {}),
]
NON_ASCII = "<r k='caf\u00e9 \u20ac'>\u00e9\u00e8 \u6771\u4eac \U0001f600<c>\u0416</c></r>"


class RoundTrips(unittest.TestCase):
    def check(self, source, encoding, **kwargs):
        first = fromstring(source, keeping_parser())
        out = tostring(first, encoding, **kwargs)
        again = fromstring(out, keeping_parser())
        same_tree(self, first, again)
        return out

    def test_documents(self):
        for name, source, kwargs in ROUND_TRIPS:
            for enc in ("unicode", "utf-8", "us-ascii", "utf-16"):
                with self.subTest(name=name, enc=enc):
                    self.check(source, enc, **kwargs)

    def test_non_ascii_in_several_encodings(self):
        # Encodings that the parser reads back.
        for enc in ("utf-8", "us-ascii", "latin-1", "cp1252", "utf-16", "iso-8859-5", "unicode"):
            with self.subTest(enc=enc):
                self.check(NON_ASCII, enc)

    def test_deep_nesting(self):
        depth = 100000
        source = "<d>" * depth + "x" + "</d>" * depth
        out = self.check(source, "utf-8")
        self.assertEqual(out, source.encode())

    def test_fixture_files(self):
        for name in sorted(os.listdir(os.path.join(HERE, "fixtures"))):
            if not name.endswith(".xml"):
                continue
            with self.subTest(name=name):
                first = parse(os.path.join(HERE, "fixtures", name), keeping_parser()).getroot()
                for enc in ("utf-8", "utf-16"):
                    again = fromstring(tostring(first, enc), keeping_parser())
                    same_tree(self, first, again)


class Documents(unittest.TestCase):
    SOURCE = b"<r><a id='1'>x<b>y</b></a><a id='2'/><c/></r>"

    def test_parse_paths_and_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "doc.xml")
            with open(path, "wb") as f:
                f.write(self.SOURCE)
            import pathlib

            for source in (path, path.encode(), pathlib.Path(path)):
                self.assertEqual(len(parse(source).getroot()), 3)
            # With a parser given, its close gives the root.
            self.assertEqual(parse(path, XMLParser()).getroot()[0].text, "x")

    def test_files_opened_here_are_closed_even_on_error(self):
        opened = []

        def recording_open(source, mode="r", *args, **kwargs):
            f = RecordingFile(data[0])
            opened.append(f)
            return f

        Sylvex.open = recording_open
        try:
            for data in ([self.SOURCE], [b"<r><unclosed></r>"]):
                for parser in (None, XMLParser()):
                    opened.clear()
                    try:
                        parse("doc.xml", parser)
                    except ParseError:
                        self.assertIn(b"unclosed", data[0])
                    self.assertEqual([f.closes for f in opened], [1])
        finally:
            del Sylvex.open

    def test_caller_files_stay_open(self):
        f = RecordingFile(self.SOURCE)
        doc = parse(f)
        self.assertEqual(f.closes, 0)
        self.assertEqual(doc.getroot().tag, "r")
        f = RecordingFile(b"<r>")
        with self.assertRaises(ParseError):
            parse(f)
        self.assertEqual(f.closes, 0)

    def test_document_methods(self):
        doc = Document(file=io.BytesIO(self.SOURCE))
        root = doc.getroot()
        self.assertEqual([e.tag for e in doc.iter()], ["r", "a", "b", "a", "c"])
        self.assertEqual([e.tag for e in doc.iter("a")], ["a", "a"])
        self.assertIs(doc.find("a"), root[0])
        self.assertEqual(doc.findtext("a/b"), "y")
        self.assertEqual(doc.findtext("zz", "dflt"), "dflt")
        self.assertEqual(len(doc.findall("a")), 2)
        self.assertEqual([e.get("id") for e in doc.iterfind("a")], ["1", "2"])
        for call in (
            lambda: doc.find("/a"),
            lambda: doc.findall("/a"),
            lambda: doc.findtext("/a"),
            lambda: list(doc.iterfind("/a")),
        ):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                result = call()
            self.assertEqual([w.category for w in caught], [FutureWarning])
            self.assertEqual(caught[0].filename, __file__)
            self.assertTrue(result)
        other = Element("o")
        doc._setroot(other)
        self.assertIs(doc.getroot(), other)
        self.assertIsNone(Document().getroot())

    def test_fromstring_variants(self):
        self.assertEqual(fromstring(self.SOURCE).tag, "r")
        self.assertEqual(fromstring(self.SOURCE.decode()).tag, "r")
        root = fromstringlist([b"<r><a>", "x", b"</a>", "</r>"])
        self.assertEqual(root[0].text, "x")
        root, ids = XMLID(self.SOURCE)
        self.assertEqual(sorted(ids), ["1", "2"])
        self.assertIs(ids["1"], root[0])
        root, ids = XMLID("<r id=''><a/></r>")
        self.assertEqual(ids, {"": root})
        with self.assertRaises(ParseError):
            fromstring("<r>")


def brief(events):
    return [(e, p.tag if isinstance(p, Element) else p) for e, p in events]

    def test_missing_path_that_is_a_document_hints_at_fromstring(self):
        for call in (
            Sylvex.parse,
            lambda s: Document().parse(s),
            lambda s: next(iter(Sylvex.iterparse(s))),
        ):
            for source in ("<a/>", "  <r><b/></r>", b"<a/>"):
                with self.subTest(source=source), self.assertRaises(FileNotFoundError) as cm:
                    call(source)
                self.assertIn("fromstring", str(cm.exception))
                self.assertEqual(cm.exception.filename, source)
        with self.assertRaises(FileNotFoundError) as cm:
            Sylvex.parse("no-such-file.xml")
        self.assertNotIn("fromstring", str(cm.exception))


class PullParser(unittest.TestCase):
    def test_events_in_order_and_unread_events_stay_queued(self):
        p = XMLPullParser(["start", "end", "start-ns", "end-ns"])
        p.feed("<r xmlns='urn:r' xmlns:q='urn:q'><q:a>")
        events = p.read_events()
        self.assertEqual(brief([next(events)]), [("start-ns", ("", "urn:r"))])
        del events  # the rest stays queued
        p.feed("t</q:a></r>")
        p.close()
        self.assertEqual(
            brief(p.read_events()),
            [
                ("start-ns", ("q", "urn:q")),
                ("start", "{urn:r}r"),
                ("start", "{urn:q}a"),
                ("end", "{urn:q}a"),
                ("end", "{urn:r}r"),
                ("end-ns", None),
                ("end-ns", None),
            ],
        )
        self.assertEqual(list(p.read_events()), [])

    def test_default_events_are_end(self):
        p = XMLPullParser()
        p.feed(b"<r><a/></r>")
        p.flush()
        self.assertEqual(brief(p.read_events()), [("end", "a"), ("end", "r")])

    def test_comment_and_pi_payloads_are_nodes_outside_the_tree(self):
        p = XMLPullParser(["comment", "pi", "end"])
        p.feed("<r><!--c--><?t d?></r>")
        events = list(p.read_events())
        (ce, c), (pe, pi), (ee, root) = events
        self.assertEqual((ce, c.tag, c.text), ("comment", Comment, "c"))
        self.assertEqual((pe, pi.tag, pi.text), ("pi", ProcessingInstruction, "t d"))
        self.assertEqual((ee, len(root)), ("end", 0))

    def test_error_comes_after_the_events_before_it(self):
        p = XMLPullParser(["start", "end"])
        p.feed("<r><a/>")
        p.feed("<b></c>")
        p.feed("<more/>")  # ignored after the error
        events = p.read_events()
        self.assertEqual(
            brief([next(events), next(events), next(events), next(events)]),
            [("start", "r"), ("start", "a"), ("end", "a"), ("start", "b")],
        )
        with self.assertRaises(ParseError) as cm:
            next(events)
        self.assertEqual(cm.exception.position, (1, 12))
        self.assertEqual(list(p.read_events()), [])
        p.close()
        self.assertEqual(list(p.read_events()), [])
        with self.assertRaises(ValueError):
            p.feed("<x/>")

    def test_error_at_close(self):
        p = XMLPullParser()
        p.feed("<r><a/>")
        p.close()
        events = p.read_events()
        self.assertEqual(brief([next(events)]), [("end", "a")])
        with self.assertRaises(ParseError):
            next(events)


class IterParse(unittest.TestCase):
    def setUp(self):
        self.opened = []

        def recording_open(source, mode="r", *args, **kwargs):
            f = RecordingFile(self.data)
            self.opened.append(f)
            return f

        Sylvex.open = recording_open

    def tearDown(self):
        del Sylvex.open

    def test_events_and_root(self):
        self.data = b"<r><a>x</a><b/></r>"
        it = iterparse("doc.xml", ["start", "end"])
        self.assertIsNone(it.root)
        self.assertEqual(
            brief(it),
            [
                ("start", "r"),
                ("start", "a"),
                ("end", "a"),
                ("start", "b"),
                ("end", "b"),
                ("end", "r"),
            ],
        )
        self.assertEqual(it.root.tag, "r")
        self.assertEqual(self.opened[0].closes, 1)
        self.assertEqual(brief(iterparse("doc.xml")), [("end", "a"), ("end", "b"), ("end", "r")])

    def test_error_after_the_events_and_file_closed(self):
        self.data = b"<r><a/><b>" + b" " * 200000 + b"</r>"
        it = iterparse("doc.xml", ["end"])
        self.assertEqual(brief([next(it)]), [("end", "a")])
        with self.assertRaises(ParseError):
            next(it)
        self.assertEqual(self.opened[0].closes, 1)
        self.assertEqual(list(it), [])

    def test_a_queued_error_closes_the_file_at_once(self):
        # The error waits behind the events before it; the file has nothing
        # more to give, so an iterator abandoned there holds it no longer.
        self.data = b"<r><a/><b></r>"
        it = iterparse("doc.xml")
        self.assertEqual(brief([next(it)]), [("end", "a")])
        self.assertEqual(self.opened[0].closes, 1)
        with self.assertRaises(ParseError):
            next(it)
        self.assertEqual(self.opened[0].closes, 1)
        # Abandoned before the error: the queued error's traceback keeps the
        # iterator alive until a collection.
        gc.disable()
        try:
            it = iterparse("doc.xml")
            next(it)
            del it
            self.assertEqual(self.opened[1].closes, 1)
        finally:
            gc.enable()

    def test_a_failing_read_ends_the_iteration(self):
        class Failing(RecordingFile):
            def read(self, n=-1):
                if self.reads:
                    raise OSError("disk gone")
                self.reads += 1
                return b"<r><a/>"

        f = Failing(b"")
        f.reads = 0
        it = iterparse(f)
        with self.assertRaises(OSError):
            list(it)
        self.assertEqual(list(it), [])
        self.assertEqual(f.closes, 0)  # the caller's file stays open

    def test_an_iterator_in_a_cycle_is_collected(self):
        self.data = b"<r><a/><b/></r>"
        it = iterparse("doc.xml", ["start", "end"])
        next(it)
        it.me = it
        ref = weakref.ref(it)
        del it
        gc.collect()
        self.assertIsNone(ref())
        self.assertEqual(self.opened[0].closes, 1)

    def test_released_early_closes_the_file(self):
        self.data = b"<r>" + b"<a/>" * 100000 + b"</r>"
        it = iterparse("doc.xml")
        next(it)
        self.assertEqual(self.opened[0].closes, 0)
        del it
        self.assertEqual(self.opened[0].closes, 1)

    def test_reads_in_64k_pieces_and_leaves_caller_files_open(self):
        sizes = []

        class Source(RecordingFile):
            def read(self, n=-1):
                sizes.append(n)
                return super().read(n)

        f = Source(b"<r>" + b"<a/>" * 50000 + b"</r>")
        self.assertEqual(len(list(iterparse(f))), 50001)
        self.assertEqual(set(sizes), {65536})
        self.assertEqual(f.closes, 0)

    def test_memory_stays_flat_when_the_consumer_clears(self):
        item = b"<item id='%d'><name>some name text</name><v>12345</v></item>"

        class Generated:
            """A document of n items, produced as it is read."""

            def __init__(self, n):
                self.parts = itertools.chain(
                    [b"<root>"], (item % i for i in range(n)), [b"</root>"]
                )
                self.pending = b""

            def read(self, size):
                chunks, total = [self.pending], len(self.pending)
                while total < size:
                    part = next(self.parts, None)
                    if part is None:
                        break
                    chunks.append(part)
                    total += len(part)
                data = b"".join(chunks)
                self.pending = data[size:]
                return data[:size]

        def peak(n):
            gc.collect()
            tracemalloc.start()
            root = None
            for event, elem in iterparse(Generated(n), ["start", "end"]):
                if event == "start" and root is None:
                    root = elem
                elif event == "end" and elem.tag == "item":
                    elem.clear()
                    root.clear()
            _, top = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            return top

        small, large = peak(5000), peak(100000)
        self.assertLess(large, small * 2 + 256 * 1024, (small, large))


class Positions(unittest.TestCase):
    DOC = b"<?xml version='1.0'?>\n<r>\n  <a k='v'>x</a><b/>\n</r>"
    EXPECTED = [("r", 2, 1), ("a", 3, 3), ("b", 3, 17)]

    @staticmethod
    def positions(root):
        return [(e.tag, e.sourceline, e.sourcecolumn) for e in root.iter()]

    def test_every_way_in(self):
        def pulled():
            p = XMLPullParser(("start",), positions=True)
            p.feed(self.DOC)
            p.close()
            return [e for _, e in p.read_events()][0]

        def iterated():
            # Each element has its position by the time its "start" is read.
            seen = [
                (e.tag, e.sourceline, e.sourcecolumn)
                for _, e in iterparse(io.BytesIO(self.DOC), ("start",), positions=True)
            ]
            self.assertEqual(seen, self.EXPECTED)
            return iterparse(io.BytesIO(self.DOC), positions=True).root

        ways = {
            "parse": lambda: parse(io.BytesIO(self.DOC), positions=True).getroot(),
            "Document.parse": lambda: Document().parse(io.BytesIO(self.DOC), positions=True),
            "fromstring": lambda: fromstring(self.DOC, positions=True),
            "XMLPullParser": pulled,
        }
        for name, make in ways.items():
            with self.subTest(name):
                self.assertEqual(self.positions(make()), self.EXPECTED)
        # The document's own prefixes are kept as without positions.
        data = b"<p:r xmlns:p='urn:p'>\n <p:a/></p:r>"
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "doc.xml")
            with open(path, "wb") as f:
                f.write(data)
            for source in (path, io.BytesIO(data)):
                doc = parse(source, positions=True)
                self.assertEqual((doc.prefixes, doc.getroot()[0].sourceline), ({"p": "urn:p"}, 2))
        it = iterparse(io.BytesIO(self.DOC), positions=True)
        for _ in it:
            pass
        self.assertEqual(self.positions(it.root), self.EXPECTED)
        self.assertEqual({e.sourceline for e in fromstring(self.DOC).iter()}, {None})

    def test_given_parser_refused(self):
        calls = [
            lambda: parse(io.BytesIO(self.DOC), XMLParser(), positions=True),
            lambda: fromstring(self.DOC, XMLParser(), positions=True),
            lambda: iterparse(io.BytesIO(self.DOC), parser=XMLParser(), positions=True),
            lambda: XMLPullParser(positions=True, _parser=XMLParser()),
        ]
        for call in calls:
            with self.assertRaises(TypeError) as cm:
                call()
            self.assertIn("give the parser positions=True", str(cm.exception))
        root = fromstring(self.DOC, XMLParser(positions=True))
        self.assertEqual(self.positions(root), self.EXPECTED)


class Indent(unittest.TestCase):
    def test_nested_document(self):
        root = fromstring("<r><a><b>keep</b><c/></a><d> text </d><e/></r>")
        root.tail = "T"
        indent(root)
        self.assertEqual(
            tostring(root, "unicode"),
            "<r>\n  <a>\n    <b>keep</b>\n    <c />\n  </a>\n  <d> text </d>\n  <e />\n</r>T",
        )

    def test_space_level_and_document(self):
        doc = Document(fromstring("<r><a><b/></a></r>"))
        indent(doc, space="\t", level=2)
        self.assertEqual(
            tostring(doc.getroot(), "unicode"),
            "<r>\n\t\t\t<a>\n\t\t\t\t<b />\n\t\t\t</a>\n\t\t</r>",
        )
        with self.assertRaises(ValueError):
            indent(doc, level=-1)

    def test_whitespace_is_replaced_and_content_kept(self):
        root = fromstring("<r>\n      <a/>  <b/>\n</r>")
        indent(root)
        self.assertEqual(tostring(root, "unicode"), "<r>\n  <a />\n  <b />\n</r>")
        leaf = Element("leaf")
        indent(leaf)
        self.assertEqual(tostring(leaf), b"<leaf />")

    def test_significant_whitespace_is_kept(self):
        # Under xml:space="preserve" (until "default") and inside mixed
        # content, down to the last descendant, whitespace is never changed;
        # the writer's indent option follows the same rules.
        cases = [
            (
                '<svg><text xml:space="preserve"><tspan>a</tspan> <tspan>b</tspan></text><g><r/></g></svg>',
                '<svg>\n  <text xml:space="preserve"><tspan>a</tspan> <tspan>b</tspan></text>\n'
                "  <g>\n    <r />\n  </g>\n</svg>",
            ),
            (
                "<body><p>Hello <b>world</b> <i>again</i>!</p></body>",
                "<body>\n  <p>Hello <b>world</b> <i>again</i>!</p>\n</body>",
            ),
            (
                '<a xml:space="preserve"><b> <c><d/></c> </b><e xml:space="default"><f/></e></a>',
                '<a xml:space="preserve"><b> <c><d /></c> </b><e xml:space="default">\n    <f />\n  </e></a>',
            ),
            ("<r><p>x<b><i/> </b></p><q/></r>", "<r>\n  <p>x<b><i /> </b></p>\n  <q />\n</r>"),
            ("<r><a/>t<b><c/></b></r>", "<r><a />t<b><c /></b></r>"),
        ]
        for source, expected in cases:
            with self.subTest(source=source):
                self.assertEqual(tostring(fromstring(source), "unicode", indent="  "), expected)
                root = fromstring(source)
                indent(root)
                self.assertEqual(tostring(root, "unicode"), expected)
        # The string values of the preserved and the mixed elements stay.
        for source, _ in cases[:2]:
            before = fromstring(source)[0]
            after = fromstring(tostring(fromstring(source), indent="  "))[0]
            self.assertEqual("".join(after.itertext()), "".join(before.itertext()))

    def test_shared_and_cyclic_trees_end(self):
        root = fromstring("<r><a><b/></a></r>")
        root[0].append(root)
        root.append(root[0])
        indent(root)
        self.assertEqual(root.text, "\n  ")
        self.assertEqual(root[0].text, "\n    ")

    def test_deep_tree(self):
        depth = 5000
        root = cur = Element("d")
        for _ in range(depth):
            cur = SubElement(cur, "d")
        indent(root, space="", indent_depth=None)
        self.assertEqual(tostring(root, "unicode").count("\n"), 2 * depth)
        # By default only the first 64 levels.
        root = cur = Element("d")
        for _ in range(depth):
            cur = SubElement(cur, "d")
        indent(root)
        self.assertEqual(tostring(root, "unicode").count("\n"), 2 * 64)


if __name__ == "__main__":
    unittest.main()
