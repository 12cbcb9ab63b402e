"""Worker tasks of the writing figures: XMLWriter record by record against
one tostring of the whole tree and against the standard library's SAX
generator, its memory over a long output, and an iterparse filter.

The records come from the records document as plain data (tag, attributes,
text, tail, children), read before any clock starts: each contender makes
its output from the same data, as a program exporting from a database
would.
"""

import gc
import io
import os
import time

import workloads

PREFIXES = {"m": workloads.META_NS, "g": workloads.GEO_NS}


def as_data(elem):
    return (elem.tag, dict(elem.attrib), elem.text, elem.tail, [as_data(c) for c in elem])


def load_records(Sylvex, path):
    root = Sylvex.parse(path).getroot()
    return (root.tag, dict(root.attrib), root.text), [as_data(rec) for rec in root]


def build(Sylvex, data, parent=None):
    """One record as Elements, the way a program makes it."""
    tag, attrib, text, tail, children = data
    elem = Sylvex.Element(tag, attrib) if parent is None else Sylvex.SubElement(parent, tag, attrib)
    elem.text = text
    elem.tail = tail
    for child in children:
        build(Sylvex, child, elem)
    return elem


def by_writer(Sylvex, head, records, out):
    tag, attrib, text = head
    with Sylvex.XMLWriter(out, prefixes=PREFIXES) as w:
        with w.element(tag, attrib):
            w.write(text)
            for rec in records:
                w.write(build(Sylvex, rec))


def by_blocks(Sylvex, head, records, out):
    """Element by element: a block for each element, text and tails as str."""
    tag, attrib, text = head
    with Sylvex.XMLWriter(out, prefixes=PREFIXES) as w:

        def emit(data):
            tag, attrib, text, tail, children = data
            with w.element(tag, attrib):
                if text:
                    w.write(text)
                for child in children:
                    emit(child)
            if tail:
                w.write(tail)

        with w.element(tag, attrib):
            w.write(text)
            for rec in records:
                emit(rec)


def by_tree(Sylvex, head, records, out):
    tag, attrib, text = head
    root = Sylvex.Element(tag, attrib)
    root.text = text
    for rec in records:
        root.append(build(Sylvex, rec))
    out.write(Sylvex.tostring(root, "utf-8", prefixes=PREFIXES))
    return root  # released after the clock stops


def sax_names(data):
    """The records with (uri, local) names for the SAX generator's namespace
    calls, made before its clock starts (a favour to it)."""

    def split(name):
        return tuple(name[1:].split("}")) if name[:1] == "{" else (None, name)

    tag, attrib, text, tail, children = data
    return (
        split(tag),
        {split(k): v for k, v in attrib.items()},
        text,
        tail,
        [sax_names(c) for c in children],
    )


def by_sax(head, records, out):
    """The SAX generator element by element, its prefixes declared on the
    root as the others' are."""
    from xml.sax.saxutils import XMLGenerator
    from xml.sax.xmlreader import AttributesNSImpl

    gen = XMLGenerator(out, "utf-8", short_empty_elements=True)
    for prefix, uri in PREFIXES.items():
        gen.startPrefixMapping(prefix, uri)
    tag, attrib, text = head
    root = (None, tag)
    gen.startElementNS(root, None, AttributesNSImpl({(None, k): v for k, v in attrib.items()}, {}))
    gen.characters(text or "")

    def emit(data):
        tag, attrib, text, tail, children = data
        gen.startElementNS(tag, None, AttributesNSImpl(attrib, {}))
        if text:
            gen.characters(text)
        for child in children:
            emit(child)
        gen.endElementNS(tag, None)
        if tail:
            gen.characters(tail)

    for rec in records:
        emit(rec)
    gen.endElementNS(root, None)


def timed(fn, *args):
    gc.collect()
    t0 = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t0, result


def task_writer_vs_tree(args):
    """XMLWriter record by record, one tostring of the whole tree, the SAX
    generator and XMLWriter element by element, interleaved; all write to
    /dev/null. The three of this library must write the same bytes."""
    from xml.sylvex import Sylvex

    head, records = load_records(Sylvex, args["path"])
    sax_records = [sax_names(rec) for rec in records]
    a, b, c = io.BytesIO(), io.BytesIO(), io.BytesIO()
    by_writer(Sylvex, head, records, a)
    by_tree(Sylvex, head, records, b)
    by_blocks(Sylvex, head, records, c)
    same = a.getvalue() == b.getvalue() == c.getvalue()
    size = len(a.getvalue())
    del a, b, c
    times = {"writer": [], "tree": [], "sax": [], "blocks": []}
    with open(os.devnull, "wb") as null, open(os.devnull, "w", encoding="utf-8") as text_null:
        for i in range(args["runs"]):
            times["writer"].append(timed(by_writer, Sylvex, head, records, null)[0])
            t, root = timed(by_tree, Sylvex, head, records, null)
            times["tree"].append(t)
            del root
            if i < args["sax_runs"]:
                times["sax"].append(timed(by_sax, head, sax_records, text_null)[0])
                times["blocks"].append(timed(by_blocks, Sylvex, head, records, null)[0])
    return dict(times, same=same, out_bytes=size, records=len(records))


class Counting:
    """A sink that counts and drops what it is given."""

    def __init__(self):
        self.n = 0

    def write(self, data):
        self.n += len(data)


def task_writer_mem(args):
    """(The worker adds the peak RSS.) A process writing args["bytes"] of records through XMLWriter
    (the records of a small document, over and over), or with baseline only
    the same imports and records."""
    from xml.sylvex import Sylvex

    head, records = load_records(Sylvex, args["path"])
    written = 0
    if not args.get("baseline"):
        sink = Counting()
        with Sylvex.XMLWriter(sink, prefixes=PREFIXES) as w:
            with w.element(head[0], head[1]):
                while sink.n < args["bytes"]:
                    for rec in records:
                        w.write(build(Sylvex, rec))
        written = sink.n
    return {"written": written}


def filter_records(Sylvex, path, out):
    """iterparse in, a change to each record, XMLWriter out; each handled
    record leaves the tree."""
    events = Sylvex.iterparse(path, ("start", "end"))
    _, root = next(events)
    n = 0
    with Sylvex.XMLWriter(out, prefixes={"m": workloads.META_NS}) as w:
        with w.element(root.tag, dict(root.attrib)):
            for event, elem in events:
                if event == "end" and elem.tag == "record":
                    elem.set("checked", "yes")
                    w.write(elem)
                    del root[:]
                    n += 1
    return n


def task_filter_vs_parse(args):
    from xml.sylvex import Sylvex

    path = args["path"]
    parse_t, filter_t, n = [], [], 0
    with open(os.devnull, "wb") as null:
        for _ in range(args["runs"]):
            t, doc = timed(Sylvex.parse, path)
            parse_t.append(t)
            del doc
            t, n = timed(filter_records, Sylvex, path, null)
            filter_t.append(t)
    return {"parse": parse_t, "filter": filter_t, "records": n}


TASKS = {
    "writer_vs_tree": task_writer_vs_tree,
    "writer_mem": task_writer_mem,
    "filter_vs_parse": task_filter_vs_parse,
}
