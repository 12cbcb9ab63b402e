"""The tool's standard output (xml.sylvex.cli._output): complete writes through pipes, closed streams."""

import os
import subprocess
import tempfile
import time
import unittest

from support import TOOL, run


def big_document():
    return (
        b"<r>" + b"".join(b'<item n="%d">text %d</item>' % (i, i) for i in range(200_000)) + b"</r>"
    )


class PipeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="sylvex-out-")
        cls.path = os.path.join(cls.dir, "big.xml")
        with open(cls.path, "wb") as f:
            f.write(big_document())
        cls.expected = os.path.join(cls.dir, "expected.xml")
        proc = run("format", cls.path, "-o", cls.expected)
        assert proc.returncode == 0, proc.stderr

    @classmethod
    def tearDownClass(cls):
        import shutil

        shutil.rmtree(cls.dir)

    def test_everything_arrives_through_a_slow_pipe(self):
        with open(self.expected, "rb") as f:
            expected = f.read()
        for label, env in (("buffered", {}), ("unbuffered", {"PYTHONUNBUFFERED": "1"})):
            with self.subTest(label):
                proc = subprocess.Popen(
                    TOOL + ["format", self.path],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    env=dict(os.environ, **env),
                )
                got = bytearray()
                while True:
                    piece = proc.stdout.read1(4096)  # a slow reader: the pipe fills up
                    if not piece:
                        break
                    got += piece
                    if len(got) < 200_000:
                        time.sleep(0.001)
                err = proc.stderr.read()
                proc.wait(300)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(len(got), len(expected))
                self.assertEqual(bytes(got), expected)

    def test_closed_stdout(self):
        # As a shell runs 'sylvex stats FILE >&-'.
        cases = [
            (["stats", self.path], 2, b"sylvex: write error: standard output is closed\n"),
            (["find", "item", self.path], 2, b"sylvex: write error: standard output is closed\n"),
            (["check", "--quiet", self.path], 0, b""),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                proc = subprocess.run(
                    ["sh", "-c", 'exec "$@" >&-', "sh"] + TOOL + args,
                    stderr=subprocess.PIPE,
                    timeout=300,
                )
                self.assertEqual((proc.returncode, proc.stderr), (status, err))


if __name__ == "__main__":
    unittest.main()
