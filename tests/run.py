"""Runs the test suite against one build tree and prints a summary line."""
import argparse
import os
import site
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


class CountingResult(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build tree holding _sylvex and xml.sylvex")
    ap.add_argument("names", nargs="*", help="test modules, classes or methods (default: all)")
    args = ap.parse_args()

    lib = os.path.abspath(args.build)
    os.environ["SYLVEX_BUILD_LIB"] = lib
    site.addsitedir(lib)  # processes xml-sylvex.pth like an installed copy
    sys.path.insert(0, HERE)

    loader = unittest.defaultTestLoader
    if args.names:
        suite = loader.loadTestsFromNames(args.names)
    else:
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    runner = unittest.TextTestRunner(resultclass=CountingResult, verbosity=1)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    line = "%d passed, %d failed" % (result.passed + len(result.expectedFailures), failed)
    if result.skipped:
        line += ", %d skipped" % len(result.skipped)
    print(line)
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
