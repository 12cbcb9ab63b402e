"""The benchmark's ratios on several interpreters side by side, in callgrind
instruction counts (stable on a shared machine, where times are not).

    bench/versions.py [--python PATH ...] [--jobs N]

Each interpreter needs its normal build first (`PYTHON=PATH scripts/build`).
Every operation runs alone under callgrind in a fresh process, less a run
with the same imports and read; the instructions spent in the Expat the
interpreter's pyexpat carries are counted apart, since its version differs
between interpreters while Expat alone links the system's.
"""

import argparse
import copy
import gc
import os
import pickle
import re
import shutil
import site
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import workloads  # noqa: E402
from worker import CHUNK  # noqa: E402

OPS = (
    "base",
    "parse",
    "fromstring",
    "iterend",
    "iterclear",
    "pyobj",
    "tree",
    "deepcopy",
    "pickle",
    "tostring",
)

# (label, numerator, denominator, denominator's base run); "expat" is Expat alone.
RATIOS = (
    ("parse / Expat alone", "parse", "expat", None),
    ("pyexpat objects / parse", "pyobj", "parse", "base"),
    ("iterparse end / fromstring", "iterend", "fromstring", "base"),
    ("iterparse clear / fromstring", "iterclear", "fromstring", "base"),
    ("deepcopy / parse", "deepcopy", "parse", "tree"),
    ("pickle / parse", "pickle", "parse", "tree"),
    ("tostring / parse", "tostring", "parse", "tree"),
)


def operand(lib, path, op):
    """One operation after the common imports and read (the run of op "base")."""
    site.addsitedir(lib)
    import worker
    from xml.sylvex import Sylvex

    data = worker.read(path)
    if op in ("parse", "tree", "deepcopy", "pickle", "tostring"):
        root = worker.sylvex_parse(data, "memoryview")
        if op != "parse":
            gc.collect()  # "tree" stops here: the others are counted less this run
        if op == "deepcopy":
            copy.deepcopy(root)
        elif op == "pickle":
            pickle.loads(pickle.dumps(root, 5))
        elif op == "tostring":
            Sylvex.tostring(root, "utf-8")
    elif op == "fromstring":
        Sylvex.fromstring(data)
    elif op == "iterend":
        for _ in Sylvex.iterparse(path, ("end",)):
            pass
    elif op == "iterclear":
        root = None
        for event, elem in Sylvex.iterparse(path, ("start", "end")):
            if root is None:
                root = elem
            elif event == "end":
                elem.clear()
                if elem.tag == "record":
                    del root[:]
    elif op == "pyobj":
        worker.pyobj_parse(data)
    sys.stdout.flush()
    os._exit(0)  # the result is the count; skip releasing the trees


def costs_by_object(out_file):
    """Self instructions per object file from a callgrind output file."""
    names, per, obj, skip = {}, {}, None, False
    with open(out_file) as f:
        for line in f:
            c = line[0]
            if c.isdigit() or c in "+-*":
                if skip:  # the inclusive cost of a call, not self cost
                    skip = False
                    continue
                fields = line.split()
                if len(fields) > 1:
                    per[obj] = per.get(obj, 0) + int(fields[1])
            elif line.startswith(("ob=", "cob=")):
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m.group(2):
                    names[m.group(1)] = m.group(2)
                if c == "o":
                    obj = names[m.group(1)]
            elif line.startswith("calls="):
                skip = True
    return per


def callgrind(cmd, tmp, tag):
    out = os.path.join(tmp, tag + ".cg")
    proc = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
        capture_output=True,
        text=True,
    )
    totals = re.findall(r"Collected : (\d+)", proc.stderr)
    if proc.returncode != 0 or not totals:
        raise RuntimeError("%s: %s" % (tag, proc.stderr[-600:]))
    per = costs_by_object(out)
    os.unlink(out)
    expat = sum(
        v for k, v in per.items() if k and re.search(r"pyexpat|libexpat", os.path.basename(k))
    )
    return int(totals[0]), expat


def interpreter(python):
    # The real executable, not a launcher script: valgrind must see the interpreter.
    got = subprocess.run(
        [
            python,
            "-c",
            "import sys, pyexpat; print(sys.executable, '%d.%d' % sys.version_info[:2], "
            "sys.version.split()[0], pyexpat.EXPAT_VERSION)",
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    python, tag, version, expat = got.stdout.split()
    lib = os.path.join(
        os.environ.get("SYLVEX_BUILD_DIR", os.path.join(ROOT, "build")), tag + "-normal", "lib"
    )
    if not os.path.isdir(lib):
        sys.exit("no build for %s in %s: run PYTHON=%s scripts/build" % (version, lib, python))
    return python, version, expat, lib


def measure(pythons, path, jobs):
    from run import build_expat_program

    tmp = tempfile.mkdtemp(prefix="sylvex-versions-")
    try:
        info = [interpreter(python) for python in pythons]
        tasks = [("expat", "", [build_expat_program(), path, str(CHUNK), "1"])]
        for python, version, _, lib in info:
            for op in OPS:
                tasks.append(
                    (version, op, [python, os.path.abspath(__file__), "--operand", lib, path, op])
                )
        with ThreadPoolExecutor(jobs) as ex:
            counts = list(ex.map(lambda t: callgrind(t[2], tmp, "%s.%s" % t[:2]), tasks))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    got = {}
    for (version, op, _), count in zip(tasks, counts):
        got.setdefault(version, {})[op] = count
    return info, got


def table(info, got, elements):
    expat_alone = got["expat"][""][0]
    header = ["Python (pyexpat)", "parse Ir/el", "in Expat", "outside"] + [r[0] for r in RATIOS]
    rows, first = [], None
    for _, version, expat, _ in info:
        g = got[version]

        def net(op, base="base"):
            return g[op][0] - g[base][0]

        parse = net("parse")
        inside = g["parse"][1] - g["base"][1]
        ratios = []
        for _, num, den, base in RATIOS:
            if den == "expat":
                ratios.append(parse / expat_alone)
            else:
                ratios.append(net(num, base) / net(den))
        first = first or ratios
        cells = [
            "%s (%s)" % (version, expat.replace("expat_", "")),
            "%.0f" % (parse / elements),
            "%.0f" % (inside / elements),
            "%.0f" % ((parse - inside) / elements),
        ]
        for r, r0 in zip(ratios, first):
            change = r / r0 - 1
            cells.append("%.2fx %+.0f%%%s" % (r, 100 * change, " !" if abs(change) > 0.15 else ""))
        rows.append(cells)
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    lines = ["  ".join(c.ljust(w) for c, w in zip(row, widths)) for row in [header] + rows]
    lines.insert(1, "  ".join("-" * w for w in widths))
    lines.append("")
    lines.append(
        "Expat alone (system library, no-op handlers): %.0f Ir per element; %% is the change of each"
        " ratio against the first interpreter, ! past 15%%" % (expat_alone / elements)
    )
    return "\n".join(lines)


def count_elements(path):
    import pyexpat

    n = 0

    def start(name, attrs):
        nonlocal n
        n += 1

    parser = pyexpat.ParserCreate()
    parser.StartElementHandler = start
    with open(path, "rb") as f:
        parser.ParseFile(f)
    return n


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--operand":
        operand(*sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--python", action="append", help="an interpreter (repeat; default python3.9 to python3.13)"
    )
    ap.add_argument(
        "--size", type=int, default=5 * 1024 * 1024, help="records document size in bytes"
    )
    ap.add_argument("--jobs", type=int, default=2, help="callgrind runs at once")
    args = ap.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed")
    pythons = args.python or [
        p for p in (shutil.which("python3.%d" % m) for m in range(9, 14)) if p
    ]
    path = workloads.path_for("records", args.size)
    info, got = measure(pythons, path, args.jobs)
    elements = count_elements(path)
    print("records, %d bytes, %d elements" % (os.path.getsize(path), elements))
    print(table(info, got, elements))
    return 0


if __name__ == "__main__":
    sys.exit(main())
