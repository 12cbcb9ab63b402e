"""The command-line tool on many inputs: walking, statuses, --jobs, --json, in-place."""

import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import support
from support import TOOL, run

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


class WalkTest(ManyInputsTestCase):
    def test_order_and_patterns(self):
        # Each directory's entries in sorted order, subdirectories entered in their place.
        os.remove(os.path.join(self.dir, "d", "bad.xml"))
        os.symlink("../a.xml", os.path.join(self.dir, "d", "b", "link.xml"))
        os.symlink("..", os.path.join(self.dir, "d", "b", "loop"))  # a loop, not followed
        cases = [
            (
                ["-r", "d"],
                ["d/a.xml", "d/b/c.xml", "d/b/link.xml", "d/sub.xml/inner.xml", "d/z.xml"],
            ),
            (["-r", "--include", "*.txt", "d"], ["d/b/notes.txt"]),
            (
                ["-r", "--include", "*.txt", "--include", "[az].xml", "d"],
                ["d/a.xml", "d/b/notes.txt", "d/z.xml"],
            ),
            (["d/z.xml", "-r", "d/b"], ["d/z.xml", "d/b/c.xml", "d/b/link.xml"]),
        ]
        for args, files in cases:
            with self.subTest(args=args):
                proc = self.sylvex("find", "--count", ".", *args)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(
                    [line.rsplit(":", 1)[0] for line in proc.stdout.decode().splitlines()], files
                )

    def test_directory_without_recursive(self):
        for command in (["check"], ["find", "a"], ["stats"], ["format"]):
            with self.subTest(command=command):
                proc = self.sylvex(*command, "d/a.xml", "d")
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stderr, b"sylvex: d: Is a directory (use -r to search it)\n")
                self.assertEqual(proc.stdout, b"")

    def test_files_from(self):
        with open(os.path.join(self.dir, "list"), "wb") as f:
            f.write(b"d/z.xml\n\nd/a.xml\r\nd/b/c.xml\n")
        expected = b"d/z.xml:1\nd/a.xml:1\nd/b/c.xml:1\n"
        proc = self.sylvex("find", "--count", "--files-from", "list", ".")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, expected, b""))
        proc = self.sylvex(
            "find", "--count", ".", "--files-from", "-", input=b"d/z.xml\nd/a.xml\nd/b/c.xml\n"
        )
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, expected, b""))
        # One list, one file given beside it: both are read, the list's after.
        proc = self.sylvex("check", "-v", "d/z.xml", "--files-from", "-", input=b"d/a.xml\n")
        self.assertEqual(proc.stdout, b"d/z.xml: well-formed\nd/a.xml: well-formed\n")

    def test_standard_input_once(self):
        cases = [
            (["check", "-", "-"], "standard input ('-') is named more than once"),
            (["check", "-", "--files-from", "-"], "standard input is named twice"),
            (
                ["check", "--files-from", "missing"],
                "--files-from missing: No such file or directory",
            ),
            (["check"], "no input files"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex(*args, input=GOOD)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                err = proc.stderr.decode()
                self.assertTrue(err.startswith("sylvex: ") and err.count("\n") == 1, err)
                self.assertIn(fragment, err)

    def test_name_with_newline_stays_on_one_line(self):
        name = "two\nlines.xml"
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(BAD)
        for args, status in ((["stats", name], 1), (["check", name + ".missing"], 2)):
            with self.subTest(args=args):
                proc = self.sylvex(*args)
                self.assertEqual(proc.returncode, status)
                out = proc.stderr if status == 2 or args[0] != "check" else proc.stdout
                self.assertEqual(out.count(b"\n"), 1, out)
                self.assertIn(b"'two\\nlines.xml", out)


class StatusTest(ManyInputsTestCase):
    def test_failures_never_stop_the_others(self):
        # 0 all well, 1 a document malformed or no match, 2 a file unreadable (outranks 1).
        cases = [
            (["check", "d/a.xml", "d/z.xml"], 0),
            (["check", "d/bad.xml", "d/a.xml"], 1),
            (["check", "d/missing.xml", "d/bad.xml", "d/a.xml"], 2),
            (["find", "a", "d/z.xml", "d/a.xml"], 0),
            (["find", "zz", "d/z.xml", "d/a.xml"], 1),
            (["find", "a", "d/bad.xml", "d/a.xml"], 1),
            (["find", "a", "d/missing.xml", "d/a.xml"], 2),
            (["stats", "d/bad.xml", "d/a.xml"], 1),
            (["stats", "d/a.xml", "d/missing.xml"], 2),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                proc = self.sylvex(*args)
                self.assertEqual(proc.returncode, status, proc.stderr)
                # The last file is good: its output is there whatever came before.
                if args[0] == "stats":
                    self.assertIn(b"d/a.xml:\n", proc.stdout)
                elif args[0] == "find" and args[1] == "a":
                    self.assertIn(b'd/a.xml:<a id="2">two</a>\n', proc.stdout)

    def test_quiet_check(self):
        for files, status in (
            (["d/a.xml"], 0),
            (["d/bad.xml", "d/a.xml"], 1),
            (["d/missing.xml"], 2),
        ):
            with self.subTest(files=files):
                proc = self.sylvex("check", "--quiet", *files)
                self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (status, b"", b""))


class JsonTest(ManyInputsTestCase):
    def test_records_parse_back(self):
        proc = self.sylvex("stats", "--json", "-r", "d")
        self.assertEqual(proc.returncode, 1)  # d/bad.xml
        records = json_lines(proc.stdout)
        # The last record sums up the files measured (d/bad.xml is not).
        total = records.pop()
        self.assertEqual(
            total,
            {
                "file": None,
                "files": 4,
                "bytes": sum(r["bytes"] for r in records),
                "elements": 3 + 2 + 4 + 1,
                "max_depth": 2,
            },
        )
        self.assertEqual(
            [r["file"] for r in records], ["d/a.xml", "d/b/c.xml", "d/sub.xml/inner.xml", "d/z.xml"]
        )
        self.assertEqual(records[0]["elements"], 3)
        self.assertEqual(records[0]["max_depth"], 2)
        self.assertEqual(records[0]["bytes"], len(GOOD))
        self.assertEqual(
            records[0]["top_tags"], [{"tag": "a", "count": 2}, {"tag": "r", "count": 1}]
        )

        proc = self.sylvex("find", "--json", ".//a", "d/a.xml", "d/sub.xml/inner.xml")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(
            json_lines(proc.stdout),
            [
                {"file": "d/a.xml", "tag": "a", "attrib": {"id": "1"}, "text": "one"},
                {"file": "d/a.xml", "tag": "a", "attrib": {"id": "2"}, "text": "two"},
            ]
            + [{"file": "d/sub.xml/inner.xml", "tag": "a", "attrib": {}, "text": None}] * 3,
        )

        proc = self.sylvex("check", "--json", "d/a.xml", "d/bad.xml", "-", input=b"<r>")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(
            json_lines(proc.stdout),
            [
                {"file": "d/bad.xml", "line": 2, "column": 8, "message": "mismatched tag"},
                {"file": "<stdin>", "line": 1, "column": 4, "message": "no element found"},
            ],
        )

    def test_undecodable_file_name(self):
        raw = os.path.join(os.fsencode(self.dir), b"caf\xe9.xml")
        with open(raw, "wb") as f:
            f.write(BAD)
        proc = subprocess.run(TOOL + ["check", "--json", raw], capture_output=True, timeout=300)
        self.assertEqual(proc.returncode, 1)
        (record,) = json_lines(proc.stdout)  # valid UTF-8 and valid JSON
        self.assertIn(b"caf\\udce9.xml", proc.stdout)
        self.assertEqual(os.fsencode(record["file"]), raw)
        # Text output gives the name's bytes back as they are.
        proc = subprocess.run(TOOL + ["check", raw], capture_output=True, timeout=300)
        self.assertTrue(proc.stdout.startswith(raw + b":2:8: "), proc.stdout)


class JobsTest(ManyInputsTestCase):
    def test_output_in_input_order(self):
        files = {
            "m/%02d.xml" % i: b"<r>" + b"<a>%d</a>" % i * (i * 300) + b"</r>" for i in range(12)
        }
        files["m/05.xml"] = BAD
        files["m/07.xml"] = b'<?xml version="1.0" encoding="shift_jis"?><r/>'
        make_tree(self.dir, files)
        for command in (
            ["find", "--count", "a"],
            ["find", "--text", "a"],
            ["check", "-v"],
            ["stats"],
            ["stats", "--json"],
        ):
            with self.subTest(command=command):
                args = [*command, "-r", "m", "-", "d/a.xml"]
                serial = self.sylvex(*args, "-j", "1", input=b"<r><a/></r>")
                self.assertEqual(serial.returncode, 2)
                for jobs in ("2", "4", "0"):
                    proc = self.sylvex(*args, "-j", jobs, input=b"<r><a/></r>")
                    self.assertEqual(
                        (proc.returncode, proc.stderr), (serial.returncode, serial.stderr)
                    )
                    self.assertEqual(proc.stdout, serial.stdout)

    def test_bad_jobs(self):
        proc = self.sylvex("check", "-j", "-1", "d/a.xml")
        self.assertEqual(
            (proc.returncode, proc.stderr),
            (2, b"sylvex: bad --jobs -1: must be 0 (one per core) or more\n"),
        )

    def test_interrupt_leaves_no_worker(self):
        # Long work in every worker; Ctrl-C goes to the whole process group, as a terminal sends it.
        big = b"<r>" + b"<a>x</a>" * 1_000_000 + b"</r>"
        make_tree(self.dir, {"big/%d.xml" % i: big for i in range(16)})
        proc = subprocess.Popen(
            TOOL + ["stats", "-j", "3", "-r", "big"],
            cwd=self.dir,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            preexec_fn=support.default_sigint,
        )
        deadline = time.monotonic() + 60
        while len(session_members(proc.pid)) < 4 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(session_members(proc.pid)), 4)
        time.sleep(0.3)
        os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (130, b""))
        deadline = time.monotonic() + 10
        while session_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(session_members(proc.pid), [])

    def test_interrupted_format_leaves_no_temporary_file(self):
        # Ctrl-C while workers write their results: each removes its temporary file.
        big = b"<r>" + b"<a><b>x</b></a>" * 300_000 + b"</r>"
        make_tree(self.dir, {"big/%02d.xml" % i: big for i in range(12)})
        for args in (["--in-place"], ["--output-dir", "out"]):
            with self.subTest(args=args):
                proc = subprocess.Popen(
                    TOOL + ["format", *args, "-j", "4", "-r", "big"],
                    cwd=self.dir,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    start_new_session=True,
                    preexec_fn=support.default_sigint,
                )
                deadline = time.monotonic() + 60
                while (
                    not temporary_files(self.dir)
                    and proc.poll() is None
                    and time.monotonic() < deadline
                ):
                    time.sleep(0.01)
                self.assertTrue(temporary_files(self.dir), "no temporary file seen while writing")
                os.killpg(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=120)
                self.assertEqual((proc.returncode, err), (130, b""))
                deadline = time.monotonic() + 10
                while session_members(proc.pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(temporary_files(self.dir), [])


def temporary_files(root):
    return [
        os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f.endswith(".tmp")
    ]


def session_members(sid):
    """Live processes of session sid (zombies excluded)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            found.append(int(entry))
    return found


class ManyFormatTest(ManyInputsTestCase):
    FORMATTED = b'<r>\n  <a id="1">one</a>\n  <a id="2">two</a>\n</r>\n'

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_several_inputs_need_a_destination(self):
        cases = [
            (["d/a.xml", "d/z.xml"], "several inputs need --in-place or --output-dir DIR"),
            (["-r", "d"], "several inputs need --in-place or --output-dir DIR"),
            (["--in-place", "-"], "standard input cannot be written in place"),
            (["--in-place", "-o", "x.xml", "d/a.xml"], "-o and --in-place cannot be used together"),
            (
                ["--output-dir", "out", "d/a.xml", "d/b/../a.xml"],
                "would both be written to out/a.xml",
            ),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex("format", *args)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                self.assertIn(fragment.encode(), proc.stderr)
                self.assertEqual(self.read("d/a.xml"), GOOD)

    def test_in_place(self):
        os.chmod(os.path.join(self.dir, "d/a.xml"), 0o640)
        os.symlink("a.xml", os.path.join(self.dir, "d", "link.xml"))
        proc = self.sylvex("format", "--in-place", "-r", "d", "-j", "2")
        self.assertEqual(proc.returncode, 1)  # d/bad.xml
        self.assertEqual(proc.stderr, b"sylvex: d/bad.xml:2:8: mismatched tag\n")
        self.assertEqual(self.read("d/a.xml"), self.FORMATTED)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "d/a.xml")).st_mode), 0o640)
        self.assertTrue(os.path.islink(os.path.join(self.dir, "d/link.xml")))
        self.assertEqual(self.read("d/bad.xml"), BAD)  # a failure leaves the input as it was
        self.assertEqual(self.read("d/z.xml"), b"<r />\n")
        self.assertEqual(
            sorted(os.listdir(os.path.join(self.dir, "d"))),
            ["a.xml", "b", "bad.xml", "link.xml", "sub.xml", "z.xml"],
        )  # no temporary left

    def test_output_dir(self):
        proc = self.sylvex(
            "format", "--output-dir", "out", "-r", "d", "d/z.xml", "--include", "[ac].xml"
        )
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(self.read("out/a.xml"), self.FORMATTED)
        self.assertTrue(self.read("out/b/c.xml").startswith(b"<"))
        self.assertEqual(self.read("out/z.xml"), b"<r />\n")
        self.assertEqual(self.read("d/a.xml"), GOOD)


if __name__ == "__main__":
    unittest.main()
