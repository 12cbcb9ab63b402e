"""Fixtures and test cases shared by the tests of the command-line tool (tests/test_cli_*.py)."""

import json
import os
import pyexpat
import shutil
import tempfile
import unittest

from support import run

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(os.path.dirname(HERE), "examples", "sample.xml")


FIXTURES = {
    "good.xml": b'<r><a id="1">one</a>tail<a id="2">two</a></r>',
    "ns.xml": (
        b'<cat xmlns:dc="urn:dc" xmlns="urn:main"><item><dc:title>A</dc:title></item>'
        b"<item><dc:title>B</dc:title></item></cat>"
    ),
    "nested.xml": b"<r><a>1<a>2</a>3</a>after</r>",
    # Columns count characters: the é before the second <a> is one.
    "lines.xml": "<r>\n  <a id='1'>one</a>\n<b>\u00e9<a\n id='2'/></b></r>".encode("utf-8"),
    "mixed.xml": b"<r><p>Hello <b>bold</b> world</p><p>two\nlines</p><p/></r>",
    "bad.xml": b"<r>\n  <a></b>\n</r>",
    "empty.xml": b"",
    "sjis.xml": b'<?xml version="1.0" encoding="shift_jis"?><r/>',
    "nocodec.xml": b'<?xml version="1.0" encoding="no-such-codec"?><r/>',
}


def expat_position(data):
    """Line and 1-based column of the first error, as pyexpat sees it."""
    parser = pyexpat.ParserCreate()
    try:
        parser.Parse(data, True)
    except pyexpat.ExpatError as err:
        return err.lineno, err.offset + 1, pyexpat.ErrorString(err.code)
    raise AssertionError("document is well-formed")


class CliTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sylvex-cli-")
        for name, data in FIXTURES.items():
            with open(os.path.join(cls.dir, name), "wb") as f:
                f.write(data)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def sylvex(self, *args, **kwargs):
        return run(*args, cwd=self.dir, **kwargs)

    def assertFinds(self, cases):
        """Each (args, status, stdout) row: `sylvex find` exits so, printing that and no error."""
        for args, status, stdout in cases:
            with self.subTest(args=args):
                proc = self.sylvex("find", *args)
                self.assertEqual((proc.returncode, proc.stderr), (status, b""))
                self.assertEqual(proc.stdout, stdout)

    def assertRefuses(self, command, cases):
        """Each (args, fragment) row: `sylvex command` exits 2 with one line of error
        naming fragment, and prints nothing."""
        for args, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex(command, *args)
                self.assertOneLineError(proc, 2, fragment)
                self.assertEqual(proc.stdout, b"")

    def assertOneLineError(self, proc, status, *fragments):
        """One line on stderr that starts with "sylvex: ", the given exit status, no traceback."""
        err = proc.stderr.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, status, err)
        self.assertTrue(err.startswith("sylvex: "), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.endswith("\n"), err)
        for fragment in fragments:
            self.assertIn(fragment, err)


GOOD = b'<r><a id="1">one</a><a id="2">two</a></r>'
BAD = b"<r>\n  <a></b>\n</r>"


TREE = {
    "d/a.xml": GOOD,
    "d/b/c.xml": b"<r><a/></r>",
    "d/b/notes.txt": b"<r><a/></r>",
    "d/bad.xml": BAD,
    "d/z.xml": b"<r/>",
    "d/sub.xml/inner.xml": b"<r><a/><a/><a/></r>",  # a directory named like a file
}


def make_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def json_lines(data):
    return [json.loads(line) for line in data.decode("utf-8").splitlines()]


class ManyInputsTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sylvex-many-")
        make_tree(self.dir, TREE)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def sylvex(self, *args, **kwargs):
        return run(*args, cwd=self.dir, **kwargs)
