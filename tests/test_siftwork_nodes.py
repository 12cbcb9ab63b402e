"""What expressions see of a tree (_siftwork.nodes): text nodes, comments
and processing instructions, string values."""

import unittest

from siftwork_support import NativeSubclassTrees, NativeTrees, PythonTrees, label, shown
from xml.sylvex import Siftwork


class Nodes:
    """Over one tree type; the classes below pick it."""

    def test_text_nodes_on_every_axis(self):
        # The element's text and each child's tail are text nodes; a comment
        # between two texts keeps them apart.
        root = self.tree("<r>t0<a>ta<b/>tb</a>t1<c/>t2<!--k-->t3</r>")
        cases = [
            ("node()", ["t0", "<a>", "t1", "<c>", "t2", "#", "t3"]),
            ("a/node()", ["ta", "<b>", "tb"]),
            (".//.", ["<r>", "t0", "<a>", "ta", "<b>", "tb", "t1", "<c>", "t2", "#", "t3"]),
            ("a//..", ["<r>", "<a>"]),
            ("descendant::text()", ["t0", "ta", "tb", "t1", "t2", "t3"]),
            ("descendant::text()[2]", ["ta"]),
            (".//node()[1]", ["t0", "ta"]),
            ("a/descendant-or-self::node()", ["<a>", "ta", "<b>", "tb"]),
            ("a/b/following-sibling::text()", ["tb"]),
            ("a/following-sibling::node()", ["t1", "<c>", "t2", "#", "t3"]),
            ("c/preceding-sibling::node()", ["t0", "<a>", "t1"]),
            ("c/preceding-sibling::node()[1]", ["t1"]),
            ("text()[2]/following-sibling::node()[1]", ["<c>"]),
            ("text()[3]/preceding-sibling::text()", ["t0", "t1"]),
            ("a/b/following::text()", ["tb", "t1", "t2", "t3"]),
            ("a/b/preceding::node()", ["t0", "ta"]),
            ("text()/preceding::node()[1]", ["tb", "<c>", "#"]),
            ("text()/self::text()", ["t0", "t1", "t2", "t3"]),
            ("text()/ancestor::*", ["<r>"]),
            ("a/ancestor-or-self::text()", []),
            ("text()[. = 't1']/parent::node()", ["<r>"]),
            ("string(c/following::text()[last()])", "t3"),
            ("count(.//node())", 10.0),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertEqual(shown(Siftwork.evaluate(root, expression)), expected)
        # The searches keep their meaning: elements and what the tree holds.
        self.assertEqual(
            [label(e) for e in Siftwork.findall(root, ".//.")], [None, None, None, None, "#"]
        )
        self.assertEqual(len(Siftwork.findall(root, "node()")), 3)

    def test_node_tests(self):
        root = self.tree("<r><?tg some  data?><!--c--><a>t<?empty?></a>u<!--d--></r>")
        cases = [
            ("comment()", ["#", "#"]),
            ("string(comment()[2])", "d"),
            ("count(.//processing-instruction())", 2.0),
            ("count(processing-instruction('tg'))", 1.0),
            ("count(.//processing-instruction('empty'))", 1.0),
            ("count(processing-instruction('no'))", 0.0),
            ("name(processing-instruction())", "tg"),
            ("local-name(a/processing-instruction())", "empty"),
            ("string(processing-instruction())", "some  data"),
            ("string(a/processing-instruction())", ""),
            ("name(comment())", ""),
            ("count(node())", 5.0),
            ("count(a/following::comment())", 1.0),
            ("count(a/preceding-sibling::processing-instruction())", 1.0),
            ("count(.//comment()[following-sibling::comment()])", 1.0),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                got = Siftwork.evaluate(root, expression)
                if not isinstance(expected, list):
                    self.assertIs(type(got), type(expected))
                self.assertEqual(shown(got), expected)
        with self.assertRaisesRegex(
            SyntaxError, r"^processing-instruction\(\) takes a target literal or nothing"
        ):
            Siftwork.evaluate(root, "processing-instruction(a)")


class PythonNodeNodes(Nodes, PythonTrees, unittest.TestCase):
    pass


class NativeElementNodes(Nodes, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassNodes(Nodes, NativeSubclassTrees, unittest.TestCase):
    pass
