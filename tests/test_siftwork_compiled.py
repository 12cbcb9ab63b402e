"""Compiled expressions (_siftwork.compiled): the value of every kind of
expression, chains of operators, answers kept per node, and the conversions
between strings and numbers."""

import math
import unittest
from unittest import mock

from hypothesis import given, settings
from hypothesis import strategies as st

from siftwork_support import DOC, NAN, NativeSubclassTrees, NativeTrees, Node, PythonTrees, X, shown
from xml.sylvex import Siftwork


# (expression, namespaces, expected); the type of expected is the type of
# the result.
EVALUATE = [
    # node-sets: elements, attributes, text nodes
    ("a", None, ["<1>", "<2>", "<3>"]),
    ("a/@id", None, ["1", "2", "3"]),
    ("a[2]/@*", None, ["2", "fr"]),
    ("a/text()", None, ["one", "deux", "tail", "z"]),
    (".//text()", None, ["one", "deux", "x", "tail", "y", "z", "six"]),
    ("a[3]/node()", None, ["<b>", "#", "z", "<c>"]),
    (".//a[1]/@id", None, ["1", "5", "6"]),
    # a position after //: each parent picks, the result in document order
    (".//*[last()]", None, ["<b>", "<c>", "<{urn:x}s>", "<5>", "<6>"]),
    ("zz", None, []),
    ("a/@zz", None, []),
    # union: document order, no duplicates, any node kinds
    ("a[3] | a[1] | a[1]", None, ["<1>", "<3>"]),
    ("a[2]/b | a/@lang | a[1]/text()", None, ["en", "one", "fr", "<b>", "fr"]),
    ("count(.//a | .//b | a)", None, 7.0),
    # filter expressions: positions over the whole set
    ("(.//a)[1]/@id", None, ["1"]),
    ("(.//a)[last()]/@id", None, ["6"]),
    (".//a[last()]/@id", None, ["3", "5", "6"]),
    ("(a | .//b)/text()", None, ["one", "deux", "x", "tail", "y", "z"]),
    ("(a/b)[.='y']/..", None, ["<3>"]),
    # parents and nested paths
    ("a/b/..", None, ["<2>", "<3>"]),
    ("a/text()/..", None, ["<1>", "<2>", "<3>"]),
    (".//a[../@id = 5]/@id", None, ["6"]),
    ("a[../a/@id = 3]/@id", None, ["1", "2", "3"]),
    ("a[b = 'x']/@id", None, ["2"]),
    # and, or, not
    ("a[@id = 1 or b = 'y']/@id", None, ["1", "3"]),
    ("a[@lang = 'fr' and not(c)]/@id", None, ["2"]),
    ("true() and false()", None, False),
    ("false() or 1", None, True),
    ("not(zz)", None, True),
    # comparisons of plain values: a boolean side makes both booleans, else a
    # number side makes both numbers, else strings
    ("1 = '1.0'", None, True),
    ("'1' = '1.0'", None, False),
    ("true() = 'x'", None, True),
    ("false() = 0", None, True),
    ("2 != 2", None, False),
    ("'10' < '9'", None, False),
    ("1 <= 1", None, True),
    ("'b' > 'a'", None, False),
    ("2 >= 1", None, True),
    ("0 div 0 = 0 div 0", None, False),
    ("0 div 0 != 0 div 0", None, True),
    # comparisons with node-sets: true when some member compares true
    ("a = 'one'", None, True),
    ("a != 'one'", None, True),
    ("a[1] != 'one'", None, False),
    ("zz = zz", None, False),
    ("zz != 'x'", None, False),
    ("a/@id = 2", None, True),
    ("a/@id > 2", None, True),
    ("a/@id > 3", None, False),
    ("3 > a/@id", None, True),
    ("1 > a/@id", None, False),
    ("a/@id < '2'", None, True),
    ("a/@id = a[2]/@id", None, True),
    ("a/@id != a/@id", None, True),
    ("a[1]/@id != a[1]/@id", None, False),
    ("a/@id < .//a/@id", None, True),
    ("a/@id < a[1]/@id", None, False),
    ("a/@id <= a[1]/@id", None, True),
    (".//a/@id > a/@id", None, True),
    ("a/@id >= .//a[@id > 3]/@id", None, False),
    ("a < a/@id", None, False),  # no member of a is a number
    ("a = true()", None, True),
    ("zz = false()", None, True),
    ("zz < true()", None, True),
    # arithmetic
    ("1 + 2 * 3", None, 7.0),
    ("(1 + 2) * 3", None, 9.0),
    ("7 - 2 - 1", None, 4.0),
    ("7 div 2", None, 3.5),
    ("7 mod 3", None, 1.0),
    ("-7 mod 3", None, -1.0),
    ("7 mod -3", None, 1.0),
    ("5 mod 0", None, NAN),
    ("1 div 0", None, float("inf")),
    ("-1 div 0", None, float("-inf")),
    ("1 div -0", None, float("-inf")),
    ("0 div 0", None, NAN),
    ("- - 3", None, 3.0),
    ("3 - -3", None, 6.0),
    ("a[2]/@id * 10", None, 20.0),
    ("a + 1", None, NAN),
    ("div", None, []),  # a name where an operand is expected
    ("a[1]/@id div 2", None, 0.5),
    # functions
    ("count(a)", None, 3.0),
    ("count(.//*)", None, 10.0),
    ("sum(.//a/@id)", None, 17.0),
    ("sum(zz)", None, 0.0),
    ("sum(a)", None, NAN),
    ("a[position() = last() - 1]/@id", None, ["2"]),
    ("a[position() < 3][last()]/@id", None, ["2"]),
    ("contains(a[2], 'ux')", None, True),
    ("contains('abc', '')", None, True),
    ("starts-with(a[2], 'deux')", None, True),
    ("starts-with('abc', 'b')", None, False),
    ("substring('12345', 2, 3)", None, "234"),
    ("substring('12345', 2)", None, "2345"),
    ("substring('12345', 1.5, 2.6)", None, "234"),
    ("substring('12345', 0, 3)", None, "12"),
    ("substring('12345', 0 div 0, 3)", None, ""),
    ("substring('12345', 1, 0 div 0)", None, ""),
    ("substring('12345', -42, 1 div 0)", None, "12345"),
    ("substring('12345', -1 div 0, 1 div 0)", None, ""),
    ("substring('12345', -1 div 0)", None, "12345"),
    ("substring('12345', 0 div 0)", None, ""),
    ("1 div floor(-0)", None, float("-inf")),
    ("1 div ceiling(-0)", None, float("-inf")),
    ("1 div ceiling(-0.5)", None, float("-inf")),
    ("substring-before('1999/04/01', '/')", None, "1999"),
    ("substring-before('1999', '/')", None, ""),
    ("substring-after('1999/04/01', '/')", None, "04/01"),
    ("substring-after('1999', '')", None, "1999"),
    ("string-length('caf\u00e9')", None, 4.0),
    ("a[string-length() = 3]/@id", None, ["1"]),
    ("normalize-space('  a \t\n b  ')", None, "a b"),
    ("normalize-space('\u00a0a')", None, "\u00a0a"),  # only XML whitespace
    ("a[2]/b[normalize-space() = 'x']/..", None, ["<2>"]),
    ("translate('bar', 'abc', 'ABC')", None, "BAr"),
    ("translate('--aaa--', 'abc-', 'ABC')", None, "AAA"),
    ("translate('aba', 'aa', 'xy')", None, "xbx"),
    ("concat('a', 1, true(), a)", None, "a1trueone"),
    ("string(a[2])", None, "deuxxtail"),
    ("string(a[3])", None, "yz"),  # the comment's text is left out
    ("string(a[3]/node()[2])", None, "note"),
    ("string(zz)", None, ""),
    ("string(a/@id)", None, "1"),
    ("string(3)", None, "3"),
    ("string(-0)", None, "0"),
    ("string(2.50)", None, "2.5"),
    ("string(0.1 + 0.2)", None, "0.30000000000000004"),
    ("string(100000000000000000000)", None, "100000000000000000000"),
    ("string(0.0000001)", None, "0.0000001"),
    ("string(1 div 0)", None, "Infinity"),
    ("string(-1 div 0)", None, "-Infinity"),
    ("string(0 div 0)", None, "NaN"),
    ("string(1 = 1)", None, "true"),
    ("a[1][string() = 'one']/@id", None, ["1"]),
    ("number('12.5')", None, 12.5),
    ("number(' -3 ')", None, -3.0),
    ("number('1e3')", None, NAN),
    ("number('+1')", None, NAN),
    ("number('.5')", None, 0.5),
    ("number(true())", None, 1.0),
    ("number(a[2]/@id)", None, 2.0),
    ("a[2]/@id[number() = 2]", None, ["2"]),
    # predicates whose context is an attribute or a text node
    ("a/@id/self::node()[. = '2']", None, ["2"]),
    ("a/@id[@id]", None, []),
    ("a/text()[b]", None, []),
    ("a/text()[. = 'tail']/..", None, ["<2>"]),
    ("(a/@lang)[. = 'fr'][2]/..", None, ["<3>"]),
    ("boolean(a)", None, True),
    ("boolean(zz)", None, False),
    ("boolean('')", None, False),
    ("boolean('false')", None, True),
    ("boolean(0)", None, False),
    ("boolean(0 div 0)", None, False),
    ("boolean(-0.5)", None, True),
    ("floor(2.5)", None, 2.0),
    ("floor(-2.5)", None, -3.0),
    ("ceiling(2.5)", None, 3.0),
    ("ceiling(-2.5)", None, -2.0),
    ("round(2.5)", None, 3.0),
    ("round(-2.5)", None, -2.0),
    ("round(2.4999)", None, 2.0),
    ("round(0.49999999999999994)", None, 0.0),
    ("round(-0.5)", None, -0.0),
    ("round(4503599627370495.5)", None, 4503599627370496.0),
    ("substring('abc', 0.49999999999999994, 1)", None, ""),
    ("count(a[--1])", None, 1.0),
    # no position is 0, negative or a fraction
    ("count(a[0])", None, 0.0),
    ("count(a[-1])", None, 0.0),
    ("count(a[1.5])", None, 0.0),
    ("count(a[0 div 0])", None, 0.0),
    ("count(a[1 div 0])", None, 0.0),
    ("count(a[1.5 + 0.5])", None, 1.0),
    ("round(0 div 0)", None, NAN),
    ("1 div round(-0.4)", None, float("-inf")),
    ("round(1 div 0)", None, float("inf")),
    ("name(*[4])", None, "{urn:x}s"),
    ("name(a)", None, "a"),
    ("name(*[4]/@*)", None, "{urn:x}k"),
    ("name(zz)", None, ""),
    ("name(a/text())", None, ""),
    ("local-name(*[4])", None, "s"),
    ("local-name(a/@id)", None, "id"),
    ("namespace-uri(*[4])", None, "urn:x"),
    ("namespace-uri(a)", None, ""),
    ("namespace-uri(*[4]/@*)", None, "urn:x"),
    ("*[4]/*[namespace-uri() = 'urn:x' and local-name() = 'a']/@id", None, ["4"]),
    ("name()", None, "doc"),
    ("string-length()", None, 17.0),
    # names and namespaces
    ("*[4]/@x:k", X, ["v"]),
    ("*[4]/@{urn:x}k", None, ["v"]),
    ("*[4]/@{urn:x}*", None, ["v"]),
    ("x:s/x:a/@id", X, ["4"]),
    ("{urn:x}s/{*}a/@id", None, ["4", "5"]),
    (".//{*}a[@id > 3]/@id", None, ["4", "5", "6"]),
    ("count(s/*)", {"": "urn:x"}, 2.0),
    ("count(s/a)", {"": "urn:x"}, 1.0),
    ("count(*/{}a)", {"": "urn:x"}, 1.0),
    ("count(.//x:*)", X, 2.0),
]


class NumberTextTest(unittest.TestCase):
    @settings(database=None)  # writes nothing into the tree
    @given(st.floats(allow_nan=False, allow_infinity=False))
    def test_number_strings_read_back(self, x):
        # string() of a number is plain decimal digits that number() reads
        # back to the same value, whatever its magnitude.
        text = Siftwork._number_string(x)
        self.assertRegex(text, r"\A-?[0-9]+(\.[0-9]+)?\Z")
        self.assertEqual(Siftwork._string_number(text), x)


class Compiled:
    """Over one tree type; the classes below pick it."""

    def test_evaluate_table(self):
        root = self.tree(DOC)
        for expression, ns, expected in EVALUATE:
            with self.subTest(expression=expression):
                got = Siftwork.evaluate(root, expression, ns)
                self.assertIs(type(got), type(expected))
                if expected != expected:
                    self.assertNotEqual(got, got)  # NaN
                else:
                    self.assertEqual(shown(got), expected)
                    if isinstance(got, float):
                        self.assertEqual(math.copysign(1, got), math.copysign(1, expected))

    def test_flat_chains_of_any_length(self):
        # One level of operators is one node, evaluated without recursion.
        root = self.tree(DOC)
        cases = [
            (" | ".join(["a"] * 3000), 3),
            (" + ".join(["1"] * 3000), 3000.0),
            (" - ".join(["1"] * 3000), -2998.0),
            (" * ".join(["1"] * 3000), 1.0),
            (" or ".join(["false()"] * 3000), False),
            (" and ".join(["true()"] * 3000), True),
            (" = ".join(["1"] * 3000), True),  # (1 = 1) = 1 ...: true = 1
            (" < ".join(["1"] * 3000), False),  # (1 < 1) < 1 ...: false < 1 < ...
            ("/".join(["*/.."] * 1000), 1),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression[:20]):
                got = Siftwork.evaluate(root, expression)
                self.assertEqual(len(got) if isinstance(got, list) else got, expected)
        self.assertEqual(Siftwork.evaluate(root, "1 < 2 < 3 = true() != 0 > -1"), False)
        self.assertEqual(Siftwork.evaluate(root, "2 > 1 > 0 = true() = 1"), True)
        self.assertEqual(Siftwork.evaluate(root, "3 < 2 <= 'x' = a"), False)


class PythonNodeCompiled(Compiled, PythonTrees, unittest.TestCase):
    pass


class PythonNodeOnlyCompiled(PythonTrees, unittest.TestCase):
    """What the Python trees can count: visits and calls."""

    def test_nested_predicates_ask_each_node_once(self):
        # A predicate asked again from the same node (every sibling after
        # "..", every node of a chain after ".//") is answered once; a
        # multiplying algorithm spends its budget of attribute reads.
        flat = Node("r")
        for i in range(300):
            flat.append(Node("e", {"zz": ""} if i == 299 else {}))
        small = Node("r")
        for i in range(100):
            small.append(Node("e", {"zz": ""} if i == 0 else {}))
        deep = self.chain(["e"] * 1000)
        reads = [0]
        real = Node.get

        def counting(node, key, default=None):
            reads[0] += 1
            if reads[0] > 20000:
                raise AssertionError("too many attribute reads")
            return real(node, key, default)

        cases = [
            (flat, "count(.//*[../*[@zz]])", 300.0),
            (flat, "count(.//*[../*[../*[../*[@zz]]]])", 300.0),
            (flat, "count(.//*[../*[../*[../*[@yy]]]])", 0.0),
            (flat, "count(*[../*[@zz] and ../*[../e[300][@zz]]])", 300.0),
            # A count is not kept per node, only the predicate holding it:
            # the square of the siblings, not the cube.
            (small, "count(*[count(../*[count(../*[@zz]) = 1]) = 100])", 100.0),
            (deep, "count(.//*[.//*[.//*[@zz]]])", 0.0),
            (deep, "count(.//*[.//*[.//*[not(*)]]])", 997.0),
            (deep, "count(.//*[.//*[../*[not(*)]]])", 998.0),
        ]
        for root, expression, expected in cases:
            with self.subTest(expression=expression):
                reads[0] = 0
                with mock.patch.object(Node, "get", counting):
                    self.assertEqual(Siftwork.evaluate(root, expression), expected)


class NativeElementCompiled(Compiled, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassCompiled(Compiled, NativeSubclassTrees, unittest.TestCase):
    pass
