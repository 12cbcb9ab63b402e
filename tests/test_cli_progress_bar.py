"""The progress bar of the tool (xml.sylvex.cli._progress_bar), on a terminal."""

import io
import os
import pty
import subprocess
import tempfile
import threading
import time
import unittest

from support import TOOL

from xml.sylvex.cli import _progress_bar


def run_on_terminal(args, feed=None):
    """Runs the tool with stderr on a pseudo-terminal; returns (status, terminal output).
    feed, if given, is a list of pieces written to stdin 0.1 s apart."""
    master, slave = pty.openpty()
    seen = []

    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            if not data:
                return
            seen.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        proc = subprocess.Popen(
            TOOL + args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=slave
        )
        for piece in feed or ():
            proc.stdin.write(piece)
            proc.stdin.flush()
            time.sleep(0.1)
        proc.stdin.close()
        proc.wait(300)
    finally:
        os.close(slave)
        reader.join(10)
        os.close(master)
    return proc.returncode, b"".join(seen)


# Work that takes about two seconds: a document that arrives slowly on stdin.
SLOW = [b"<r>"] + [b"<a>x</a>" * 2000] * 20 + [b"</r>"]


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sylvex-progress-")
        self.good = os.path.join(self.dir, "good.xml")
        with open(self.good, "wb") as f:
            f.write(b"<r>" + b"<a/>" * 1000 + b"</r>")

    def tearDown(self):
        import shutil

        shutil.rmtree(self.dir)

    def test_bar_on_long_work(self):
        for command in (["stats"], ["check"], ["find", "--count", "a"]):
            with self.subTest(command=command):
                status, shown = run_on_terminal(command + [self.good, "-"], SLOW)
                self.assertEqual(status, 0)
                self.assertIn(b" files  ", shown)
                self.assertIn(b"1/2 files", shown)  # drawn while the second file is read
                self.assertRegex(
                    shown, rb"\r\d+\.\d KiB  1/2 files  \d+\.\d KiB/s"
                )  # stdin: no total
                self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])

    def test_bar_moves_while_workers_read(self):
        # Two inputs that arrive slowly through named pipes, one per worker: the
        # bytes they read show before either file is done.
        fifos = [os.path.join(self.dir, name) for name in ("a.xml", "b.xml")]
        for fifo in fifos:
            os.mkfifo(fifo)

        def feed(fifo):
            with open(fifo, "wb") as f:
                for piece in SLOW:
                    f.write(piece)
                    f.flush()
                    time.sleep(0.1)

        feeders = [threading.Thread(target=feed, args=(fifo,)) for fifo in fifos]
        for feeder in feeders:
            feeder.start()
        try:
            status, shown = run_on_terminal(["stats", "-j", "2", *fifos])
        finally:
            for feeder in feeders:
                feeder.join(60)
        self.assertEqual(status, 0)
        self.assertRegex(shown, rb"\r\d+\.\d KiB  0/2 files")

    def test_bar_with_total(self):
        # Every size known: a bar and a percentage, drawn once the work has taken a second.
        stream = io.StringIO()
        progress = _progress_bar.Progress(stream, 4 * 1024 * 1024, 4)
        progress.add_bytes(1024 * 1024)
        self.assertEqual(stream.getvalue(), "")
        progress.start -= 2
        progress.file_done()
        self.assertRegex(
            stream.getvalue(),
            r"\A\r\[#{6}-{18}\]  25% 1\.0 MiB/4\.0 MiB  1/4 files  \d+\.\d KiB/s\x1b\[K\Z",
        )
        progress.finish()
        self.assertTrue(stream.getvalue().endswith("\r\x1b[K"))

    def test_no_bar(self):
        cases = [
            ("short work", ["stats", self.good], None),
            ("--no-progress", ["stats", "--no-progress", self.good, "-"], SLOW),
        ]
        for label, args, feed in cases:
            with self.subTest(label):
                self.assertEqual(run_on_terminal(args, feed), (0, b""))
        # Not a terminal.
        proc = subprocess.Popen(
            TOOL + ["stats", "-"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        for piece in SLOW:
            proc.stdin.write(piece)
            proc.stdin.flush()
            time.sleep(0.1)
        out, err = proc.communicate(timeout=300)
        self.assertEqual((proc.returncode, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
