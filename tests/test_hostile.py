"""Hostile documents: the default parser refuses them or survives them."""

import json
import os
import tempfile
import textwrap
import unittest

from _sylvex import ParseError, XMLParser

from support import run_python

try:
    from xml.sylvex import Sylvex
except ImportError:
    Sylvex = None

# The sanitizer build is slower and reserves address space of its own.
ASAN = "ASAN_OPTIONS" in os.environ

# Child prelude: peak resident set, and (normal build only) an address-space
# limit, so that a regression ends in a MemoryError rather than in the kernel
# killing processes. Under the sanitizer the limit would break its shadow
# memory, so only the peak is checked there.
MEASURED = (
    """
import json, resource, sys

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise LookupError(key)

def peak():
    return status("VmHWM")

if not %r:
    room = status("VmSize") + 1024 * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (room, room))

class Stream:
    \"\"\"A binary file over generated pieces, never held whole.\"\"\"
    def __init__(self, pieces):
        self.pieces = iter(pieces)
        self.buffer = b""
        self.read_bytes = 0
    def read(self, size=-1):
        while len(self.buffer) < size:
            piece = next(self.pieces, None)
            if piece is None:
                break
            self.buffer += piece
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        self.read_bytes += len(data)
        return data
"""
    % ASAN
)


def run_measured(code, timeout=600):
    """Runs code after MEASURED in a child; returns the JSON it prints last."""
    env = None
    if ASAN:
        # Freed blocks wait in the sanitizer's quarantine: keep it small, so
        # that the peak shows what the library holds.
        env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=4"}
    proc = run_python(MEASURED + textwrap.dedent(code), timeout=timeout, env=env)
    if proc.returncode != 0:
        raise AssertionError("child failed (%d):\n%s" % (proc.returncode, proc.stderr[-3000:]))
    return json.loads(proc.stdout.splitlines()[-1])


MB = 1024 * 1024


def parse(data, pieces=None):
    p = XMLParser()
    if pieces is None:
        p.feed(data)
    else:
        for i in range(0, len(data), pieces):
            p.feed(data[i : i + pieces])
    return p.close()


def all_text(root):
    return "".join(root.itertext()) + "".join(
        str(v) for e in root.iter() for v in e.attrib.values()
    )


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


class Amplification(unittest.TestCase):
    """Attribute defaults from the internal subset, copied onto every element."""

    CHILD = """
    from xml.sylvex.Sylvex import XMLParser, ParseError, fromstring, parse
    N = %d
    HEAD = ("<!DOCTYPE r [<!ATTLIST e %%s>]><r>" %% " ".join(
        'a%%d CDATA "%%s"' %% (i, "x" * 1000) for i in range(50))).encode()

    def pieces():
        yield HEAD
        for _ in range(N // 1000):
            yield b"<e/>" * 1000
        yield b"</r>"

    class Count:
        delivered = 0
        def start(self, tag, attrib):
            self.delivered += sum(len(v) for v in attrib.values())
        def data(self, text):
            self.delivered += len(text)

    whole = %r
    source = b"".join(pieces()) if whole else Stream(pieces())
    base = peak()
    try:
        fromstring(source) if whole else parse(source)
        code = None
    except ParseError as exc:
        code = exc.code
    growth = peak() - base
    del source

    count = Count()
    parser = XMLParser(target=count)
    try:
        if whole:
            read = len(b"".join(pieces()))
            parser.feed(b"".join(pieces()))
        else:
            stream = Stream(pieces())
            parser._parse_whole(stream)
    except ParseError as exc:
        counted_code = exc.code
    if not whole:
        read = stream.read_bytes
    print(json.dumps({"code": code, "counted_code": counted_code, "growth": growth,
                      "delivered": count.delivered, "read": read}))
    """

    def test_defaults_refused_after_the_factor_of_the_input(self):
        elements = 20_000 if ASAN else 200_000
        streamed = None
        for whole in (False, True):
            with self.subTest(whole=whole):
                got = run_measured(self.CHILD % (elements, whole))
                self.assertEqual((got["code"], got["counted_code"]), (43, 43))
                if whole:
                    # One buffer is budgeted as Expat reads it, as a file is.
                    self.assertEqual(got["delivered"], streamed["delivered"])
                    got["read"] = streamed["read"]
                streamed = got
                allowed = max(8388608, 100.0 * got["read"])
                self.assertLessEqual(got["delivered"], allowed)
                # Refused by the element that crossed the limit, not before.
                self.assertGreater(got["delivered"] + 50 * 1000, allowed)
                self.assertLess(got["growth"], 200 * MB)


class TrailingInput(unittest.TestCase):
    """A bomb followed by input it never reaches: the budget grows with what
    Expat has read, not with the whole buffer handed over."""

    CHILD = """
    import io
    from xml.sylvex.Sylvex import XMLParser, ParseError, fromstring
    HEAD = ("<!DOCTYPE r [<!ATTLIST e %s>]><r>" % " ".join(
        'a%d CDATA "%s"' % (i, "x" * 1000) for i in range(50))).encode()
    doc = HEAD + b"<e/>" * 20000 + b"</r>" + b" " * (20 * 1024 * 1024)

    def refusal(call):
        try:
            call()
        except ParseError as exc:
            return [exc.code, list(exc.position)]

    base = peak()
    whole = refusal(lambda: fromstring(doc))
    growth = peak() - base
    streamed = refusal(lambda: XMLParser()._parse_whole(io.BytesIO(doc)))
    print(json.dumps({"whole": whole, "streamed": streamed, "growth": growth}))
    """

    def test_whitespace_after_a_bomb_buys_nothing(self):
        got = run_measured(self.CHILD)
        self.assertIsNotNone(got["whole"])
        self.assertEqual(got["whole"][0], 43)
        # Refused where reading the same bytes from a file refuses them.
        self.assertEqual(got["whole"], got["streamed"])
        self.assertLess(got["growth"], 100 * MB)


class FlatIterparse(unittest.TestCase):
    CHILD = """
    from xml.sylvex import Sylvex
    N = %d

    def pieces():
        yield b"<log>"
        for start in range(0, N, 1000):
            yield b"".join(b"<record id='%%d'><name>n</name><value>%%d</value></record>\\n"
                           %% (i, i) for i in range(start, start + 1000))
        yield b"</log>"

    events = Sylvex.iterparse(Stream(pieces()), ("start", "end"))
    _, root = next(events)
    base = peak()
    handled = 0
    for event, elem in events:
        if event == "end" and elem.tag == "record":
            handled += int(elem.findtext("value")) == handled
            root.clear()
    print(json.dumps({"handled": handled, "left": len(root), "growth": peak() - base}))
    """

    def test_clearing_the_root_keeps_memory_flat(self):
        records = 200_000 if ASAN else 2_000_000
        got = run_measured(self.CHILD % records)
        self.assertEqual((got["handled"], got["left"]), (records, 0))
        self.assertLess(got["growth"], 16 * MB)


class DeepFormat(unittest.TestCase):
    """Indented output of a deep document stays near the input's size, and
    its memory small even when every level is indented."""

    CHILD = """
    import os, tempfile
    from xml.sylvex import cli
    DEPTH = %d
    fd, path = tempfile.mkstemp(suffix=".xml")
    with os.fdopen(fd, "wb") as f:
        for _ in range(DEPTH // 1000):
            f.write(b"<d>" * 1000)
        f.write(b"x")
        for _ in range(DEPTH // 1000):
            f.write(b"</d>" * 1000)
    out = path + ".out"
    base = peak()
    try:
        code = cli.main(["format", path, "-o", out])
        size = os.path.getsize(out)
        every = cli.main(["format", "--indent-depth", "none", path, "-o", os.devnull])
    finally:
        os.remove(path)
        os.remove(out)
    print(json.dumps({"status": [code, every], "size": size, "growth": peak() - base}))
    """

    def test_format_of_a_deep_document(self):
        # Indenting every level once made 2 * depth * depth bytes (3.2 GB
        # here, 80 GB from a 1.4 MB file): by default only 64 levels are.
        depth = 10_000 if ASAN else 40_000
        got = run_measured(self.CHILD % depth)
        self.assertEqual(got["status"], [0, 0])
        self.assertLess(got["size"], 7 * depth + 64 * 64 * 2 * 2 + 100)
        # Every level on request: the output is huge, the memory need not be.
        self.assertLess(got["growth"], 100 * MB)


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
        self.assertEqual(
            [(e.tag, e.text, e.tail, e.attrib) for e in whole.iter()],
            [(e.tag, e.text, e.tail, e.attrib) for e in byte_wise.iter()],
        )


if __name__ == "__main__":
    unittest.main()
