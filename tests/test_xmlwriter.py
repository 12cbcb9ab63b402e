"""XMLWriter: the incremental writer, checked against tostring of the same tree."""

import io
import os
import random
import subprocess
import sys
import unittest

from leakcheck import assert_no_leak
from support import PRELUDE
from support import element as E

from xml.sylvex import Sylvex
from xml.sylvex.Sylvex import PI, Comment, Element, XMLWriter, fromstring, tostring

A, B, C = "urn:a", "urn:b", "urn:c"


def pieces(text, rnd):
    """text cut at random places: write() must join what it is given."""
    if not text or rnd is None or rnd.random() < 0.5:
        return [text]
    cut = rnd.randrange(len(text) + 1)
    return [text[:cut], text[cut:]]


def stream(writer, elem, rnd=None):
    """Writes elem (and its tail) the streaming way: element blocks and text,
    or, now and then, the whole subtree as one item."""
    tag = elem.tag
    if tag is Comment or tag is PI or (rnd is not None and rnd.random() < 0.25):
        writer.write(elem)
        return
    with writer.element(tag, dict(elem.attrib)):
        writer.write(*pieces(elem.text or "", rnd))
        for child in elem:
            stream(writer, child, rnd)
    writer.write(*pieces(elem.tail or "", rnd))


def streamed(root, encoding="utf-8", rnd=None, **options):
    out = io.StringIO() if encoding == "unicode" else io.BytesIO()
    with XMLWriter(out, encoding, **options) as writer:
        stream(writer, root, rnd)
    return out.getvalue()


def shape(elem):
    """What a reader sees of a tree: tags, attributes, text, tails."""
    return (
        elem.tag,
        sorted(elem.attrib.items()),
        elem.text or "",
        elem.tail or "",
        [shape(child) for child in elem],
    )


def mixed():
    return E(
        "{urn:a}r",
        {"k": 'v "q" <&>\n\t\r'},
        "text &<>\r",
        None,
        [
            E("b", text="x", tail=" u "),
            E("{urn:b}c", {"{urn:a}at": "1"}, tail="\n  "),
            Sylvex.Comment(" c "),
            Sylvex.PI("p", "d"),
            E("e", text="  ", tail="caf\u00e9 \u6771 \U0001f600"),
            E("f", children=[E("g", text="deep"), E("h", tail="  ")]),
        ],
    )


TREES = {
    "leaf": lambda: E("r"),
    "text": lambda: E("r", text="hello"),
    "blank text": lambda: E("r", text="   "),
    "empty text": lambda: E("r", text=""),
    "children": lambda: E("r", children=[E("a"), E("b", text="t"), E("c", tail="x")]),
    "mixed": mixed,
    "comment first": lambda: E("r", children=[Sylvex.Comment("c"), E("a")]),
    "deep": lambda: fromstring("<a>" * 40 + "x" + "</a>" * 40),
    "default ns": lambda: E("{urn:a}r", children=[E("{urn:a}s"), E("{urn:b}t")]),
    # Whitespace that indentation keeps: preserved, and mixed content whose
    # first text comes before its children.
    "preserve": lambda: fromstring(
        '<r><t xml:space="preserve"><s>a</s> <s>b</s></t><u><v> </v><w/></u>'
        '<t xml:space="preserve"><d xml:space="default"><e/> <f/></d></t></r>'
    ),
    "mixed, text first": lambda: fromstring(
        "<r><p>Hello <b>world</b> <i>again</i>!<q><z/></q></p><c><d/></c></r>"
    ),
    "beyond indent_depth": lambda: fromstring("<a>" * 70 + "<x/> <y/>" + "</a>" * 70),
}
PREFIXES = {"a": A, "b": B}
OPTIONS = [
    {},
    {"indent": "  "},
    {"indent": "\t", "short_empty_elements": False},
    {"encoding": "us-ascii", "xml_declaration": True},
    {"encoding": "unicode", "indent": " "},
    {"encoding": "iso-8859-1"},
    {"encoding": "UTF-16"},
]


def used_uris(root):
    uris = set()
    for elem in root.iter():
        for name in [elem.tag, *elem.attrib] if isinstance(elem.tag, str) else []:
            if name[:1] == "{":
                uris.add(name[1 : name.index("}")])
    return uris


def late_text(root):
    """Whether some element's first text with more than whitespace is a
    child's tail: written as a stream, its children before that text are
    indented already, where tostring, seeing the whole, keeps them as
    they are."""
    for elem in root.iter():
        if isinstance(elem.tag, str) and not (elem.text or "").strip():
            if any((child.tail or "").strip() for child in elem):
                return True
    return False


def read_all(data):
    """The tree with its comments and processing instructions."""
    parser = Sylvex.XMLParser(target=Sylvex.TreeBuilder(insert_comments=True, insert_pis=True))
    parser.feed(data)
    return parser.close()


def blanks_dropped(shape_):
    tag, attrib, text, tail, children = shape_
    return (
        tag,
        attrib,
        text.strip() and text,
        tail.strip() and tail,
        [blanks_dropped(c) for c in children],
    )


def random_tree(rnd, uris):
    def text():
        pick = rnd.random()
        if pick < 0.4:
            return None
        if pick < 0.6:
            return rnd.choice(["  ", "\n", "\n\t ", ""])
        return "".join(
            rnd.choice("ab &<>\"'\r\n\t\u00e9\u20ac") for _ in range(rnd.randrange(1, 6))
        )

    def name():
        local = rnd.choice(["x", "y", "z"])
        return "{%s}%s" % (rnd.choice(uris), local) if uris and rnd.random() < 0.5 else local

    def build(depth):
        if depth > 1 and rnd.random() < 0.1:
            node = rnd.choice([Sylvex.Comment("c%d" % depth), Sylvex.PI("p", "q")])
        else:
            node = Element(
                name(), {name() + str(i): text() or "v" for i in range(rnd.randrange(3))}
            )
            node.text = text()
            for _ in range(rnd.randrange(4) if depth < 5 else 0):
                node.append(build(depth + 1))
        node.tail = text() if depth > 0 else None
        return node

    return build(0)


class SameAsTostring(unittest.TestCase):
    def test_table(self):
        # Every tree with every option set, with and without the prefixes of
        # its namespaces given: byte for byte what tostring writes.
        for tree_name, make in TREES.items():
            for options in OPTIONS:
                options = dict(options)
                encoding = options.pop("encoding", "utf-8")
                root = make()
                prefixes = {p: u for p, u in PREFIXES.items() if u in used_uris(root)}
                if not used_uris(root) - set(prefixes.values()):
                    if tree_name == "default ns":
                        prefixes = {"": A, "b": B}
                    for rnd in (None, random.Random(1)):
                        with self.subTest(tree=tree_name, options=options, encoding=encoding):
                            self.assert_same(root, encoding, rnd, prefixes, options)

    def test_random_trees(self):
        # Namespaces all given in prefixes: the same bytes; otherwise, where
        # a namespace first appears below the root, the same tree read back.
        for seed in range(300):
            rnd = random.Random(seed)
            uris = rnd.sample([A, B, C], rnd.randrange(4))
            root = random_tree(rnd, uris)
            options = rnd.choice(OPTIONS[:5])
            options = dict(options)
            encoding = options.pop("encoding", "utf-8")
            given = {"p%d" % i: u for i, u in enumerate(sorted(used_uris(root)))}
            with self.subTest(seed=seed):
                self.assert_same(root, encoding, rnd, given, options)
                back = shape(read_all(streamed(root, encoding, rnd, **options)))
                expected = shape(read_all(tostring(root, encoding, **options)))
                if "indent" in options and late_text(root):
                    back, expected = blanks_dropped(back), blanks_dropped(expected)
                self.assertEqual(back, expected)

    def assert_same(self, root, encoding, rnd, prefixes, options):
        got = streamed(root, encoding, rnd, prefixes=prefixes, **options)
        expected = tostring(root, encoding, prefixes=prefixes, **options)
        if "indent" in options and late_text(root):
            # Only whitespace differs, where the stream could not know yet
            # that the content is mixed.
            self.assertEqual(
                blanks_dropped(shape(read_all(got))), blanks_dropped(shape(read_all(expected)))
            )
        else:
            self.assertEqual(got, expected)


def written(build, encoding="unicode", **options):
    out = io.StringIO() if encoding == "unicode" else io.BytesIO()
    with XMLWriter(out, encoding, **options) as writer:
        build(writer)
    return out.getvalue()


class SignificantWhitespace(unittest.TestCase):
    def test_blocks_follow_preserve_mixed_and_depth(self):
        def build(w):
            with w.element("r"):
                with w.element("t", {"{http://www.w3.org/XML/1998/namespace}space": "preserve"}):
                    with w.element("s"):
                        pass
                    w.write(" ")
                    w.write(E("s", children=[E("in")]))
                with w.element("p"):
                    w.write("Hi ")
                    with w.element("b"):
                        with w.element("c"):
                            pass
                    w.write(" ")
                    w.write(E("i", children=[E("j")]))
                with w.element("late"):
                    with w.element("x"):
                        pass
                    w.write("text")
                    with w.element("y"):
                        pass

        self.assertEqual(
            written(build, indent="  "),
            (
                '<r>\n  <t xml:space="preserve"><s /> <s><in /></s></t>\n'
                "  <p>Hi <b><c /></b> <i><j /></i></p>\n"
                # Known mixed only at its text: the child before it was indented.
                "  <late>\n    <x />text<y /></late>\n</r>"
            ),
        )
        deep = written(
            lambda w: stream(w, fromstring("<a>" * 4 + "</a>" * 4)), indent=" ", indent_depth=2
        )
        self.assertEqual(deep, "<a>\n <a>\n  <a><a /></a>\n </a>\n</a>")


class Namespaces(unittest.TestCase):
    def test_declared_where_first_needed_and_scoped(self):
        # A prefix is in scope inside its element only: a later sibling
        # declares its own (generated names may be reused out of scope).
        def build(w):
            with w.element("r"):
                with w.element("{urn:a}s", {"{urn:b}k": "1"}):
                    with w.element("{urn:a}t"):
                        pass
                with w.element("{urn:a}u"):
                    pass
                w.write(E("{urn:a}v", children=[E("{urn:c}w")]))

        self.assertEqual(
            written(build),
            (
                '<r><ns0:s xmlns:ns0="urn:a" xmlns:ns1="urn:b" ns1:k="1"><ns0:t /></ns0:s>'
                '<ns0:u xmlns:ns0="urn:a" />'
                '<ns0:v xmlns:ns0="urn:a" xmlns:ns1="urn:c"><ns1:w /></ns0:v></r>'
            ),
        )

    def test_in_scope_prefix_reused_by_a_subtree(self):
        def build(w):
            with w.element("{urn:a}r"):
                w.write(E("{urn:a}s", {"{urn:a}k": "1"}, children=[E("{urn:b}t")]))

        self.assertEqual(
            written(build, prefixes={"a": A}),
            '<a:r xmlns:a="urn:a"><a:s xmlns:ns0="urn:b" a:k="1"><ns0:t /></a:s></a:r>',
        )

    def test_generated_prefixes_pass_over_the_callers(self):
        def build(w):
            with w.element("r"):
                with w.element("{urn:c}s"):
                    w.write(E("{urn:b}t", children=[E("{urn:c}u")]))

        out = written(build, prefixes={"ns0": A, "ns1": "urn:unused"})
        self.assertEqual(
            out,
            '<r xmlns:ns0="urn:a" xmlns:ns1="urn:unused">'
            '<ns2:s xmlns:ns2="urn:c"><ns3:t xmlns:ns3="urn:b"><ns2:u /></ns3:t>'
            "</ns2:s></r>",
        )

    def test_default_namespace_undeclared_for_a_tag_in_none(self):
        def build(w):
            with w.element("{urn:a}r"):
                with w.element("plain"):
                    with w.element("{urn:a}deep"):
                        pass
                w.write(E("plain2"), E("{urn:a}s"))

        out = written(build, prefixes={"": A})
        self.assertEqual(
            out,
            '<r xmlns="urn:a"><plain xmlns=""><ns0:deep xmlns:ns0="urn:a" />'
            '</plain><plain2 xmlns="" /><s /></r>',
        )
        back = fromstring(out)
        self.assertEqual(
            [e.tag for e in back.iter()], ["{urn:a}r", "plain", "{urn:a}deep", "plain2", "{urn:a}s"]
        )

    def test_registered_and_builtin_prefixes(self):
        xsi = "http://www.w3.org/2001/XMLSchema-instance"

        def build(w):
            with w.element("r", {"{%s}type" % xsi: "t"}):
                pass

        self.assertEqual(written(build), '<r xmlns:xsi="%s" xsi:type="t" />' % xsi)


def flushed(writer, out):
    writer.flush()
    return out.getvalue()


class Refusals(unittest.TestCase):
    def test_nothing_of_a_refused_item_is_written(self):
        # Each refusal names the problem, and the output is what it was
        # before the call; the writer goes on afterwards.
        cases = [
            (ValueError, "U\\+0001", lambda w: w.write("a\x01")),
            (ValueError, "U\\+FFFE", lambda w: w.write(E("x", {"k": "\ufffe"}))),
            (ValueError, "U\\+0008", lambda w: w.write(E("x", tail="\x08"))),
            (ValueError, "not an XML name", lambda w: w.element("1x").__enter__()),
            (ValueError, "attribute name", lambda w: w.element("x", {"a b": "1"}).__enter__()),
            (ValueError, "U\\+0000", lambda w: w.element("x", k="\0").__enter__()),
            (ValueError, "--", lambda w: w.comment("a--b")),
            (ValueError, "\\?>", lambda w: w.pi("t", "a?>")),
            (ValueError, "reserved", lambda w: w.pi("xml", "x")),
            (TypeError, "cannot write 3", lambda w: w.write(3)),
            (TypeError, "cannot serialize", lambda w: w.write(E("x", {"k": 1}))),
            (TypeError, "tag must be", lambda w: w.element(1).__enter__()),
            (ValueError, "before anything", lambda w: w.declaration()),
            (ValueError, "before the root", lambda w: w.doctype("r")),
        ]
        for exc, message, action in cases:
            with self.subTest(message=message):
                out = io.StringIO()
                w = XMLWriter(out, "unicode")
                with w.element("r"):
                    w.write("t")
                    before = flushed(w, out)
                    with self.assertRaisesRegex(exc, message):
                        action(w)
                    self.assertEqual(flushed(w, out), before)
                    w.write("!")
                w.close()
                self.assertEqual(out.getvalue(), "<r>t!</r>")

    def test_document_structure(self):
        def second_root(w):
            with w.element("r"):
                pass
            w.element("s").__enter__()

        def second_root_item(w):
            w.write(E("r"))
            w.write(E("s"))

        def text_outside(w):
            w.write(" \n")  # whitespace may stand there
            w.write("x")

        def tail_outside(w):
            w.write(E("r", tail="x"))

        def wrong_end(w):
            outer = w.element("a")
            outer.__enter__()
            w.element("b").__enter__()
            outer.__exit__(None, None, None)

        def twice(w):
            block = w.element("a")
            with block:
                pass
            block.__enter__()

        cases = [
            (second_root, "second root"),
            (second_root_item, "second root"),
            (text_outside, "text outside the root"),
            (tail_outside, "text outside the root"),
            (wrong_end, "end tag for 'a', but the open element is 'b'"),
            (twice, "entered once"),
        ]
        for action, message in cases:
            with self.subTest(message=message):
                out = io.StringIO()
                w = XMLWriter(out, "unicode")
                with self.assertRaisesRegex(ValueError, message):
                    action(w)

    def test_writing_after_close(self):
        w = XMLWriter(io.BytesIO())
        w.write(E("r"))
        w.close()
        for action in (
            lambda: w.write("x"),
            lambda: w.element("a").__enter__(),
            w.flush,
            lambda: w.comment("c"),
        ):
            with self.assertRaisesRegex(ValueError, "closed"):
                action()
        w.close()  # closing again does nothing

    def test_incomplete_document_on_close(self):
        w = XMLWriter(io.BytesIO())
        with self.assertRaisesRegex(ValueError, "no root element"):
            w.close()
        out = io.BytesIO()
        w = XMLWriter(out)
        w.element("r").__enter__()
        with self.assertRaisesRegex(ValueError, "'r' is still open"):
            w.close()
        self.assertEqual(out.getvalue(), b"<r")

    def test_bad_options_before_the_file_is_made(self):
        for options, exc in [
            ({"indent": "x"}, ValueError),
            ({"encoding": "no-such"}, LookupError),
            ({"indent": " ", "indent_depth": -1}, ValueError),
            ({"prefixes": {"xmlns": A}}, ValueError),
            ({"prefixes": [1]}, TypeError),
        ]:
            with self.subTest(options=options):
                path = os.path.join(self.tmp, "never.xml")
                with self.assertRaises(exc):
                    XMLWriter(path, **options)
                self.assertFalse(os.path.exists(path))

    def setUp(self):
        import tempfile

        self.tmp = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, self.tmp)


class Failures(unittest.TestCase):
    def test_exception_in_a_block_stops_the_output(self):
        out = io.BytesIO()
        with self.assertRaises(KeyError):
            with XMLWriter(out) as w:
                with w.element("r"):
                    with w.element("a"):
                        w.write("done")
                    with w.element("b"):
                        raise KeyError("x")
        # What came before the error is there; no end tag is added.
        self.assertEqual(out.getvalue(), b"<r><a>done</a><b")
        with self.assertRaisesRegex(ValueError, "closed"):
            w.write("more")

    def test_refused_item_escaping_a_block(self):
        out = io.BytesIO()
        w = XMLWriter(out)
        with self.assertRaises(ValueError):
            with w.element("r"):
                w.write("ok", "\x01")
        with self.assertRaisesRegex(ValueError, "stopped at an error"):
            w.write("more")
        w.close()  # no complaint about the open element: the output stops at the error
        self.assertEqual(out.getvalue(), b"<r>ok")

    def test_full_disk(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        with self.assertRaises(OSError) as caught:
            with XMLWriter("/dev/full") as w:
                with w.element("r"):
                    for _ in range(100000):
                        w.write(E("record", text="x" * 20))
        self.assertEqual(caught.exception.errno, 28)  # ENOSPC

    def test_closed_pipe(self):
        # A child writes to a pipe whose reader is gone: the OS error, not
        # a silent end and not a signal.
        code = PRELUDE + (
            "import os, sys\n"
            "from xml.sylvex.Sylvex import XMLWriter, Element\n"
            "r, wfd = os.pipe(); os.close(r)\n"
            "try:\n"
            "    with XMLWriter(os.fdopen(wfd, 'wb', buffering=0)) as w:\n"
            "        with w.element('r'):\n"
            "            w.write('x' * 1000000)\n"
            "except BrokenPipeError:\n"
            "    print('broken pipe')\n"
        )
        result = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
        )
        self.assertEqual(result.stdout.strip(), "broken pipe", result.stderr)


class Files(unittest.TestCase):
    def setUp(self):
        import tempfile

        self.tmp = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, self.tmp)

    def build(self, w):
        with w.element("r"):
            w.write("caf\u00e9 \u20ac")

    def test_targets(self):
        path = os.path.join(self.tmp, "out.xml")
        with XMLWriter(path) as w:
            self.build(w)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "<r>caf\u00e9 \u20ac</r>".encode())
        with XMLWriter(path, "unicode") as w:  # a path stores "unicode" as UTF-8
            self.build(w)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "<r>caf\u00e9 \u20ac</r>".encode())
        with XMLWriter(path, "iso-8859-1") as w:
            self.build(w)
        with open(path, "rb") as f:
            self.assertEqual(
                f.read(), b"<?xml version='1.0' encoding='iso-8859-1'?>\n<r>caf\xe9 &#8364;</r>"
            )
        text = io.StringIO()
        with XMLWriter(text, "unicode") as w:
            self.build(w)
        self.assertEqual(text.getvalue(), "<r>caf\u00e9 \u20ac</r>")
        with open(path, "w", encoding="utf-8") as f:
            with XMLWriter(f, "utf-8") as w:
                self.build(w)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), "<r>caf\u00e9 \u20ac</r>".encode())
        with open(path, "w", encoding="latin-1") as f:
            with self.assertRaisesRegex(ValueError, "text file encoded in latin-1"):
                XMLWriter(f, "utf-8")

    def test_raw_stream_taking_part_of_each_write(self):
        class Trickle(io.RawIOBase):
            def __init__(self):
                self.data = bytearray()

            def writable(self):
                return True

            def write(self, b):
                self.data += bytes(b[:3])
                return min(3, len(b))

        raw = Trickle()
        with XMLWriter(raw) as w:
            self.build(w)
        self.assertEqual(bytes(raw.data), "<r>caf\u00e9 \u20ac</r>".encode())

    def test_output_reaches_the_file_while_writing(self):
        out = io.BytesIO()
        w = XMLWriter(out)
        with w.element("r"):
            for i in range(20000):
                w.write(E("e", {"i": str(i)}, "x" * 20))
            self.assertGreater(len(out.getvalue()), 100000)
        w.close()
        self.assertEqual(len(fromstring(out.getvalue())), 20000)

    def test_prolog_and_epilog(self):
        def build(w):
            w.declaration()
            w.doctype("r", "-//X//DTD r//EN", 'r".dtd')
            w.comment(" before ")
            w.pi("style", "a")
            with w.element("r"):
                with w.element("a"):
                    pass
            w.comment(" after ")
            w.write("\n")

        self.assertEqual(
            written(build, "utf-8", indent="  "),
            (
                b"<?xml version='1.0' encoding='utf-8'?>\n"
                b'<!DOCTYPE r PUBLIC "-//X//DTD r//EN" \'r".dtd\'>\n'
                b"<!-- before -->\n<?style a?>\n<r>\n  <a />\n</r>\n<!-- after -->\n"
            ),
        )
        self.assertEqual(
            written(lambda w: (w.doctype("r", system="r.dtd"), w.write(E("r")))),
            '<!DOCTYPE r SYSTEM "r.dtd">\n<r />',
        )
        for args, message in [
            (("a b",), "not an XML name"),
            (("r", "x"), "needs a system"),
            (("r", 'x"', "s"), "public identifier"),
            (("r", None, "'\""), "both quotes"),
            (("r", None, "r\x01.dtd"), "not XML text"),
            (("r", None, "r\ufffe.dtd"), "not XML text"),
        ]:
            with self.subTest(args=args):
                with self.assertRaisesRegex(ValueError, message):
                    XMLWriter(io.StringIO(), "unicode").doctype(*args)


class Leaks(unittest.TestCase):
    def test_pieces_and_their_errors(self):
        # Every kind of piece, namespaces in and out of scope, and the
        # native error paths of each.
        def work():
            out = io.BytesIO()
            with XMLWriter(out, "iso-8859-1", indent=" ", prefixes={"a": A, "": B}) as w:
                with w.element("{urn:a}r", {"{urn:c}k": "\u20ac"}):
                    w.write("t", E("{urn:b}s", children=[E("plain", tail="x")], tail=" "))
                    with w.element("plain"):
                        w.comment("c")
                    for bad in ("\x01", E("x", {"k": "\x02"}), E("1x"), E("x", tail="\x03")):
                        try:
                            w.write(bad)
                        except ValueError:
                            pass
                    try:
                        w.element("{urn:c}x", k="\x04").__enter__()
                    except ValueError:
                        pass

        assert_no_leak(self, work)


if __name__ == "__main__":
    unittest.main()
