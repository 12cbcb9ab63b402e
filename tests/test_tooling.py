"""The project's own tooling: the test runner, the build, packaging, start-up."""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def clean_env(**changes):
    env = {
        k: v for k, v in os.environ.items() if not k.startswith(("SYLVEX_", "PYTEST_", "PYTHON"))
    }
    env.update(changes)
    return env


@unittest.skipUnless(os.environ.get("SYLVEX_BUILD_LIB"), "runs on the build tree")
class TestRunnerTest(unittest.TestCase):
    def test_plain_pytest_without_a_build_says_what_to_run(self):
        proc = subprocess.run(
            [
                sys.executable,
                "-m",
                "pytest",
                "-q",
                "-p",
                "no:xdist",
                os.path.join(ROOT, "tests", "test_module.py"),
            ],
            cwd=ROOT,
            env=clean_env(),
            capture_output=True,
            text=True,
            timeout=120,
        )
        self.assertEqual(proc.returncode, 4, proc.stdout + proc.stderr)
        self.assertIn("run the suite with scripts/test", proc.stderr)


def build_lib():
    return os.environ.get("SYLVEX_BUILD_LIB")


@unittest.skipUnless(build_lib(), "runs on the build tree")
class StartUpHookTest(unittest.TestCase):
    def run_python(self, *args, **env):
        proc = subprocess.run(
            [sys.executable, *args],
            env=clean_env(**env),
            capture_output=True,
            text=True,
            timeout=120,
            cwd=ROOT,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc

    def test_hook_costs_at_most_a_millisecond(self):
        # The hook and what it reads, in a directory of its own where bytecode can be
        # written (as an installer writes it), so compiling is not measured.
        lib = build_lib()
        site_dir = os.path.join(self.tmp, "site")
        os.makedirs(os.path.join(site_dir, "xml", "sylvex"))
        for name in (
            "xml-sylvex.pth",
            "_sylvex_path.py",
            os.path.join("xml", "sylvex", "__init__.py"),
        ):
            shutil.copy(os.path.join(lib, name), os.path.join(site_dir, name))
        code = "import site; site.addsitedir(%r); import xml; print(xml.__path__[-1])" % site_dir
        env = {"LD_PRELOAD": os.environ.get("LD_PRELOAD", "")}
        self.assertEqual(
            self.run_python("-c", code, **env).stdout.strip(), os.path.join(site_dir, "xml")
        )

        def imports(code):
            # What the script imports comes after the start-up's own imports, which end with site.
            err = self.run_python("-X", "importtime", "-c", code, **env).stderr
            rows = [line.split("|") for line in err.splitlines() if line.startswith("import time:")]
            return rows[[r[-1].strip() for r in rows].index("site") + 1 :]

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
        code = (
            "import _sylvex, xml.sylvex.Sylvex as S, xml.dom.minidom; "
            "print(S.tostring(S.fromstring('<a><b/></a>').find('b')), xml.dom.minidom.parseString('<c/>').documentElement.tagName)"
        )
        for args, env in (
            [("-c", code), {"PYTHONPATH": build_lib()}],
            [("-S", "-c", "import sys; sys.path.insert(0, %r); %s" % (build_lib(), code)), {}],
        ):
            with self.subTest(args=args[0]):
                env["LD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
                self.assertEqual(self.run_python(*args, **env).stdout.split(), ["b'<b", "/>'", "c"])

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sylvex-tooling-")
        self.addCleanup(shutil.rmtree, self.tmp)


class PackagingTest(unittest.TestCase):
    def test_setup_lists_every_header_and_keeps_toolchains_apart(self):
        # setup.py as setuptools runs it, with setup() caught.
        code = (
            "import runpy, setuptools, json, sys\n"
            "seen = {}\n"
            "setuptools.setup = lambda **kw: seen.update(kw)\n"
            "runpy.run_path('setup.py')\n"
            "print(json.dumps([sorted(e.depends) for e in seen['ext_modules']] + [sorted(seen['cmdclass'])]))\n"
        )
        proc = subprocess.run(
            [sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=60
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        *depends, commands = json.loads(proc.stdout)
        headers = sorted(
            os.path.relpath(os.path.join(d, f), ROOT)
            for d, _, files in os.walk(os.path.join(ROOT, "src", "native"))
            for f in files
            if f.endswith(".h")
        )
        self.assertIn("src/native/events.h", headers)
        for listed in depends:
            self.assertEqual(sorted(os.path.normpath(h) for h in listed), headers)
        self.assertIn("build_ext", commands)

    def test_dask_extra_has_lower_bounds_only(self):
        with open(os.path.join(ROOT, "pyproject.toml")) as f:
            text = f.read()
        extra = re.search(r"^dask = \[(.*?)\]$", text, re.S | re.M).group(1)
        requirements = re.findall(r'"([^"]+)"', extra)
        self.assertTrue(requirements)
        for requirement in requirements:
            self.assertNotRegex(requirement, r"==|<|~=", requirement)
            self.assertRegex(requirement, r">=\d")


@unittest.skipUnless(build_lib(), "runs on the build tree")
class BuildFlagsTest(unittest.TestCase):
    def test_a_sanitizer_build_does_not_leak_into_a_plain_one(self):
        base = tempfile.mkdtemp(prefix="sylvex-flags-")
        self.addCleanup(shutil.rmtree, base)

        def build(sanitize):
            proc = subprocess.run(
                [
                    sys.executable,
                    "setup.py",
                    "-q",
                    "build",
                    "--build-base",
                    base,
                    "--build-lib",
                    base + "/lib",
                    "build_ext",
                    "-j",
                    "2",
                ],
                cwd=ROOT,
                env=clean_env(SYLVEX_SANITIZE=sanitize),
                capture_output=True,
                text=True,
                timeout=600,
            )
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(glob.glob(base + "/lib/_sylvex*.so")[0], "rb") as f:
                return b"libasan" in f.read()

        self.assertTrue(build("1"))
        self.assertFalse(build("0"))
        self.assertTrue(build("1"))


@unittest.skipUnless(build_lib(), "runs on the source tree")
class SdistTest(unittest.TestCase):
    def test_sdist_carries_what_the_readme_and_the_tests_need(self):
        out = tempfile.mkdtemp(prefix="sylvex-sdist-")
        self.addCleanup(shutil.rmtree, out)
        # A copy of the tracked files, so that nothing is written into the tree.
        tree = os.path.join(out, "tree")
        listed = subprocess.run(
            ["git", "ls-files", "-z"], cwd=ROOT, capture_output=True, check=True
        ).stdout
        tracked = [
            name
            for name in listed.decode().split("\0")
            if name and os.path.exists(os.path.join(ROOT, name))
        ]
        for name in tracked:
            os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(tree, name))
        proc = subprocess.run(
            [sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir", out, tree],
            env=clean_env(),
            capture_output=True,
            text=True,
            timeout=300,
        )
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        with tarfile.open(glob.glob(out + "/*.tar.gz")[0]) as sdist:
            names = {name.split("/", 1)[1] for name in sdist.getnames() if "/" in name}
        wanted = {
            name
            for name in tracked
            if name.startswith(("tests/", "docs/", "examples/", "scripts/"))
        }
        self.assertIn("tests/conftest.py", wanted)
        self.assertIn("examples/dask_directory.py", wanted)
        self.assertEqual(wanted - names, set())
        with open(os.path.join(ROOT, "README.md")) as f:
            links = re.findall(r"\]\(([^)#:]+)\)", f.read())
        self.assertTrue(links)
        self.assertEqual(
            {link.rstrip("/") for link in links} - names - {n.rsplit("/", 1)[0] for n in names},
            set(),
        )
        self.assertFalse([name for name in names if "__pycache__" in name or name.endswith(".so")])


class ScriptsTest(unittest.TestCase):
    def test_docs_finds_an_interpreter_past_a_failing_shim(self):
        shims = tempfile.mkdtemp(prefix="sylvex-shims-")
        self.addCleanup(shutil.rmtree, shims)
        for version in ("3.13", "3.12", "3.11"):
            path = os.path.join(shims, "python" + version)
            with open(path, "w") as f:
                f.write(
                    "#!/bin/sh\necho 'pyenv: python%s: command not found' >&2\nexit 127\n" % version
                )
            os.chmod(path, 0o755)
        env = clean_env(PATH=shims + os.pathsep + os.environ["PATH"])
        proc = subprocess.run(
            [os.path.join(ROOT, "scripts", "docs"), "--which-python"],
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=60,
        )
        if proc.returncode == 2 and "no CPython 3.11" in proc.stderr:
            self.skipTest("no CPython 3.11 or newer on this machine")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        found = proc.stdout.strip()
        self.assertFalse(found.startswith(shims), found)
        version = subprocess.run(
            [found, "-c", "import sys; print(sys.version_info >= (3, 11))"],
            capture_output=True,
            text=True,
            env=clean_env(),
        ).stdout.strip()
        self.assertEqual(version, "True")

    @unittest.skipUnless(build_lib(), "runs on the source tree")
    def test_the_main_job_installs_only_the_build_tools(self):
        work = tempfile.mkdtemp(prefix="sylvex-main-job-")
        self.addCleanup(shutil.rmtree, work)
        env = clean_env(
            SYLVEX_VENV_DIR=os.path.join(work, "venv"),
            SYLVEX_BUILD_DIR=os.path.join(work, "build"),
            PYTHON=sys.executable,
        )
        env.pop("LD_PRELOAD", None)
        proc = subprocess.run(
            [os.path.join(ROOT, "scripts", "sylvex"), "stats", "examples/sample.xml"],
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=600,
        )
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("elements:", proc.stdout)
        venv = glob.glob(os.path.join(work, "venv", "*"))[0]
        installed = subprocess.run(
            [os.path.join(venv, "bin", "python"), "-m", "pip", "list", "--format=freeze"],
            capture_output=True,
            text=True,
            env=clean_env(),
        ).stdout
        names = {line.split("==")[0].lower() for line in installed.split()}
        self.assertIn("setuptools", names)
        self.assertFalse(
            names & {"pytest", "mypy", "sphinx", "dask", "hypothesis", "clang-format"}, names
        )
