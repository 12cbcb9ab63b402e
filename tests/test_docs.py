"""The code examples of the documentation (docs/*.rst and docs/*.md) run as
doctests, each page with its own namespace, so they cannot go stale."""

import contextlib
import doctest
import io
import os
import re
import shutil

import pytest

DOCS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "docs")
PAGES = sorted(name for name in os.listdir(DOCS) if name.endswith((".rst", ".md")))
# A Markdown fence closes a code block; doctest would read it as expected output.
FENCE = re.compile(r"^\s*```.*$", re.MULTILINE)


def examples(name):
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        text = f.read()
    if name.endswith(".md"):
        text = FENCE.sub("", text)
    return doctest.DocTestParser().get_doctest(text, {}, name, os.path.join(DOCS, name), 0)


def test_pages_have_examples():
    # A parser change that found no examples would make every page pass.
    assert sum(len(examples(name).examples) for name in PAGES) > 20


@pytest.mark.parametrize("name", PAGES)
def test_page(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # examples that write files write them here
    test = examples(name)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0, "%d of %d examples failed in %s (output above)" % (
        runner.failures,
        runner.tries,
        name,
    )


def test_readme_example(tmp_path, monkeypatch):
    # The README's first example, run as written on a copy of the sample.
    root = os.path.dirname(DOCS)
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    block = re.search(r"## Use\n\n((?:    .*\n|\n)+?)\n\S", readme).group(1)
    code = "\n".join(line[4:] for line in block.splitlines())
    os.makedirs(tmp_path / "examples")
    shutil.copy(os.path.join(root, "examples", "sample.xml"), tmp_path / "examples")
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    printed = out.getvalue()
    assert printed.startswith("<book ") and printed.endswith("</book>\n"), printed
    assert all(line.strip() for line in printed.splitlines()), printed
    assert (tmp_path / "out.xml").exists()


def undefined_names(code, name):
    """Names a snippet reads that nothing in it defines and that are not builtins."""
    import builtins
    import symtable

    top = symtable.symtable(code, name, "exec")
    defined = {s.get_name() for s in top.get_symbols() if s.is_assigned() or s.is_imported()}
    missing = set()

    def walk(table):
        for symbol in table.get_symbols():
            if (
                symbol.is_referenced()
                and (symbol.is_global() or table is top)
                and not symbol.is_assigned()
                and not symbol.is_imported()
                and not symbol.is_parameter()
            ):
                if symbol.get_name() not in defined and not hasattr(builtins, symbol.get_name()):
                    missing.add(symbol.get_name())
        for child in table.get_children():
            walk(child)

    walk(top)
    return missing


@pytest.mark.parametrize("name", [n for n in PAGES if n.endswith(".md")])
def test_whole_programs_define_what_they_use(name):
    # Fragments read names from the prose; a block that is a whole program may not.
    with open(os.path.join(DOCS, name), encoding="utf-8") as f:
        blocks = [b for b in re.findall(r"```python\n(.*?)```", f.read(), re.S) if "__main__" in b]
    for block in blocks:
        assert undefined_names(block, name) == set(), block


def test_reference_has_every_entry(tmp_path):
    # Built as scripts/docs builds it; autodoc leaves out a member without a docstring.
    pytest.importorskip("sphinx")
    pytest.importorskip("myst_parser")
    import subprocess
    import sys

    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "sphinx",
            "-q",
            "-b",
            "html",
            "-d",
            str(tmp_path / "doctrees"),
            DOCS,
            str(tmp_path / "html"),
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stderr
    with open(tmp_path / "html" / "sylvex.html", encoding="utf-8") as f:
        page = f.read()
    for entry in [
        "Document.getroot",
        "Document.prefixes",
        "Document.iter",
        "Document.find",
        "Document.findall",
        "Document.findtext",
        "Document.iterfind",
        "QName.text",
        "XMLPullParser.read_events",
    ]:
        assert 'id="xml.sylvex.Sylvex.%s"' % entry in page, entry
    start = page.index('id="xml.sylvex.Sylvex.XMLPullParser"')
    signature = re.sub(r"<[^>]*>", "", page[start : page.index("</dt>", start)])
    assert "events" in signature and "_parser" not in signature, signature


def test_readme_source_tree_names_every_native_source():
    root = os.path.dirname(DOCS)
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        tree = f.read().split("## Source tree", 1)[1]
    native = os.path.join(root, "src", "native")
    names = {os.path.splitext(n) for n in os.listdir(native) if n.endswith((".cpp", ".h"))}
    for stem, ext in names:
        shown = (
            "%s.cpp/.h" % stem if (stem, ".cpp") in names and (stem, ".h") in names else stem + ext
        )
        assert re.search(r"^\s+%s\s" % re.escape(shown), tree, re.M), shown
