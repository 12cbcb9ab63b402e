"""xml.sylvex.Siftwork itself: the public functions, their arguments, the
cache of compiled paths, laziness, and the element methods that hand their
paths to it."""

import collections
import subprocess
import sys
import unittest
from unittest import mock

from siftwork_support import (
    DOC,
    NativeSubclassTrees,
    NativeTrees,
    PythonTrees,
    X,
    label,
    shown,
)
from support import PRELUDE
from test_siftwork_evaluate import FINDALL
from test_siftwork_parser import ERRORS
from xml.sylvex import Siftwork


FINDTEXT = [
    # (path, default, expected)
    ("a", None, "one"),
    ("a[2]/b", None, "x"),
    ("a/c", None, ""),
    ("zz", "dflt", "dflt"),
    ("zz", None, None),
    (".//a[.='five']", None, ""),  # a4: its text is None, a5's is "five"
]


# The searches take location paths that select elements only.
NOT_FOR_SEARCHES = [
    (
        "a/@id",
        "path 'a/@id' selects attribute values, not elements: use Siftwork.evaluate() for it",
    ),
    (
        ".//@id",
        "path './/@id' selects attribute values, not elements: use Siftwork.evaluate() for it",
    ),
    ("a/text()", "path 'a/text()' selects text, not elements: use Siftwork.evaluate() for it"),
    (
        "count(a)",
        "'count(a)' is not a location path: use Siftwork.evaluate() for other expressions",
    ),
    ("a | b", "'a | b' is not a location path: use Siftwork.evaluate() for other expressions"),
    ("(a)[1]", "'(a)[1]' is not a location path: use Siftwork.evaluate() for other expressions"),
    ("1", "'1' is not a location path: use Siftwork.evaluate() for other expressions"),
    (
        "a = 'one'",
        "\"a = 'one'\" is not a location path: use Siftwork.evaluate() for other expressions",
    ),
]


class BytesPathTest(unittest.TestCase):
    def test_str_and_bytes_paths_are_not_compared(self):
        # Equal str and bytes paths hash alike; under -bb comparing them in
        # the cache would raise BytesWarning.
        code = PRELUDE + (
            "from xml.sylvex import Sylvex, Siftwork\n"
            "root = Sylvex.fromstring('<r><a/></r>')\n"
            "for ns in (None, {'x': 'urn:x'}):\n"
            "    assert Siftwork.findall(root, 'a', ns) == Siftwork.findall(root, b'a', ns)\n"
        )
        proc = subprocess.run(
            [sys.executable, "-bb", "-c", code], capture_output=True, text=True, timeout=60
        )
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))


class Searches:
    """Over one tree type; the classes below pick it."""

    def test_findtext(self):
        root = self.tree()
        for path, default, expected in FINDTEXT:
            with self.subTest(path=path):
                self.assertEqual(Siftwork.findtext(root, path, default), expected)
        self.assertEqual(Siftwork.findtext(root, "x:s/a/a", None, X), "five")

    def test_bad_argument_types(self):
        root = self.tree()
        for path in (None, 5, ["a"], bytearray(b"a")):
            with self.subTest(path=path):
                with self.assertRaisesRegex(TypeError, "path must be str or bytes"):
                    Siftwork.findall(root, path)
        with self.assertRaisesRegex(TypeError, "namespace URI for prefix 'x' must be str"):
            Siftwork.findall(root, "x:a", {"x": None})

    def test_compiled_once(self):
        root = self.tree()
        compiled = []
        real = Siftwork._compile

        def counting(path, namespaces):
            compiled.append(path)
            return real(path, namespaces)

        with mock.patch.object(Siftwork, "_compile", counting):
            Siftwork._cache.clear()
            path = ".//x:a[@id]"
            self.assertEqual([label(e) for e in Siftwork.findall(root, path, X)], ["xa"])
            Siftwork.findall(root, path, X)
            Siftwork.find(root, path, dict(X))
            list(Siftwork.iterfind(root, path, X))
            Siftwork.findtext(root, path, None, X)
            self.assertEqual(len(compiled), 1)
            # The prefix map is part of the key.
            other = {"x": "urn:d"}
            self.assertEqual([label(e) for e in Siftwork.findall(root, path, other)], ["da"])
            self.assertEqual([label(e) for e in Siftwork.findall(root, path, X)], ["xa"])
            self.assertEqual(len(compiled), 2)
            Siftwork.findall(root, "a")
            Siftwork.findall(root, "a", {})
            self.assertEqual(len(compiled), 4)
            # A bytes path is the same path as its str.
            Siftwork.findall(root, b"a")
            self.assertEqual(len(compiled), 4)
            # Failures are not cached, and come back the same each time.
            for _ in range(2):
                with self.assertRaises(SyntaxError):
                    Siftwork.findall(root, "a[0]")
            self.assertEqual(len(compiled), 6)

    def test_cache_key_is_what_was_compiled(self):
        root = self.tree()
        Siftwork._cache.clear()
        # A map that invents entries on lookup must not leave its invention
        # cached under the key of an empty map.
        lenient = collections.defaultdict(lambda: "urn:x")
        try:
            Siftwork.findall(root, "p:a", lenient)
        except SyntaxError:
            pass
        self.assertEqual(dict(lenient), {})
        with self.assertRaisesRegex(SyntaxError, "prefix 'p' not found"):
            Siftwork.findall(root, "p:a", {})

    def test_cache_is_bounded(self):
        root = self.tree()
        Siftwork._cache.clear()
        for i in range(Siftwork._CACHE_MAX * 2):
            Siftwork.findall(root, "a%d/b" % i)
        self.assertLessEqual(len(Siftwork._cache), Siftwork._CACHE_MAX)
        self.assertIn("a%d/b" % (Siftwork._CACHE_MAX * 2 - 1), Siftwork._cache)

    def test_iterfind_is_lazy(self):
        # Tags count their comparisons: a lazy search stops comparing once
        # the caller stops asking.
        compared = [0]

        class Tag(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                compared[0] += 1
                return str.__eq__(self, other)

        root = self.make(Tag("r"), {})
        for i in range(1000):
            child = self.make(Tag("b"), {"k": str(i)})
            child.append(self.make(Tag("c"), {}))
            root.append(child)
        for path in (".//b", "b", "b/c", ".//b[@k]", "b[@k]", "./b/."):
            with self.subTest(path=path):
                found = Siftwork.iterfind(root, path)
                compared[0] = 0
                next(found)
                next(found)
                self.assertLess(compared[0], 10)
                rest = list(found)
                self.assertGreater(compared[0], 990)
                self.assertEqual(len(rest), 998)

    def test_str_and_bytes_subclasses(self):
        root = self.tree()

        class S(str):
            def __hash__(self):
                raise AssertionError("hashed a str subclass")

        class B(bytes):
            pass

        self.assertEqual([label(e) for e in Siftwork.findall(root, S("a[2]"))], ["a2"])
        self.assertEqual([label(e) for e in Siftwork.findall(root, B(b"a[2]"))], ["a2"])
        self.assertEqual(Siftwork.findtext(root, S(".//b"), None), "x")

    def test_variables(self):
        root = self.tree(DOC)
        a = Siftwork.evaluate(root, "a")
        bound = {"n": 2, "x": 1.5, "s": "fr", "t": True, "f": False, "set": a[::-1], "none": []}
        cases = [
            ("$n + $x", 3.5),
            ("a[$n]/@id", ["2"]),
            ("a[@lang = $s]/@id", ["2", "3"]),
            ("$t and not($f)", True),
            ("count($set)", 3.0),
            ("$set[1]/@id", ["1"]),  # in document order, whatever the list's
            ("($set | a[1])[last()]/@id", ["3"]),
            ("$set/b", ["<b>", "<b>"]),
            ("boolean($none)", False),
            ("concat($s, $n)", "fr2"),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                got = Siftwork.evaluate(root, expression, variables=bound)
                self.assertIs(type(got), type(expected))
                self.assertEqual(shown(got), expected)
        # The compiled form is checked against the types bound.
        with self.assertRaisesRegex(SyntaxError, r"^count\(\) needs a node-set, not a number"):
            Siftwork.evaluate(root, "count($n)", variables=bound)
        with self.assertRaisesRegex(SyntaxError, r"^unbound variable \$m at position 0"):
            Siftwork.evaluate(root, "$m", variables=bound)
        self.assertEqual(Siftwork.evaluate(root, "count($n)", variables={"n": a}), 3.0)
        with self.assertRaisesRegex(TypeError, "variable 'v': cannot be a dict"):
            Siftwork.evaluate(root, "$v", variables={"v": {}})
        with self.assertRaisesRegex(TypeError, "variable 'v': a node-set holds elements, not str"):
            Siftwork.evaluate(root, "$v", variables={"v": ["a"]})

    def test_searches_refuse_what_is_not_an_element_path(self):
        root = self.tree(DOC)
        for path, message in NOT_FOR_SEARCHES:
            with self.subTest(path=path):
                for call in (Siftwork.find, Siftwork.findall, Siftwork.iterfind):
                    with self.assertRaises(SyntaxError) as cm:
                        call(root, path)
                    self.assertEqual(str(cm.exception), message)
                with self.assertRaises(SyntaxError):
                    Siftwork.findtext(root, path)
                # evaluate answers them.
                Siftwork.evaluate(root, path)

    def test_evaluate_is_compiled_once(self):
        root = self.tree(DOC)
        compiled = []
        real = Siftwork._compile

        def counting(path, namespaces, expression=False):
            compiled.append((path, expression))
            return real(path, namespaces, expression)

        with mock.patch.object(Siftwork, "_compile", counting):
            Siftwork._cache.clear()
            for _ in range(3):
                self.assertEqual(Siftwork.evaluate(root, "count(a)"), 3.0)
                self.assertEqual(Siftwork.evaluate(root, b"count(a)"), 3.0)
            Siftwork.evaluate(root, "a")
            Siftwork.findall(root, "a")
            self.assertEqual(compiled, [("count(a)", True), ("a", True), ("a", False)])

    def test_evaluate_argument_types(self):
        root = self.tree(DOC)
        with self.assertRaisesRegex(TypeError, "expression must be str or bytes, not int"):
            Siftwork.evaluate(root, 5)
        self.assertEqual(Siftwork.evaluate(root, b"1 + 1"), 2.0)


class PythonNodeSearches(Searches, PythonTrees, unittest.TestCase):
    pass


class NativeSearches(Searches, NativeTrees):
    def test_element_methods_delegate(self):
        root = self.tree()
        for path, ns, expected in FINDALL:
            with self.subTest(path=path, namespaces=ns):
                self.assertEqual([label(e) for e in root.findall(path, ns)], expected)
                self.assertEqual([label(e) for e in root.iterfind(path, ns)], expected)
                first = root.find(path, ns)
                self.assertEqual(None if first is None else label(first), (expected or [None])[0])
        for path, default, expected in FINDTEXT:
            with self.subTest(path=path):
                self.assertEqual(root.findtext(path, default), expected)
        for path, ns, message in ERRORS:
            with self.subTest(path=path, namespaces=ns):
                with self.assertRaises(SyntaxError) as cm:
                    root.iterfind(path, ns)
                self.assertEqual(str(cm.exception), message)


class NativeElementSearches(NativeSearches, unittest.TestCase):
    pass


class NativeSubclassSearches(NativeSearches, NativeSubclassTrees, unittest.TestCase):
    pass


if __name__ == "__main__":
    unittest.main()
