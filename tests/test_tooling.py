"""The project's own tooling: the test runner, the build, packaging, start-up."""
import os
import shutil
import subprocess
import sys
import tempfile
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


def build_lib():
    return os.environ.get("SYLVEX_BUILD_LIB")


@unittest.skipUnless(build_lib(), "runs on the build tree")
class StartUpHookTest(unittest.TestCase):
    def run_python(self, *args, **env):
        proc = subprocess.run([sys.executable, *args], env=clean_env(**env), capture_output=True, text=True,
                              timeout=120, cwd=ROOT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc

    def test_hook_costs_at_most_a_millisecond(self):
        # The hook and what it reads, in a directory of its own where bytecode can be
        # written (as an installer writes it), so compiling is not measured.
        lib = build_lib()
        site_dir = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(site_dir, "xml", "sylvex"))
        for name in ("xml-sylvex.pth", "_sylvex_path.py", os.path.join("xml", "sylvex", "__init__.py")):
            shutil.copy(os.path.join(lib, name), os.path.join(site_dir, name))
        code = "import site; site.addsitedir(%r); import xml; print(xml.__path__[-1])" % site_dir
        env = {"LD_PRELOAD": os.environ.get("LD_PRELOAD", "")}
        self.assertEqual(self.run_python("-c", code, **env).stdout.strip(), os.path.join(site_dir, "xml"))

        def imports(code):
            # What the script imports comes after the start-up's own imports, which end with site.
            err = self.run_python("-X", "importtime", "-c", code, **env).stderr
            rows = [line.split("|") for line in err.splitlines() if line.startswith("import time:")]
            return rows[[r[-1].strip() for r in rows].index("site") + 1:]

        plain = {r[-1].strip() for r in imports("import site")}  # 3.13 imports linecache for -c
        costs = []
        for _ in range(7):
            rows = [r for r in imports(code) if r[-1].strip() not in plain]
            self.assertEqual({r[-1].strip() for r in rows}, {"xml", "_sylvex_path"})
            costs.append(sum(int(r[1]) for r in rows if not r[-1].startswith("  ")))
        self.assertLessEqual(min(costs), 1000, costs)

    def test_importable_without_the_hook(self):
        # As after pip install --target DIR with PYTHONPATH=DIR, and with python -S:
        # importing _sylvex first is enough.
        code = ("import _sylvex, xml.sylvex.Sylvex as S, xml.dom.minidom; "
                "print(S.tostring(S.fromstring('<a><b/></a>').find('b')), xml.dom.minidom.parseString('<c/>').documentElement.tagName)")
        for args, env in ([("-c", code), {"PYTHONPATH": build_lib()}],
                          [("-S", "-c", "import sys; sys.path.insert(0, %r); %s" % (build_lib(), code)), {}]):
            with self.subTest(args=args[0]):
                env["LD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
                self.assertEqual(self.run_python(*args, **env).stdout.split(), ["b'<b", "/>'", "c"])

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sylvex-tooling-")
        self.addCleanup(shutil.rmtree, self.tmp)
