"""check, find and stats on one file (xml.sylvex.cli._file_commands), run as a subprocess on small fixtures."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from cli_support import FIXTURES, SAMPLE, CliTestCase, expat_position
from support import TOOL, run


class CheckTest(CliTestCase):
    def test_results(self):
        line, col, message = expat_position(FIXTURES["bad.xml"])
        cases = [
            (["good.xml"], 0, b""),
            (["-v", "good.xml"], 0, b"good.xml: well-formed\n"),
            (["bad.xml"], 1, ("bad.xml:%d:%d: %s\n" % (line, col, message)).encode()),
            (
                ["good.xml", "bad.xml", "ns.xml"],
                1,
                ("bad.xml:%d:%d: %s\n" % (line, col, message)).encode(),
            ),
            (["empty.xml"], 1, b"empty.xml:1:1: no element found\n"),
        ]
        for args, status, stdout in cases:
            with self.subTest(args=args):
                proc = self.sylvex("check", *args)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, stdout, b""))

    def test_column_counts_from_one(self):
        # The control character is the 4th character of line 2: Expat says column 3.
        proc = self.sylvex("check", "-", input=b"<r>\n<a>\x01</a></r>")
        self.assertEqual(
            (proc.returncode, proc.stdout), (1, b"<stdin>:2:4: not well-formed (invalid token)\n")
        )

    def test_stdin(self):
        proc = self.sylvex("check", "-v", "-", input=FIXTURES["good.xml"])
        self.assertEqual((proc.returncode, proc.stdout), (0, b"<stdin>: well-formed\n"))

    def test_unreadable_inputs(self):
        for name, fragment in [
            ("missing.xml", "missing.xml: No such file or directory"),
            (".", ".: Is a directory (use -r"),
        ]:
            with self.subTest(name=name):
                proc = self.sylvex("check", name)
                self.assertOneLineError(proc, 2, fragment)

    def test_missing_file_beside_good_and_bad(self):
        # The other files are still checked; trouble outranks a failed check.
        proc = self.sylvex("check", "good.xml", "missing.xml", "bad.xml")
        self.assertOneLineError(proc, 2, "missing.xml")
        self.assertTrue(proc.stdout.startswith(b"bad.xml:"), proc.stdout)


class FindTest(CliTestCase):
    def test_output(self):
        cases = [
            # Matches are written without their tails.
            (["a", "good.xml"], 0, b'<a id="1">one</a>\n<a id="2">two</a>\n'),
            (["a[@id='2']", "good.xml"], 0, b'<a id="2">two</a>\n'),
            (["--text", "a", "good.xml"], 0, b"one\ntwo\n"),
            (["--count", "a", "good.xml"], 0, b"2\n"),
            (["--count", "zz", "good.xml"], 1, b"0\n"),
            (["zz", "good.xml"], 1, b""),
            # Several files: every line carries its file name, as grep writes it.
            (["--count", "a", "good.xml", "nested.xml"], 0, b"good.xml:2\nnested.xml:1\n"),
            (
                ["a", "good.xml", "nested.xml"],
                0,
                b'good.xml:<a id="1">one</a>\ngood.xml:<a id="2">two</a>\nnested.xml:<a>1<a>2</a>3</a>\n',
            ),
            (["zz", "good.xml", "nested.xml"], 1, b""),
            # The text of a match is all the text inside it; an empty one is an empty line.
            (["--text", "p", "mixed.xml"], 0, b"Hello bold world\ntwo\nlines\n\n"),
            (
                ["--text", "p", "mixed.xml", "good.xml"],
                0,
                b"mixed.xml:Hello bold world\nmixed.xml:two\nmixed.xml:lines\nmixed.xml:\n",
            ),
            # A nested match keeps its tail inside the outer one; its own block has none.
            ([".//a", "nested.xml"], 0, b"<a>1<a>2</a>3</a>\n<a>2</a>\n"),
        ]
        self.assertFinds(cases)

    def test_expressions(self):
        # Values that are not elements print as XPath's string() writes them;
        # only an empty node-set is "nothing found".
        cases = [
            (["a/@id", "good.xml"], 0, b"1\n2\n"),
            (["text()", "good.xml"], 0, b"tail\n"),
            (["a[@id > 1]/text() | a[1]/@id", "good.xml"], 0, b"1\ntwo\n"),
            (["count(a)", "good.xml"], 0, b"2\n"),
            (["count(zz)", "good.xml"], 0, b"0\n"),
            (["7 div 2", "good.xml"], 0, b"3.5\n"),
            (["0.0000001 * 1", "good.xml"], 0, b"0.0000001\n"),
            (["1 div 0", "good.xml"], 0, b"Infinity\n"),
            (["0 div 0", "good.xml"], 0, b"NaN\n"),
            (["a/@id = 2", "good.xml"], 0, b"true\n"),
            (["boolean(zz)", "good.xml"], 0, b"false\n"),
            (["concat(a[2], '!')", "good.xml"], 0, b"two!\n"),
            (["string(zz)", "good.xml"], 0, b"\n"),
            (["a/@zz", "good.xml"], 1, b""),
            (["--count", "a/@id", "good.xml"], 0, b"2\n"),
            (["count(a)", "good.xml", "nested.xml"], 0, b"good.xml:2\nnested.xml:1\n"),
        ]
        self.assertFinds(cases)

    def test_expressions_as_json(self):
        proc = self.sylvex("find", "--json", "a/@id | a[1]", "good.xml")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(
            [json.loads(line) for line in proc.stdout.splitlines()],
            [
                {"file": "good.xml", "tag": "a", "attrib": {"id": "1"}, "text": "one"},
                {"file": "good.xml", "value": "1"},
                {"file": "good.xml", "value": "2"},
            ],
        )
        # Booleans and finite numbers as JSON's own; NaN and the infinities, which
        # JSON cannot hold, as strings.
        for path, value in [
            ("count(a) > 5", False),
            ("count(a)", 2),
            ("7 div 2", 3.5),
            ("-1 div 4", -0.25),
            ("0 div 0", "NaN"),
            ("-1 div 0", "-Infinity"),
            ("string(a)", "one"),
            ("a/@id = 2", True),
        ]:
            with self.subTest(path=path):
                proc = self.sylvex("find", "--json", path, "good.xml")
                record = json.loads(proc.stdout)
                self.assertEqual(
                    (proc.returncode, record), (0, {"file": "good.xml", "value": value})
                )
                self.assertIs(type(record["value"]), type(value))

    def test_line_numbers(self):
        # Every line of an element match starts with where its start tag
        # is; other matches have no position and print as they do without -n.
        cases = [
            (
                ["-n", ".//a", "lines.xml"],
                0,
                b'lines.xml:2:3:<a id="1">one</a>\nlines.xml:3:5:<a id="2" />\n',
            ),
            (
                ["-n", "--text", "a", "lines.xml", "good.xml"],
                0,
                b"lines.xml:2:3:one\ngood.xml:1:4:one\ngood.xml:1:25:two\n",
            ),
            (
                ["-n", ".", "lines.xml"],
                0,
                'lines.xml:1:1:<r>\nlines.xml:1:1:  <a id="1">one</a>\n'
                'lines.xml:1:1:<b>\u00e9<a id="2" /></b></r>\n'.encode("utf-8"),
            ),
            (["-n", ".//a/@id | b/text()", "lines.xml"], 0, "1\n\u00e9\n2\n".encode("utf-8")),
            (["-n", "count(.//a)", "lines.xml"], 0, b"2\n"),
            (["-n", "--count", "a", "lines.xml"], 0, b"1\n"),
        ]
        self.assertFinds(cases)
        with open(os.path.join(self.dir, "lines.xml"), "rb") as f:
            proc = self.sylvex("find", "-n", "b", "-", input=f.read())
        self.assertEqual(proc.stdout, '<stdin>:3:1:<b>\u00e9<a id="2" /></b>\n'.encode("utf-8"))
        proc = self.sylvex("find", "-n", "--json", ".//b/a | .//a/@id", "lines.xml")
        self.assertEqual(
            [json.loads(line) for line in proc.stdout.splitlines()],
            [
                {"file": "lines.xml", "value": "1"},
                {
                    "file": "lines.xml",
                    "tag": "a",
                    "attrib": {"id": "2"},
                    "text": None,
                    "line": 3,
                    "column": 5,
                },
                {"file": "lines.xml", "value": "2"},
            ],
        )

    def test_text_is_trimmed(self):
        doc = b"<r><p>\n  two words \n</p><p>\t<b> x </b> </p><p a=' v '/></r>"
        proc = self.sylvex("find", "--text", "p", "-", input=doc)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"two words\nx\n\n"))
        proc = self.sylvex("find", "--text", "p/@a | p[1]/text()", "-", input=doc)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"two words\nv\n"))

    def test_namespaces(self):
        cases = [
            (
                ["-N", "m=urn:main", "-N", "dc=urn:dc", "--text", "m:item/dc:title", "ns.xml"],
                b"A\nB\n",
            ),
            (["-N", "=urn:main", "--count", "item", "ns.xml"], b"2\n"),
            # A prefix is any XML name without a colon: U+00B7 may follow its first letter.
            (["-N", "d\u00b7c=urn:dc", "--count", "{*}item/d\u00b7c:title", "ns.xml"], b"2\n"),
            (["--text", "{*}item/{urn:dc}title", "ns.xml"], b"A\nB\n"),
        ]
        for args, stdout in cases:
            with self.subTest(args=args):
                proc = self.sylvex("find", *args)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, stdout, b""))

    def test_output_keeps_document_prefixes(self):
        proc = self.sylvex("find", "{*}item", "ns.xml")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        blocks = proc.stdout.decode().splitlines()
        self.assertEqual(len(blocks), 2)
        self.assertIn("<dc:title>A</dc:title>", blocks[0])
        self.assertIn('xmlns:dc="urn:dc"', blocks[0])
        self.assertNotIn("ns0:", blocks[0])

    def test_stdin_and_file(self):
        proc = self.sylvex("find", "--count", "a", "-", "good.xml", input=FIXTURES["nested.xml"])
        self.assertEqual((proc.returncode, proc.stdout), (0, b"<stdin>:1\ngood.xml:2\n"))

    def test_bad_path_and_options(self):
        cases = [
            (["/r", "good.xml"], "bad path '/r'"),
            (["a[", "good.xml"], "bad path 'a['"),
            (["x:a", "good.xml"], "bad path 'x:a'"),
            (["a[foo()]", "good.xml"], "bad path 'a[foo()]': unknown function foo() at position 2"),
            (["count(1)", "good.xml"], "count() needs a node-set, not a number"),
            (["-N", "nosign", "a", "good.xml"], "bad -N option 'nosign'"),
            (["-N", "p=", "a", "good.xml"], "bad -N option 'p='"),
            (["-N", "1p=urn:x", "a", "good.xml"], "bad -N option '1p=urn:x'"),
            (["-N", "p\u00b2=urn:x", "a", "good.xml"], "bad -N option 'p\u00b2=urn:x'"),
            (["--text", "--count", "a", "good.xml"], "not allowed with"),
        ]
        self.assertRefuses("find", cases)

    def test_bad_path_reads_no_input(self):
        # The path is refused before any input is touched: no hang, no message about it.
        # "" and "a b" look like plain tags, which the native search answers without compiling.
        for path in ("/r", "", "a b", "x:a"):
            for name in ("-", "missing.xml"):
                with self.subTest(path=path, name=name):
                    proc = self.sylvex("find", path, name, input=b"<r")
                    self.assertOneLineError(proc, 2, "bad path %r" % path)

    def test_bad_inputs(self):
        line, col, message = expat_position(FIXTURES["bad.xml"])
        where = "bad.xml:%d:%d: %s" % (line, col, message)
        cases = [
            # A malformed document is a failure like no match; a file that cannot be read is trouble.
            (["a", "bad.xml"], 1, where),
            (["a", "missing.xml"], 2, "missing.xml: No such file or directory"),
            (["a", "."], 2, ".: Is a directory (use -r to search it)"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex("find", *args)
                self.assertOneLineError(proc, status, fragment)

    def test_error_beside_matches(self):
        # The good file's matches are printed, the status still says a document failed.
        proc = self.sylvex("find", "--count", "a", "bad.xml", "good.xml")
        self.assertOneLineError(proc, 1, "bad.xml:")
        self.assertEqual(proc.stdout, b"good.xml:2\n")


class UndecodableInputTest(CliTestCase):
    def test_each_command_names_the_file_and_goes_on(self):
        cases = [
            ("sjis.xml", "sjis.xml: multi-byte encodings are not supported"),
            ("nocodec.xml", "nocodec.xml: unknown encoding: no-such-codec"),
        ]
        for name, fragment in cases:
            for command in (["check"], ["find", "--count", "."], ["stats"]):
                with self.subTest(name=name, command=command):
                    proc = self.sylvex(*command, name, "good.xml")
                    self.assertOneLineError(proc, 2, fragment)
                    self.assertNotIn(b"internal error", proc.stderr)
                    if command[0] != "check":
                        self.assertIn(b"good.xml:", proc.stdout)
            with self.subTest(name=name, command="format"):
                proc = self.sylvex("format", name)
                self.assertOneLineError(proc, 2, fragment)
                self.assertEqual(proc.stdout, b"")
        # check goes on to the next file.
        proc = self.sylvex("check", "sjis.xml", "bad.xml")
        self.assertOneLineError(proc, 2, "sjis.xml:")
        self.assertTrue(proc.stdout.startswith(b"bad.xml:"), proc.stdout)


class StatsTest(CliTestCase):
    # Thirteen distinct tags, so the top ten leaves three out; ties keep document order.
    DOC = (
        b'<?xml version="1.0"?>\n'
        b'<root xmlns="urn:d" xmlns:p="urn:p"><a><b><c/></b></a>'
        b"<p:x/><p:x/><p:x/><k/><k/><l/><m/><n/><o/><q/><r/><s/></root>"
    )
    REPORT = (
        "{name}:\n"
        "  bytes:          {size}\n"
        "  elements:       16\n"
        "  max depth:      4\n"
        "  distinct tags:  13\n"
        "  namespaces:     2\n"
        "    (default)    urn:d\n"
        "    p            urn:p\n"
        "  top tags:\n"
        "             3  {{urn:p}}x\n"
        "             2  {{urn:d}}k\n"
        "             1  {{urn:d}}root\n"
        "             1  {{urn:d}}a\n"
        "             1  {{urn:d}}b\n"
        "             1  {{urn:d}}c\n"
        "             1  {{urn:d}}l\n"
        "             1  {{urn:d}}m\n"
        "             1  {{urn:d}}n\n"
        "             1  {{urn:d}}o\n"
    )

    def test_report(self):
        path = os.path.join(self.dir, "stats.xml")
        with open(path, "wb") as f:
            f.write(self.DOC)
        proc = self.sylvex("stats", "stats.xml", "-", input=self.DOC)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        expected = (
            self.REPORT.format(name="stats.xml", size=len(self.DOC))
            + "\n"
            + self.REPORT.format(name="<stdin>", size=len(self.DOC))
            + "\ntotal: 2 files, %d bytes, 32 elements, max depth 4\n" % (2 * len(self.DOC))
        )
        self.assertEqual(proc.stdout.decode(), expected)

    def test_errors(self):
        line, col, message = expat_position(FIXTURES["bad.xml"])
        cases = [
            (["bad.xml"], 1, "bad.xml:%d:%d: %s" % (line, col, message)),
            (["missing.xml"], 2, "missing.xml: No such file or directory"),
            (["."], 2, ".: Is a directory (use -r to search it)"),
        ]
        for args, status, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex("stats", *args)
                self.assertOneLineError(proc, status, fragment)
                self.assertEqual(proc.stdout, b"")

    def test_error_beside_good_file(self):
        proc = self.sylvex("stats", "bad.xml", "good.xml")
        self.assertOneLineError(proc, 1, "bad.xml:")
        self.assertTrue(proc.stdout.startswith(b"good.xml:\n"), proc.stdout)
        self.assertIn(b"  elements:       3\n", proc.stdout)

    def test_sample(self):
        proc = run("stats", SAMPLE)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertIn(b"  bytes:          %d\n" % os.path.getsize(SAMPLE), proc.stdout)
        self.assertIn(b"    dc           http://purl.org/dc/elements/1.1/\n", proc.stdout)


# Sanitizer runs hold freed memory in a quarantine; keep it small where memory is measured.
ASAN = "ASAN_OPTIONS" in os.environ


def write_large_document(path, size):
    """Writes a well-formed document of at least size bytes, in pieces."""
    item = b'<item k="%d" kind="plain">value number %d</item>\n'
    count = 0
    with open(path, "wb") as f:
        f.write(b'<doc xmlns:x="urn:x">\n')
        written = 0
        group = 0
        while written < size:
            piece = [b'<x:group id="%d">\n' % group]
            for i in range(1000):
                piece.append(item % (i, i))
            piece.append(b"</x:group>\n")
            data = b"".join(piece)
            f.write(data)
            written += len(data)
            group += 1
            count += 1001
        f.write(b"</doc>\n")
    return count + 1


def run_measured(args, env=None):
    """Runs the tool; returns (exit status, stdout, stderr, peak resident bytes of the child)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(TOOL + list(args), stdout=out, stderr=err, env=env)
        _, wait_status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read(), usage.ru_maxrss * 1024


class LargeInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sylvex-cli-large-")
        cls.big = os.path.join(cls.dir, "big.xml")
        cls.elements = write_large_document(cls.big, 50 * 1000 * 1000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_stats_streams(self):
        env = dict(os.environ)
        if ASAN:
            env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":quarantine_size_mb=4"
        status, _, _, baseline = run_measured(["stats", SAMPLE], env)
        self.assertEqual(status, 0)
        status, out, err, peak = run_measured(["stats", self.big], env)
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"  elements:       %d\n" % self.elements, out)
        self.assertIn(b"  max depth:      3\n", out)
        self.assertIn(b"  bytes:          %d\n" % os.path.getsize(self.big), out)
        # Holding the tree would take several times the 50 MB document.
        self.assertLess(
            peak - baseline, 24 * 1024 * 1024, "peak %d, baseline %d" % (peak, baseline)
        )


if __name__ == "__main__":
    unittest.main()
