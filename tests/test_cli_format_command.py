"""sylvex format (xml.sylvex.cli._format_command): one file, and several written in place or to a directory."""

import os
import stat
import unittest

from cli_support import BAD, GOOD, CliTestCase, ManyInputsTestCase


class FormatTest(CliTestCase):
    DOC = '<r><a x="1">caf\u00e9</a><!--note--><b/><?pi data?></r>'.encode()

    def expected(self, encoding, space="  ", cafe="caf\u00e9"):
        # A declaration only where --encoding asks for one: the input has none.
        head = '<?xml version="1.0" encoding="%s"?>\n' % encoding if encoding else ""
        return '%s<r>\n%s<a x="1">%s</a>\n%s<!--note-->\n%s<b />\n%s<?pi data?>\n</r>\n' % (
            head,
            space,
            cafe,
            space,
            space,
            space,
        )

    def test_output(self):
        cases = [
            ([], self.expected(None).encode("utf-8")),
            (["--indent", "4"], self.expected(None, "    ").encode("utf-8")),
            (["--indent", "0"], self.expected(None, "").encode("utf-8")),
            (["--encoding", "utf-8"], self.expected("utf-8").encode("utf-8")),
            (["--encoding", "latin-1"], self.expected("latin-1").encode("latin-1")),
            (
                ["--encoding", "us-ascii"],
                self.expected("us-ascii", cafe="caf&#233;").encode("ascii"),
            ),
            (["--indent-depth", "0"], self.DOC.replace(b"<b/>", b"<b />") + b"\n"),
        ]
        for args, stdout in cases:
            with self.subTest(args=args):
                proc = self.sylvex("format", "-", *args, input=self.DOC)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                self.assertEqual(proc.stdout, stdout)

    def test_keeps_what_surrounds_the_root(self):
        doc = (
            '<?xml version="1.0" encoding="iso-8859-1"?>\n<!-- head -->\n<?style href="a.css"?>\n'
            '<!DOCTYPE r SYSTEM "r.dtd" [\n  <!ENTITY e "caf\u00e9 ]>">\n  <!ATTLIST r v CDATA "d">\n'
            "  <!-- ] in the subset -->\n  <?pi ]>?>\n]>\n"
            "<r><a>&e;</a><![CDATA[<x>]]><!--in--></r>\n<!-- after -->\n<?end?>\n"
        ).encode("iso-8859-1")
        body = (
            '<!-- head -->\n<?style href="a.css"?>\n'
            '<!DOCTYPE r SYSTEM "r.dtd" [\n  <!ENTITY e "caf\u00e9 ]>">\n  <!ATTLIST r v CDATA "d">\n'
            "  <!-- ] in the subset -->\n  <?pi ]>?>\n]>\n"
            # Parsing expands the entity, turns CDATA into text and writes the default out;
            # the root holds mixed content, which indentation leaves alone.
            '<r v="d"><a>caf\u00e9 ]&gt;</a>&lt;x&gt;<!--in--></r>\n<!-- after -->\n<?end?>\n'
        )
        # Without --encoding, the declaration and the encoding stay as they were.
        proc = self.sylvex("format", "-", input=doc)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        head = '<?xml version="1.0" encoding="iso-8859-1"?>\n'
        self.assertEqual(proc.stdout, (head + body).encode("iso-8859-1"))
        for encoding in ("utf-8", "latin-1", "utf-16"):
            with self.subTest(encoding=encoding):
                proc = self.sylvex("format", "-", "--encoding", encoding, input=doc)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                # The declaration is rewritten where the encoding changes.
                head = '<?xml version="1.0" encoding="%s"?>\n' % (
                    "iso-8859-1" if encoding == "latin-1" else encoding
                )
                self.assertEqual(proc.stdout, (head + body).encode(encoding))  # one byte order mark
                again = self.sylvex("format", "-", "--encoding", encoding, input=proc.stdout)
                self.assertEqual(again.stdout, proc.stdout)
        proc = self.sylvex("format", "-", "--encoding", "ascii", input=doc)
        self.assertOneLineError(proc, 2, "cannot write '\u00e9' in ascii")

    def test_each_document_keeps_its_own_prefixes(self):
        # In one process: the prefixes of one file must not leak into the next
        # (they once went through the process-wide registry).
        from xml.sylvex import Sylvex, cli

        pom = b'<project xmlns="http://maven.apache.org/POM/4.0.0"><p:v xmlns:p="urn:p"/></project>'
        other = b'<a xmlns:q="urn:p"><q:v/><b xmlns="http://maven.apache.org/POM/4.0.0"/></a>'
        registry = dict(Sylvex._namespace_map)
        outputs = []
        for i, doc in enumerate((pom, other)):
            src, out = (
                os.path.join(self.dir, "in%d.xml" % i),
                os.path.join(self.dir, "out%d.xml" % i),
            )
            with open(src, "wb") as f:
                f.write(doc)
            self.assertEqual(cli.main(["format", "--indent", "0", src, "-o", out]), 0)
            with open(out, "rb") as f:
                outputs.append(f.read())
        self.assertEqual(Sylvex._namespace_map, registry)
        # Each declaration stays where it was written.
        self.assertEqual(
            outputs,
            [
                b'<project xmlns="http://maven.apache.org/POM/4.0.0">\n<p:v xmlns:p="urn:p" />\n'
                b"</project>\n",
                b'<a xmlns:q="urn:p">\n<q:v />\n<b xmlns="http://maven.apache.org/POM/4.0.0" />\n'
                b"</a>\n",
            ],
        )

    def test_output_file(self):
        out = os.path.join(self.dir, "out.xml")
        proc = self.sylvex("format", "good.xml", "-o", out)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
        with open(out, "rb") as f:
            self.assertEqual(
                f.read(),
                # Mixed content (the tail) is left as it is.
                b'<r><a id="1">one</a>tail<a id="2">two</a></r>\n',
            )

    def test_malformed_input_leaves_output_alone(self):
        out = os.path.join(self.dir, "kept.xml")
        for existing in (None, b"<previous/>"):
            with self.subTest(existing=existing):
                if existing is not None:
                    with open(out, "wb") as f:
                        f.write(existing)
                elif os.path.exists(out):
                    os.remove(out)
                proc = self.sylvex("format", "bad.xml", "-o", out)
                self.assertOneLineError(proc, 1, "bad.xml:")
                if existing is None:
                    self.assertFalse(os.path.exists(out))
                else:
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), existing)

    def test_failure_halfway_leaves_output_file(self):
        # The comment cannot be written in ASCII; the root before it already was.
        out = os.path.join(self.dir, "kept2.xml")
        with open(out, "wb") as f:
            f.write(b"<previous/>")
        os.chmod(out, 0o640)
        proc = self.sylvex(
            "format",
            "-",
            "-o",
            out,
            "--encoding",
            "ascii",
            input="<r><a/><!--caf\u00e9--></r>".encode(),
        )
        self.assertOneLineError(proc, 2, "cannot write '\u00e9' in ascii")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"<previous/>")
        proc = self.sylvex("format", "good.xml", "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(
            oct(os.stat(out).st_mode & 0o777), oct(0o640)
        )  # replaced, permissions kept
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith(".kept2")), [])

    def test_errors(self):
        cases = [
            (["--encoding", "no-such-codec", "good.xml"], "unknown encoding 'no-such-codec'"),
            (["--encoding", "base64", "good.xml"], "cannot write encoding 'base64'"),
            # Encodings the parser cannot read back, which once wrote garbage
            # or failed as an internal error.
            (["--encoding", "undefined", "good.xml"], "cannot write encoding 'undefined'"),
            (["--encoding", "punycode", "good.xml"], "cannot write encoding 'punycode'"),
            (["--encoding", "idna", "good.xml"], "cannot write encoding 'idna'"),
            (["--encoding", "shift_jis", "good.xml"], "cannot write encoding 'shift_jis'"),
            (["--indent", "-1", "good.xml"], "bad --indent"),
            (["--indent", "two", "good.xml"], "invalid int value"),
            (["--indent-depth", "-1", "good.xml"], "--indent-depth: must be 0 or more, or 'none'"),
            (["missing.xml"], "missing.xml: No such file or directory"),
            (
                ["good.xml", "-o", os.path.join("no-such-dir", "out.xml")],
                "No such file or directory",
            ),
            (["good.xml", "-o", "/dev/full"], "/dev/full: No space left on device"),
        ]
        self.assertRefuses("format", cases)


class ManyFormatTest(ManyInputsTestCase):
    FORMATTED = b'<r>\n  <a id="1">one</a>\n  <a id="2">two</a>\n</r>\n'

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_several_inputs_need_a_destination(self):
        cases = [
            (["d/a.xml", "d/z.xml"], "several inputs need --in-place or --output-dir DIR"),
            (["-r", "d"], "several inputs need --in-place or --output-dir DIR"),
            (["--in-place", "-"], "standard input cannot be written in place"),
            (["--in-place", "-o", "x.xml", "d/a.xml"], "-o and --in-place cannot be used together"),
            (
                ["--output-dir", "out", "d/a.xml", "d/b/../a.xml"],
                "would both be written to out/a.xml",
            ),
        ]
        for args, fragment in cases:
            with self.subTest(args=args):
                proc = self.sylvex("format", *args)
                self.assertEqual((proc.returncode, proc.stdout), (2, b""))
                self.assertIn(fragment.encode(), proc.stderr)
                self.assertEqual(self.read("d/a.xml"), GOOD)

    def test_in_place(self):
        os.chmod(os.path.join(self.dir, "d/a.xml"), 0o640)
        os.symlink("a.xml", os.path.join(self.dir, "d", "link.xml"))
        proc = self.sylvex("format", "--in-place", "-r", "d", "-j", "2")
        self.assertEqual(proc.returncode, 1)  # d/bad.xml
        self.assertEqual(proc.stderr, b"sylvex: d/bad.xml:2:8: mismatched tag\n")
        self.assertEqual(self.read("d/a.xml"), self.FORMATTED)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, "d/a.xml")).st_mode), 0o640)
        self.assertTrue(os.path.islink(os.path.join(self.dir, "d/link.xml")))
        self.assertEqual(self.read("d/bad.xml"), BAD)  # a failure leaves the input as it was
        self.assertEqual(self.read("d/z.xml"), b"<r />\n")
        self.assertEqual(
            sorted(os.listdir(os.path.join(self.dir, "d"))),
            ["a.xml", "b", "bad.xml", "link.xml", "sub.xml", "z.xml"],
        )  # no temporary left

    def test_output_dir(self):
        proc = self.sylvex(
            "format", "--output-dir", "out", "-r", "d", "d/z.xml", "--include", "[ac].xml"
        )
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(self.read("out/a.xml"), self.FORMATTED)
        self.assertTrue(self.read("out/b/c.xml").startswith(b"<"))
        self.assertEqual(self.read("out/z.xml"), b"<r />\n")
        self.assertEqual(self.read("d/a.xml"), GOOD)


if __name__ == "__main__":
    unittest.main()
