"""The function library (_siftwork.functions)."""

import unittest

from siftwork_support import NativeSubclassTrees, NativeTrees, PythonTrees
from xml.sylvex import Siftwork


class Functions:
    """Over one tree type; the classes below pick it."""

    def test_lang_and_id(self):
        root = self.tree(
            '<r xml:lang="en-GB"><a xml:id="i1" xml:lang="FR"><b xml:id="i2">i3 i1</b>'
            '</a><c xml:id="i3"/><c xml:id="i1"/><d xml:lang=""/></r>'
        )
        cases = [
            ("count(.//*[lang('en')])", 2.0),  # c, c; a and b are French, d has none
            ("count(descendant-or-self::*[lang('EN-gb')])", 3.0),
            ("count(.//*[lang('fr')])", 2.0),
            ("count(.//*[lang('f')])", 0.0),
            ("count(.//@*[lang('fr')])", 3.0),  # an attribute is where its element is
            ("name(id('i3 i2'))", "b"),  # document order
            ("count(id('i3 i2 i3'))", 2.0),
            ("count(id(a/b))", 2.0),  # each node's words
            ("name(id('i1'))", "a"),  # the first of a repeated id
            ("count(id('zz'))", 0.0),
            ("count(id(' '))", 0.0),
            ("count(id(3))", 0.0),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertEqual(Siftwork.evaluate(root, expression), expected)

    def test_namespace_holding_a_brace(self):
        # A URI may hold "}" (Expat refuses one, other sources of trees do
        # not): the local name is after the last one.
        root = self.make("r", {})
        root.append(self.make("{urn:a}b}c", {"{urn:a}b}k": "1"}))
        a, ab = {"q": "urn:a"}, {"q": "urn:a}b"}
        cases = [
            ("local-name(*)", None, "c"),
            ("namespace-uri(*)", None, "urn:a}b"),
            ("local-name(*/@*)", None, "k"),
            ("count(q:*)", a, 0.0),
            ("count(q:*)", ab, 1.0),
            ("count({*}c)", None, 1.0),
            ("count(*/@q:*)", a, 0.0),
            ("count(*/@q:*)", ab, 1.0),
            ("count(*/@q:k)", ab, 1.0),
        ]
        for expression, namespaces, expected in cases:
            with self.subTest(expression=expression, namespaces=namespaces):
                self.assertEqual(Siftwork.evaluate(root, expression, namespaces), expected)
        self.assertEqual(len(Siftwork.findall(root, "{*}c")), 1)
        self.assertEqual(Siftwork.findall(root, "q:*", a), [])


class PythonNodeFunctions(Functions, PythonTrees, unittest.TestCase):
    pass


class NativeElementFunctions(Functions, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassFunctions(Functions, NativeSubclassTrees, unittest.TestCase):
    pass
