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
        runner.failures, runner.tries, name)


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
