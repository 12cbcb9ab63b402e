"""Deeply nested expressions (_siftwork.room): a thousand levels parse and
evaluate on every interpreter, deeper is a SyntaxError."""

import sys
import threading
import unittest

from siftwork_support import DOC, NativeSubclassTrees, NativeTrees, PythonTrees
from xml.sylvex import Siftwork


class Nesting:
    """Over one tree type; the classes below pick it."""

    def test_nesting_to_a_thousand_levels(self):
        # Each kind of nesting, and a caller on a thread with a small stack:
        # the recursion limit is raised only for the call.
        root = self.tree("<r><a><a><b/></a></a></r>")
        d = 1000
        cases = [
            ("(" * d + "1" + "+1)" * d, 1001.0),
            ("self::*[" * d + "a" + "]" * d, [root]),
            ("a[" * d + "1" + "]" * d, []),
            ("(" * d + "." + ")[1]" * d, [root]),
            ("not(" * d + "1" + ")" * d, True),
            ("string-length(" * d + "'xy'" + ")" * d, 1.0),
            ("count(self::*[(" * (d // 3) + "1" + ")])" * (d // 3), 1.0),
        ]
        limit = sys.getrecursionlimit()
        results = []

        def run():
            results.extend(Siftwork.evaluate(root, e) for e, _ in cases)

        old = threading.stack_size(512 << 10)
        try:
            worker = threading.Thread(target=run)
            worker.start()
        finally:
            threading.stack_size(old)
        worker.join()
        self.assertEqual(results, [want for _, want in cases])
        self.assertEqual(Siftwork.findall(root, "a[" * d + "a" + "]" * d), [])
        self.assertEqual(sys.getrecursionlimit(), limit)

    def test_deep_nesting_is_a_syntax_error(self):
        root = self.tree(DOC)
        self.assertEqual(Siftwork.evaluate(root, "(" * 20 + "1" + ")" * 20), 1.0)
        for expression in (
            "(" * 1001 + "1" + ")" * 1001,
            "a[" * 5000 + "1" + "]" * 5000,
            "(" * 100000 + "1" + ")" * 100000,
            "not(" * 100000 + "1" + ")" * 100000,
        ):
            with self.assertRaisesRegex(SyntaxError, "^expression nested too deeply$"):
                Siftwork.evaluate(root, expression)
        # Also when a search explains a malformed path piece by piece.
        with self.assertRaisesRegex(SyntaxError, "^expression nested too deeply$"):
            Siftwork.findall(root, "a b[" + "(" * 5000 + "1" + ")" * 5000 + "]")


class PythonNodeNesting(Nesting, PythonTrees, unittest.TestCase):
    pass


class NativeElementNesting(Nesting, NativeTrees, unittest.TestCase):
    pass


class NativeSubclassNesting(Nesting, NativeSubclassTrees, unittest.TestCase):
    pass
