"""The command line of the tool (xml.sylvex.cli._command_line), run as a subprocess: help, version, usage errors, the process's exit."""

import os
import signal
import subprocess
import threading
import time
import unittest

import support
from cli_support import SAMPLE
from support import TOOL, run


class ProcessTest(unittest.TestCase):
    def test_help(self):
        cases = [
            # Every exit status the tool has, and where check's report goes.
            (
                [],
                [
                    b"check",
                    b"find",
                    b"format",
                    b"stats",
                    b"exit status",
                    b"130 interrupted",
                    b"141 standard output closed",
                    b"on stdout",
                ],
            ),
            (["check"], [b"--verbose", b"COLUMN", b"stdout"]),
            (["find"], [b"--text", b"--count", b"-N PREFIX=URI"]),
            (
                ["format"],
                [
                    b"--output",
                    b"--indent",
                    b"--encoding",
                    b"--in-place",
                    b"DOCTYPE",
                    b"CDATA",
                    b"expanded",
                ],
            ),
            (["stats"], [b"--no-progress", b"depth", b"--json"]),
        ]
        for command, words in cases:
            with self.subTest(command=command):
                proc = run(*command, "--help")
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertTrue(proc.stdout.startswith(b"usage: sylvex"), proc.stdout)
                for word in words:
                    self.assertIn(word, proc.stdout)

    def test_version_is_the_package_version(self):
        import xml.sylvex

        # python -m xml.sylvex; the console script calls the same main().
        proc = run("--version")
        self.assertEqual(
            (proc.returncode, proc.stdout), (0, b"sylvex %s\n" % xml.sylvex.__version__.encode())
        )
        with open(
            os.path.join(
                os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml"
            )
        ) as f:
            self.assertIn('version = { attr = "xml.sylvex.__version__" }', f.read())

    def test_doc_page_agrees_with_the_tool(self):
        # The page says where check's report goes (stdout, as the tool writes it)
        # and lists every exit status --help lists.
        with open(
            os.path.join(
                os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs", "cli.md"
            )
        ) as f:
            page = " ".join(f.read().split())
        self.assertIn("`FILE:LINE:COLUMN: MESSAGE` lines on stdout", page)
        proc = run("check", "-", input=b"<a></b>")
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))
        self.assertRegex(proc.stdout, rb"\A<stdin>:1:\d+: ")
        for status in ("0", "1", "2", "130", "141"):
            self.assertRegex(
                page, r"\b%s\b[^|]*(success|malformed|usage|Ctrl-C|broken pipe)" % status
            )

    def test_usage_errors(self):
        for args in ([], ["nosuch"], ["find", "a"], ["check"]):
            with self.subTest(args=args):
                proc = run(*args)
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, 2)
                self.assertTrue(err.startswith("sylvex: ") and err.count("\n") == 1, err)

    def test_broken_pipe_is_quiet(self):
        doc = b"<r>" + b"<a>x</a>" * 100000 + b"</r>"
        proc = subprocess.Popen(
            TOOL + ["find", "a", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        writer = threading.Thread(target=lambda: (proc.stdin.write(doc), proc.stdin.close()))
        writer.start()
        self.assertEqual(proc.stdout.readline(), b"<a>x</a>\n")
        proc.stdout.close()
        err = proc.stderr.read()
        proc.wait(300)
        writer.join()
        self.assertEqual(err, b"")
        self.assertEqual(proc.returncode, 128 + signal.SIGPIPE)

    def test_write_error(self):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(
                TOOL + ["find", ".//track", SAMPLE],
                stdout=full,
                stderr=subprocess.PIPE,
                timeout=300,
            )
        self.assertEqual(
            (proc.returncode, proc.stderr), (2, b"sylvex: write error: No space left on device\n")
        )

    def test_interrupt_is_quiet(self):
        proc = subprocess.Popen(
            TOOL + ["stats", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            preexec_fn=support.default_sigint,
        )
        # Once this much has been taken from the pipe, the tool is inside the parse.
        proc.stdin.write(b"<r>" + b"<a/>" * 100000)
        proc.stdin.flush()
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
        self.assertEqual((proc.returncode, out, err), (130, b"", b""))


if __name__ == "__main__":
    unittest.main()
