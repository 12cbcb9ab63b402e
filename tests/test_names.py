"""The Python side's name rules against the native writer's."""

import unittest

from xml.sylvex import _names
from xml.sylvex.Sylvex import Element, tostring

# Each end of every range in the XML name production, and the code point on
# either side of it.
EDGES = [
    0x2D, 0x2E, 0x30, 0x39, 0x3A, 0x41, 0x5A, 0x5F, 0x61, 0x7A, 0xB7, 0xC0, 0xD6, 0xD7,
    0xD8, 0xF6, 0xF7, 0xF8, 0x2FF, 0x300, 0x36F, 0x370, 0x37D, 0x37E, 0x37F, 0x1FFF,
    0x2000, 0x200B, 0x200C, 0x200D, 0x200E, 0x203E, 0x203F, 0x2040, 0x2041, 0x206F,
    0x2070, 0x218F, 0x2190, 0x2BFF, 0x2C00, 0x2FEF, 0x2FF0, 0x3000, 0x3001, 0xD7FF,
    0xE000, 0xF8FF, 0xF900, 0xFDCF, 0xFDD0, 0xFDEF, 0xFDF0, 0xFFFD, 0xFFFE, 0x10000,
    0xEFFFF, 0xF0000,
]  # fmt: skip


def written(tag):
    try:
        tostring(Element(tag), encoding="unicode")
    except ValueError:
        return False
    return True


class NameRuleTest(unittest.TestCase):
    def test_agrees_with_the_writer_at_every_range_edge(self):
        for c in EDGES:
            for name in (chr(c), "a" + chr(c)):
                with self.subTest(code_point=hex(c), first=len(name) == 1):
                    self.assertEqual(_names.is_ncname(name), written(name) and ":" not in name)

    def test_qualified_names(self):
        rows = [("p:a", ("p", "a")), ("a", (None, "a")), ("a:b:c", None), (":a", None),
                ("a:", None), ("1a", None), ("", None)]  # fmt: skip
        for text, expected in rows:
            self.assertEqual(_names.split_qname(text), expected, text)


class UniversalNameTest(unittest.TestCase):
    def test_split_is_at_the_last_brace(self):
        rows = [("{u}a", ("u", "a")), ("{a}b}c", ("a}b", "c")), ("{}a", ("", "a")),
                ("a", (None, "a")), ("{x", (None, "{x")), ("a}b", (None, "a}b"))]  # fmt: skip
        for name, expected in rows:
            self.assertEqual(_names.split_universal(name), expected, name)


if __name__ == "__main__":
    unittest.main()
