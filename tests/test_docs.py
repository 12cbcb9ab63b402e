"""The code examples of the documentation (docs/*.rst and docs/*.md) run as
doctests, each page with its own namespace, so they cannot go stale."""
import doctest
import os
import re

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
