"""Running many inputs (xml.sylvex.cli._run): statuses, --json records and totals, --jobs."""

import os
import signal
import subprocess
import time
import unittest

import support
from cli_support import BAD, GOOD, ManyInputsTestCase, json_lines, make_tree
from support import TOOL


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

    def interrupt(self, args, ready, what, settle=0.0):
        """Runs the tool in a session of its own until ready(), then sends Ctrl-C to the
        whole group, as a terminal does; checks the quiet exit and returns once the
        session is empty (or 10 s have passed)."""
        proc = subprocess.Popen(
            TOOL + args,
            cwd=self.dir,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            preexec_fn=support.default_sigint,
        )
        deadline = time.monotonic() + 60
        while not ready(proc) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(ready(proc), "%s not seen" % what)
        time.sleep(settle)
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=120)
        self.assertEqual((proc.returncode, err), (130, b""))
        deadline = time.monotonic() + 10
        while session_members(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        return proc

    def test_interrupt_leaves_no_worker(self):
        # Long work in every worker.
        big = b"<r>" + b"<a>x</a>" * 1_000_000 + b"</r>"
        make_tree(self.dir, {"big/%d.xml" % i: big for i in range(16)})
        proc = self.interrupt(
            ["stats", "-j", "3", "-r", "big"],
            lambda proc: len(session_members(proc.pid)) >= 4,
            "the tool and its three workers",
            settle=0.3,
        )
        self.assertEqual(session_members(proc.pid), [])

    def test_interrupted_format_leaves_no_temporary_file(self):
        # Ctrl-C while workers write their results: each removes its temporary file.
        big = b"<r>" + b"<a><b>x</b></a>" * 300_000 + b"</r>"
        make_tree(self.dir, {"big/%02d.xml" % i: big for i in range(12)})
        for args in (["--in-place"], ["--output-dir", "out"]):
            with self.subTest(args=args):
                self.interrupt(
                    ["format", *args, "-j", "4", "-r", "big"],
                    lambda proc: temporary_files(self.dir),
                    "a temporary file being written",
                )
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


if __name__ == "__main__":
    unittest.main()
