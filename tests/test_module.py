"""Module start-up, module state, the pyexpat capsule check and the package hook."""

import importlib.util
import inspect
import unittest

import pyexpat

import _sylvex
from support import FAKE_CAPSULE, run_changed, run_python

# A copy of the real capsule table with one field changed, installed as the
# capsule of a fake pyexpat before the import.
FAKE_PYEXPAT = (
    FAKE_CAPSULE
    + """
MAGIC = ctypes.c_char_p(b"pyexpat.expat_CAPI 1.1")
WRONG = ctypes.c_char_p(b"pyexpat.expat_CAPI 1.0")
{change}
install(table)
try:
    import _sylvex
except ImportError as exc:
    print("ImportError:", exc)
else:
    print("accepted", _sylvex.XMLParser().version)
"""
)


class CapsuleCheck(unittest.TestCase):
    def run_fake(self, change):
        return run_changed(self, FAKE_PYEXPAT, change)

    def test_faithful_copy_is_accepted(self):
        self.assertEqual(self.run_fake("pass"), "accepted Expat %d.%d.%d" % pyexpat.version_info)

    def test_short_table_without_optional_entries_is_accepted(self):
        # Covers every entry up to the default unknown-encoding handler.
        self.assertTrue(self.run_fake("table.size = size_with(REQUIRED)").startswith("accepted"))

    def test_other_minor_and_micro_versions_are_accepted(self):
        # Headers and interpreter may carry different releases of one major
        # version; the version reported is the one that runs, the table's.
        major, minor, micro = pyexpat.version_info
        self.assertGreater(minor, 0)
        cases = {
            "older minor": (minor - 1, 9),
            "newer minor": (minor + 1, 0),
            "newer micro": (minor, micro + 1),
        }
        for name, (new_minor, new_micro) in cases.items():
            with self.subTest(name):
                change = "table.minor = %d; table.micro = %d" % (new_minor, new_micro)
                self.assertEqual(
                    self.run_fake(change), "accepted Expat %d.%d.%d" % (major, new_minor, new_micro)
                )

    def test_incompatible_tables_are_refused(self):
        cases = {
            "magic": "table.magic = WRONG.value",
            "size one byte short": "table.size = size_with(REQUIRED) - 1",
            "newer major": "table.major += 1",
            "older major": "table.major -= 1",
        }
        for name, change in cases.items():
            with self.subTest(name):
                self.assertEqual(
                    self.run_fake(change), "ImportError: pyexpat version is incompatible"
                )


class StartUp(unittest.TestCase):
    def test_published_names(self):
        names = set(dir(_sylvex))
        for name in (
            "Element",
            "TreeBuilder",
            "XMLParser",
            "ParseError",
            "SubElement",
            "_set_factories",
        ):
            self.assertIn(name, names)
        self.assertFalse(any("iter" in n.lower() for n in names))

    def test_type_names(self):
        self.assertEqual(_sylvex.Element.__module__, "xml.sylvex.Sylvex")
        self.assertEqual(_sylvex.Element.__qualname__, "Element")
        self.assertEqual(_sylvex.TreeBuilder.__module__, "xml.sylvex.Sylvex")
        self.assertEqual(_sylvex.XMLParser.__module__, "xml.sylvex.Sylvex")

    def test_parse_error_class(self):
        err = _sylvex.ParseError
        self.assertTrue(issubclass(err, SyntaxError))
        self.assertEqual(err.__module__, "xml.sylvex.Sylvex")
        self.assertEqual(err.__name__, "ParseError")
        self.assertFalse(hasattr(err("x"), "code"))

    def test_second_import_gives_same_module(self):
        proc = run_python(
            """
            import sys, importlib
            import _sylvex as first
            del sys.modules["_sylvex"]
            second = importlib.import_module("_sylvex")
            print(first is second, first.Element is second.Element)
            """
        )
        self.assertEqual(proc.stdout.split(), ["True", "True"], proc.stderr)

    def test_interpreter_xml_package_still_works(self):
        proc = run_python(
            """
            import xml.sylvex.Siftwork, _sylvex
            import xml.dom.minidom, xml.parsers.expat
            doc = xml.dom.minidom.parseString("<a><b/></a>")
            print(doc.documentElement.firstChild.tagName, xml.parsers.expat.ParserCreate() is not None)
            """
        )
        self.assertEqual(proc.stdout.split(), ["b", "True"], proc.stderr)

    def test_path_module_loads_with_the_first_search_that_needs_it(self):
        proc = run_python(
            """
            import sys
            import xml.sylvex.Sylvex as S
            print(sorted(m for m in ("xml.sylvex.Siftwork", "xml.sylvex._c14n") if m in sys.modules))
            root = S.fromstring('<a><b c="1"/><b/></a>')
            print(len(root.findall("b")), "xml.sylvex.Siftwork" in sys.modules)
            print(len(root.findall("b[@c]")), "xml.sylvex.Siftwork" in sys.modules)
            print(S.canonicalize("<a  b='1'/>"), "xml.sylvex._c14n" in sys.modules)
            """
        )
        self.assertEqual(
            proc.stdout.splitlines(), ["[]", "2 False", "1 True", '<a b="1"></a> True'], proc.stderr
        )

    def test_missing_path_module_fails_the_search_not_the_import(self):
        proc = run_python(
            """
            import sys
            sys.modules["xml.sylvex.Siftwork"] = None
            import _sylvex
            e = _sylvex.Element("a")
            print(e.find("b"))
            try:
                e.find("b[@c]")
            except ImportError:
                print("ImportError")
            """
        )
        self.assertEqual(proc.stdout.split(), ["None", "ImportError"], proc.stderr)


class SetFactories(unittest.TestCase):
    # Module state is per interpreter: each scenario runs in a fresh one.
    def check(self, code, expected):
        proc = run_python("import _sylvex\nsf = _sylvex._set_factories\n" + code)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.strip().splitlines(), expected)

    def test_none_on_fresh_module(self):
        self.check("print(sf(None, None)); print(sf(None, None))", ["(None, None)", "(None, None)"])

    def test_returns_previous_factories(self):
        self.check(
            "f = lambda t: t\ng = lambda t, d: t\n"
            "print(sf(f, g) == (None, None)); r = sf(None, None)\n"
            "print(r[0] is f, r[1] is g); print(sf(None, None))",
            ["True", "True True", "(None, None)"],
        )

    def test_rejected_call_changes_nothing(self):
        self.check(
            "f = lambda t: t\nsf(f, None)\n"
            "for args in [(f, 5), (5, f), ('x', None)]:\n"
            "    try:\n        sf(*args)\n    except TypeError as e:\n        print(e)\n"
            "r = sf(None, None); print(r[0] is f, r[1])",
            [
                "PI factory must be callable, not int",
                "Comment factory must be callable, not int",
                "Comment factory must be callable, not str",
                "True None",
            ],
        )

    @unittest.skipUnless(importlib.util.find_spec("_testcapi"), "needs _testcapi")
    def test_failed_pair_changes_nothing(self):
        # Holding many pairs empties the pair free list, so the returned pair
        # must be allocated, and that allocation is the one made to fail.
        self.check(
            "import _testcapi\nf = lambda t: t\nsf(f, None)\n"
            "held = [tuple([i, i]) for i in range(5000)]\n"
            "_testcapi.set_nomemory(0)\n"
            "try:\n    sf(None, None)\nexcept MemoryError:\n"
            "    _testcapi.remove_mem_hooks(); print('MemoryError')\n"
            "else:\n    _testcapi.remove_mem_hooks()\n"
            "r = sf(None, None); print(r[0] is f, r[1])",
            ["MemoryError", "True None"],
        )

    def test_argument_count(self):
        for args in [(), (None,), (None, None, None)]:
            with self.subTest(n=len(args)):
                with self.assertRaises(TypeError):
                    _sylvex._set_factories(*args)
        with self.assertRaises(TypeError):
            _sylvex._set_factories(comment_factory=None, pi_factory=None)

    def test_signature_is_introspectable(self):
        # The docstring's header becomes the signature and leaves the help text.
        self.assertEqual(
            str(inspect.signature(_sylvex._set_factories)), "(comment_factory, pi_factory, /)"
        )
        self.assertNotIn("--", _sylvex._set_factories.__doc__)


if __name__ == "__main__":
    unittest.main()
