"""One measurement in a fresh interpreter: `worker.py LIB TASK JSON-ARGS`.

Prints one JSON object on its last line of output. The driver runs every
measurement in its own process, so each starts from the same clean heap, a
crash costs one figure and not the run, and peak memory belongs to one task.
The cyclic collector stays on, as a user has it (the parse task can switch
it off to show its share); a collection is forced before each timed run so
that earlier garbage is not billed to it.
"""

import gc
import json
import os
import resource
import site
import sys
import time

CHUNK = 64 * 1024


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
    # Skip tearing down large trees at exit; the result is already out.
    os._exit(0)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss():
    """This process's peak resident size. VmHWM belongs to the address space
    made at exec; ru_maxrss would also count the forking parent's size."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


class CollectorClock:
    """The time the collector takes inside a with block, from gc.callbacks.
    Entering collects first, as timed() does, before the clock starts."""

    def __init__(self):
        self.collector, self.collections, self.full, self._start = 0.0, 0, 0, None

    def __enter__(self):
        gc.collect()
        gc.callbacks.append(self._tick)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self._tick)

    def _tick(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.collector += time.perf_counter() - self._start
            self.collections += 1
            self.full += info["generation"] == 2
            self._start = None


def timed(fn, *args):
    gc.collect()
    t0 = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - t0, result


# -- our side ----------------------------------------------------------------


def feed_mode():
    """64 KiB memoryview slices when feed takes buffers, else bytes slices."""
    import _sylvex

    p = _sylvex.XMLParser()
    try:
        p.feed(memoryview(b"<a/>"))
        p.close()
        return "memoryview"
    except TypeError:
        return "bytes"


def sylvex_parse(data, mode, positions=False):
    import _sylvex

    p = _sylvex.XMLParser(positions=True) if positions else _sylvex.XMLParser()
    view = memoryview(data) if mode == "memoryview" else data
    feed = p.feed
    for i in range(0, len(data), CHUNK):
        feed(view[i : i + CHUNK])
    return p.close()


def count_elements(root):
    n = 0
    for _ in root.iter():
        n += 1
    return n


# -- baselines ---------------------------------------------------------------


class Node:
    """The element a user would write without this project."""

    __slots__ = ("tag", "attrib", "text", "tail", "children")

    def __init__(self, tag, attrib):
        self.tag = tag
        self.attrib = attrib
        self.text = None
        self.tail = None
        self.children = []


def pyobj_parse(data):
    """A tree of Node objects from pyexpat callbacks, with universal names,
    text and tails, fed in the same 64 KiB pieces."""
    import pyexpat

    parser = pyexpat.ParserCreate(namespace_separator="}")
    parser.buffer_text = True
    parser.buffer_size = CHUNK
    names = {}
    stack = []
    pieces = []
    state = {"root": None, "last": None, "tail": False}

    def fixname(key):
        try:
            return names[key]
        except KeyError:
            name = names[key] = "{" + key if "}" in key else key
            return name

    def flush():
        text = "".join(pieces)
        pieces.clear()
        if state["tail"]:
            state["last"].tail = text
        elif state["last"] is not None:
            state["last"].text = text

    def start(tag, attrs):
        if pieces:
            flush()
        node = Node(fixname(tag), {fixname(k): v for k, v in attrs.items()} if attrs else {})
        if stack:
            stack[-1].children.append(node)
        else:
            state["root"] = node
        stack.append(node)
        state["last"] = node
        state["tail"] = False

    def end(tag):
        if pieces:
            flush()
        state["last"] = stack.pop()
        state["tail"] = True

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = pieces.append
    view = memoryview(data)
    for i in range(0, len(data), CHUNK):
        parser.Parse(view[i : i + CHUNK], False)
    parser.Parse(b"", True)
    return state["root"]


def pyobj_count(root):
    n, todo = 0, [root]
    while todo:
        node = todo.pop()
        n += 1
        todo.extend(node.children)
    return n


def minidom_parse(data):
    import xml.dom.minidom

    return xml.dom.minidom.parseString(data)


# -- tasks -------------------------------------------------------------------


def task_probe(args):
    """Which parts of our side exist and answer a tiny document correctly."""
    doc = b'<r xmlns:m="urn:m"><x a="1">t</x><y><x/></y><m:x/></r>'
    found = {}

    def check(name, fn):
        try:
            fn()
            found[name] = None
        except Exception as exc:  # anything missing or broken marks it unavailable
            found[name] = "%s: %s" % (type(exc).__name__, exc)

    def parser():
        import _sylvex

        p = _sylvex.XMLParser()
        p.feed(doc)
        root = p.close()
        assert root.tag == "r", root.tag

    def tree():
        import _sylvex

        p = _sylvex.XMLParser()
        p.feed(doc)
        return p.close()

    def iter_():
        got = [e.tag for e in tree().iter("x")]
        assert got == ["x", "x"], got

    def findall():
        root = tree()
        got = root.findall(".//x")
        assert got == list(root.iter("x")), got

    def tostring():
        from xml.sylvex import Sylvex

        out = Sylvex.tostring(tree(), "utf-8")
        assert isinstance(out, bytes) and out.startswith(b"<r"), out

    def iterparse():
        from xml.sylvex import Sylvex

        events = [
            (ev, el.tag) for ev, el in Sylvex.iterparse(args["path"], events=("start", "end"))
        ]
        assert events[0] == ("start", "r") and events[-1] == ("end", "r"), events

    check("parser", parser)
    check("iter", iter_)
    check("findall", findall)
    check("tostring", tostring)
    check("iterparse", iterparse)
    if found["parser"] is None:
        found["feed_mode"] = feed_mode()
    emit(found)


def task_parse(args):
    data = read(args["path"])
    who = args["who"]
    if not args.get("collector", True):
        gc.disable()
    if who == "sylvex":
        mode = feed_mode()
        fn = lambda: sylvex_parse(data, mode)  # noqa: E731
        count = count_elements if args.get("count") else None
    elif who == "pyobj":
        fn = lambda: pyobj_parse(data)  # noqa: E731
        count = pyobj_count
    else:
        fn = lambda: minidom_parse(data)  # noqa: E731
        count = lambda doc: len(doc.getElementsByTagName("*"))  # noqa: E731
    times, elements = [], None
    for _ in range(args["runs"]):
        t, root = timed(fn)
        times.append(t)
        if count is not None and elements is None:
            elements = count(root)
        del root
    emit({"times": times, "elements": elements, "peak": peak_rss()})


def task_tostring_vs_parse(args):
    from xml.sylvex import Sylvex

    data = read(args["path"])
    mode = feed_mode()
    parse_t, write_t, size = [], [], None
    root = None
    for _ in range(args["runs"]):
        root = None
        t, root = timed(sylvex_parse, data, mode)
        parse_t.append(t)
        t, out = timed(Sylvex.tostring, root, "utf-8")
        write_t.append(t)
        size = len(out)
        del out
    emit({"parse": parse_t, "tostring": write_t, "out_bytes": size, "in_bytes": len(data)})


def task_findall_vs_iter(args):
    data = read(args["path"])
    root = sylvex_parse(data, feed_mode())
    del data
    tag = args["tag"]
    f_t, i_t = [], []
    for _ in range(args["runs"]):
        t, found = timed(root.findall, ".//" + tag)
        f_t.append(t)
        t, listed = timed(lambda: list(root.iter(tag)))
        i_t.append(t)
        if found != listed:
            raise AssertionError("findall and iter disagree: %d vs %d" % (len(found), len(listed)))
        matches = len(found)
        del found, listed
    emit({"findall": f_t, "iter": i_t, "matches": matches})


EXPRESSION = ".//record[items/item/@qty > 90]"


def records_with_large_qty(root):
    """What EXPRESSION selects, written by hand: the records with an item
    whose qty is above 90 (qty read as a number, as the comparison does)."""
    found = []
    for rec in root.iter("record"):
        if rec is root:
            continue
        hit = False
        for items in rec:
            if items.tag == "items":
                for item in items:
                    if item.tag == "item":
                        qty = item.get("qty")
                        if qty is not None and float(qty) > 90:
                            hit = True
                            break
                if hit:
                    break
        if hit:
            found.append(rec)
    return found


def task_expression_vs_loop(args):
    data = read(args["path"])
    root = sylvex_parse(data, feed_mode())
    del data
    e_t, l_t = [], []
    for _ in range(args["runs"]):
        t, found = timed(root.findall, EXPRESSION)
        e_t.append(t)
        t, looped = timed(records_with_large_qty, root)
        l_t.append(t)
        if found != looped:
            raise AssertionError(
                "expression and loop disagree: %d vs %d" % (len(found), len(looped))
            )
        matches = len(found)
        del found, looped
    emit({"expression": e_t, "loop": l_t, "matches": matches, "expression_text": EXPRESSION})


META = "urn:sylvex:bench:meta"


def nth_item(root, n):
    found = []
    for items in root.iter("items"):
        seen = 0
        for c in items:
            if c.tag == "item":
                seen += 1
                if seen == n:
                    found.append(c)
                    break
    return found


# Each simple predicate with what it selects written by hand, as well as a
# user would: iter(tag), then get(), find() or the children.
PREDICATES = [
    (
        ".//record[@id='r0000500']",
        None,
        lambda root: [e for e in root.iter("record") if e.get("id") == "r0000500"],
    ),
    (
        ".//item[@qty]",
        None,
        lambda root: [e for e in root.iter("item") if e.get("qty") is not None],
    ),
    (
        ".//item[@qty='50']",
        None,
        lambda root: [e for e in root.iter("item") if e.get("qty") == "50"],
    ),
    (
        ".//record[code]",
        None,
        lambda root: [e for e in root.iter("record") if e.find("code") is not None],
    ),
    (
        ".//tags[tag='alpha']",
        None,
        lambda root: [
            e for e in root.iter("tags") if any(c.tag == "tag" and c.text == "alpha" for c in e)
        ],
    ),
    (".//item[2]", None, lambda root: nth_item(root, 2)),
    (
        ".//m:author[@role='editor']",
        {"m": META},
        lambda root: [e for e in root.iter("{%s}author" % META) if e.get("role") == "editor"],
    ),
]


def task_predicates_vs_loop(args):
    data = read(args["path"])
    root = sylvex_parse(data, feed_mode())
    del data
    out = {}
    for path, ns, loop in PREDICATES:
        p_t, l_t = [], []
        for _ in range(args["runs"]):
            t, found = timed(root.findall, path, ns)
            p_t.append(t)
            t, looped = timed(loop, root)
            l_t.append(t)
            if found != looped:
                raise AssertionError(
                    "%s and its loop disagree: %d vs %d" % (path, len(found), len(looped))
                )
            matches = len(found)
            del found, looped
        out[path] = {"findall": p_t, "loop": l_t, "matches": matches}
    emit(out)


def task_text_doc(args):
    """Parse against pyexpat + Python objects and tostring against
    minidom's toxml, interleaved, on one document of text beyond ASCII."""
    from xml.sylvex import Sylvex

    data = read(args["path"])
    mode = feed_mode()
    dom = minidom_parse(data)
    got = {"parse": [], "pyobj": [], "tostring": [], "toxml": []}
    for _ in range(args["runs"]):
        t, root = timed(sylvex_parse, data, mode)
        got["parse"].append(t)
        t, out = timed(Sylvex.tostring, root, "utf-8")
        got["tostring"].append(t)
        del out
        t, other = timed(pyobj_parse, data)
        got["pyobj"].append(t)
        del other
        t, out = timed(dom.toxml, "utf-8")
        got["toxml"].append(t)
        del out
        del root
    emit(got)


def non_ascii_pieces(root):
    """The texts, tails and attribute values beyond ASCII: what the parser
    decodes with its wide decoder."""
    pieces = []
    for e in root.iter():
        for value in [e.text, e.tail] + list(e.attrib.values()):
            if value and not value.isascii():
                pieces.append(value)
    return pieces


def task_cg_text(args):
    """Under callgrind (counting one function alone): mode "parse" parses
    the document, mode "decode" decodes the same pieces with the
    interpreter's own decoder, mode "tostring" serializes the tree; every
    mode parses, and mode "base" does nothing else."""
    from xml.sylvex import Sylvex

    data = read(args["path"])
    root = sylvex_parse(data, "memoryview")
    pieces = non_ascii_pieces(root)
    # Counted on the str, so that the decoder runs only where it is measured.
    chars = sum(len(p) - len(p.encode("ascii", "ignore")) for p in pieces)
    if args["mode"] == "decode":
        for piece in [p.encode() for p in pieces]:
            piece.decode("utf-8")
    elif args["mode"] == "tostring":
        Sylvex.tostring(root, "utf-8")
    emit({"non_ascii": chars})


def task_path_vs_fromstring(args):
    """Sylvex.parse(path) against fromstring of the same bytes (read before
    the clock), interleaved, with the collector's time in each."""
    from xml.sylvex import Sylvex

    path = args["path"]
    data = read(path)
    spent = [0.0, 0.0]

    def watch(phase, info):
        if phase == "start":
            spent[1] = time.perf_counter()
        else:
            spent[0] += time.perf_counter() - spent[1]

    gc.callbacks.append(watch)
    got = {"parse": [], "fromstring": [], "parse_gc": [], "fromstring_gc": []}
    for _ in range(args["runs"]):
        for name, fn in (
            ("parse", lambda: Sylvex.parse(path)),
            ("fromstring", lambda: Sylvex.fromstring(data)),
        ):
            gc.collect()
            spent[0] = 0.0
            t, result = timed(fn)
            got[name].append(t)
            got[name + "_gc"].append(spent[0])
            del result
    emit(got)


def task_xpath_rows(args):
    from xml.sylvex import Siftwork

    data = read(args["path"])
    root = sylvex_parse(data, feed_mode())
    del data
    times, values = {}, {}
    for expression in args["expressions"]:
        times[expression] = []
        for _ in range(args["runs"]):
            t, value = timed(Siftwork.evaluate, root, expression, args["namespaces"])
            times[expression].append(t)
        values[expression] = value
    emit({"times": times, "values": values})


def task_baseline_mem(args):
    import _sylvex  # noqa: F401  same imports as the iterparse task
    from xml.sylvex import Sylvex  # noqa: F401

    emit({"peak": peak_rss()})


def task_iterparse_mem(args):
    import _sylvex  # noqa: F401
    from xml.sylvex import Sylvex

    before = peak_rss()
    events, _ = stream_records(Sylvex, args["path"], args["record"], True)
    emit({"peak": peak_rss(), "before": before, "events": events})


def task_fromstring_mem(args):
    """Peak RSS of one fromstring of the whole file, against the RSS the
    input and the finished tree hold once it returns."""
    from xml.sylvex import Sylvex

    data = read(args["path"])
    gc.collect()
    before = current_rss()
    t0 = time.perf_counter()
    root = Sylvex.fromstring(data)
    took = time.perf_counter() - t0
    after = current_rss()
    emit(
        {
            "peak": peak_rss(),
            "before": before,
            "after": after,
            "seconds": took,
            "elements": count_elements(root),
        }
    )


def stream_records(Sylvex, path, record, clear):
    """The events iterparse reports over path. With clear, it reads as a streaming
    consumer does, dropping what it has handled: each element at its end, and the
    root's children after each record. Returns the number of events and the
    iterator, which holds the root: as fromstring's tree, it is released
    after the clock stops."""
    events = Sylvex.iterparse(path, stream_events(clear))
    return consume(events, record, clear), events


def stream_events(clear):
    """The events a streaming reader asks for: with clear, it needs each start."""
    return ("start", "end") if clear else ("end",)


def consume(events, record, clear):
    """The reader's loop of stream_records, over any (event, element) pairs."""
    n = 0
    root = None
    for event, elem in events:
        n += 1
        if not clear:
            continue
        if root is None:
            root = elem
        elif event == "end":
            elem.clear()
            if elem.tag == record:
                del root[:]
    return n


def task_leaf_mem_trace(args):
    held, root = traced_parse(args)
    emit({"bytes": held, "elements": count_elements(root)})


def task_leaf_mem_rss(args):
    data = read(args["path"])
    who = args["who"]
    if who == "sylvex":
        mode = feed_mode()
        fn, count = (lambda: sylvex_parse(data, mode)), count_elements
    else:
        fn, count = (lambda: pyobj_parse(data)), pyobj_count
    gc.collect()
    base = current_rss()
    root = fn()
    gc.collect()
    held = current_rss() - base
    emit({"bytes": held, "elements": count(root)})


def task_scale(args):
    """Parse, iterate, serialize, deep-copy and release one document, `runs` times."""
    import copy

    avail = args["avail"]
    data = read(args["path"])
    mode = feed_mode()
    if avail["tostring"]:
        from xml.sylvex import Sylvex
    phases = {"parse": [], "iterate": [], "serialize": [], "deepcopy": [], "release": []}
    for _ in range(args["runs"]):
        t, root = timed(sylvex_parse, data, mode)
        phases["parse"].append(t)
        if avail["iter"]:
            t, n = timed(count_elements, root)
            phases["iterate"].append(t)
            if n != args["elements"]:
                raise AssertionError("iterated %d elements, expected %d" % (n, args["elements"]))
        if avail["tostring"]:
            t, out = timed(Sylvex.tostring, root, "utf-8")
            phases["serialize"].append(t)
            del out
        t, twin = timed(copy.deepcopy, root)
        phases["deepcopy"].append(t)
        del twin
        gc.collect()
        t0 = time.perf_counter()
        del root
        phases["release"].append(time.perf_counter() - t0)
    emit(phases)


def task_iterparse_vs_parse(args):
    """iterparse over the file against fromstring of the same bytes,
    interleaved in one process. With clear, the reader clears each element at
    its end and empties the root after each record, as a streaming reader
    does; the events are ("start", "end") then, else ("end",)."""
    from xml.sylvex import Sylvex

    path, clear, record = args["path"], args["clear"], args["record"]
    data = read(path)

    parse_t, iter_t, count_t, n = [], [], [], None
    spent = {"collector": [], "collections": [], "full": []}
    for _ in range(args["runs"]):
        t, root = timed(Sylvex.fromstring, data)
        parse_t.append(t)
        del root
        if clear:
            count_t.append(timed(pyexpat_count_starts, path)[0])
        with CollectorClock() as clock:
            t0 = time.perf_counter()
            n, held = stream_records(Sylvex, path, record, clear)
            t = time.perf_counter() - t0
        del held
        iter_t.append(t)
        for k in spent:
            spent[k].append(getattr(clock, k))
    # The reader's own loop alone: the same events replayed from a list, each
    # carrying an empty element of its tag, so clearing costs only the calls.
    # Made after the runs above, whose collections must not traverse it.
    blank = {}
    replayed = [
        (event, blank.setdefault(elem.tag, Sylvex.Element(elem.tag)))
        for event, elem in Sylvex.iterparse(path, stream_events(clear))
    ]
    replay_t = [timed(consume, replayed, record, clear)[0] for _ in range(args["runs"])]
    emit(
        dict(
            spent, parse=parse_t, iterparse=iter_t, replay=replay_t, events=n, count_starts=count_t
        )
    )


def task_copy_vs_parse(args):
    """copy.deepcopy and a pickle round trip (protocol 5) of the parsed tree
    against the parse itself, interleaved in one process. The parse runs
    with no other tree alive; the copies run while their source is alive."""
    import copy
    import pickle

    data = read(args["path"])
    mode = feed_mode()
    times = {"parse": [], "deepcopy": [], "pickle": [], "dumps": []}
    size = None
    for _ in range(args["runs"]):
        t, root = timed(sylvex_parse, data, mode)
        times["parse"].append(t)
        t, twin = timed(copy.deepcopy, root)
        times["deepcopy"].append(t)
        del twin
        t, twin = timed(lambda tree=root: pickle.loads(pickle.dumps(tree, 5)))
        times["pickle"].append(t)
        del twin
        t, pickled = timed(pickle.dumps, root, 5)
        times["dumps"].append(t)
        size = len(pickled)
        del pickled, root
    emit(dict(times, pickled_bytes=size))


def traced_parse(args, positions=False):
    """The bytes (tracemalloc) the tree parsed from args["path"] holds, and the tree."""
    import tracemalloc

    data = read(args["path"])
    mode = feed_mode()
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    root = sylvex_parse(data, mode, positions)
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - base
    tracemalloc.stop()
    return held, root


def task_records_mem(args):
    """Memory a parsed tree holds (tracemalloc), and its element count."""
    held, root = traced_parse(args)
    emit({"bytes": held, "elements": count_elements(root)})


def task_positions(args):
    """Parse with positions against parse without, interleaved in one
    process, and the memory each tree holds (tracemalloc, measured apart)."""
    data = read(args["path"])
    mode = feed_mode()
    times = {"off": [], "on": []}
    for _ in range(args["runs"]):
        for key in ("off", "on"):
            t, root = timed(sylvex_parse, data, mode, key == "on")
            times[key].append(t)
            del root
            gc.collect()
    held_off, root = traced_parse(args)
    elements = count_elements(root)
    del root
    gc.collect()
    held_on, root = traced_parse(args, True)
    if root.sourceline is None:
        raise AssertionError("no positions recorded")
    emit(dict(times, bytes_off=held_off, bytes_on=held_on, elements=elements))


def pyexpat_plain(data):
    """pyexpat with a plain character-data handler that keeps every piece."""
    import pyexpat

    parser = pyexpat.ParserCreate(namespace_separator="}")
    pieces = []
    parser.CharacterDataHandler = pieces.append
    view = memoryview(data)
    for i in range(0, len(data), CHUNK):
        parser.Parse(view[i : i + CHUNK], False)
    parser.Parse(b"", True)
    return pieces


def pyexpat_count_starts(path):
    """pyexpat reading the file with a handler that only counts start tags:
    the least a streaming reader in Python can pay."""
    import pyexpat

    count = [0]

    def start(name, attrs):
        count[0] += 1

    parser = pyexpat.ParserCreate()
    parser.StartElementHandler = start
    with open(path, "rb") as f:
        parser.ParseFile(f)
    return count[0]


def task_entity_text(args):
    """One element whose text is broken up by entity references: our parse
    against pyexpat with a plain handler, interleaved in one process."""
    data = read(args["path"])
    mode = feed_mode()
    ours, theirs, length = [], [], None
    for _ in range(args["runs"]):
        t, root = timed(sylvex_parse, data, mode)
        ours.append(t)
        length = len(root.text)
        del root
        t, pieces = timed(pyexpat_plain, data)
        theirs.append(t)
        if len("".join(pieces)) != length:
            raise AssertionError("text lengths differ: %d vs %d" % (length, len("".join(pieces))))
        del pieces
    emit({"sylvex": ours, "pyexpat": theirs, "length": length})


def task_faithful_vs_plain(args):
    """Sylvex.parse of the same bytes, plain and faithful, interleaved in one
    process; then the memory each tree holds (tracemalloc), one at a time."""
    import io
    import tracemalloc

    from xml.sylvex import Sylvex

    data = read(args["path"])
    times = {"plain": [], "faithful": []}
    for _ in range(args["runs"]):
        for kind in ("plain", "faithful"):
            t, doc = timed(lambda: Sylvex.parse(io.BytesIO(data), faithful=kind == "faithful"))
            times[kind].append(t)
            del doc
    held = {}
    for kind in ("plain", "faithful"):
        gc.collect()
        tracemalloc.start()
        base = tracemalloc.get_traced_memory()[0]
        doc = Sylvex.parse(io.BytesIO(data), faithful=kind == "faithful")
        gc.collect()
        held[kind] = tracemalloc.get_traced_memory()[0] - base
        tracemalloc.stop()
        elements = count_elements(doc.getroot())
        del doc
    emit(dict(times, held=held, elements=elements))


def task_cg(args):
    """The operation alone, for instruction counts under callgrind: the run
    of mode "base" (same imports, same read) is subtracted from the others."""
    from xml.sylvex import Sylvex

    path, mode = args["path"], args["mode"]
    data = read(path)
    elements = 0
    if mode == "parse":
        # Counted by the iterparse run, so that counting costs nothing here.
        # The tree stays: emit ends the process without releasing it.
        root = sylvex_parse(data, "memoryview")  # noqa: F841
    elif mode == "positions":
        root = sylvex_parse(data, "memoryview", True)  # noqa: F841
    elif mode == "faithful":
        import io

        root = Sylvex.parse(io.BytesIO(data), faithful=True)  # noqa: F841
    elif mode == "iterparse":
        # What a streaming reader does with ("end",): look at each element.
        for _ in Sylvex.iterparse(path, ("end",)):
            elements += 1
    elif mode in ("tostring", "deepcopy", "pickle"):
        # Each is counted less the "parse" run that builds its tree.
        import copy
        import pickle

        root = sylvex_parse(data, "memoryview")
        if mode == "tostring":
            out = Sylvex.tostring(root, "utf-8")  # noqa: F841
        elif mode == "deepcopy":
            out = copy.deepcopy(root)  # noqa: F841
        else:
            out = pickle.loads(pickle.dumps(root, pickle.HIGHEST_PROTOCOL))  # noqa: F841
    emit({"elements": elements})


TASKS = {
    "probe": task_probe,
    "parse": task_parse,
    "tostring_vs_parse": task_tostring_vs_parse,
    "findall_vs_iter": task_findall_vs_iter,
    "expression_vs_loop": task_expression_vs_loop,
    "xpath_rows": task_xpath_rows,
    "predicates_vs_loop": task_predicates_vs_loop,
    "text_doc": task_text_doc,
    "path_vs_fromstring": task_path_vs_fromstring,
    "cg_text": task_cg_text,
    "baseline_mem": task_baseline_mem,
    "iterparse_mem": task_iterparse_mem,
    "fromstring_mem": task_fromstring_mem,
    "leaf_mem_trace": task_leaf_mem_trace,
    "leaf_mem_rss": task_leaf_mem_rss,
    "scale": task_scale,
    "iterparse_vs_parse": task_iterparse_vs_parse,
    "records_mem": task_records_mem,
    "entity_text": task_entity_text,
    "cg": task_cg,
    "positions": task_positions,
    "faithful_vs_plain": task_faithful_vs_plain,
    "copy_vs_parse": task_copy_vs_parse,
}


# The writing figures' tasks (bench/writing.py), each result with the peak RSS.
import writing  # noqa: E402

TASKS.update(
    {
        name: (lambda fn: lambda args: emit(dict(fn(args), peak=peak_rss())))(fn)
        for name, fn in writing.TASKS.items()
    }
)


def main():
    lib, task, args = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    site.addsitedir(lib)  # processes xml-sylvex.pth like an installed copy
    TASKS[task](args)


if __name__ == "__main__":
    main()
