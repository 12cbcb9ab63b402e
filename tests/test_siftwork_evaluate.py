"""Location paths (_siftwork.evaluate): every axis and step, document order,
walks that stay linear, deep trees and long paths, and the values libxml2
gives for random expressions."""

import json
import os
import random
import re
import subprocess
import unittest
from unittest import mock

from libxml2_oracle import shown_scalar
from siftwork_support import (
    D,
    Comment,
    DOC,
    Doc,
    NativeSubclassTrees,
    NativeTrees,
    Node,
    PythonTrees,
    X,
    label,
    shown,
)
from support import run_python
from xml.sylvex import Siftwork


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


class Paths:
    """Over one tree type; the classes below pick it."""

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


class PythonNodePaths(Paths, PythonTrees, unittest.TestCase):
    pass


class PythonNodeOnlyPaths(PythonTrees, unittest.TestCase):
    """What the Python trees can count: visits and calls."""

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


class NativeTreePaths(Paths, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassPaths(Paths, NativeSubclassTrees, unittest.TestCase):
    pass
