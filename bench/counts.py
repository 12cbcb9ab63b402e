"""Instructions per element under callgrind for the operations a change to
the core must leave as they were: parse, iterparse(("end",)), tostring,
deepcopy and a pickle round trip, on the benchmark's 5 MB records.

Each operation runs alone in a fresh process; parse and iterparse are
counted less a run with the same imports and read, the others less the
parse that builds their tree. Run it before and after a change:

    scripts/counts                 # prints the table
    scripts/counts --save before   # also keeps it in bench/out/counts-before.json
    scripts/counts --against before
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

import workloads

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "worker.py")
MODES = ("base", "parse", "iterparse", "tostring", "deepcopy", "pickle")
# What each operation is counted less: the run that does all but it.
LESS = {"parse": "base", "iterparse": "base"}


def collected(lib, path, mode):
    out = os.path.join(workloads.OUT, "counts.%s.out" % mode)
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
    cmd += [os.path.realpath(sys.executable), WORKER, lib, "cg"]
    cmd.append(json.dumps({"path": path, "mode": mode}))
    proc = subprocess.run(cmd, capture_output=True, text=True, cwd=HERE)
    if proc.returncode != 0:
        raise SystemExit("callgrind %s failed:\n%s" % (mode, proc.stderr[-2000:]))
    for line in proc.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1]), json.loads(proc.stdout.strip().splitlines()[-1])
    raise SystemExit("callgrind %s: no count:\n%s" % (mode, proc.stderr[-2000:]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build tree holding _sylvex and xml.sylvex")
    ap.add_argument("--size", type=int, default=5_000_000, help="records document size")
    ap.add_argument("--save", metavar="NAME", help="keep the counts as NAME")
    ap.add_argument("--against", metavar="NAME", help="show the change from the counts NAME")
    args = ap.parse_args()
    lib = os.path.abspath(args.build)
    path = workloads.path_for("records", args.size)
    with concurrent.futures.ThreadPoolExecutor(len(MODES)) as ex:
        got = dict(zip(MODES, ex.map(lambda m: collected(lib, path, m), MODES)))
    elements = got["iterparse"][1]["elements"]
    per = {
        mode: (got[mode][0] - got[LESS.get(mode, "parse")][0]) / elements
        for mode in MODES
        if mode != "base"
    }
    old = None
    if args.against:
        with open(os.path.join(workloads.OUT, "counts-%s.json" % args.against)) as fh:
            old = json.load(fh)["per_element"]
    print("instructions per element, %d elements (Python %s)" % (elements, sys.version.split()[0]))
    for mode, value in per.items():
        line = "  %-10s %10.1f" % (mode, value)
        if old and mode in old:
            line += "   was %10.1f   %+.2f%%" % (old[mode], 100.0 * (value / old[mode] - 1))
        print(line)
    if args.save:
        with open(os.path.join(workloads.OUT, "counts-%s.json" % args.save), "w") as fh:
            json.dump({"elements": elements, "per_element": per}, fh, indent=1)


if __name__ == "__main__":
    main()
