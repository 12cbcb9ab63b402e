"""Fuzz driver for the native library.

Mutates seed documents (the test fixtures and the corpus of inputs that once
failed) byte-wise and structurally, feeds them in random chunkings to parsers
with random target kinds and event sets, then applies random sequences of
element, builder, iterator, copy, pickle, path and serializer operations to
the trees, including hostile callbacks that change the tree mid-operation.

Every case must end in a result or a Python exception. A crash, a hang or a
sanitizer report ends the child process; the parent (run_campaign) then keeps
the input in the corpus so that it becomes a regression test.

Each case is fully determined by (seed, index), so any case can be replayed.
"""

import argparse
import copy
import gc
import os
import pickle
import random
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("SYLVEX_BUILD_LIB"):
    import site

    site.addsitedir(os.environ["SYLVEX_BUILD_LIB"])
from support import NullTarget  # noqa: E402  (after the build tree is on the path)

FIXTURES = os.path.join(HERE, "fixtures")
CORPUS = os.path.join(HERE, "fuzz_corpus")

SNIPPETS = [
    b"<a>",
    b"</a>",
    b"<b x='1'>",
    b"</b>",
    b"<c/>",
    b"&amp;",
    b"&lt;",
    b"&#233;",
    b"&#x1F600;",
    b"&undefined;",
    b"&#0;",
    b"<!--c-->",
    b"<?pi data?>",
    b"<![CDATA[x]]>",
    b"xmlns='urn:d'",
    b" xmlns:p='urn:p' p:a='v'",
    b"<p:q xmlns:p='urn:p'>",
    b"</p:q>",
    b"\xc3\xa9",
    b"\xe4\xb8\xad",
    b"\xf0\x9f\x98\x80",
    b"\xff",
    b"\xc0\x80",
    b"\xed\xa0\x80",
    b"<!DOCTYPE r [<!ENTITY e 'v'>]>",
    b"&e;",
    b"}",
    b"{",
    b"<{u}x/>",
    b"\x00",
    b"\r\n",
    b"<a" * 3,
    b"<?xml version='1.0'?>",
    # The caller's entity text (an external subset passes &e; on), and
    # input after a bomb that a long buffer crosses piece boundaries with.
    b"<!DOCTYPE r SYSTEM 'r.dtd'>",
    b"&e;" * 40,
    b" " * 70000,
    b"<!DOCTYPE r [<!ATTLIST a d CDATA '" + b"x" * 2000 + b"'>]>",
    b"<?xml version='1.0' encoding='no-such-codec'?>",
]

PATHS = [
    "a",
    "b",
    "{urn:d}a",
    ".//a",
    "*",
    ".",
    "..",
    "a/b",
    ".//*",
    "*[@x]",
    "*[@x='1']",
    "a[1]",
    "a[last()]",
    "b[.='x']",
    ".//b[c]",
    "{*}a",
    "{}a",
    "p:q",
    "",
    "/a",
    "a[",
    "a[0]",
    "@x",
    "[",
    b"a",
    b".//b",
    b"\xff",
    None,
    5,
    ".//a[b/c = 'x' or @x > 1]",
    "*[count(*) mod 2 = 0]",
    "a[position() < last()]",
    ".//a[../@x]",
    ".//*[starts-with(name(), '{') and not(text())]",
    "a/@x",
    "count(a)",
    "a | b",
    ".//text()",
    # long and deeply nested expressions, nested predicates, the written axes
    "//".join(["a"] * 3000),
    " | ".join(["*"] * 1000),
    ".//*[../*[../*[@zz]]]",
    ".//*[.//*[.//*[@zz]]]",
    "count(.//*[@* | text()])",
    "a[--1]",
    "a[-1]",
    "ancestor::*",
    ".//a/following-sibling::*[1]",
    ".//b/preceding::*[1]",
    "$v",
    "(" * 200 + "1" + ")" * 200,
]

ENCODINGS = ["utf-8", "us-ascii", "unicode", "latin-1", "utf-16"]

# Slice steps, the extremes included: a huge step once overflowed the index arithmetic.
STEPS = [1, 2, 3, -1, -2, sys.maxsize, -sys.maxsize, sys.maxsize - 1, -sys.maxsize - 1]


def load_seeds():
    seeds = []
    for folder in (FIXTURES, CORPUS):
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    seeds.append(f.read())
    return seeds or [b"<a/>"]


def mutate(rng, data, seeds):
    data = bytearray(data)
    for _ in range(rng.choice([0, 0, 1, 1, 2, 3, 6])):
        op = rng.randrange(7)
        pos = rng.randint(0, len(data))
        if op == 0 and data:
            data[min(pos, len(data) - 1)] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        elif op == 2 and data:
            del data[pos : pos + rng.randint(1, 16)]
        elif op == 3 and data:
            end = min(len(data), pos + rng.randint(1, 64))
            data[pos:pos] = data[pos:end] * rng.randint(1, 3)
        elif op == 4:
            data[pos:pos] = rng.choice(SNIPPETS)
        elif op == 5:
            other = rng.choice(seeds)
            start = rng.randint(0, len(other))
            data[pos:pos] = other[start : start + rng.randint(1, 80)]
        elif op == 6:
            depth = rng.randint(1, 300)
            data[pos:pos] = b"<n>" * depth + b"x" + b"</n>" * rng.randint(0, depth)
    return bytes(data)


def chunk(rng, data):
    pieces = []
    i = 0
    while i < len(data):
        n = rng.choice([1, 2, 3, 7, 64, 4096, len(data)])
        pieces.append(data[i : i + n])
        i += n
    return pieces


class Recorder(NullTarget):
    """A target that counts depth and may raise or re-enter."""

    def __init__(self, rng, parser_box):
        self.rng = rng
        self.parser_box = parser_box
        self.depth = 0

    def _maybe_misbehave(self):
        r = self.rng.random()
        if r < 0.02:
            raise ValueError("target refuses")
        if r < 0.04 and self.parser_box:
            self.parser_box[0].feed(b"<x/>")  # re-entry must be refused cleanly

    def start(self, tag, attrib):
        self.depth += 1
        self._maybe_misbehave()

    def end(self, tag):
        self.depth -= 1
        self._maybe_misbehave()

    def data(self, text):
        self._maybe_misbehave()

    def close(self):
        return self.depth


class HostileTag(str):
    """A tag whose comparison changes the tree it is compared in."""

    victim = None

    def __eq__(self, other):
        if HostileTag.victim is not None and len(HostileTag.victim):
            del HostileTag.victim[:]
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class HostileIndex:
    def __init__(self, victim, value):
        self.victim = victim
        self.value = value

    def __index__(self):
        self.victim.clear()
        return self.value


def make_parser(rng, sylvex):
    kind = rng.choice(["plain", "events", "builder", "subclass", "recorder", "empty", "faithful"])
    box = []
    queue = []
    if kind == "plain":
        # Strict limits now and then, so that refusals run too.
        strict = rng.random() < 0.2
        parser = sylvex.XMLParser(
            **({"max_amplification": 2.0, "amplification_threshold": 0} if strict else {})
        )
    elif kind == "events":
        parser = sylvex.XMLParser()
        names = rng.sample(
            ["start", "end", "start-ns", "end-ns", "comment", "pi"], rng.randint(0, 6)
        )
        if rng.random() < 0.3:
            names = [n.encode() for n in names]
        parser._setevents(queue, names)
    elif kind == "builder":
        factories = {}
        if rng.random() < 0.5:
            factories["comment_factory"] = lambda t: sylvex.Element("!c", text=t)
            factories["insert_comments"] = True
        if rng.random() < 0.5:
            factories["pi_factory"] = lambda t, d: sylvex.Element("!p")
            factories["insert_pis"] = True
        if rng.random() < 0.3:
            factories["element_factory"] = lambda tag, attrib: sylvex.Element(tag, attrib)
        parser = sylvex.XMLParser(target=sylvex.TreeBuilder(**factories))
    elif kind == "subclass":

        class Builder(sylvex.TreeBuilder):
            pass

        parser = sylvex.XMLParser(target=Builder())
    elif kind == "faithful":
        parser = sylvex.XMLParser(target=sylvex.TreeBuilder(insert_comments=True, insert_pis=True))
        if rng.random() < 0.5:
            parser._setevents(queue, ["start", "end", "start-ns", "end-ns", "comment", "pi"])
        parser._faithful([])
    elif kind == "recorder":
        parser = sylvex.XMLParser(target=Recorder(rng, box))
    else:
        parser = sylvex.XMLParser(target=object())
    box.append(parser)
    if rng.random() < 0.2:
        parser.entity["e"] = rng.choice(["v", 5, None, ["x"], "\u20ac" * 5000])
    return parser, queue


def feed_all(rng, parser, data):
    for piece in chunk(rng, data):
        if rng.random() < 0.1:
            piece = piece.decode("utf-8", rng.choice(["replace", "replace", "surrogateescape"]))
        elif rng.random() < 0.1:
            piece = memoryview(bytearray(piece))
        parser.feed(piece)
    return parser.close()


def exercise(rng, root, sylvex, front):
    """Random operations on a tree; only Python exceptions may come out."""
    elements = list(root.iter())
    for _ in range(rng.randint(1, 25)):
        if not elements:
            break
        e = rng.choice(elements)
        op = rng.randrange(22)
        try:
            if op == 0:
                list(e.iter(rng.choice([None, "*", "a", b"*", e.tag])))
            elif op == 1:
                it = e.itertext()
                for _ in range(rng.randint(0, 5)):
                    next(it, None)
            elif op == 2:
                e.findall(rng.choice(PATHS))
            elif op == 3:
                e.find(rng.choice(PATHS), rng.choice([None, {"p": "urn:p"}, {"": "urn:d"}]))
            elif op == 4:
                if rng.random() < 0.5:
                    e.findtext(rng.choice(PATHS), "dflt")
                else:
                    from xml.sylvex import Siftwork

                    Siftwork.evaluate(e, rng.choice(PATHS), rng.choice([None, {"p": "urn:p"}]))
            elif op == 5:
                copy.copy(e)
            elif op == 6:
                copy.deepcopy(e)
            elif op == 7:
                pickle.loads(pickle.dumps(e, protocol=rng.randint(0, 5)))
            elif op == 8:
                n = len(e)
                e[rng.randint(-n - 1, n + 1) : rng.randint(-n - 1, n + 1) : rng.choice(STEPS)]
            elif op == 9:
                n = len(e)
                del e[rng.randint(-n, n) : rng.randint(-n, n) : rng.choice(STEPS)]
            elif op == 10:
                n = len(e)
                key = slice(rng.randint(0, n), rng.randint(0, n), rng.choice([None] + STEPS))
                count = rng.randint(0, 3) if key.step in (None, 1) else len(range(n)[key])
                e[key] = [sylvex.Element("new")] * count
            elif op == 11:
                # New nodes only: a node put inside its own subtree makes every walk endless.
                e.insert(rng.randint(-5, 5), sylvex.Element(rng.choice(["a", "b", "{urn:d}a"])))
            elif op == 12:
                e.append(sylvex.Element("app", {"k": "v"}))
            elif op == 13:
                e.extend(sylvex.Element(x.tag) for x in rng.sample(elements, min(3, len(elements))))
            elif op == 14 and len(e):
                e.remove(rng.choice(list(e)))
            elif op == 15:
                e.clear()
            elif op == 16:
                e.set(rng.choice(["a", "{u}b"]), rng.choice(["v", "", "é"]))
                e.get("a")
                e.items()
                e.keys()
            elif op == 17:
                HostileTag.victim = e
                e.find(HostileTag("a"))
                list(e.iter(HostileTag("b")))
                HostileTag.victim = None
            elif op == 18:
                e[HostileIndex(e, 0) : HostileIndex(e, 2)] = [sylvex.Element("h")]
            elif op == 19:
                e.text = rng.choice([None, "t", "", 5])
                e.tail = rng.choice([None, "t", ""])
            elif op == 20 and front is not None:
                front.tostring(
                    root, encoding=rng.choice(ENCODINGS), method=rng.choice(["xml", "html", "text"])
                )
            elif op == 21:
                e.__setstate__(e.__getstate__())
        except (
            TypeError,
            ValueError,
            IndexError,
            KeyError,
            AttributeError,
            SyntaxError,
            RecursionError,
            UnicodeError,
            LookupError,
            RuntimeError,
        ):
            pass
        if rng.random() < 0.2:
            elements = list(root.iter())


def case_input(seed, index, seeds):
    rng = random.Random("%s:%d" % (seed, index))
    return mutate(rng, rng.choice(seeds), seeds)


def ops_rng(seed, index):
    # Separate from the input's generator, so that a kept input replays the
    # very operations that failed, whatever the seed documents are by then.
    return random.Random("%s:%d:ops" % (seed, index))


def run_case(seed, index, seeds, sylvex, front):
    data = case_input(seed, index, seeds)
    run_input(ops_rng(seed, index), data, sylvex, front)
    return data


def run_input(rng, data, sylvex, front):
    parser, queue = make_parser(rng, sylvex)
    try:
        root = feed_all(rng, parser, data)
    except (
        sylvex.ParseError,
        ValueError,
        TypeError,
        RuntimeError,
        UnicodeError,
        RecursionError,
        LookupError,
    ):
        # A builder keeps the part of the tree it made before the error.
        target = parser.target
        root = target.close() if isinstance(target, sylvex.TreeBuilder) else None
    if rng.random() < 0.5:
        del queue[rng.randint(0, len(queue)) :]
    if isinstance(root, sylvex.Element):
        exercise(rng, root, sylvex, front)


def import_library():
    import _sylvex

    try:
        from xml.sylvex import Sylvex as front
    except ImportError:
        front = None
    return _sylvex, front


def child_main(args):
    sylvex, front = import_library()
    seeds = load_seeds()
    deadline = time.monotonic() + args.seconds
    index = args.start
    with open(args.progress, "w") as progress:
        while time.monotonic() < deadline and (
            args.count is None or index < args.start + args.count
        ):
            progress.seek(0)
            progress.write("%d\n" % index)
            progress.flush()
            run_case(args.seed, index, seeds, sylvex, front)
            index += 1
            if index % 200 == 0:
                gc.collect()
    print("fuzz: %d inputs from index %d" % (index - args.start, args.start))


def corpus_name(seed, index):
    return "case-%s-%d.xml" % (seed, index)


def replay_file(path, sylvex, front):
    """Runs one corpus input with the operations of the case that kept it."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(r"case-(.*)-(\d+)\.xml$", os.path.basename(path))
    rng = ops_rng(m.group(1), int(m.group(2))) if m else random.Random(os.path.basename(path))
    run_input(rng, data, sylvex, front)


def run_campaign(args):
    """Runs children until the time is up; keeps inputs that killed one."""
    seeds = load_seeds()
    deadline = time.monotonic() + args.seconds
    index = args.start
    tried = 0
    failures = 0
    progress = os.path.join(args.workdir, "progress-%d" % os.getpid())
    while time.monotonic() < deadline:
        left = deadline - time.monotonic()
        cmd = [
            sys.executable,
            os.path.abspath(__file__),
            "--child",
            "--seed",
            str(args.seed),
            "--start",
            str(index),
            "--seconds",
            str(min(left, 60)),
            "--progress",
            progress,
        ]
        try:
            proc = subprocess.run(cmd, capture_output=True, text=True, timeout=min(left, 60) + 60)
            status = proc.returncode
            output = proc.stdout + proc.stderr
        except subprocess.TimeoutExpired as exc:
            status = "hang"
            output = (
                (exc.stdout or b"").decode(errors="replace")
                if isinstance(exc.stdout, bytes)
                else str(exc.stdout or "")
            )
        with open(progress) as f:
            last = int(f.read().strip() or index)
        if status == 0:
            line = [text for text in output.splitlines() if text.startswith("fuzz: ")]
            ran = int(line[-1].split()[1]) if line else 0
            tried += ran
            index += ran
            continue
        failures += 1
        tried += last - index + 1
        data = case_input(args.seed, last, seeds)
        name = corpus_name(args.seed, last)
        with open(os.path.join(CORPUS, name), "wb") as f:
            f.write(data)
        print("fuzz: case %s:%d ended with %s; input kept as %s" % (args.seed, last, status, name))
        print(output[-4000:])
        index = last + 1
    os.unlink(progress) if os.path.exists(progress) else None
    print("fuzz: seed %s, %d inputs tried, %d failures" % (args.seed, tried, failures))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", default="1")
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--start", type=int, default=0)
    ap.add_argument("--count", type=int, default=None)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--progress", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", default=os.environ.get("TMPDIR", "/tmp"))
    args = ap.parse_args()
    args.seed = re.sub(r"[^A-Za-z0-9_.]", "_", args.seed)  # it names corpus files
    if args.child:
        child_main(args)
        return 0
    return run_campaign(args)


if __name__ == "__main__":
    sys.exit(main())
