"""Hostile documents: the default parser refuses them or survives them."""
import os
import tempfile
import unittest

import _sylvex
from _sylvex import ParseError, XMLParser

try:
    from xml.sylvex import Sylvex
except ImportError:
    Sylvex = None


def parse(data, pieces=None):
    p = XMLParser()
    if pieces is None:
        p.feed(data)
    else:
        for i in range(0, len(data), pieces):
            p.feed(data[i:i + pieces])
    return p.close()


def all_text(root):
    return "".join(root.itertext()) + "".join(str(v) for e in root.iter() for v in e.attrib.values())


class EntityAttacks(unittest.TestCase):
    def test_nested_expansion_bomb(self):
        lines = ['<!ENTITY e0 "lol">']
        lines += ['<!ENTITY e%d "%s">' % (i, ("&e%d;" % (i - 1)) * 10) for i in range(1, 10)]
        doc = "<!DOCTYPE r [%s]><r>&e9;</r>" % "".join(lines)
        with self.assertRaises(ParseError) as cm:
            parse(doc.encode())
        self.assertIn("amplification", str(cm.exception))

    def test_quadratic_blowup(self):
        doc = '<!DOCTYPE r [<!ENTITY a "%s">]><r>%s</r>' % ("x" * 50000, "&a;" * 5000)
        with self.assertRaises(ParseError) as cm:
            parse(doc.encode())
        self.assertIn("amplification", str(cm.exception))

    def test_external_entity_and_subset_are_never_read(self):
        marker = "SECRET-%d" % os.getpid()
        with tempfile.TemporaryDirectory() as d:
            secret = os.path.join(d, "secret.txt")
            with open(secret, "w") as f:
                f.write(marker)
            dtd = os.path.join(d, "ext.dtd")
            with open(dtd, "w") as f:
                f.write('<!ENTITY inner "%s">' % marker)
            docs = [
                '<!DOCTYPE r [<!ENTITY e SYSTEM "%s">]><r>&e;</r>' % secret,
                '<!DOCTYPE r [<!ENTITY e SYSTEM "file://%s">]><r a="1">&e;</r>' % secret,
                '<!DOCTYPE r SYSTEM "%s"><r>&inner;</r>' % dtd,
                '<!DOCTYPE r [<!ENTITY %% p SYSTEM "%s"> %%p;]><r>&inner;</r>' % dtd,
            ]
            for doc in docs:
                with self.subTest(doc=doc[:40]):
                    try:
                        root = parse(doc.encode())
                    except ParseError:
                        continue
                    self.assertNotIn(marker, all_text(root))


class Sizes(unittest.TestCase):
    def test_deep_nesting_million_levels(self):
        depth = 1_000_000
        doc = b"<a>" * depth + b"x" + b"</a>" * depth
        root = parse(doc)
        self.assertEqual(sum(1 for _ in root.iter()), depth)
        self.assertEqual(list(root.itertext()), ["x"])
        if Sylvex is not None:
            self.assertEqual(Sylvex.tostring(root), doc)
        del root  # released through the trashcan, without deep recursion

    def test_many_attributes(self):
        n = 100_000
        doc = "<r %s/>" % " ".join('a%d="%d"' % (i, i) for i in range(n))
        root = parse(doc.encode())
        self.assertEqual(len(root.attrib), n)
        self.assertEqual(root.get("a99999"), "99999")

    def test_duplicate_attribute_refused(self):
        with self.assertRaises(ParseError):
            parse(b'<r a="1" a="2"/>')

    def test_huge_text_node(self):
        size = 100 * 1024 * 1024
        root = parse(b"<r>" + b"x" * size + b"</r>")
        self.assertEqual(len(root.text), size)

    def test_long_names(self):
        name = "n" * 100_000
        root = parse(('<%s %s="v"><%s/></%s>' % (name, name, name, name)).encode())
        self.assertEqual(root.tag, name)
        self.assertEqual(root.get(name), "v")
        self.assertIs(root[0].tag, root.tag)  # one cached str for the name


class Encoding(unittest.TestCase):
    INVALID_UTF8 = {
        "lone continuation": b"\x80",
        "overlong two-byte": b"\xc0\xaf",
        "overlong three-byte": b"\xe0\x80\xaf",
        "overlong four-byte": b"\xf0\x80\x80\xaf",
        "encoded surrogate": b"\xed\xa0\x80",
        "above U+10FFFF": b"\xf4\x90\x80\x80",
        "truncated two-byte": b"\xc3",
        "truncated three-byte": b"\xe4\xb8",
        "truncated four-byte": b"\xf0\x9f\x98",
        "invalid byte FE": b"\xfe",
        "invalid byte FF": b"\xff",
        "five-byte form": b"\xf8\x88\x80\x80\x80",
    }

    def test_invalid_utf8_forms(self):
        for name, seq in self.INVALID_UTF8.items():
            for where in (b"<r>%s</r>", b"<r a='%s'/>", b"<r%s/>"):
                doc = where.replace(b"%s", seq)
                with self.subTest(name=name, doc=doc):
                    with self.assertRaises(ParseError):
                        parse(doc)

    def test_one_byte_at_a_time(self):
        path = os.path.join(os.path.dirname(__file__), "fixtures", "records.xml")
        with open(path, "rb") as f:
            data = f.read()
        whole = parse(data)
        byte_wise = parse(data, pieces=1)
        self.assertEqual([(e.tag, e.text, e.tail, e.attrib) for e in whole.iter()],
                         [(e.tag, e.text, e.tail, e.attrib) for e in byte_wise.iter()])


if __name__ == "__main__":
    unittest.main()
