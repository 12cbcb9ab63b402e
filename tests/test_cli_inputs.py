"""The inputs of the tool (xml.sylvex.cli._inputs): walking directories, --include, --files-from."""

import os
import unittest

from cli_support import BAD, GOOD, ManyInputsTestCase


class WalkTest(ManyInputsTestCase):
    def test_order_and_patterns(self):
        # Each directory's entries in sorted order, subdirectories entered in their place.
        os.remove(os.path.join(self.dir, "d", "bad.xml"))
        os.symlink("../a.xml", os.path.join(self.dir, "d", "b", "link.xml"))
        os.symlink("..", os.path.join(self.dir, "d", "b", "loop"))  # a loop, not followed
        cases = [
            (
                ["-r", "d"],
                ["d/a.xml", "d/b/c.xml", "d/b/link.xml", "d/sub.xml/inner.xml", "d/z.xml"],
            ),
            (["-r", "--include", "*.txt", "d"], ["d/b/notes.txt"]),
            (
                ["-r", "--include", "*.txt", "--include", "[az].xml", "d"],
                ["d/a.xml", "d/b/notes.txt", "d/z.xml"],
            ),
            (["d/z.xml", "-r", "d/b"], ["d/z.xml", "d/b/c.xml", "d/b/link.xml"]),
        ]
        for args, files in cases:
            with self.subTest(args=args):
                proc = self.sylvex("find", "--count", ".", *args)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(
                    [line.rsplit(":", 1)[0] for line in proc.stdout.decode().splitlines()], files
                )

    def test_directory_without_recursive(self):
        for command in (["check"], ["find", "a"], ["stats"], ["format"]):
            with self.subTest(command=command):
                proc = self.sylvex(*command, "d/a.xml", "d")
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stderr, b"sylvex: d: Is a directory (use -r to search it)\n")
                self.assertEqual(proc.stdout, b"")

    def test_files_from(self):
        with open(os.path.join(self.dir, "list"), "wb") as f:
            f.write(b"d/z.xml\n\nd/a.xml\r\nd/b/c.xml\n")
        expected = b"d/z.xml:1\nd/a.xml:1\nd/b/c.xml:1\n"
        proc = self.sylvex("find", "--count", "--files-from", "list", ".")
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, expected, b""))
        proc = self.sylvex(
            "find", "--count", ".", "--files-from", "-", input=b"d/z.xml\nd/a.xml\nd/b/c.xml\n"
        )
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, expected, b""))
        # One list, one file given beside it: both are read, the list's after.
        proc = self.sylvex("check", "-v", "d/z.xml", "--files-from", "-", input=b"d/a.xml\n")
        self.assertEqual(proc.stdout, b"d/z.xml: well-formed\nd/a.xml: well-formed\n")

    def test_standard_input_once(self):
        cases = [
            (["check", "-", "-"], "standard input ('-') is named more than once"),
            (["check", "-", "--files-from", "-"], "standard input is named twice"),
            (
                ["check", "--files-from", "missing"],
                "--files-from missing: No such file or directory",
            ),
            (["check"], "no input files"),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex(*args, input=GOOD)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                err = proc.stderr.decode()
                self.assertTrue(err.startswith("sylvex: ") and err.count("\n") == 1, err)
                self.assertIn(fragment, err)

    def test_name_with_newline_stays_on_one_line(self):
        name = "two\nlines.xml"
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(BAD)
        for args, status in ((["stats", name], 1), (["check", name + ".missing"], 2)):
            with self.subTest(args=args):
                proc = self.sylvex(*args)
                self.assertEqual(proc.returncode, status)
                out = proc.stderr if status == 2 or args[0] != "check" else proc.stdout
                self.assertEqual(out.count(b"\n"), 1, out)
                self.assertIn(b"'two\\nlines.xml", out)


if __name__ == "__main__":
    unittest.main()
