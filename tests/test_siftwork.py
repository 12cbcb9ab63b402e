"""Path queries (xml.sylvex.Siftwork): the language, its errors, the cache,
laziness and deep trees, over a pure-Python element-like class and over
native elements."""

import collections
import json
import math
import os
import random
import re
import subprocess
import sys
import threading
import unittest
from unittest import mock

import pyexpat
from hypothesis import given, settings
from hypothesis import strategies as st

from libxml2_oracle import shown_scalar
from support import PRELUDE, run_python
from xml.sylvex import Siftwork


def Comment(text=None):
    """Tag of comment nodes in the Python trees (a non-str tag, as in the
    native trees)."""


def ProcessingInstruction(target, text=None):
    """Tag of processing instructions in the Python trees."""


class Node:
    """The least an element must offer to be searched."""

    visits = 0  # nodes produced by iter(), over all nodes

    def __init__(self, tag, attrib=None):
        self.tag = tag
        self.attrib = dict(attrib or {})
        self.text = None
        self.tail = None
        self.children = []

    def append(self, child):
        self.children.append(child)

    def get(self, key, default=None):
        return self.attrib.get(key, default)

    def __iter__(self):
        return iter(self.children)

    def iter(self, tag=None):
        if tag == "*":
            tag = None
        stack = [iter((self,))]
        while stack:
            for node in stack[-1]:
                Node.visits += 1
                if tag is None or node.tag == tag:
                    yield node
                stack.append(iter(node.children))
                break
            else:
                stack.pop()


def parse(xml, make):
    """Builds a tree from xml with pyexpat; make(tag, attrib) creates an
    element (comments get the tag Comment)."""
    parser = pyexpat.ParserCreate(namespace_separator="}")
    stack = []
    state = {"root": None, "last": None, "closed": False}

    def name(n):
        return "{" + n if "}" in n else n

    def attach(elem):
        if stack:
            stack[-1].append(elem)
        else:
            state["root"] = elem

    def start(tag, attrib):
        elem = make(name(tag), {name(k): v for k, v in attrib.items()})
        attach(elem)
        stack.append(elem)
        state.update(last=elem, closed=False)

    def end(tag):
        state.update(last=stack.pop(), closed=True)

    def comment(text):
        elem = make(Comment, {})
        elem.text = text
        attach(elem)
        state.update(last=elem, closed=True)

    def pi(target, data):
        elem = make(ProcessingInstruction, {})
        elem.text = "%s %s" % (target, data) if data else target
        attach(elem)
        state.update(last=elem, closed=True)

    def data(text):
        last = state["last"]
        if state["closed"]:
            last.tail = (last.tail or "") + text
        else:
            last.text = (last.text or "") + text

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CommentHandler = comment
    parser.ProcessingInstructionHandler = pi
    parser.CharacterDataHandler = data
    parser.Parse(xml, True)
    return state["root"]


FIXTURE = (
    '<doc id="doc">'
    '<a id="a1" lang="en">one</a>'
    '<a id="a2" lang="fr">deux<b id="b1">x</b>tail</a>'
    '<a id="a3" lang="fr"><b id="b2">y</b><!--no-->z<c id="c1"/></a>'
    '<x:s id="s1" xmlns:x="urn:x" x:k="v">'
    '<x:a id="xa"/><a id="a4"><a id="a5">five</a></a><a id="a6"/>'
    "</x:s>"
    '<d:p id="p1" xmlns:d="urn:d"><d:a id="da"/></d:p>'
    "</doc>"
)

X = {"x": "urn:x"}
D = {"": "urn:d"}
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

# (path, namespaces, ids of the matches in order; "#" is the comment)
FINDALL = [
    # steps
    ("a", None, ["a1", "a2", "a3"]),
    ("./a", None, ["a1", "a2", "a3"]),
    ("*", None, ["a1", "a2", "a3", "s1", "p1"]),
    (".", None, ["doc"]),
    ("a/.", None, ["a1", "a2", "a3"]),
    ("a/b", None, ["b1", "b2"]),
    ("*/*", None, ["b1", "b2", "c1", "xa", "a4", "a6", "da"]),
    ("..", None, []),
    ("../a", None, []),
    ("a/..", None, ["doc"]),
    ("a/b/../c", None, ["c1"]),
    ("zz", None, []),
    # descendants
    (".//a", None, ["a1", "a2", "a3", "a4", "a5", "a6"]),
    (".//b", None, ["b1", "b2"]),
    ("a//b", None, ["b1", "b2"]),
    ("{urn:x}s//a", None, ["a4", "a5", "a6"]),
    (".//*", None, "a1 a2 b1 a3 b2 c1 s1 xa a4 a5 a6 p1 da".split()),
    (".//.", None, "doc a1 a2 b1 a3 b2 # c1 s1 xa a4 a5 a6 p1 da".split()),
    (".//..", None, ["doc", "a2", "a3", "s1", "a4", "p1"]),
    # order and duplicates: nested contexts
    (".//*/a", None, ["a4", "a5", "a6"]),
    (".//a/..", None, ["doc", "s1", "a4"]),
    (".//*//a", None, ["a4", "a5", "a6"]),
    (".//a//a", None, ["a5"]),
    ("*/../*/..", None, ["doc"]),
    # names
    (".//{*}a", None, ["a1", "a2", "a3", "xa", "a4", "a5", "a6", "da"]),
    (".//{urn:x}*", None, ["s1", "xa"]),
    ("{}a", None, ["a1", "a2", "a3"]),
    ("*/{}*", None, ["b1", "b2", "c1", "a4", "a6"]),
    ("{*}*", None, ["a1", "a2", "a3", "s1", "p1"]),
    ("{urn:x}s/{urn:x}a", None, ["xa"]),
    ("x:s/x:a", X, ["xa"]),
    ("x:s/x:*", X, ["xa"]),
    (".//x:a", {"x": "urn:d"}, ["da"]),
    ("a", D, []),
    ("p/a", D, ["da"]),
    ("{}a", D, ["a1", "a2", "a3"]),
    ("*", D, ["a1", "a2", "a3", "s1", "p1"]),
    ("a", {}, ["a1", "a2", "a3"]),
    # attributes
    ("a[@lang]", None, ["a1", "a2", "a3"]),
    ("*[@lang]", None, ["a1", "a2", "a3"]),
    ("a[@lang='fr']", None, ["a2", "a3"]),
    ('a[@lang="fr"]', None, ["a2", "a3"]),
    ("a[ @lang = 'fr' ]", None, ["a2", "a3"]),
    ("a[@lang!='fr']", None, ["a1"]),
    ("*[@lang!='fr']", None, ["a1"]),  # s1 and p1 lack lang: neither = nor !=
    ("a[@lang='de']", None, []),
    ("a[@id='a2'][@lang='fr']", None, ["a2"]),
    ("x:s[@x:k='v']", X, ["s1"]),
    ("*[@{urn:x}k]", None, ["s1"]),
    ("*[@k]", D, []),  # the default namespace is not for attributes
    ("a[@xml:lang]", None, []),
    # children and text
    ("a[b]", None, ["a2", "a3"]),
    ("*[{*}a]", None, ["s1", "p1"]),
    ("*[x:a]", X, ["s1"]),
    ("*[a]", D, ["p1"]),
    ("a[b='x']", None, ["a2"]),
    ("a[b!='x']", None, ["a3"]),
    ("a[c='']", None, ["a3"]),
    ("a[c!='']", None, []),
    ("a[.='one']", None, ["a1"]),
    ("a[.='deuxxtail']", None, ["a2"]),
    ("a[.='yz']", None, ["a3"]),  # comment text left out, its tail kept
    ("a[.!='one']", None, ["a2", "a3"]),
    (".//b[.='y']/..", None, ["a3"]),
    (".[.='onedeuxxtailyzfive']", None, ["doc"]),
    # positions
    ("a[1]", None, ["a1"]),
    ("a[2]", None, ["a2"]),
    ("a[4]", None, []),
    ("a[99999999999999999999]", None, []),
    # past the interpreter's limit for int() of a digit string
    ("a[" + "9" * 5000 + "]", None, []),
    ("a[last()-" + "9" * 5000 + "]", None, []),
    ("a[last()]", None, ["a3"]),
    ("a[last()-1]", None, ["a2"]),
    ("a[last() - 2]", None, ["a1"]),
    ("a[last()-3]", None, []),
    ("*[last()]", None, ["p1"]),
    ("a[@lang='fr'][1]", None, ["a2"]),
    ("a[1][@lang='fr']", None, []),
    ("a[@lang='fr'][last()]", None, ["a3"]),
    ("a[2][1]", None, ["a2"]),
    (".//a[1]", None, ["a1", "a4", "a5"]),
    (".//a[last()]", None, ["a3", "a5", "a6"]),
    (".//a[@id][2]", None, ["a2", "a6"]),
    (".[1]", None, ["doc"]),
    (".[2]", None, []),
    ("a/..[1]", None, ["doc"]),
    (".//.[@lang='en']", None, ["a1"]),
    # expressions in predicates
    ("a[@*]", None, ["a1", "a2", "a3"]),
    ("*[@x:*]", X, ["s1"]),
    ("a[@k=v]", None, []),
    ("a[.]", None, ["a1", "a2", "a3"]),
    ("a[..]", None, ["a1", "a2", "a3"]),
    ("a[last()+1]", None, []),
    ("a[position()=1]", None, ["a1"]),
    ("a[position() > 1]", None, ["a2", "a3"]),
    (".//a[position() = last()]", None, ["a3", "a5", "a6"]),
    ("a[(position() mod 2) = 1]", None, ["a1", "a3"]),
    ("a[3 - 1]", None, ["a2"]),
    ("a[last() div 3]", None, ["a1"]),
    ("*[a/a = 'five']", None, ["s1"]),
    ("a[b/../@lang = 'fr']", None, ["a2", "a3"]),
    (".//a[../@id = 'a4']", None, ["a5"]),
    ("a[@lang = ../a[1]/@lang]", None, ["a1"]),
    ("a[@id = 'a1' or b = 'y']", None, ["a1", "a3"]),
    ("a[@lang = 'fr' and not(c)]", None, ["a2"]),
    ("a[count(*) = 2]", None, ["a3"]),
    ("*[starts-with(@id, 'a') and string-length(@id) = 2][2]", None, ["a2"]),
    (".//*[name() = '{urn:x}a']", None, ["xa"]),
    (".//*[local-name() = 'a' and namespace-uri() = 'urn:d']", None, ["da"]),
    ("a[b = 'x' or c][@lang = 'fr']", None, ["a2", "a3"]),
    ("a[text() = 'tail']", None, ["a2"]),
    ("a[@id = 'a2']/text()/..", None, ["a2"]),
    ("a[@id]/@id/..", None, ["a1", "a2", "a3"]),
    ("a [ 2 ] / b", None, ["b1"]),
    (".//*[@id][node()]", None, ["a2", "a3", "s1", "a4", "p1"]),  # node(): no text nodes
]

FINDTEXT = [
    # (path, default, expected)
    ("a", None, "one"),
    ("a[2]/b", None, "x"),
    ("a/c", None, ""),
    ("zz", "dflt", "dflt"),
    ("zz", None, None),
    (".//a[.='five']", None, ""),  # a4: its text is None, a5's is "five"
]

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


def label(elem):
    return elem.get("id") if isinstance(elem.tag, str) else "#"


class Queries:
    """The language over one tree type; subclasses say how to build trees."""

    def make(self, tag, attrib):
        raise NotImplementedError

    def tree(self, xml=FIXTURE):
        return parse(xml, self.make)

    def chain(self, tags, leaf_text=None):
        """A tree of len(tags) levels, one element per level."""
        root = node = self.make(tags[0], {})
        for tag in tags[1:]:
            child = self.make(tag, {})
            node.append(child)
            node = child
        node.text = leaf_text
        return root

    def test_findall_table(self):
        root = self.tree()
        for path, ns, expected in FINDALL:
            with self.subTest(path=path, namespaces=ns):
                self.assertEqual([label(e) for e in Siftwork.findall(root, path, ns)], expected)
                self.assertEqual([label(e) for e in Siftwork.iterfind(root, path, ns)], expected)
                first = Siftwork.find(root, path, ns)
                self.assertEqual(None if first is None else label(first), (expected or [None])[0])
                as_bytes = Siftwork.findall(root, path.encode("utf-8"), ns)
                self.assertEqual([label(e) for e in as_bytes], expected)

    def test_findtext(self):
        root = self.tree()
        for path, default, expected in FINDTEXT:
            with self.subTest(path=path):
                self.assertEqual(Siftwork.findtext(root, path, default), expected)
        self.assertEqual(Siftwork.findtext(root, "x:s/a/a", None, X), "five")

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

    def test_bad_argument_types(self):
        root = self.tree()
        for path in (None, 5, ["a"], bytearray(b"a")):
            with self.subTest(path=path):
                with self.assertRaisesRegex(TypeError, "path must be str or bytes"):
                    Siftwork.findall(root, path)
        with self.assertRaisesRegex(TypeError, "namespace URI for prefix 'x' must be str"):
            Siftwork.findall(root, "x:a", {"x": None})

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

    def test_results_match_a_set_model(self):
        # Random valid paths over random trees, against a direct (slow)
        # evaluation of each step as a set of nodes sorted at the end: checks
        # document order, duplicates and per-parent positions.
        rng = random.Random(5)
        for _ in range(12):
            root, nodes = self.random_tree(rng)
            for _ in range(120):
                steps = random_steps(rng)
                path = render(steps)
                with self.subTest(path=path):
                    expected = [label(e) for e in model(root, steps)]
                    self.assertEqual([label(e) for e in Siftwork.findall(root, path)], expected)
                    self.assertEqual([label(e) for e in Siftwork.iterfind(root, path)], expected)

    def random_tree(self, rng):
        root = self.make("a", {"id": "n0"})
        nodes = [root]
        for i in range(1, rng.randint(2, 40)):
            parent = rng.choice(nodes)
            tag = rng.choice(["a", "a", "b", "c", Comment])
            attrib = {"id": "n%d" % i}
            if rng.random() < 0.5:
                attrib["k"] = rng.choice("12")
            node = self.make(tag, attrib if tag is not Comment else {})
            if tag is Comment:
                node.text = "n%d" % i
            parent.append(node)
            nodes.append(node)
        return root, nodes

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

    def test_position_digits_are_ascii(self):
        # "\u0661" (an Arabic-Indic one) is a name, not a position.
        root, second = self.make("r", {}), self.make("a", {"id": "2"})
        root.append(self.make("a", {"id": "1"}))
        root.append(second)
        second.append(self.make("\u0661", {}))
        self.assertEqual([label(e) for e in Siftwork.findall(root, "a[\u0661]")], ["2"])
        # last() minus the number value of that child: NaN, no position.
        self.assertEqual(Siftwork.findall(root, "a[last()-\u0661]"), [])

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

    def test_deep_tree(self):
        depth = 10000
        root = self.chain(["r"] + ["a"] * (depth - 2) + ["z"], "end")
        leaf = Siftwork.find(root, ".//z")
        self.assertEqual(leaf.text, "end")
        cases = [
            (".//a", depth - 2),
            (".//*", depth - 1),
            (".//.", depth),
            (".//..", depth - 1),
            (".//a[1]", depth - 2),
            (".//a[last()]", depth - 2),
            (".//z/..", 1),
            (".//a[z='end']", 1),
            (".[.='end']", 1),
            (".//z/../..", 1),
        ]
        for path, count in cases:
            with self.subTest(path=path):
                self.assertEqual(len(Siftwork.findall(root, path)), count)
        self.assertIs(Siftwork.find(root, ".//a[z]/z"), leaf)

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


# ---------------------------------------------------------------------------
# Expressions (Siftwork.evaluate), on the sample document of the language's
# documentation. Node-sets are shown as lists: "<id>" (or "<tag>") for an
# element, "#" for a comment, plain str for attributes and text nodes.

DOC = (
    "<doc>"
    '<a id="1" lang="en">one</a>'
    '<a id="2" lang="fr">deux<b>x</b>tail</a>'
    '<a id="3" lang="fr"><b>y</b><!--note-->z<c/></a>'
    '<x:s xmlns:x="urn:x" x:k="v"><x:a id="4"/><a id="5"><a id="6">six</a></a></x:s>'
    "</doc>"
)
NAN = float("nan")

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

# Written-out axes and absolute paths, from the document node of DOC
# ("/" shows it); reverse axes count positions nearest first.
AXES = [
    ("/", None, ["/"]),
    ("/doc/a/@id", None, ["1", "2", "3"]),
    ("/doc/..", None, ["/"]),
    ("/..", None, []),
    ("//a[@id=6]/ancestor::*", None, ["<doc>", "<{urn:x}s>", "<5>"]),
    ("//a[@id=6]/ancestor::*[1]", None, ["<5>"]),
    ("//a[@id=6]/ancestor::*[last()]", None, ["<doc>"]),
    ("//a[@id=6]/ancestor::node()[4]", None, ["/"]),
    ("//a[@id=6]/ancestor-or-self::a", None, ["<5>", "<6>"]),
    ("//a[@id=6]/ancestor-or-self::a[1]", None, ["<6>"]),
    ("/doc/a[1]/following-sibling::*[2]", None, ["<3>"]),
    ("/doc/a[3]/preceding-sibling::*[1]", None, ["<2>"]),
    ("/doc/a[3]/preceding-sibling::a[last()]", None, ["<1>"]),
    ("//x:a/following-sibling::a", X, ["<5>"]),
    ("//c/preceding::*", None, ["<1>", "<2>", "<b>", "<b>"]),
    ("//c/preceding::*[1]/text()", None, ["y"]),
    ("//c/preceding::*[4]", None, ["<1>"]),
    ("//c/following::*", None, ["<{urn:x}s>", "<4>", "<5>", "<6>"]),
    ("//b[. = 'x']/following::a[1]", None, ["<3>"]),
    ("//a[@id=6]/preceding::a[1]", None, ["<3>"]),
    ("/doc/a[2]/text()[1]/following-sibling::*", None, ["<b>"]),
    ("/doc/a[2]/text()[2]/preceding-sibling::*", None, ["<b>"]),
    ("/doc/a[2]/text()[2]/preceding::*[1]", None, ["<b>"]),
    ("//@lang/following::b", None, ["<b>", "<b>"]),
    ("//@lang/ancestor::*", None, ["<doc>", "<1>", "<2>", "<3>"]),
    ("/doc/a[1]/@id/preceding::*", None, []),
    ("/doc/a[1]/@id/ancestor-or-self::node()", None, ["/", "<doc>", "<1>", "1"]),
    ("/doc/a[1]/@id/self::node()", None, ["1"]),
    ("/doc/a[1]/@id/parent::a", None, ["<1>"]),
    ("/doc/a[1]/attribute::*", None, ["1", "en"]),
    ("count(//a/descendant::a)", None, 1.0),
    ("//a[@id=5]/descendant-or-self::a[2]", None, ["<6>"]),
    ("//a[@id=5]//self::a", None, ["<5>", "<6>"]),
    ("//a[@id=5]//ancestor::x:*", X, ["<{urn:x}s>"]),
    ("child::doc/child::a[2]/child::text()", None, ["deux", "tail"]),
    ("count(//*[following-sibling::*][preceding-sibling::*])", None, 2.0),
    ("name(/)", None, ""),
    ("string(/) = string(/doc)", None, True),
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


class Doc:
    """The least a document must offer: its root element."""

    def __init__(self, root):
        self.root = root

    def getroot(self):
        return self.root


def shown(value):
    if not isinstance(value, list):
        return value
    out = []
    for n in value:
        if isinstance(n, str):
            out.append(n)
        elif not hasattr(n, "tag"):
            out.append("/")
        elif not isinstance(n.tag, str):
            out.append("#")
        else:
            out.append("<%s>" % (n.get("id") or n.tag))
    return out


class Expressions:
    """evaluate over one tree type; mixed into the query classes."""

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

    def test_axes_from_the_document(self):
        document = Doc(self.tree(DOC))
        for expression, ns, expected in AXES:
            with self.subTest(expression=expression):
                self.assertEqual(shown(Siftwork.evaluate(document, expression, ns)), expected)
        # From an element its subtree is the whole tree.
        root = self.tree(DOC)
        for expression, expected in [
            ("..", []),
            ("ancestor::node()", []),
            ("following::*", []),
            ("a[3]/b/preceding::*", ["<1>", "<2>", "<b>"]),
            ("*[4]/*[2]/ancestor::*", ["<doc>", "<{urn:x}s>"]),
        ]:
            with self.subTest(expression=expression):
                self.assertEqual(shown(Siftwork.evaluate(root, expression)), expected)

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

    def test_siblings_of_descendants(self):
        # Picked by each parent as one walk reaches it, given in document
        # order: the siblings under a deeper parent come before a later one's.
        root = self.tree(
            '<r><i id="1"/><i id="2"><i id="3"/><x id="4"/>'
            '<i id="5"/></i><y id="6"/><!--c--><i id="7"/></r>'
        )
        cases = [
            (".//i/following-sibling::*[1]", ["<2>", "<4>", "<6>"]),
            (".//i/following-sibling::*", ["<2>", "<4>", "<5>", "<6>", "<7>"]),
            (".//i/following-sibling::*[2]", ["<5>", "<6>", "<7>"]),
            (".//i/following-sibling::node()[3]", ["#", "<7>"]),
            (".//i/preceding-sibling::*[1]", ["<1>", "<4>", "<6>"]),
            (".//i/preceding-sibling::i", ["<1>", "<2>", "<3>"]),
            (".//i/following-sibling::*[last()]", ["<5>", "<7>"]),
            ("count(.//i/following-sibling::y/following-sibling::i)", 1.0),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertEqual(shown(Siftwork.evaluate(root, expression)), expected)
        self.assertEqual(
            [label(e) for e in Siftwork.findall(root, ".//i/following-sibling::y")], ["6"]
        )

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

    def test_paths_evaluate_as_they_search(self):
        # Every search path, through evaluate: the same elements. There
        # node(), ".//." and ".//.." take text nodes too; the searches' never do.
        root = self.tree()
        for path, ns, expected in FINDALL:
            if "node()" in path or "//.." in path:
                continue
            if re.search(r"(^|/)\.\.?\[", path):
                # A predicate on "." or "..": the searches' own.
                path = re.sub(
                    r"(^|/)\.(\.?)\[",
                    lambda m: m.group(1) + ("parent::node()[" if m.group(2) else "self::node()["),
                    path,
                )
            with self.subTest(path=path, namespaces=ns):
                found = Siftwork.evaluate(root, path, ns)
                self.assertEqual([label(e) for e in found if not isinstance(e, str)], expected)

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

    def test_nested_path_predicate(self):
        root = self.tree(
            "<r><layoutList>"
            "<layout><configItem><name>de</name></configItem></layout>"
            "<layout><configItem><name>us</name></configItem><v/></layout>"
            "</layoutList></r>"
        )
        found = Siftwork.findall(root, "layoutList/layout[configItem/name='us']")
        self.assertEqual([len(list(e)) for e in found], [2])
        self.assertEqual(Siftwork.evaluate(root, "count(.//layout[configItem/name != 'us'])"), 1.0)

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

    def test_nesting_to_a_thousand_levels(self):
        # Each kind of nesting, and a caller on a thread with a small stack:
        # the recursion limit is raised only for the call.
        root = self.tree("<r><a><a><b/></a></a></r>")
        d = 1000
        cases = [
            ("(" * d + "1" + "+1)" * d, 1001.0),
            ("self::*[" * d + "a" + "]" * d, [root]),
            ("a[" * d + "1" + "]" * d, []),
            ("(" * d + "." + ")[1]" * d, [root]),
            ("not(" * d + "1" + ")" * d, True),
            ("string-length(" * d + "'xy'" + ")" * d, 1.0),
            ("count(self::*[(" * (d // 3) + "1" + ")])" * (d // 3), 1.0),
        ]
        limit = sys.getrecursionlimit()
        results = []

        def run():
            results.extend(Siftwork.evaluate(root, e) for e, _ in cases)

        old = threading.stack_size(512 << 10)
        try:
            worker = threading.Thread(target=run)
            worker.start()
        finally:
            threading.stack_size(old)
        worker.join()
        self.assertEqual(results, [want for _, want in cases])
        self.assertEqual(Siftwork.findall(root, "a[" * d + "a" + "]" * d), [])
        self.assertEqual(sys.getrecursionlimit(), limit)

    def test_deep_nesting_is_a_syntax_error(self):
        root = self.tree(DOC)
        self.assertEqual(Siftwork.evaluate(root, "(" * 20 + "1" + ")" * 20), 1.0)
        for expression in (
            "(" * 1001 + "1" + ")" * 1001,
            "a[" * 5000 + "1" + "]" * 5000,
            "(" * 100000 + "1" + ")" * 100000,
            "not(" * 100000 + "1" + ")" * 100000,
        ):
            with self.assertRaisesRegex(SyntaxError, "^expression nested too deeply$"):
                Siftwork.evaluate(root, expression)
        # Also when a search explains a malformed path piece by piece.
        with self.assertRaisesRegex(SyntaxError, "^expression nested too deeply$"):
            Siftwork.findall(root, "a b[" + "(" * 5000 + "1" + ")" * 5000 + "]")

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


class PythonNodeQueries(Queries, Expressions, unittest.TestCase):
    def make(self, tag, attrib):
        return Node(tag, attrib)

    def test_starting_element_is_not_its_own_descendant(self):
        root = self.chain(["a", "a", "a"])
        child = root.children[0]
        self.assertEqual(Siftwork.findall(root, ".//a"), [child, child.children[0]])
        self.assertEqual(list(Siftwork.iterfind(root, ".//a")), [child, child.children[0]])
        self.assertIs(Siftwork.find(root, ".//a"), child)

    def test_predicates_do_not_walk_the_tree_per_candidate(self):
        # Unions and paths that go up, inside a predicate, are put in order
        # by a map built once, not by a walk of the whole tree per element.
        root = Node("r")
        for i in range(400):
            a = Node("a", {"id": str(i)})
            for tag in ("c", "b", "c"):
                a.append(Node(tag))
            root.append(a)
        for path, count in (
            ("a[c | b]", 400),
            ("a[b/../c/../b]", 400),
            (".//b[../c/../b | ../c]", 400),
        ):
            with self.subTest(path=path):
                Node.visits = 0
                self.assertEqual(len(Siftwork.findall(root, path)), count)
                self.assertLess(Node.visits, 20 * 1601)

    def test_mixed_unions_are_sorted_by_one_walk(self):
        # Attribute and text nodes in a union are put in order by numbers
        # given once, not by a walk of the tree per predicate.
        root = Node("r")
        for i in range(400):
            a = Node("a", {"k": str(i)} if i % 2 else {})
            a.text = "t" if i % 3 else None
            root.append(a)
        walks = [0]
        real = Node.__iter__

        def counting(node):
            walks[0] += 1
            return real(node)

        with mock.patch.object(Node, "__iter__", counting):
            self.assertEqual(Siftwork.evaluate(root, "count(.//*[@* | text()])"), 333.0)
            self.assertEqual(len(Siftwork.evaluate(root, "*/@* | *[1]/text() | */text()")), 466)
        self.assertLess(walks[0], 10 * 401)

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

    def test_descendant_search_uses_iter(self):
        # ".//name" must be answered by the element's own walk, not one in
        # Python over the children.
        root = self.tree()
        with mock.patch.object(Node, "__iter__", side_effect=AssertionError("walked children")):
            self.assertEqual(len(Siftwork.findall(root, ".//a")), 6)
            self.assertEqual(len(list(Siftwork.iterfind(root, ".//a"))), 6)
            self.assertEqual(label(Siftwork.find(root, ".//b")), "b1")
            with self.assertRaisesRegex(AssertionError, "walked children"):
                Siftwork.findall(root, "a/b")


# ---------------------------------------------------------------------------
# A model of the language for the randomised comparison: paths are built as
# step lists and rendered to text; the model evaluates the lists directly.

STEP_NAMES = ["a", "b", "*", ".", ".."]
PREDICATES = [
    ("pos", 1),
    ("pos", 2),
    ("last", 0),
    ("last", 1),
    ("attr", "k"),
    ("eq", "1"),
    ("child", "a"),
    ("child", "*"),
]


def random_steps(rng):
    steps = []
    for i in range(rng.randint(1, 4)):
        desc = i > 0 and rng.random() < 0.4
        name = rng.choice(STEP_NAMES)
        preds = [rng.choice(PREDICATES) for _ in range(rng.choice([0, 0, 1, 2]))]
        steps.append((desc, name, preds))
    return steps


def render(steps):
    out = []
    for i, (desc, name, preds) in enumerate(steps):
        if i:
            out.append("//" if desc else "/")
        out.append(name)
        for kind, arg in preds:
            out.append(
                {
                    "pos": "[%s]",
                    "last": "[last()-%s]",
                    "attr": "[@%s]",
                    "eq": "[@k='%s']",
                    "child": "[%s]",
                }[kind]
                % (arg,)
            )
    return "".join(out)


def model(root, steps):
    order = list(root.iter())
    index = {id(n): i for i, n in enumerate(order)}
    parent = {id(c): p for p in order for c in p}

    def matches(node, name):
        return isinstance(node.tag, str) if name == "*" else node.tag == name

    def apply(cands, preds):
        for kind, arg in preds:
            if kind in ("pos", "last"):
                i = arg - 1 if kind == "pos" else len(cands) - 1 - arg
                cands = cands[i : i + 1] if 0 <= i < len(cands) else []
            elif kind == "attr":
                cands = [c for c in cands if c.get(arg) is not None]
            elif kind == "eq":
                cands = [c for c in cands if c.get("k") == arg]
            else:
                cands = [c for c in cands if any(matches(x, arg) for x in c)]
        return cands

    context = [root]
    for desc, name, preds in steps:
        if desc:
            base = {}
            for c in context:
                for d in c.iter():
                    base[id(d)] = d
            context = list(base.values())
        out = {}
        for c in context:
            if name == ".":
                cands = [c]
            elif name == "..":
                cands = [parent[id(c)]] if id(c) in parent else []
            else:
                cands = [x for x in c if matches(x, name)]
            for x in apply(cands, preds):
                out[id(x)] = x
        context = sorted(out.values(), key=lambda n: index[id(n)])
    return context


# ---------------------------------------------------------------------------
# Native elements: the same language through Siftwork and through the
# Element methods that delegate to it.


def native_element_type():
    """Returns _sylvex.Element once its children and attributes work."""
    import _sylvex

    try:
        e = _sylvex.Element("r", {"k": "v"})
        e.append(_sylvex.Element("c"))
        e.text = "t"
        if e.get("k") != "v" or len(list(e)) != 1 or len(list(e.iter())) != 2:
            return None
    except (AttributeError, TypeError, NotImplementedError):
        return None
    return _sylvex.Element


class NativeQueries(Queries, Expressions):
    element_class = None

    @classmethod
    def setUpClass(cls):
        base = native_element_type()
        if base is None:
            raise unittest.SkipTest("native Element children, attributes or iter not built yet")
        cls.element_class = base if cls.subclass is None else cls.subclass(base)

    subclass = None

    def make(self, tag, attrib):
        return self.element_class(tag, attrib)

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


class NativeElementQueries(NativeQueries, unittest.TestCase):
    pass


class NativeSubclassQueries(NativeQueries, unittest.TestCase):
    @staticmethod
    def subclass(base):
        class Sub(base):
            pass

        return Sub


class NumberTextTest(unittest.TestCase):
    @settings(database=None)  # writes nothing into the tree
    @given(st.floats(allow_nan=False, allow_infinity=False))
    def test_number_strings_read_back(self, x):
        # string() of a number is plain decimal digits that number() reads
        # back to the same value, whatever its magnitude.
        text = Siftwork._number_string(x)
        self.assertRegex(text, r"\A-?[0-9]+(\.[0-9]+)?\Z")
        self.assertEqual(Siftwork._string_number(text), x)


class LongPathTest(unittest.TestCase):
    def test_long_location_paths(self):
        # A step per generator once crashed the interpreter tearing the
        # chain down; run apart so that a crash fails only this test.
        code = (
            "from xml.sylvex import Sylvex, Siftwork\n"
            "root = Sylvex.fromstring('<a><a><a/></a></a>')\n"
            "path = '//'.join(['a'] * 100000)\n"
            "assert Siftwork.findall(root, path) == []\n"
            "assert Siftwork.evaluate(root, 'count(%s)' % path) == 0.0\n"
            "root = Sylvex.fromstring('<r><a/></r>')\n"
            "assert Siftwork.evaluate(root, '/'.join(['*/..'] * 50000)) == [root]\n"
            "assert next(Siftwork.iterfind(root, '/'.join(['*/..'] * 50000) + '/a')).tag == 'a'\n"
            "print('ok')\n"
        )
        proc = run_python(code, timeout=300)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "ok\n", ""))


# ---------------------------------------------------------------------------
# Side by side with libxml2's XPath (Debian's python3-libxml2, in the system
# interpreter): random documents and expressions from the grammar, compared
# as node places in document order and as values.

ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libxml2_oracle.py")
SYSTEM_PYTHON = "/usr/bin/python3"
AXIS_NAMES = [
    "ancestor",
    "ancestor-or-self",
    "child",
    "descendant",
    "descendant-or-self",
    "following",
    "following-sibling",
    "parent",
    "preceding",
    "preceding-sibling",
    "self",
]
# Where libxml2 departs from the language, or this engine does by design
# (docs/path-language.md): the grammar does not make them. string() of a
# fraction (libxml2 writes 15 significant digits), exponent literals.


def random_document(rng):
    parts = []

    def element(depth):
        tag = rng.choice("abc")
        attrs = "".join(' %s="%d"' % (k, rng.randint(0, 3)) for k in "kn" if rng.random() < 0.4)
        parts.append("<%s%s>" % (tag, attrs))
        parts.append(rng.choice(["", "", "", "s"]))
        for _ in range(rng.randint(0, 4) if depth < 4 else 0):
            roll = rng.random()
            if roll < 0.6:
                element(depth + 1)
            elif roll < 0.75:
                parts.append("<!--c%d-->" % rng.randint(0, 2))
            elif roll < 0.85:
                parts.append("<?p%d x?>" % rng.randint(0, 1))
            parts.append(rng.choice(["", "", "t", str(rng.randint(0, 9))]))
        parts.append("</%s>" % tag)

    element(0)
    return "".join(parts)


def random_expression(rng, depth=0):
    def test():
        return rng.choice(
            [
                "a",
                "b",
                "c",
                "*",
                "*",
                "comment()",
                "processing-instruction()",
                "processing-instruction('p1')",
                "node()",
                "text()",
            ]
        )

    def predicate():
        roll = rng.random()
        if roll < 0.25:
            return "[%d]" % rng.randint(1, 3)
        if roll < 0.35:
            return "[last()]"
        if roll < 0.45:
            return "[position() mod 2 = 0]"
        if roll < 0.6:
            return rng.choice(["[@k]", "[@n = 1]", "[not(@k)]", "[b]", "[. = 't']"])
        if depth < 2:
            return "[%s]" % random_path(depth + 1)
        return "[@n > 0]"

    def step():
        roll = rng.random()
        if roll < 0.35:
            s = rng.choice(AXIS_NAMES) + "::" + test()
        elif roll < 0.6:
            s = test()
        elif roll < 0.7:
            return rng.choice(["@k", "@*", "text()", ".", ".."])
        else:
            s = rng.choice(["a", "b", "*"])
        return s + (predicate() if rng.random() < 0.4 else "")

    def random_path(depth):
        start = rng.choice(["", "", "/", "//"]) if depth == 0 else rng.choice(["", "", "//"])
        if start == "/" and rng.random() < 0.1:
            return "/"
        steps = [step() for _ in range(rng.randint(1, 3))]
        if steps[0] in (".", ".."):
            start = ""
        path = steps[0]
        for s in steps[1:]:
            path += rng.choice(["/", "/", "//"]) + s
        if depth and start == "//":
            start = ""
        return start + path if start != "//" else "/" + "/" + path

    path = random_path(depth)
    if "@" in path.split("/")[-1] or path.endswith(("text()", "node()", ".")):
        wrap = ["%s", "count(%s)", "string(%s)", "boolean(%s)"]
    else:
        wrap = [
            "%s",
            "%s",
            "count(%s)",
            "string(%s)",
            "name(%s)",
            "sum(%s/@n)",
            "count(%s | //b)",
            "boolean(%s)",
        ]
    return rng.choice(wrap) % path


def oracle_value(value, places):
    if isinstance(value, list):
        out = []
        for n in value:
            if isinstance(n, str):
                out.append(["value", n])
            else:
                out.append(["node", places[id(n)]])
        return ["nodeset", out]
    if isinstance(value, bool):
        return ["boolean", value]
    return shown_scalar(value)


def node_places(document):
    """id -> place, as the oracle shows places."""
    places = {id(document): "/"}
    stack = [(document.getroot(), "/0")]
    while stack:
        node, where = stack.pop()
        places[id(node)] = where
        for i, c in enumerate(node):
            stack.append((c, "%s/%d" % (where, i)))
    return places


@unittest.skipUnless(
    os.path.exists(SYSTEM_PYTHON)
    and subprocess.run([SYSTEM_PYTHON, "-c", "import libxml2"], capture_output=True).returncode
    == 0,
    "libxml2's Python binding (python3-libxml2) is not installed",
)
class Libxml2DifferentialTest(unittest.TestCase):
    def test_same_values_as_libxml2(self):
        from xml.sylvex import Sylvex

        rng = random.Random(2027)
        docs = [random_document(rng) for _ in range(30)]
        exprs = sorted({random_expression(rng) for _ in range(700)})
        proc = subprocess.run(
            [SYSTEM_PYTHON, ORACLE],
            input=json.dumps({"docs": docs, "exprs": exprs}),
            capture_output=True,
            text=True,
            timeout=600,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        theirs = json.loads(proc.stdout)
        differences = []
        for text, row in zip(docs, theirs):
            builder = Sylvex.TreeBuilder(insert_comments=True, insert_pis=True)
            parser = Sylvex.XMLParser(target=builder)
            parser.feed(text)
            document = Sylvex.Document(parser.close())
            places = node_places(document)
            for expression, expected in zip(exprs, row):
                try:
                    got = oracle_value(Siftwork.evaluate(document, expression), places)
                except SyntaxError as err:
                    got = ["error", str(err)]
                if got != expected:
                    differences.append((expression, text, got, expected))
        self.assertEqual(differences[:5], [])
        self.assertGreater(len(exprs), 500)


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


if __name__ == "__main__":
    unittest.main()
