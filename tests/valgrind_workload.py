"""A representative workload for scripts/valgrind-check."""

import copy
import io
import os
import pickle
import site

site.addsitedir(os.environ["SYLVEX_BUILD_LIB"])

import _sylvex  # noqa: E402

DOC = (
    "<?xml version='1.0'?><!DOCTYPE r SYSTEM 'r.dtd'><r xmlns='urn:r' xmlns:p='urn:p'>"
    "<a p:k='v' x='1'>t&amp;<b>u</b>tail<!--c--><?pi d?></a><a/>&#233;<c>x y z</c></r>"
)

try:
    from xml.sylvex import Sylvex
except ImportError:
    Sylvex = None

for _round in range(3):
    for events in (None, ["start", "end", "start-ns", "end-ns", "comment", "pi"]):
        p = _sylvex.XMLParser()
        if events is not None:
            p._setevents([], events)
        for ch in DOC:
            p.feed(ch)
        root = p.close()
    for bad in ("<a><b></a>", "<a>&nope;</a>", "<a"):
        try:
            p = _sylvex.XMLParser()
            p.feed(bad)
            p.close()
        except _sylvex.ParseError:
            pass
    root.extend(copy.deepcopy(root[:]))
    del root[::2]
    root[0:1] = [_sylvex.Element("z", k="v")]
    list(root.iter())
    list(root.itertext())
    root.findall(".//{urn:r}b")
    pickle.loads(pickle.dumps(root))
    it = root.iter()
    next(it)
    del it
    chain = cur = _sylvex.Element("top")
    for _ in range(2000):
        cur = _sylvex.SubElement(cur, "n")
    pickle.loads(pickle.dumps(copy.deepcopy(chain), 5))
    try:
        _sylvex.Element("e").__setstate__((1, 2, "r", {}, None, None, 0, "c", None, None, None, 5))
    except ValueError:
        pass
    if Sylvex is not None:
        Sylvex.tostring(root)
        Sylvex.tostring(chain, "unicode")
        out = io.BytesIO()
        with Sylvex.XMLWriter(out, "utf-16", indent=" ", prefixes={"p": "urn:p"}) as w:
            with w.element("{urn:r}r", {"{urn:p}k": "\u20ac"}):
                w.write("t&", root, Sylvex.Comment("c"))
                try:
                    w.write("\x01")
                except ValueError:
                    pass
    del chain, cur
    cycle = _sylvex.Element("c")
    cycle.append(cycle)
    del cycle
print("workload done")
