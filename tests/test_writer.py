"""The native serializer behind tostring, tostringlist, write and dump."""

import copy
import io
import os
import random
import tempfile
import unittest

from leakcheck import assert_no_leak
from support import element as E
from support import run_changed

from xml.sylvex import Sylvex
from xml.sylvex.Sylvex import (
    PI,
    Comment,
    Document,
    Element,
    QName,
    SubElement,
    dump,
    fromstring,
    tostring,
    tostringlist,
)

XSI = "http://www.w3.org/2001/XMLSchema-instance"
XMLNS = "http://www.w3.org/XML/1998/namespace"


def node(factory, *args, tail=None):
    n = factory(*args)
    n.tail = tail
    return n


def mixed():
    """<r a="1">t<b>x</b>u<!--c--><?p d?><c /></r> with a tail."""
    return E(
        "r",
        {"a": "1"},
        "t",
        "end",
        [
            E("b", text="x", tail="u"),
            node(Comment, "c"),
            node(PI, "p", "d"),
            E("c"),
        ],
    )


def deep(depth, tag="d"):
    root = cur = Element(tag)
    for _ in range(depth - 1):
        cur = SubElement(cur, tag)
    cur.text = "bottom"
    return root


# (tree, tostring keyword arguments, expected str output)
CASES = [
    # Empty elements, text and tails.
    (lambda: E("a"), {}, "<a />"),
    (lambda: E("a"), {"short_empty_elements": False}, "<a></a>"),
    (lambda: E("a", text=""), {}, "<a />"),
    (lambda: E("a", text="", tail=""), {"short_empty_elements": False}, "<a></a>"),
    (lambda: E("a", tail="after"), {}, "<a />after"),
    (mixed, {}, '<r a="1">t<b>x</b>u<!--c--><?p d?><c /></r>end'),
    # Escaping.
    (lambda: E("a", text="&<>\"'\n"), {}, "<a>&amp;&lt;&gt;\"'\n</a>"),
    (lambda: E("a", {"v": "&<>\"'\n\r\t"}), {}, '<a v="&amp;&lt;&gt;&quot;\'&#10;&#13;&#09;" />'),
    (lambda: E("a", tail="x<y"), {}, "<a />x&lt;y"),
    # A carriage return is a reference in text and tails too: read back raw,
    # it would become a line feed. The text method writes it as it is.
    (lambda: E("a", text="x\r\ny\r", tail="\r"), {}, "<a>x&#13;\ny&#13;</a>&#13;"),
    (lambda: E("p", text="\r", tail="\r"), {"method": "html"}, "<p>&#13;</p>&#13;"),
    (lambda: E("a", text="\r", tail="\r"), {"method": "text"}, "\r\r"),
    # Attributes keep their stored order.
    (lambda: E("a", {"z": "1", "b": "2", "m": "3"}), {}, '<a z="1" b="2" m="3" />'),
    # Comments and PIs: no escaping, no children.
    (
        lambda: E(
            "a",
            children=[node(Comment, "a<b&c"), node(Comment), node(PI, "t"), node(PI, "t", "x>y")],
        ),
        {},
        "<a><!--a<b&c--><!----><?t?><?t x>y?></a>",
    ),
    (lambda: node(Comment, "top", tail="\n"), {}, "<!--top-->\n"),
    # Transparent nodes write only their text, children and tail.
    (
        lambda: E(None, text="t&", tail="z", children=[E("a"), E("b", tail="x")]),
        {},
        "t&amp;<a /><b />xz",
    ),
    (
        lambda: E("r", children=[E(None, text="in", children=[E("a")], tail="out")]),
        {},
        "<r>in<a />out</r>",
    ),
    # Output that starts with an escape: an empty run before it, nothing written yet.
    (lambda: E(None, tail="&x"), {}, "&amp;x"),
    (lambda: E(None, text="<"), {}, "&lt;"),
    # The html method.
    (
        lambda: E(
            "p", children=[E("br"), E("BR"), E("img", {"src": "x"}), E("i"), E("hr", tail="t")]
        ),
        {"method": "html"},
        '<p><br><BR><img src="x"><i></i><hr>t</p>',
    ),
    (
        lambda: E(
            "div", children=[E("script", text="a<b && c>d", tail="<"), E("Style", text="p>q")]
        ),
        {"method": "html"},
        "<div><script>a<b && c>d</script>&lt;<Style>p>q</Style></div>",
    ),
    (lambda: E("p", text="a<b"), {"method": "html"}, "<p>a&lt;b</p>"),
    # The text method: itertext, then the element's own tail.
    (mixed, {"method": "text"}, "txucp dend"),
    (lambda: E("a", text="<&>", children=[E("b", text="é")]), {"method": "text"}, "<&>é"),
    # Namespaces: ns0, ns1 by first appearance; declarations sorted by prefix
    # on the outermost element, before its own attributes.
    (
        lambda: E("{urn:b}r", {"plain": "1", "{urn:a}k": "v"}, children=[E("{urn:b}c")]),
        {},
        '<ns0:r xmlns:ns0="urn:b" xmlns:ns1="urn:a" plain="1" ns1:k="v"><ns0:c /></ns0:r>',
    ),
    (
        lambda: E("{%s}r" % XSI, children=[E("{urn:x}c")]),
        {},
        '<xsi:r xmlns:ns0="urn:x" xmlns:xsi="%s"><ns0:c /></xsi:r>' % XSI,
    ),
    (lambda: E("a", {"{%s}lang" % XMLNS: "en"}), {}, '<a xml:lang="en" />'),
    (
        lambda: E(QName("urn:q", "r"), {QName("urn:q", "k"): QName("urn:v", "x"), "p": QName("y")}),
        {},
        '<ns0:r xmlns:ns0="urn:q" xmlns:ns1="urn:v" ns0:k="ns1:x" p="y" />',
    ),
    (lambda: E("{}local"), {}, "<local />"),
    (
        lambda: E(None, children=[E("{urn:a}x"), E("{urn:a}y")]),
        {},
        '<ns0:x xmlns:ns0="urn:a" /><ns0:y xmlns:ns0="urn:a" />',
    ),
    (
        lambda: E("{urn:u}a", {"q": 'x"y'}),
        {"default_namespace": "urn:u"},
        '<a xmlns="urn:u" q="x&quot;y" />',
    ),
    # Attributes never take the default namespace: they get a prefix.
    (
        lambda: E("{urn:d}r", {"{urn:d}k": "v"}, children=[E("{urn:d}c", text="t")]),
        {"default_namespace": "urn:d"},
        '<r xmlns="urn:d" xmlns:ns0="urn:d" ns0:k="v"><c>t</c></r>',
    ),
    (
        lambda: E("{urn:d}r", {"k": QName("urn:d", "v")}),
        {"default_namespace": "urn:d"},
        '<r xmlns="urn:d" k="v" />',
    ),
    (lambda: E("a"), {"method": "text"}, ""),
]


class ExactOutput(unittest.TestCase):
    def test_table(self):
        for i, (make, kwargs, expected) in enumerate(CASES):
            with self.subTest(case=i, expected=expected):
                self.assertEqual(tostring(make(), "unicode", **kwargs), expected)
                # Bytes output is the same text.
                self.assertEqual(tostring(make(), "utf-8", **kwargs), expected.encode("utf-8"))

    def test_tostringlist_joins_to_tostring(self):
        for make, kwargs, _ in CASES:
            for enc in ("unicode", "utf-8", "utf-16"):
                with self.subTest(kwargs=kwargs, enc=enc):
                    pieces = tostringlist(make(), enc, **kwargs)
                    whole = tostring(make(), enc, **kwargs)
                    self.assertEqual(whole[:0].join(pieces), whole)

    def test_large_output_in_pieces(self):
        root = Element("r")
        for i in range(60000):
            SubElement(root, "item", n=str(i)).text = "caf\u00e9 \u6771\u4eac %d" % i
        for enc in ("utf-8", "utf-16", "cp1252", "unicode"):
            with self.subTest(enc=enc):
                pieces = tostringlist(root, enc)
                self.assertGreater(len(pieces), 1)
                self.assertEqual(pieces[0][:0].join(pieces), tostring(root, enc))
                if enc == "utf-8":
                    for piece in pieces:  # never a broken character
                        piece.decode("utf-8")

    def test_default_namespace_refuses_unqualified_tags(self):
        for tree in (E("a"), E("{urn:d}r", children=[E("c")]), E("{}a")):
            with self.assertRaises(ValueError) as cm:
                tostring(tree, default_namespace="urn:d")
            self.assertEqual(
                str(cm.exception), "cannot use non-qualified names with default_namespace option"
            )
        # Unqualified attributes are fine.
        self.assertEqual(
            tostring(E("{urn:d}a", {"k": "v"}), default_namespace="urn:d"),
            b'<a xmlns="urn:d" k="v" />',
        )

    def test_prefixes_are_numbered_afresh_for_each_output(self):
        a = E("{urn:one}a")
        b = E("{urn:two}b")
        self.assertEqual(tostring(a), b'<ns0:a xmlns:ns0="urn:one" />')
        self.assertEqual(tostring(b), b'<ns0:b xmlns:ns0="urn:two" />')

    def test_unknown_method(self):
        with self.assertRaises(ValueError):
            tostring(E("a"), method="svg")

    def test_refused_options_leave_no_file(self):
        # The method and prefixes are checked before the file is opened.
        cases = [
            ({"method": "svg"}, "unknown method 'svg'"),
            ({"prefixes": {"1x": "urn:x"}}, "prefix '1x' is not an XML name without colons"),
            ({"prefixes": {"xmlns": "urn:x"}}, "prefix 'xmlns' is reserved"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.xml")
            for options, message in cases:
                with self.subTest(options=options):
                    with self.assertRaisesRegex(ValueError, message):
                        Document(E("{urn:x}a")).write(path, **options)
                    self.assertFalse(os.path.exists(path))


class Encodings(unittest.TestCase):
    TREE = staticmethod(lambda: E("r", {"v": "\u00e9\u20ac\u6771"}, "caf\u00e9 \u20ac \U0001f600"))

    def test_output_per_encoding(self):
        rows = [
            # (encoding, expected bytes)
            (None, b'<r v="&#233;&#8364;&#26481;">caf&#233; &#8364; &#128512;</r>'),
            ("us-ascii", b'<r v="&#233;&#8364;&#26481;">caf&#233; &#8364; &#128512;</r>'),
            ("ASCII", b'<r v="&#233;&#8364;&#26481;">caf&#233; &#8364; &#128512;</r>'),
            ("utf-8", '<r v="\u00e9\u20ac\u6771">caf\u00e9 \u20ac \U0001f600</r>'.encode()),
            ("UTF8", '<r v="\u00e9\u20ac\u6771">caf\u00e9 \u20ac \U0001f600</r>'.encode()),
            (
                "ISO-8859-1",
                b"<?xml version='1.0' encoding='ISO-8859-1'?>\n"
                b'<r v="\xe9&#8364;&#26481;">caf\xe9 &#8364; &#128512;</r>',
            ),
            (
                "cp1252",
                b"<?xml version='1.0' encoding='cp1252'?>\n"
                b'<r v="\xe9\x80&#26481;">caf\xe9 \x80 &#128512;</r>',
            ),
            (
                "koi8-r",
                b"<?xml version='1.0' encoding='koi8-r'?>\n"
                b'<r v="&#233;&#8364;&#26481;">caf&#233; &#8364; &#128512;</r>',
            ),
        ]
        for enc, expected in rows:
            with self.subTest(enc=enc):
                self.assertEqual(tostring(self.TREE(), enc), expected)

    def test_utf16_round_trip(self):
        out = tostring(self.TREE(), "UTF-16")
        self.assertTrue(out.startswith(b"\xff\xfe") or out.startswith(b"\xfe\xff"))
        text = out.decode("utf-16")
        self.assertTrue(text.startswith("<?xml version='1.0' encoding='UTF-16'?>\n<r"))
        self.assertEqual(fromstring(out).text, "caf\u00e9 \u20ac \U0001f600")

    def test_unicode_gives_str(self):
        out = tostring(self.TREE(), "Unicode")
        self.assertEqual(out, '<r v="\u00e9\u20ac\u6771">caf\u00e9 \u20ac \U0001f600</r>')

    def test_only_encodings_the_parser_reads_back(self):
        # punycode wrote garbage after the root, idna failed in the error
        # handler, shift_jis wrote what the parser cannot read.
        refused = (
            "punycode",
            "idna",
            "shift_jis",
            "euc-jp",
            "big5",
            "utf-7",
            "utf-32",
            "utf-16-le",
            "cp500",
            "undefined",
            "rot13",
            "utf-8-sig",
        )
        for enc in refused:
            with self.subTest(enc=enc):
                pattern = "cannot write encoding '%s'" % enc
                with self.assertRaisesRegex(ValueError, pattern):
                    tostring(self.TREE(), enc)
                with self.assertRaisesRegex(ValueError, pattern):
                    tostringlist(self.TREE(), enc)
                with self.assertRaisesRegex(ValueError, pattern):
                    Document(self.TREE()).write(io.BytesIO(), enc)
        for enc in (
            "UTF-8",
            "utf8",
            "UTF-16",
            "ascii",
            "latin-1",
            "ISO-8859-15",
            "cp1252",
            "koi8-r",
            "mac-roman",
            "cp437",
        ):
            with self.subTest(enc=enc):
                self.assertEqual(fromstring(tostring(self.TREE(), enc)).text, self.TREE().text)

    def test_declaration_switch(self):
        rows = [
            ("utf-8", True, b"<?xml version='1.0' encoding='utf-8'?>\n<a />"),
            ("latin-1", False, b"<a />"),
            ("latin-1", None, b"<?xml version='1.0' encoding='latin-1'?>\n<a />"),
            ("US-ASCII", None, b"<a />"),
            (None, True, b"<?xml version='1.0' encoding='us-ascii'?>\n<a />"),
            ("unicode", True, "<?xml version='1.0'?>\n<a />"),
            ("unicode", None, "<a />"),
            # Only the xml method adds one unasked.
            ("latin-1", None, b"<a></a>", "html"),
            ("latin-1", True, b"<?xml version='1.0' encoding='latin-1'?>\n<a></a>", "html"),
        ]
        for enc, decl, expected, *method in rows:
            with self.subTest(enc=enc, decl=decl, method=method):
                self.assertEqual(tostring(E("a"), enc, *method, xml_declaration=decl), expected)

    def test_unencodable_markup_raises_the_codec_error(self):
        rows = [
            (E("caf\u00e9"), "us-ascii"),
            (E("a", {"\u00e9": "v"}), None),
            (E("a", children=[node(Comment, "\u00e9")]), "ascii"),
            (E("a", children=[node(PI, "t", "\u20ac")]), "latin-1"),
            (E("\u20ac"), "cp1252-not-this"),  # unknown codec
            (E("\u6771"), "latin-1"),
            (E("{urn:x}\u20ac"), "iso-8859-1"),
        ]
        for tree, enc in rows:
            with self.subTest(tag=tree.tag, enc=enc):
                exc = LookupError if enc == "cp1252-not-this" else UnicodeEncodeError
                with self.assertRaises(exc):
                    tostring(tree, enc)

    def test_long_text_across_blocks(self):
        # Text beyond ASCII is written in blocks of 1,024 characters: every
        # form (escape, reference, character of each width) on both sides of
        # a block's edge, and a refused character past the first block.
        forms = ["a", "&", "\r", "\u00e9", "\u6771", "\ud7ff", "\ue000", "\U0001f600"]

        def escaped(text, ascii):
            text = text.replace("&", "&amp;").replace("\r", "&#13;")
            return "".join("&#%d;" % ord(c) if ascii and ord(c) > 127 else c for c in text)

        for n in (1022, 1023, 1024, 2047):
            for form in forms:
                with self.subTest(n=n, form=form):
                    text = "\u00e9" + "x" * (n - 1) + form * 3 + "\u6771" * 1100
                    tree = E("r", {"v": text}, text)
                    for enc, ascii in (("unicode", False), ("utf-8", False), ("us-ascii", True)):
                        out = '<r v="%s">%s</r>' % (escaped(text, ascii), escaped(text, ascii))
                        got = tostring(tree, enc)
                        self.assertEqual(got if enc == "unicode" else got.decode(), out)
        for bad in ("\x01", "\ufffe", "\udc00"):
            with self.subTest(bad=bad):
                with self.assertRaisesRegex(ValueError, "is not allowed in XML"):
                    tostring(E("r", text="\u00e9" * 1500 + bad), "utf-8")

    def test_html_raw_text_and_text_method_are_not_escaped_into_references(self):
        with self.assertRaises(UnicodeEncodeError):
            tostring(E("script", text="\u00e9"), method="html")
        with self.assertRaises(UnicodeEncodeError):
            tostring(E("a", text="\u00e9"), method="text")
        self.assertEqual(tostring(E("a", text="\u00e9"), "latin-1", method="text"), b"\xe9")


class Refusals(unittest.TestCase):
    """What no parser could read back raises ValueError naming it and where."""

    ENCODINGS = ("unicode", "utf-8", "us-ascii", "cp1252", "utf-16")

    def assertRefused(self, tree, pattern, **kwargs):
        for enc in self.ENCODINGS:
            with self.subTest(enc=enc, pattern=pattern):
                with self.assertRaisesRegex(ValueError, pattern):
                    tostring(tree(), enc, **kwargs)
                with self.assertRaisesRegex(ValueError, pattern):
                    tostringlist(tree(), enc, **kwargs)

    def test_characters_xml_cannot_carry(self):
        rows = [
            (lambda: E("a", text="x\x00"), r"U\+0000 .* text of element 'a'"),
            (lambda: E("a", text="\u00e9\x01"), r"U\+0001 .* text of element 'a'"),
            (lambda: E("r", children=[E("b", tail="\x1f")]), r"U\+001F .* tail of element 'b'"),
            (lambda: E("a", {"k": "\ufffe"}), r"U\+FFFE .* attribute 'k' of element 'a'"),
            (lambda: E("a", {"k": "v"}, text="\uffff"), r"U\+FFFF .* text of element 'a'"),
            (lambda: E("a", text="x\ud800y"), r"U\+D800 .* text of element 'a'"),
            (lambda: E("a", {"v": "\udc80"}), r"U\+DC80 .* attribute 'v'"),
            (lambda: E("a", children=[node(Comment, "c\x0b")]), r"U\+000B .* comment 'c\\x0b'"),
            (lambda: E("a", children=[node(Comment, "\ud800")]), r"U\+D800 .* comment"),
            (
                lambda: E("a", children=[node(PI, "t", "\x7f\x08")]),
                r"U\+0008 .* processing instruction",
            ),
            (
                lambda: E("a", children=[node(Comment, "c", tail="\x01")]),
                r"U\+0001 .* tail of comment 'c'\)",
            ),
            (
                lambda: E("a", children=[node(PI, "t", "d", tail="\x02")]),
                r"U\+0002 .* tail of processing instruction 't d'\)",
            ),
            (lambda: E("{urn:\x02}a"), r"U\+0002 .* namespace URI 'urn:\\x02'"),
            (lambda: E("a", text=QName("\x03")), r"U\+0003 .* text of element 'a'"),
        ]
        for tree, pattern in rows:
            self.assertRefused(tree, pattern)
            self.assertRefused(tree, pattern, method="html")

    def test_names_that_are_not_xml_names(self):
        rows = [
            (lambda: E("a b"), r"tag 'a b' is not an XML name"),
            (lambda: E("a\x01"), r"tag 'a\\x01' is not an XML name"),
            (lambda: E(""), r"tag '' is not"),
            (lambda: E("1a"), r"tag '1a'"),
            (lambda: E("a\ud800"), r"tag 'a\\ud800'"),
            (lambda: E("{urn:x}a:b"), r"tag '\{urn:x\}a:b'"),
            (lambda: E("{urn:x}"), r"tag '\{urn:x\}'"),
            (
                lambda: E("r", children=[E("a", {"b c": "1"})]),
                r"attribute name 'b c' of element 'a'",
            ),
            (lambda: E("a", {"{urn:x}-k": "1"}), r"attribute name '\{urn:x\}-k' of element 'a'"),
            (lambda: E("a", {"k>": "1"}), r"attribute name 'k>'"),
            # A prefix and a local part at most: nothing else reads back with namespaces.
            (lambda: E(":a"), r"tag ':a'"),
            (lambda: E("a:"), r"tag 'a:'"),
            (lambda: E("a:b:c"), r"tag 'a:b:c'"),
            (lambda: E("a", {":k": "1"}), r"attribute name ':k'"),
            (lambda: E("a", {"p:q:k": "1"}), r"attribute name 'p:q:k'"),
        ]
        for tree, pattern in rows:
            self.assertRefused(tree, pattern)
            self.assertRefused(tree, pattern, method="html")

    def test_comments_and_processing_instructions(self):
        rows = [
            (node(Comment, "a--b"), r"comment 'a--b' holds \"--\" or ends in \"-\""),
            (node(Comment, "a--b-"), r"comment 'a--b-'"),
            (node(Comment, "-"), r"comment '-'"),
            (node(PI, "t", "a?>b"), r"'t a\?>b' cannot be written: it holds \"\?>\""),
            (node(PI, "t?>"), r"target is not an XML name"),
            (node(PI, "xml", "v"), r"'xml v' .*target is reserved"),
            (node(PI, "XmL"), r"target is reserved"),
            (node(PI, "a b", "c"), None),  # target "a": fine
            (node(PI, "1t"), r"target is not an XML name"),
            (node(PI, "p:t"), r"target is not an XML name"),
            (node(PI, ""), r"target is not an XML name"),
        ]
        for pi, pattern in rows:
            with self.subTest(text=pi.text):
                tree = E("r", children=[pi])
                if pattern is None:
                    self.assertEqual(tostring(tree), b"<r><?a b c?></r>")
                    continue
                with self.assertRaisesRegex(ValueError, pattern):
                    tostring(tree)
                # The text method writes no markup and refuses nothing.
                self.assertEqual(tostring(tree, "unicode", method="text"), pi.text)

    def test_what_xml_can_carry_is_written(self):
        tree = E(
            "r",
            {"k.-_\u00b7": "\t\n\x85\ud7ff\ue000\ufffd\U0010ffff"},
            "\x85\ud7ff\ue000\ufffd\U0010ffff",
            children=[
                E("_\u00e9\u6771-1.x"),
                E("{urn:u}x.y"),
                node(Comment, "a-b - c"),
                node(PI, "xml-stylesheet", "a?b ? >"),
                node(PI, "xmlx"),
                node(PI, "t\tx"),
                node(PI, "t\n"),
            ],
        )
        out = tostring(tree, "unicode")
        back = fromstring(out)
        self.assertEqual(back.get("k.-_\u00b7"), "\t\n\x85\ud7ff\ue000\ufffd\U0010ffff")
        self.assertEqual(back.text, "\x85\ud7ff\ue000\ufffd\U0010ffff")
        self.assertEqual([c.tag for c in back], ["_\u00e9\u6771-1.x", "{urn:u}x.y"])
        self.assertIn("<!--a-b - c--><?xml-stylesheet a?b ? >?><?xmlx?><?t\tx?><?t\n?>", out)
        # A name with a colon is an XML name, bound or not.
        self.assertEqual(tostring(E("a:b", {"x:y": "1"})), b'<a:b x:y="1" />')

    def test_text_method_refuses_none(self):
        tree = E(
            "a b", {"c d": "\x00"}, "\x01\ud800", children=[node(Comment, "--"), node(PI, "xml")]
        )
        self.assertEqual(tostring(tree, "unicode", method="text"), "\x01\ud800--xml")


class Indentation(unittest.TestCase):
    """The indent keyword writes what indent() would make, changing nothing."""

    def random_tree(self, rnd):
        blanks = [None, "", " ", "\n  ", "\t"]
        words = ["x", " y ", "z\n"]

        def text():
            return rnd.choice(blanks + words)

        def build(depth):
            if depth > 0 and rnd.random() < 0.15:
                return node(rnd.choice([Comment, PI]), "c", tail=text())
            attrib = rnd.choice(
                [
                    None,
                    None,
                    None,
                    {"k": "v"},
                    {"{%s}space" % XMLNS: "preserve"},
                    {"{%s}space" % XMLNS: "default"},
                ]
            )
            elem = E(rnd.choice(["p", "{urn:q}q"]), attrib, text(), text())
            for _ in range(rnd.randrange(4) if depth < 5 else 0):
                elem.append(build(depth + 1))
            return elem

        return build(0)

    def test_matches_the_indent_function(self):
        rnd = random.Random(5)
        for _ in range(200):
            tree = self.random_tree(rnd)
            before = tostring(tree, "unicode")
            for space, limit in (("  ", 64), ("\t", 64), ("", 64), ("  ", 2), (" ", 0)):
                indented = copy.deepcopy(tree)
                Sylvex.indent(indented, space, indent_depth=limit)
                expected = tostring(indented, "unicode")
                options = {"indent": space, "indent_depth": limit}
                with self.subTest(tree=before, space=space, limit=limit):
                    self.assertEqual(tostring(tree, "unicode", **options), expected)
                    self.assertEqual("".join(tostringlist(tree, "unicode", **options)), expected)
                    out = io.StringIO()
                    Document(tree).write(out, "unicode", **options)
                    self.assertEqual(out.getvalue(), expected)
            self.assertEqual(tostring(tree, "unicode"), before)

    def test_html_and_deep_trees(self):
        tree = E("div", children=[E("br"), E("p", text="a", children=[E("i")])])
        self.assertEqual(
            tostring(tree, method="html", indent=" "), b"<div>\n <br>\n <p>a<i></i></p>\n</div>"
        )
        depth = 3000
        out = tostring(deep(depth), indent="  ", indent_depth=None)
        lines = out.split(b"\n")
        self.assertEqual(len(lines), 2 * depth - 1)
        self.assertEqual(lines[depth - 1], b"  " * (depth - 1) + b"<d>bottom</d>")
        self.assertEqual(lines[-1], b"</d>")

    def test_depth_limit_bounds_the_output(self):
        # Indenting every level of a chain of d elements adds d * d units;
        # below indent_depth the tree is written as it is.
        depth = 3000
        plain = tostring(deep(depth))
        for limit in (0, 1, 64):
            with self.subTest(limit=limit):
                out = tostring(deep(depth), indent="  ", indent_depth=limit)
                lines = out.split(b"\n")
                self.assertEqual(len(lines), 2 * limit + 1)
                inner = depth - limit - 1
                self.assertEqual(
                    lines[limit],
                    b"  " * limit + b"<d>" * inner + b"<d>bottom</d>" + b"</d>" * inner,
                )
                self.assertEqual(out.replace(b"\n", b"").replace(b" ", b""), plain)
        self.assertEqual(
            tostring(deep(depth), indent="  "), tostring(deep(depth), indent="  ", indent_depth=64)
        )
        # Below the limit, whitespace stays as it was.
        tree = fromstring("<a>\n <b>\n  <c/>\n </b>\n</a>")
        self.assertEqual(
            tostring(tree, "unicode", indent="    ", indent_depth=1),
            "<a>\n    <b>\n  <c />\n </b>\n</a>",
        )
        Sylvex.indent(tree, "    ", indent_depth=1)
        self.assertEqual(tostring(tree, "unicode"), "<a>\n    <b>\n  <c />\n </b>\n</a>")

    def test_refusals(self):
        for indent, method, exc in (
            ("x", "xml", ValueError),
            (" \n", "xml", ValueError),
            ("  ", "text", ValueError),
            (2, "xml", TypeError),
        ):
            with self.subTest(indent=indent, method=method):
                with self.assertRaises(exc):
                    tostring(E("a", children=[E("b")]), method=method, indent=indent)
        for limit, exc in ((-1, ValueError), ("2", TypeError), (2.0, TypeError)):
            with self.subTest(indent_depth=limit):
                with self.assertRaises(exc):
                    tostring(E("a", children=[E("b")]), indent=" ", indent_depth=limit)
        with self.assertRaises(ValueError):
            Sylvex.indent(E("a", children=[E("b")]), indent_depth=-1)


ROUNDTRIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "roundtrip")


def accepted_encodings():
    """ "unicode" and every codec of this interpreter that the writer accepts,
    with the spellings of UTF-8 and UTF-16 that the parser knows (it does not
    know "utf_8" in a declaration: that spelling is refused)."""
    import encodings.aliases

    found = ["unicode"]
    for name in ["utf-8", "UTF-16", "us-ascii"] + sorted(set(encodings.aliases.aliases.values())):
        try:
            tostring(Element("a"), name)
        except (LookupError, ValueError):
            continue
        found.append(name)
    return found


class RoundTrip(unittest.TestCase):
    """Written and read back, a document keeps every tag, attribute, text and tail."""

    @staticmethod
    def read(data, document=False):
        source = io.BytesIO(data) if isinstance(data, bytes) else io.StringIO(data)
        builder = Sylvex.TreeBuilder(insert_comments=True, insert_pis=True)
        parser = Sylvex.XMLParser(target=builder)
        if document:
            return Sylvex.parse(source)
        parser.feed(source.getvalue())
        return parser.close()

    def assertSameTree(self, a, b):
        pairs = list(zip(a.iter(), b.iter()))
        self.assertEqual(len(pairs), len(list(a.iter())))
        self.assertEqual(len(list(a.iter())), len(list(b.iter())))
        for x, y in pairs:
            self.assertEqual(
                (x.tag, dict(x.attrib), x.text or None, x.tail or None),
                (y.tag, dict(y.attrib), y.text or None, y.tail or None),
            )

    @staticmethod
    def markup_encodes(root, enc):
        """Whether names, comments and PIs (written without references) fit enc."""
        if enc == "unicode":
            return True
        try:
            for e in root.iter():
                names = list(e.attrib) + [e.tag if isinstance(e.tag, str) else e.text or ""]
                for n in names:
                    n.rpartition("}")[2].encode(enc)
        except UnicodeEncodeError:
            return False
        return True

    def test_corpus_in_every_accepted_encoding(self):
        encodings = accepted_encodings()
        for must in ("unicode", "utf-8", "UTF-16", "ascii", "latin_1", "cp1252", "koi8_r"):
            self.assertIn(must, encodings)
        names = sorted(n for n in os.listdir(ROUNDTRIP) if n.endswith(".xml"))
        self.assertGreaterEqual(len(names), 7)
        for name in names:
            with open(os.path.join(ROUNDTRIP, name), "rb") as f:
                data = f.read()
            root = self.read(data)
            doc = self.read(data, document=True)
            for enc in encodings:
                with self.subTest(name=name, enc=enc):
                    if not self.markup_encodes(root, enc):
                        with self.assertRaises(UnicodeEncodeError):
                            tostring(root, enc)
                        continue
                    self.assertSameTree(root, self.read(tostring(root, enc)))
                    out = io.StringIO() if enc == "unicode" else io.BytesIO()
                    doc.write(out, enc)  # with the document's own prefixes
                    self.assertSameTree(doc.getroot(), self.read(out.getvalue()))

    def test_namespace_holding_a_brace(self):
        # A local name never holds "}", a URI may: it ends at the last one.
        # The parser refuses such a URI, so minidom reads the output back.
        from xml.dom import minidom

        def universal(node):
            return "{%s}%s" % (node.namespaceURI, node.localName)

        root = E("{a}b}r", {"{a}b}d": "v", "{u}e": "w"}, children=[E("{x}{y}c")])
        for faithful in (False, True):
            with self.subTest(faithful=faithful):
                back = minidom.parseString(tostring(root, faithful=faithful)).documentElement
                attrs = {
                    universal(a): a.value
                    for a in back.attributes.values()
                    if a.namespaceURI != "http://www.w3.org/2000/xmlns/"
                }
                self.assertEqual(
                    (universal(back), attrs, [universal(c) for c in back.childNodes]),
                    ("{a}b}r", {"{a}b}d": "v", "{u}e": "w"}, ["{x}{y}c"]),
                )

    def test_line_ends_and_prefixes_survive(self):
        with open(os.path.join(ROUNDTRIP, "line-ends.xml"), "rb") as f:
            root = self.read(f.read())
        self.assertEqual(root.get("note"), "a\rb\r\nc")
        self.assertEqual(root.find("cr").text, "kept\ras\r\nreturn")
        self.assertEqual(root.find("cr").tail, "\rtail\r\n  ")
        self.assertEqual(root.find("lone").text, "a\nb")
        doc = self.read(open(os.path.join(ROUNDTRIP, "default-namespace.xml"), "rb").read(), True)
        out = io.BytesIO()
        doc.write(out, "utf-8")
        # The default namespace cannot serve the element in no namespace.
        self.assertIn(b"<ns0:project", out.getvalue())
        self.assertIn(b'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"', out.getvalue())
        doc = self.read(open(os.path.join(ROUNDTRIP, "namespaces.xml"), "rb").read(), True)
        out = io.BytesIO()
        doc.write(out, "utf-8")
        for prefix in (
            b"<cat:catalog",
            b"<dc:title",
            b"xlink:href=",
            b'xml:lang="fr"',
            b"<xsi:extra",
        ):
            self.assertIn(prefix, out.getvalue())


class TypeErrors(unittest.TestCase):
    def test_values_that_cannot_be_written(self):
        rows = [
            # Values name the place they were met: the attribute and its element, text or tail.
            (lambda: E(5), "cannot serialize 5 (type int)"),
            (lambda: E("a", text=5), "cannot serialize 5 (type int) in text of element 'a'"),
            (
                lambda: E("a", tail=b"x"),
                "cannot serialize b'x' (type bytes) in tail of element 'a'",
            ),
            (
                lambda: E("a", {"k": None}),
                "cannot serialize None (type NoneType) in attribute 'k' of element 'a'",
            ),
            (
                lambda: E("a", {"k": 5}),
                "cannot serialize 5 (type int) in attribute 'k' of element 'a'",
            ),
            (lambda: E("a", {1: "v"}), "cannot serialize 1 (type int)"),
            (
                lambda: E("r", children=[E("a", tail=2.5)]),
                "cannot serialize 2.5 (type float) in tail of element 'a'",
            ),
            (
                lambda: E("r", children=[E("b", text=QName(4))]),
                "cannot serialize 4 (type int) in text of element 'b'",
            ),
            (
                lambda: E("r", children=[node(Comment, 7)]),
                "cannot serialize 7 (type int) in a comment",
            ),
            (lambda: E(QName(3)), "cannot serialize 3 (type int)"),
        ]
        for make, message in rows:
            for kwargs in ({}, {"method": "html"}):
                with self.subTest(message=message, **kwargs):
                    with self.assertRaises(TypeError) as cm:
                        tostring(make(), **kwargs)
                    self.assertEqual(str(cm.exception), message)


class Trees(unittest.TestCase):
    def test_deep_tree(self):
        depth = 100000
        root = deep(depth)
        out = tostring(root, "unicode")
        self.assertEqual(out, "<d>" * depth + "bottom" + "</d>" * depth)
        self.assertEqual(tostring(root, method="text"), b"bottom")
        ns = deep(depth, "{urn:deep}d")
        out = tostring(ns, "utf-8")
        self.assertTrue(out.startswith(b'<ns0:d xmlns:ns0="urn:deep"><ns0:d><ns0:d>'))
        self.assertEqual(out.count(b"xmlns"), 1)

    def test_joined_text_from_the_parser(self):
        # Text split around entities reaches the element as unjoined pieces.
        root = fromstring("<a>x&amp;y&lt;z<b/>p&#233;q</a>")
        self.assertEqual(tostring(root), b"<a>x&amp;y&lt;z<b />p&#233;q</a>")
        self.assertEqual(root.text, "x&y<z")
        self.assertEqual(root[0].tail, "p\u00e9q")

    def test_foreign_and_subclassed_elements_go_through_attributes(self):
        class Sub(Element):
            @property
            def text(self):
                return "sub-text"

        class Foreign:
            tag = "f"
            text = "ftext"
            tail = "ftail"

            def items(self):
                return [("k", "v"), ("{urn:f}n", "w")]

            def __iter__(self):
                return iter([E("in")])

        root = E("r", children=[Sub("s", {"a": "1"})])
        self.assertEqual(tostring(root), b'<r><s a="1">sub-text</s></r>')
        self.assertEqual(
            tostring(Foreign(), "unicode"),
            '<f xmlns:ns0="urn:f" k="v" ns0:n="w">ftext<in /></f>ftail',
        )
        self.assertEqual(tostring(Foreign(), "unicode", method="text"), "ftextftail")

    def test_tree_changed_while_it_is_written(self):
        # Python code run during the walk (here a QName's text) empties the
        # tree; the writer must keep working on what it holds.
        root = E("r", children=[E("a", {"k": None}), E("b"), E("c")])

        class Evil(QName):
            @property
            def text(self):
                root.clear()
                return "{urn:e}x"

            @text.setter
            def text(self, value):
                pass

        root[0].set("k", Evil("ignored"))
        out = tostring(root, "unicode")
        self.assertTrue(out.startswith("<r"))
        self.assertEqual(len(root), 0)

    def test_tree_that_contains_itself(self):
        a = Element("a")
        b = SubElement(a, "b")
        b.append(a)
        for method in ("xml", "html", "text"):
            with self.assertRaises(ValueError) as cm:
                tostring(a, method=method)
            self.assertEqual(str(cm.exception), "cannot serialize an element that contains itself")
        # Cycles of any length, entered at any depth, are caught.
        for length in (1, 3, 63, 64, 65, 130):
            for lead in (0, 5, 100):
                with self.subTest(length=length, lead=lead):
                    top = cur = Element("top")
                    for _ in range(lead):
                        cur = SubElement(cur, "lead")
                    ring = first = SubElement(cur, "c")
                    for _ in range(length - 1):
                        ring = SubElement(ring, "c")
                    ring.append(first)
                    with self.assertRaises(ValueError):
                        tostring(top)
                    ring.remove(first)  # break the cycle for the collector
        # A subtree shared by two parents is no cycle.
        shared = E("s", children=[E("x")])
        self.assertEqual(
            tostring(E("r", children=[shared, shared])), b"<r><s><x /></s><s><x /></s></r>"
        )

    def test_write_function_that_changes_the_tree(self):
        root = Element("r")
        for _ in range(300):
            SubElement(SubElement(root, "a"), "b").text = "x" * 10000

        class Sink(io.BytesIO):
            def write(self, data):
                root.clear()
                return super().write(data)

        sink = Sink()
        Document(root).write(sink, "utf-8")
        self.assertTrue(sink.getvalue().startswith(b"<r><a><b>xxx"))
        self.assertTrue(sink.getvalue().endswith(b"</a></r>"))

    def test_name_that_appears_only_while_writing_is_refused(self):
        # The declarations come from a first pass; a sink or a QName's text
        # that changes a name afterwards must not leave it undeclared.
        def shifting(first, then):
            class Shifting(QName):
                seen = 0

                @property
                def text(self):
                    Shifting.seen += 1
                    return first if Shifting.seen == 1 else then

                @text.setter
                def text(self, value):
                    pass

            return Shifting("x")

        changed = "the tree changed while it was written: "
        plain = (
            changed + "tag 'plain' in no namespace appeared beside the default namespace 'urn:d'"
        )
        rows = [
            (shifting("{urn:d}t", "plain"), {"prefixes": {"": "urn:d"}}, plain),
            (shifting("{urn:d}t", "plain"), {"default_namespace": "urn:d"}, plain),
            (
                shifting("{urn:d}t", "{urn:other}t"),
                {},
                changed + "namespace 'urn:other' appeared after the declarations were written",
            ),
        ]
        for tag, kwargs, message in rows:
            with self.subTest(kwargs=kwargs, message=message):
                with self.assertRaises(ValueError) as cm:
                    tostring(E("{urn:d}r", children=[E(tag)]), "unicode", **kwargs)
                self.assertEqual(str(cm.exception), message)

        root = E("{urn:d}r", children=[E("{urn:d}a", text="x" * 10000) for _ in range(300)])
        last = SubElement(root, "{urn:d}z")

        class Sink(io.BytesIO):
            def write(self, data):
                last.tag = "plain"
                return super().write(data)

        with self.assertRaises(ValueError) as cm:
            Document(root).write(Sink(), "utf-8", prefixes={"": "urn:d"})
        self.assertEqual(str(cm.exception), plain)

    def test_random_trees_match_a_plain_model(self):
        rnd = random.Random(11)
        alphabet = "ab&<>\"'\n\t\r\u00e9"

        def text():
            return rnd.choice(
                [None, "", "".join(rnd.choice(alphabet) for _ in range(rnd.randrange(4)))]
            )

        def build(depth):
            elem = E(
                rnd.choice("pqr"),
                {k: text() or "v" for k in rnd.sample("xyz", rnd.randrange(3))},
                text(),
                text(),
            )
            for _ in range(rnd.randrange(4) if depth < 5 else 0):
                elem.append(
                    build(depth + 1) if rnd.random() < 0.8 else node(Comment, "c", tail=text())
                )
            return elem

        def esc(s, attr=False):
            s = s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            s = s.replace("\r", "&#13;")
            if attr:
                s = s.replace('"', "&quot;").replace("\n", "&#10;").replace("\t", "&#09;")
            return s

        def model(e):
            if e.tag is Comment:
                return "<!--%s-->%s" % (e.text, esc(e.tail or ""))
            out = "<" + e.tag + "".join(' %s="%s"' % (k, esc(v, True)) for k, v in e.items())
            if e.text or len(e):
                out += ">" + esc(e.text or "") + "".join(model(c) for c in e) + "</%s>" % e.tag
            else:
                out += " />"
            return out + esc(e.tail or "")

        for _ in range(300):
            tree = build(0)
            self.assertEqual(tostring(tree, "unicode"), model(tree))

    def test_comment_subclass_and_pi_tags_are_recognised_by_identity(self):
        c = Element(Comment)
        c.text = "x"
        self.assertEqual(tostring(c), b"<!--x-->")
        with self.assertRaises(TypeError):
            tostring(Element(lambda: None))


# Replaces _sylvex's element capsule with a copy of its table (version
# changed by {change}) or with another object, then loads the serializer.
FAKE_ELEMENT_API = """
import ctypes
import _sylvex
api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

class Table(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint), ("type", ctypes.c_void_p),
                ("get_text", ctypes.c_void_p), ("get_tail", ctypes.c_void_p)]

NAME = ctypes.c_char_p(b"_sylvex._element_api")
OTHER = ctypes.c_char_p(b"other")
real = api.PyCapsule_GetPointer(_sylvex._element_api, NAME.value)
table = Table.from_address(real)
copy = Table(table.version, table.type, table.get_text, table.get_tail)
{change}
try:
    from xml.sylvex import Sylvex
except (ImportError, AttributeError) as exc:
    print(type(exc).__name__)
else:
    print(Sylvex.tostring(Sylvex.fromstring("<a>x&amp;y<b/>t&lt;u</a>"), "unicode"))
"""


class ElementCapsule(unittest.TestCase):
    def run_fake(self, change):
        return run_changed(self, FAKE_ELEMENT_API, change)

    def test_the_table_of_this_build_is_accepted(self):
        change = "_sylvex._element_api = api.PyCapsule_New(ctypes.addressof(copy), NAME, None)"
        self.assertEqual(self.run_fake(change), "<a>x&amp;y<b />t&lt;u</a>")

    def test_another_version_or_capsule_is_refused(self):
        for name, change, error in [
            (
                "version",
                "copy.version += 1\n"
                "_sylvex._element_api = api.PyCapsule_New(ctypes.addressof(copy), NAME, None)",
                "ImportError",
            ),
            (
                "name",
                "_sylvex._element_api = api.PyCapsule_New(ctypes.addressof(copy), OTHER, None)",
                "AttributeError",
            ),
            ("missing", "del _sylvex._element_api", "AttributeError"),
        ]:
            with self.subTest(name):
                self.assertEqual(self.run_fake(change), error)


class Leaks(unittest.TestCase):
    def test_success_and_failure_paths_release_everything(self):
        good = E(
            "{urn:a}r",
            {"{urn:b}k": QName("urn:c", "v"), "x": "\u00e9"},
            "t\u20ac",
            children=[mixed(), E(None, text="n", children=[E("br")]), deep(50)],
        )
        bad_text = E("r", children=[E("a", text="x"), E("b", text=5)])
        bad_name = E("r", children=[E("\u00e9")])

        def work():
            for enc in ("unicode", "utf-8", "us-ascii", "cp1252", "utf-16"):
                tostring(good, enc)
                tostringlist(good, enc, method="html")
                try:
                    tostring(good, enc, method="text")
                except UnicodeEncodeError:  # plain text has no references
                    pass
                for tree, exc in ((bad_text, TypeError), (bad_name, UnicodeEncodeError)):
                    try:
                        tostring(tree, enc)
                    except exc:
                        pass
            Document(good).write(io.BytesIO(), "latin-1")
            try:
                tostring(good, default_namespace="urn:z")
            except ValueError:
                pass

        assert_no_leak(self, work, per_round=20)


class Writing(unittest.TestCase):
    TREE = staticmethod(lambda: E("r", text="caf\u00e9", tail="\n"))

    def test_write_to_a_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.xml")
            Document(self.TREE()).write(path, "latin-1")
            with open(path, "rb") as f:
                self.assertEqual(
                    f.read(), b"<?xml version='1.0' encoding='latin-1'?>\n<r>caf\xe9</r>\n"
                )
            Document(self.TREE()).write(path, encoding="unicode", xml_declaration=True)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), "<?xml version='1.0'?>\n<r>caf\u00e9</r>\n".encode())

    def test_write_to_binary_and_text_files(self):
        doc = Document(self.TREE())
        b = io.BytesIO()
        doc.write(b)
        self.assertEqual(b.getvalue(), b"<r>caf&#233;</r>\n")
        s = io.StringIO()
        doc.write(s, encoding="unicode")
        self.assertEqual(s.getvalue(), "<r>caf\u00e9</r>\n")
        raw = io.BytesIO()
        text = io.TextIOWrapper(raw, encoding="iso-8859-1")
        doc.write(text, encoding="latin-1")
        text.flush()
        self.assertEqual(
            raw.getvalue(), b"<?xml version='1.0' encoding='latin-1'?>\n<r>caf\xe9</r>\n"
        )
        with self.assertRaises(ValueError):
            doc.write(io.TextIOWrapper(io.BytesIO(), encoding="utf-8"), encoding="latin-1")

    def test_failed_write_leaves_a_prefix(self):
        # Names are all checked before writing starts; values as they come.
        rows = [
            (E("b", text=5), TypeError, b"<r><a>xxxx"),
            (E("b", text="\x01"), ValueError, b"<r><a>xxxx"),
            (E("b c"), ValueError, b""),
        ]
        for bad, exc, prefix in rows:
            with self.subTest(exc=exc, tag=bad.tag):
                root = E("r", children=[E("a", text="x" * 3000000), bad])
                b = io.BytesIO()
                with self.assertRaises(exc):
                    Document(root).write(b, "utf-8")
                self.assertEqual(b.getvalue()[:10], prefix)
                self.assertNotIn(b"<b", b.getvalue())

    def test_raw_stream_gets_every_byte(self):
        class Trickle(io.RawIOBase):
            """Takes at most three bytes per write, or none when full."""

            def __init__(self, room):
                self.data = bytearray()
                self.room = room

            def writable(self):
                return True

            def write(self, b):
                if len(self.data) >= self.room:
                    return None  # a non-blocking stream that is full
                piece = bytes(b[:3])
                self.data += piece
                return len(piece)

        root = E("r", children=[E("a", text="x" * 20000), E("b", tail="t")])
        stream = Trickle(1 << 30)
        Document(root).write(stream, "utf-8")
        self.assertEqual(bytes(stream.data), tostring(root, "utf-8"))
        with self.assertRaises(BlockingIOError):
            Document(root).write(Trickle(10), "utf-8")

    def test_unknown_encoding_creates_no_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out.xml")
            for enc, exc in (("no-such-codec", LookupError), ("punycode", ValueError)):
                with self.assertRaises(exc):
                    Document(self.TREE()).write(path, enc)
                self.assertFalse(os.path.exists(path))

    def test_dump(self):
        import contextlib

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            dump(E("a", text="\u00e9"))
            dump(Document(self.TREE()))
        self.assertEqual(out.getvalue(), "<a>\u00e9</a>\n<r>caf\u00e9</r>\n")


if __name__ == "__main__":
    unittest.main()
