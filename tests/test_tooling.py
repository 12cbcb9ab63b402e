"""The project's own tooling: the test runner, the build, packaging, start-up."""
import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def clean_env(**changes):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SYLVEX_", "PYTEST_", "PYTHON"))}
    env.update(changes)
    return env


@unittest.skipUnless(os.environ.get("SYLVEX_BUILD_LIB"), "runs on the build tree")
class TestRunnerTest(unittest.TestCase):
    def test_plain_pytest_without_a_build_says_what_to_run(self):
        proc = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:xdist", os.path.join(ROOT, "tests", "test_module.py")],
            cwd=ROOT, env=clean_env(), capture_output=True, text=True, timeout=120,
        )
        self.assertEqual(proc.returncode, 4, proc.stdout + proc.stderr)
        self.assertIn("run the suite with scripts/test", proc.stderr)
