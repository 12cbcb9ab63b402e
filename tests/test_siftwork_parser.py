"""The one reader of paths and expressions (_siftwork.tokens and .parser):
what it refuses, with which message and position."""

import random
import unittest

from siftwork_support import (
    DOC,
    NativeSubclassTrees,
    NativeTrees,
    PythonTrees,
    X,
    XML_LANG,
    label,
)
from xml.sylvex import Siftwork


ERRORS = [
    # (path, namespaces, message)
    ("", None, "empty path"),
    (b"", None, "empty path"),
    ("/a", None, "cannot use absolute path on element"),
    ("//a", None, "cannot use absolute path on element"),
    ("a/", None, "path ends with '/'"),
    ("a//", None, "path ends with '//'"),
    ("a///b", None, "unsupported path syntax '///'"),
    ("[1]", None, "unsupported path syntax '[1]'"),
    ("a/[1]/b", None, "unsupported path syntax '[1]'"),
    ("...", None, "unsupported path syntax '...'"),
    (".a", None, "unsupported path syntax '.a'"),
    (
        "@a",
        None,
        "path '@a' selects attribute values, not elements: use Siftwork.evaluate() for it",
    ),
    ("a b", None, "unsupported path syntax 'a b'"),
    ("a]", None, "unsupported path syntax 'a]'"),
    # an absolute path is said first; a step's predicates before its text
    ("/a{", None, "cannot use absolute path on element"),
    ("a:b:c[k", X, "unterminated predicate '[k'"),
    ("count([..]", None, "unsupported path syntax 'count('"),
    ("a:b:c", X, "unsupported path syntax 'a:b:c'"),
    (":a", None, "unsupported path syntax ':a'"),
    ("*a", None, "unsupported path syntax '*a'"),
    ("{urn:x}", None, "unsupported path syntax '{urn:x}'"),
    ("{*}", None, "unsupported path syntax '{*}'"),
    ("{urn:x", None, "missing '}' in '{urn:x'"),
    ("a[1]x", None, "unsupported path syntax 'x'"),
    ("a[", None, "unterminated predicate '['"),
    ("a[1", None, "unterminated predicate '[1'"),
    ("a[@k='v]", None, 'unterminated string in predicate "[@k=\'v]"'),
    ("a[]", None, "invalid predicate '[]'"),
    ("a[0]", None, "invalid position '[0]': positions start at 1"),
    ("a[-1]", None, "invalid position '[-1]': positions start at 1"),
    ("a[1.5]", None, "invalid predicate '[1.5]'"),
    ("a/1", None, "unsupported path syntax '1'"),
    ("a[@]", None, "invalid predicate '[@]'"),
    ("a[@{*}k]", None, "invalid predicate '[@{*}k]'"),
    ("a[@k=='v']", None, "invalid predicate \"[@k=='v']\""),
    ("a[b c]", None, "invalid predicate '[b c]'"),
    ("p:a", None, "prefix 'p' not found in prefix map"),
    ("p:a", X, "prefix 'p' not found in prefix map"),
    ("a/p:*", X, "prefix 'p' not found in prefix map"),
    ("a[@p:k]", X, "prefix 'p' not found in prefix map"),
    ("a[p:b='x']", {}, "prefix 'p' not found in prefix map"),
    (b"\xc3\xa9", None, "non-ASCII bytes in path b'\\xc3\\xa9'"),
]


# (expression, namespaces, message, position of the fault)
EVALUATE_ERRORS = [
    ("", None, "empty expression", None),
    ("1 +", None, "unexpected end of expression at position 3 in '1 +'", 3),
    ("a b", None, "unexpected 'b' at position 2 in 'a b'", 2),
    ("(1", None, "unexpected end of expression at position 2 in '(1'", 2),
    ("a[1", None, "unexpected end of expression at position 3 in 'a[1'", 3),
    ("a]", None, "unexpected ']' at position 1 in 'a]'", 1),
    ("'abc", None, 'unterminated string at position 0 in "\'abc"', 0),
    ("1 == 1", None, "unexpected '=' at position 3 in '1 == 1'", 3),
    ("a/", None, "unexpected end of expression at position 2 in 'a/'", 2),
    ("@", None, "expected an attribute name after '@' at position 1 in '@'", 1),
    ("1e3", None, "unexpected 'e3' at position 1 in '1e3'", 1),
    ("a ! b", None, "unexpected '!' at position 2 in 'a ! b'", 2),
    ("foo(1)", None, "unknown function foo() at position 0 in 'foo(1)'", 0),
    ("x:count(a)", X, "unknown function x:count() at position 0 in 'x:count(a)'", 0),
    ("count(a, b)", None, "count() takes 1 argument (2 given) at position 0 in 'count(a, b)'", 0),
    ("1 + true(1)", None, "true() takes 0 arguments (1 given) at position 4 in '1 + true(1)'", 4),
    (
        "concat('a')",
        None,
        "concat() takes at least 2 arguments (1 given) at position 0 in \"concat('a')\"",
        0,
    ),
    (
        "substring('a')",
        None,
        "substring() takes 2 to 3 arguments (1 given) at position 0 in \"substring('a')\"",
        0,
    ),
    (
        "count('a')",
        None,
        "count() needs a node-set, not a string at position 0 in \"count('a')\"",
        0,
    ),
    ("sum(1)", None, "sum() needs a node-set, not a number at position 0 in 'sum(1)'", 0),
    (
        "name(true())",
        None,
        "name() needs a node-set, not a boolean at position 0 in 'name(true())'",
        0,
    ),
    ("a | 1", None, "'|' joins node-sets only at position 2 in 'a | 1'", 2),
    ("'a'[1]", None, "a predicate needs a node-set before it at position 3 in \"'a'[1]\"", 3),
    ("'a'/b", None, "'/' needs a node-set on its left at position 3 in \"'a'/b\"", 3),
    ("$v", None, "unbound variable $v at position 0 in '$v'", 0),
    ("a[$ v]", None, "unbound variable $v at position 2 in 'a[$ v]'", 2),
    ("$", None, "expected a variable name after '$' at position 1 in '$'", 1),
    (
        "namespace::*",
        None,
        "axis namespace:: is not supported: the trees keep no namespace nodes at position 0 in 'namespace::*'",
        0,
    ),
    ("a/foo::b", None, "unknown axis foo:: at position 2 in 'a/foo::b'", 2),
    ("child::", None, "unexpected end of expression at position 7 in 'child::'", 7),
    ("comment(1)", None, "comment() takes no arguments at position 8 in 'comment(1)'", 8),
    ("text(1)", None, "text() takes no arguments at position 5 in 'text(1)'", 5),
    ("/a", None, "cannot use absolute path on element", 0),
    ("count(//a)", None, "cannot use absolute path on element", 6),
    ("p:a", None, "prefix 'p' not found in prefix map", 0),
    (
        ".[1]",
        None,
        "a predicate cannot follow '.': write self::node()[...] at position 1 in '.[1]'",
        1,
    ),
    (
        "a/..[1]",
        None,
        "a predicate cannot follow '..': write parent::node()[...] at position 4 in 'a/..[1]'",
        4,
    ),
    ("a[@p:k = 1]", X, "prefix 'p' not found in prefix map", 3),
]


class Parser:
    """Over one tree type; the classes below pick it."""

    def test_xml_prefix_is_bound(self):
        root = self.tree('<r><a xml:lang="fr"/><a xml:lang="en"/></r>')
        first, second = list(root)
        self.assertEqual(first.get(XML_LANG), "fr")
        self.assertEqual(Siftwork.findall(root, "a[@xml:lang='en']"), [second])
        # A map that binds xml itself is used as given.
        self.assertEqual(Siftwork.findall(root, "a[@xml:lang]", {"xml": "urn:other"}), [])

    def test_errors_table(self):
        root = self.tree()
        for path, ns, message in ERRORS:
            with self.subTest(path=path, namespaces=ns):
                for call in (Siftwork.find, Siftwork.findall, Siftwork.iterfind):
                    with self.assertRaises(SyntaxError) as cm:
                        call(root, path, ns)
                    self.assertEqual(str(cm.exception), message)
                with self.assertRaises(SyntaxError):
                    Siftwork.findtext(root, path, "dflt", ns)

    def test_random_paths_raise_only_syntax_error(self):
        # Malformed paths must never surface as IndexError, KeyError or the
        # like. Random strings over the language's own characters.
        root = self.tree()
        alphabet = ["a", "b", "*", ".", "/", "[", "]", "@", "=", "!", "'", '"', "{", "}"]
        alphabet += [":", "x", "-", "(", ")", "0", "1", "2", " ", "last()", "{*}", "x:"]
        rng = random.Random(9)
        for _ in range(3000):
            path = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 12)))
            try:
                result = Siftwork.findall(root, path, X)
            except SyntaxError:
                continue
            self.assertIsInstance(result, list, path)

    def test_position_digits_are_ascii(self):
        # "\u0661" (an Arabic-Indic one) is a name, not a position.
        root, second = self.make("r", {}), self.make("a", {"id": "2"})
        root.append(self.make("a", {"id": "1"}))
        root.append(second)
        second.append(self.make("\u0661", {}))
        self.assertEqual([label(e) for e in Siftwork.findall(root, "a[\u0661]")], ["2"])
        # last() minus the number value of that child: NaN, no position.
        self.assertEqual(Siftwork.findall(root, "a[last()-\u0661]"), [])

    def test_evaluate_errors(self):
        root = self.tree(DOC)
        for expression, ns, message, position in EVALUATE_ERRORS:
            with self.subTest(expression=expression):
                with self.assertRaises(SyntaxError) as cm:
                    Siftwork.evaluate(root, expression, ns)
                self.assertEqual(str(cm.exception), message)
                if position is not None:
                    self.assertEqual(
                        (cm.exception.offset, cm.exception.text), (position + 1, expression)
                    )

    def test_search_errors_carry_positions(self):
        root = self.tree(DOC)
        for path, offset in [("a b", 3), ("a[b c]", 5), ("a/p:b", 3), ("a[foo()]", 3)]:
            with self.subTest(path=path):
                with self.assertRaises(SyntaxError) as cm:
                    Siftwork.findall(root, path)
                self.assertEqual((cm.exception.offset, cm.exception.text), (offset, path))
        with self.assertRaisesRegex(SyntaxError, r"^unknown function foo\(\) at position 2"):
            Siftwork.iterfind(root, "a[foo()]")
        with self.assertRaisesRegex(SyntaxError, r"^count\(\) takes 1 argument \(0 given\)"):
            Siftwork.iterfind(root, "a[count()]")

    def test_random_expressions_raise_only_syntax_error(self):
        root = self.tree(DOC)
        alphabet = [
            "a",
            "b",
            "*",
            ".",
            "..",
            "/",
            "[",
            "]",
            "@",
            "=",
            "!=",
            "<",
            "'x'",
            "(",
            ")",
            "1",
            "-",
            "+",
            " ",
            "|",
            ",",
            "div",
            "mod",
            "and",
            "or",
            "count(",
            "last()",
            "position()",
            "text()",
            "concat(",
            "x:",
            "{*}",
            "$",
            "::",
            "node()",
        ]
        rng = random.Random(11)
        for _ in range(3000):
            expression = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 10)))
            try:
                Siftwork.evaluate(root, expression, X)
            except SyntaxError:
                continue


class PythonNodeParser(Parser, PythonTrees, unittest.TestCase):
    pass


class NativeElementParser(Parser, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassParser(Parser, NativeSubclassTrees, unittest.TestCase):
    pass
