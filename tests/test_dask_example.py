"""The Dask example on a local cluster of two worker processes."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

EXAMPLE = os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "dask_directory.py"
)
HAVE_DASK = all(importlib.util.find_spec(name) is not None for name in ("dask", "distributed"))


def items(first, count, extra=b""):
    return b"".join(
        b'<item n="%d"> text %d </item>%s' % (i, i, extra) for i in range(first, first + count)
    )


@unittest.skipUnless(
    HAVE_DASK, "Dask is not installed (pip install 'sylvex[dask]'): the example is not run"
)
class DaskExampleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sylvex-dask-")
        data = os.path.join(self.dir, "data")
        os.makedirs(os.path.join(data, "sub"))
        self.files = {
            "a.xml": b'<feed xmlns:x="urn:x"><item n="0"><x:note>n</x:note> first </item></feed>',
            "sub/b.xml": b"<feed><group>" + items(1, 3) + b"</group></feed>",
            # Above the example's streaming threshold: read with iterparse in the worker.
            "z.xml": b"<feed>"
            + b"".join(
                b"<group>" + items(g * 1000, 1000, b" " * 100) + b"</group>" for g in range(80)
            )
            + b"</feed>",
            "skipped.txt": b"<feed><item/></feed>",
        }
        for name, body in self.files.items():
            with open(os.path.join(data, name), "wb") as f:
                f.write(body)
        self.assertGreater(len(self.files["z.xml"]), 8 * 1024 * 1024)
        # Worker processes start fresh interpreters: let each find the build under test.
        hook = os.path.join(self.dir, "hook")
        os.makedirs(hook)
        with open(os.path.join(hook, "sitecustomize.py"), "w") as f:
            f.write(support.PRELUDE)
        self.env = dict(os.environ, PYTHONPATH=hook + os.pathsep + os.environ.get("PYTHONPATH", ""))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_two_worker_processes(self):
        data = os.path.join(self.dir, "data")
        proc = subprocess.run(
            [sys.executable, EXAMPLE, data, "--tag", "item", "--workers", "2"],
            capture_output=True,
            env=self.env,
            cwd=self.dir,
            timeout=300,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr.decode(errors="replace")[-2000:])
        records = [json.loads(line) for line in proc.stdout.decode().splitlines()]
        self.assertEqual(len(records), 1 + 3 + 80_000)
        self.assertEqual(
            records[:4],
            [{"file": os.path.join(data, "a.xml"), "tag": "item", "attrib": {"n": "0"}, "text": ""}]
            + [
                {
                    "file": os.path.join(data, "sub", "b.xml"),
                    "tag": "item",
                    "attrib": {"n": str(i)},
                    "text": "text %d" % i,
                }
                for i in (1, 2, 3)
            ],
        )
        streamed = records[4:]
        self.assertEqual({r["file"] for r in streamed}, {os.path.join(data, "z.xml")})
        self.assertEqual([r["attrib"]["n"] for r in streamed], [str(i) for i in range(80_000)])
        self.assertEqual(streamed[-1]["text"], "text 79999")


if __name__ == "__main__":
    unittest.main()
