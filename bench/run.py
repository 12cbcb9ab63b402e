"""Sylvex benchmark suite: every figure is a ratio measured side by side.

    python3.9 bench/run.py --build build/normal/lib [--smoke]

(scripts/bench builds first and runs this.) Each measurement runs in a fresh
worker process (bench/worker.py); contenders are interleaved round by round
and each figure takes the minimum of its repetitions, because on a shared
machine interference only ever adds time. Prints a table of figures with
their targets and verdicts, and writes the raw numbers to bench/out/.
"""

import argparse
import json
import os
import platform
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

WORKER = os.path.join(HERE, "worker.py")
EXPAT_SRC = os.path.join(HERE, "expat_noop.c")
LIBXML2_WORKER = os.path.join(HERE, "libxml2_worker.py")
# Debian's libxml2 binding lives only in the system interpreter.
LIBXML2_PYTHON = "/usr/bin/python3"
CHUNK = 64 * 1024

# Sizes and repetitions. "rounds" interleave the contenders; "runs" are
# repetitions inside one worker process.
FULL = {
    # Every records figure is measured at both sizes: a cost that grows
    # faster than the input shows as a larger ratio at the larger size.
    "records": (5 * 2**20, 50 * 2**20),
    "entity": 6 * 2**20,
    "leaves": 1_000_000,
    "deep": 100_000,
    "wide": 1_000_000,
    "parse_rounds": 5,
    "slow_rounds": 3,
    "runs": {"expat": 3, "sylvex": 2, "pyobj": 1, "minidom": 1},
    "tostring_runs": 5,
    "findall_runs": 7,
    "text": 5 * 2**20,
    "text_runs": 5,
    "records_huge": 100 * 2**20,
    "path_runs": 3,
    "iterparse_runs": 3,
    "entity_runs": 5,
    "copy_runs": 5,
    "positions_runs": 5,
    "scale_rounds": 3,
    "scale_runs": 2,
    "cli_doc": 5 * 2**20,
    "cli_copies": 12,
    "cli_rounds": 3,
    "fromstring_mem": 100 * 2**20,
    "writer_runs": 3,
    "writer_bytes": 10**9,
    "timeout": 900,
}
SMOKE = {
    "records": (64 * 1024, 256 * 1024),
    "entity": 64 * 1024,
    "leaves": 5_000,
    "deep": 1_000,
    "wide": 10_000,
    "parse_rounds": 1,
    "slow_rounds": 1,
    "runs": {"expat": 1, "sylvex": 1, "pyobj": 1, "minidom": 1},
    "tostring_runs": 1,
    "findall_runs": 1,
    "text": 64 * 1024,
    "text_runs": 1,
    "records_huge": 512 * 1024,
    "path_runs": 1,
    "iterparse_runs": 1,
    "entity_runs": 1,
    "copy_runs": 1,
    "positions_runs": 1,
    "scale_rounds": 1,
    "scale_runs": 1,
    "cli_doc": 64 * 1024,
    "cli_copies": 12,
    "cli_rounds": 1,
    "fromstring_mem": 256 * 1024,
    "writer_runs": 1,
    "writer_bytes": 2 * 10**6,
    "timeout": 60,
}

RECORD_TAG = "record"
FIND_TAG = "item"
# Path-language rows, side by side with libxml2's XPath (Debian's
# python3-libxml2, in the system interpreter) on the same document.
LIBXML2_PYTHON = "/usr/bin/python3"
LIBXML2_XPATH = os.path.join(HERE, "libxml2_xpath.py")
XPATH_ROWS = [
    ("count(.//item[position() mod 2 = 0])", "positional predicate"),
    ("sum(.//item/@qty)", "sum of attributes"),
    ("count(.//item[@qty > 50])", "attribute predicate"),
    ("count(.//record[title = 'x'])", "text predicate"),
    ("count(.//item/ancestor::*)", "ancestor axis"),
    ("count(.//item/following-sibling::*[1])", "following-sibling axis"),
    ("count(.//item/preceding::*[1])", "preceding axis"),
]
MB = 1_000_000


class Failed(Exception):
    """A measurement that ran and broke (as opposed to an API not there yet)."""


class Unavailable(Exception):
    """A part of our side that is not built yet."""


# -- running workers ---------------------------------------------------------


def tail(text, lines=6):
    return " | ".join(text.strip().splitlines()[-lines:])


def run_child(cmd, timeout, label):
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=HERE)
    except subprocess.TimeoutExpired:
        raise Failed("%s timed out after %ds" % (label, timeout)) from None
    if proc.returncode != 0:
        how = "signal %d" % -proc.returncode if proc.returncode < 0 else "exit %d" % proc.returncode
        raise Failed("%s (%s): %s" % (label, how, tail(proc.stderr)))
    try:
        return json.loads(proc.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise Failed("no result from %s: %s" % (label, tail(proc.stdout + proc.stderr))) from None


class Runner:
    def __init__(self, lib, cfg):
        self.lib = lib
        self.cfg = cfg

    def worker(self, task, **args):
        return run_child(
            [sys.executable, WORKER, self.lib, task, json.dumps(args)], self.cfg["timeout"], task
        )


def build_expat_program():
    """Compiles the no-op Expat program into bench/out/ when it is missing or stale."""
    exe = os.path.join(workloads.OUT, "expat_noop")
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(EXPAT_SRC):
        return exe
    cc = os.environ.get("CC", "cc")
    cmd = [cc, "-O2", "-Wall", "-Wextra", "-o", exe + ".tmp", EXPAT_SRC, "-lexpat"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise Failed("cannot build the Expat program: %s" % tail(proc.stderr))
    os.replace(exe + ".tmp", exe)
    return exe


# -- figures -----------------------------------------------------------------


class Figure:
    """One row of the table: a measured value against a target."""

    def __init__(self, name, target, op, limit, unit="x"):
        self.name, self.target, self.op, self.limit, self.unit = name, target, op, limit, unit
        self.value = None
        self.status = None  # None while unmeasured; else "met", "MISSED", "unavailable", "error"
        self.reason = ""

    def measured(self, value):
        self.value = value
        ok = value <= self.limit if self.op == "<=" else value >= self.limit
        self.status = "met" if ok else "MISSED"

    def info(self, value):
        self.value = value
        self.status = "info"

    def shown(self):
        if self.value is None:
            return "-"
        if self.unit == "x":
            return "%.2fx" % self.value
        if self.unit == "MB":
            return "%.1f MB" % self.value
        return "%.0f %s" % (self.value, self.unit)


def interleave(plan, rounds_of):
    """Runs each contender's worker once per round, round-robin, collecting times.

    plan: {name: callable returning a list of times}; rounds_of: {name: rounds}.
    Returns {name: [times]} for those that ran and {name: message} for failures.
    """
    times = {name: [] for name in plan}
    extra = {}
    failed = {}
    for r in range(max(rounds_of.values())):
        for name, fn in plan.items():
            if name in failed or r >= rounds_of[name]:
                continue
            try:
                got = fn()
            except Failed as exc:
                failed[name] = str(exc)
                continue
            times[name].extend(got["times"])
            extra[name] = got
    return times, extra, failed


def mark(figs, status, reason):
    for f in figs:
        if f.status is None:
            f.status, f.reason = status, reason


class Suite:
    def __init__(self, lib, smoke):
        self.cfg = SMOKE if smoke else FULL
        self.smoke = smoke
        self.runner = Runner(lib, self.cfg)
        self.figures = []
        self.details = []
        self.raw = {}
        self.avail = {}

    def fig(self, *args, **kwargs):
        f = Figure(*args, **kwargs)
        self.figures.append(f)
        return f

    def note(self, text):
        self.details.append(text)

    def need(self, *parts):
        for p in parts:
            if self.avail.get(p) is not None:
                raise Unavailable("%s: %s" % (p, self.avail[p]))

    # Each section fills its figures, and marks those it could not measure.
    def section(self, figs, fn):
        try:
            fn()
        except Unavailable as exc:
            mark(figs, "unavailable", str(exc))
        except Failed as exc:
            mark(figs, "error", str(exc))
        mark(figs, "unavailable", "not measured")

    def probe(self):
        probe_doc = os.path.join(workloads.OUT, "probe.xml")
        with open(probe_doc, "wb") as f:
            f.write(b'<r xmlns:m="urn:m"><x a="1">t</x><y><x/></y><m:x/></r>')
        try:
            self.avail = self.runner.worker("probe", path=probe_doc)
        except Failed as exc:
            self.avail = {
                k: "probe failed: %s" % exc
                for k in ("parser", "iter", "findall", "tostring", "iterparse")
            }
        if self.avail.get("parser") is not None:
            for k in ("iter", "findall", "tostring", "iterparse"):
                self.avail[k] = self.avail[k] if self.avail[k] else "needs the parser"
        self.raw["available"] = self.avail

    def paths(self):
        c = self.cfg
        t0 = time.perf_counter()
        small, large = c["records"]
        self.doc = {
            "records": workloads.path_for("records", large),
            "records_small": workloads.path_for("records", small),
            "entity": workloads.path_for("entity", c["entity"]),
            "leaves": workloads.path_for("leaves", c["leaves"]),
            "deep": workloads.path_for("deep", c["deep"]),
            "deep2": workloads.path_for("deep", 2 * c["deep"]),
            "deep4": workloads.path_for("deep", 4 * c["deep"]),
            "wide": workloads.path_for("wide", c["wide"]),
            "wide2": workloads.path_for("wide", 2 * c["wide"]),
            "wide4": workloads.path_for("wide", 4 * c["wide"]),
            "records_fromstring": workloads.path_for("records", c["fromstring_mem"]),
        }
        for script in ("cjk", "cyrillic", "latin"):
            self.doc["text-" + script] = workloads.path_for("text-" + script, c["text"])
        self.doc["records_huge"] = workloads.path_for("records", c["records_huge"])
        self.doc["catalog"] = workloads.path_for("catalog", c["records"][0])
        took = time.perf_counter() - t0
        if took > 1:
            self.note("generated workloads in %.1fs (cached in bench/out/)" % took)

    # -- parse figures -------------------------------------------------------

    def label(self, key):
        size = os.path.getsize(self.doc[key])
        return ("%.0f MB" % (size / MB)) if size >= MB else ("%.0f KB" % (size / 1000))

    def parse_section(self, key, minidom=False):
        c = self.cfg
        label = self.label(key) + " records"
        f_expat = self.fig(
            "parse to tree vs Expat alone (%s)" % label, "<= 2.0x the time", "<=", 2.0
        )
        f_pyobj = self.fig("  parse vs pyexpat + Python objects", ">= 5x faster", ">=", 5.0)
        f_dom = (
            self.fig("  parse vs xml.dom.minidom", ">= 10x faster", ">=", 10.0) if minidom else None
        )
        # The collector's share, shown apart: with it off, what remains is the
        # builder's own work.
        f_expat_off = self.fig("  (collector off) vs Expat alone", "info", "<=", 0)
        f_pyobj_off = self.fig("  (collector off) vs pyexpat + Python objects", "info", ">=", 0)
        # The baseline's own distance from Expat: the pyexpat ratio can only be
        # met while the parse stays within a fifth of it.
        f_pyobj_expat = self.fig("  pyexpat + Python objects vs Expat alone", "info", "<=", 0)
        figs = [
            f
            for f in (f_expat, f_pyobj, f_dom, f_expat_off, f_pyobj_off, f_pyobj_expat)
            if f is not None
        ]
        names = {
            "expat": "Expat alone (C, no-op handlers)",
            "sylvex": "XMLParser feed + close",
            "pyobj": "pyexpat + Python objects",
            "minidom": "xml.dom.minidom",
            "sylvex_off": "XMLParser feed + close, collector off",
            "pyobj_off": "pyexpat + Python objects, collector off",
        }

        def body():
            path = self.doc[key]
            plan, rounds = {}, {}
            try:
                exe = build_expat_program()
                plan["expat"] = lambda: run_child(
                    [exe, path, str(CHUNK), str(c["runs"]["expat"])], c["timeout"], "expat_noop"
                )
                rounds["expat"] = c["parse_rounds"]
            except Failed as exc:
                f_expat.status, f_expat.reason = "error", str(exc)
                f_expat_off.status, f_expat_off.reason = "error", str(exc)
            have_ours = self.avail.get("parser") is None
            count = self.avail.get("iter") is None
            for name, who, collector in (
                ("sylvex", "sylvex", True),
                ("pyobj", "pyobj", True),
                ("minidom", "minidom", True),
                ("sylvex_off", "sylvex", False),
                ("pyobj_off", "pyobj", False),
            ):
                if who == "sylvex" and not have_ours or who == "minidom" and not minidom:
                    continue
                plan[name] = lambda who=who, collector=collector: self.runner.worker(
                    "parse",
                    who=who,
                    path=path,
                    runs=c["runs"][who],
                    count=count,
                    collector=collector,
                )
                rounds[name] = c["parse_rounds"] if who == "sylvex" else c["slow_rounds"]
            times, extra, failed = interleave(plan, rounds)
            self.raw["parse " + label] = {"times": times, "failed": failed}
            best = {k: min(v) for k, v in times.items() if v}
            for k, v in sorted(best.items(), key=lambda kv: kv[1]):
                more = (
                    extra[k].get("expat")
                    if k == "expat"
                    else "peak RSS %.0f MB" % (extra[k]["peak"] / MB)
                )
                self.note(
                    "parse %s, %s: %.3fs (min of %d), %s"
                    % (label, names[k], v, len(times[k]), more)
                )
            for k, msg in failed.items():
                self.note("parse %s, %s failed: %s" % (label, names[k], msg))
            # The trees must hold every element the plain Expat run saw.
            want = extra.get("expat", {}).get("elements")
            for k in plan:
                got = extra.get(k, {}).get("elements")
                if k != "expat" and want is not None and got is not None and got != want:
                    raise Failed("%s built %d elements, Expat saw %d" % (names[k], got, want))
            if not have_ours:
                raise Unavailable("parser: %s" % self.avail["parser"])
            for k in ("sylvex", "sylvex_off"):
                if k in failed:
                    raise Failed(failed[k])
            self.note(
                "our parse feeds 64 KiB %s slices; minidom parses the whole bytes"
                % self.avail["feed_mode"]
            )
            for f, ours, expat in (
                (f_expat, "sylvex", "expat"),
                (f_expat_off, "sylvex_off", "expat"),
                (f_pyobj_expat, "pyobj", "expat"),
            ):
                if expat in best and ours in best:
                    (f.measured if f.target != "info" else f.info)(best[ours] / best[expat])
            for f, ours, theirs in (
                (f_pyobj, "sylvex", "pyobj"),
                (f_dom, "sylvex", "minidom"),
                (f_pyobj_off, "sylvex_off", "pyobj_off"),
            ):
                if f is None:
                    continue
                if theirs in best:
                    (f.measured if f.target != "info" else f.info)(best[theirs] / best[ours])
                else:
                    f.status, f.reason = "error", failed.get(theirs, "")

        self.section(figs, body)

    def catalog_section(self):
        """Parse of a namespaced catalog (a default namespace, prefixed
        attributes) against Expat alone, interleaved."""
        c = self.cfg
        label = self.label("catalog")
        f = self.fig(
            "parse to tree vs Expat alone (%s namespaced catalog)" % label,
            "<= 2.0x the time",
            "<=",
            2.0,
        )

        def body():
            self.need("parser")
            path = self.doc["catalog"]
            exe = build_expat_program()
            plan = {
                "expat": lambda: run_child(
                    [exe, path, str(CHUNK), str(c["runs"]["expat"])], c["timeout"], "expat_noop"
                ),
                "sylvex": lambda: self.runner.worker(
                    "parse", who="sylvex", path=path, runs=c["runs"]["sylvex"], count=False
                ),
            }
            times, _, failed = interleave(
                plan, {"expat": c["parse_rounds"], "sylvex": c["parse_rounds"]}
            )
            if failed:
                raise Failed("; ".join("%s: %s" % kv for kv in failed.items()))
            self.raw["catalog"] = times
            a, b = min(times["sylvex"]), min(times["expat"])
            self.note(
                "catalog %s: parse %.4fs, Expat alone %.4fs (min of %d interleaved)"
                % (label, a, b, len(times["sylvex"]))
            )
            f.measured(a / b)

        self.section([f], body)

    def iterparse_ratio_section(self, key):
        label = self.label(key)
        f_end = self.fig('iterparse(("end",)) vs fromstring (%s)' % label, "<= 1.25x", "<=", 1.25)
        # What the interpreter's collector takes of the loop: every element an
        # event hands out is tracked, and the full collections grow with the tree.
        f_end_gc = self.fig('  iterparse(("end",)) less the collector\'s time', "info", "<=", 0)
        # The reader's own Python loop, which fromstring does not have.
        f_end_loop = self.fig("  the reader's loop alone, over the same events", "info", "<=", 0)
        f_clear = self.fig(
            'iterparse(("start", "end")), clearing, vs fromstring (%s)' % label,
            "<= 1.25x",
            "<=",
            1.25,
        )
        f_clear_gc = self.fig("  clearing, less the collector's time", "info", "<=", 0)
        f_clear_loop = self.fig("  the reader's loop alone, over the same events", "info", "<=", 0)
        f_clear_count = self.fig(
            "iterparse, clearing, vs pyexpat counting start tags (%s)" % label,
            "<= 1.15x",
            "<=",
            1.15,
        )

        def body():
            self.need("parser", "iterparse")
            for f, f_gc, f_loop, clear in (
                (f_end, f_end_gc, f_end_loop, False),
                (f_clear, f_clear_gc, f_clear_loop, True),
            ):
                got = self.runner.worker(
                    "iterparse_vs_parse",
                    path=self.doc[key],
                    clear=clear,
                    record=RECORD_TAG,
                    runs=self.cfg["iterparse_runs"],
                )
                self.raw["iterparse %s %s" % (label, clear)] = got
                p, i = min(got["parse"]), min(got["iterparse"])
                k = got["iterparse"].index(i)
                self.note(
                    "iterparse %s%s: %.3fs for %d events, %.3fs of it in %d collections (%d full); "
                    "fromstring %.3fs (min of %d, interleaved)"
                    % (
                        label,
                        ", clearing" if clear else "",
                        i,
                        got["events"],
                        got["collector"][k],
                        got["collections"][k],
                        got["full"][k],
                        p,
                        len(got["parse"]),
                    )
                )
                f.measured(i / p)
                f_gc.info(min(t - g for t, g in zip(got["iterparse"], got["collector"])) / p)
                f_loop.info(min(got["replay"]) / p)
                if clear:
                    self.note(
                        "pyexpat counting start tags over %s: %.3fs (min of %d, interleaved)"
                        % (label, min(got["count_starts"]), len(got["count_starts"]))
                    )
                    f_clear_count.measured(i / min(got["count_starts"]))

        self.section(
            [f_end, f_end_gc, f_end_loop, f_clear, f_clear_gc, f_clear_loop, f_clear_count], body
        )

    def records_mem_section(self, key):
        label = self.label(key)
        f = self.fig(
            "memory a parsed tree holds, per element (%s records)" % label,
            "<= 250 bytes",
            "<=",
            250.0,
            unit="B",
        )

        def body():
            self.need("parser", "iter")
            got = self.runner.worker("records_mem", path=self.doc[key])
            self.raw["records_mem " + label] = got
            self.note(
                "records %s: %d elements, %.1f MB traced (tracemalloc), %.1f bytes of XML per element"
                % (
                    label,
                    got["elements"],
                    got["bytes"] / MB,
                    os.path.getsize(self.doc[key]) / got["elements"],
                )
            )
            f.measured(got["bytes"] / got["elements"])

        self.section([f], body)

    def entity_section(self):
        label = self.label("entity")
        f = self.fig(
            "text broken by entity references (%s, one element) vs pyexpat" % label,
            "<= 1.0x the time",
            "<=",
            1.0,
        )

        def body():
            self.need("parser")
            got = self.runner.worker(
                "entity_text", path=self.doc["entity"], runs=self.cfg["entity_runs"]
            )
            self.raw["entity"] = got
            a, b = min(got["sylvex"]), min(got["pyexpat"])
            self.note(
                "entity text: ours %.3fs, pyexpat with a plain handler %.3fs, %d characters (interleaved)"
                % (a, b, got["length"])
            )
            f.measured(a / b)

        self.section([f], body)

    def copy_section(self, key):
        """copy.deepcopy(root) and pickle.loads(pickle.dumps(root, 5)) against
        parse of the same document, interleaved in one process; the source
        tree stays alive while it is copied, as it does for a caller."""
        label = self.label(key)
        f_deep = self.fig("copy.deepcopy(root) vs parse (%s)" % label, "<= 1.0x", "<=", 1.0)
        f_pickle = self.fig(
            "pickle.loads(pickle.dumps(root, 5)) vs parse (%s)" % label, "<= 2.5x", "<=", 2.5
        )

        def body():
            self.need("parser")
            got = self.runner.worker(
                "copy_vs_parse", path=self.doc[key], runs=self.cfg["copy_runs"]
            )
            self.raw["copy %s" % label] = got
            p, d, k = min(got["parse"]), min(got["deepcopy"]), min(got["pickle"])
            self.note(
                "copy %s: parse %.3fs, deepcopy %.3fs, pickle round trip %.3fs (dumps %.3fs, "
                "%d bytes; min of %d, interleaved)"
                % (label, p, d, k, min(got["dumps"]), got["pickled_bytes"], len(got["parse"]))
            )
            f_deep.measured(d / p)
            f_pickle.measured(k / p)

        self.section([f_deep, f_pickle], body)

    def positions_section(self, key):
        """XMLParser(positions=True) against the plain parse: the bytes each
        element gains and the time, interleaved in one process."""
        label = self.label(key)
        f_mem = self.fig(
            "positions on: extra memory per element (%s records)" % label,
            "<= 24 bytes",
            "<=",
            24.0,
            unit="B",
        )
        f_time = self.fig(
            "positions on: parse vs positions off (%s records)" % label,
            "<= 1.10x the time",
            "<=",
            1.10,
        )

        def body():
            self.need("parser")
            got = self.runner.worker(
                "positions", path=self.doc[key], runs=self.cfg["positions_runs"]
            )
            self.raw["positions %s" % label] = got
            on, off = min(got["on"]), min(got["off"])
            self.note(
                "positions %s: parse %.3fs off, %.3fs on (min of %d, interleaved); %.1f and %.1f "
                "bytes per element traced"
                % (
                    label,
                    off,
                    on,
                    len(got["on"]),
                    got["bytes_off"] / got["elements"],
                    got["bytes_on"] / got["elements"],
                )
            )
            f_mem.measured((got["bytes_on"] - got["bytes_off"]) / got["elements"])
            f_time.measured(on / off)

        self.section([f_mem, f_time], body)

    def faithful_section(self, key):
        """The faithful mode against a plain parse of the same document:
        time (interleaved) and the memory the tree holds per element."""
        label = self.label(key)
        f_time = self.fig(
            "faithful parse vs plain parse (%s records)" % label, "<= 1.15x", "<=", 1.15
        )
        f_mem = self.fig(
            "  faithful tree, bytes per element beyond plain", "<= 2 bytes", "<=", 2.0, unit="B"
        )

        def body():
            self.need("parser", "iter")
            got = self.runner.worker(
                "faithful_vs_plain", path=self.doc[key], runs=self.cfg["copy_runs"]
            )
            self.raw["faithful %s" % label] = got
            plain, faithful = min(got["plain"]), min(got["faithful"])
            held, n = got["held"], got["elements"]
            self.note(
                "faithful %s: Sylvex.parse plain %.3fs, faithful %.3fs (min of %d, interleaved); "
                "%.1f and %.1f bytes per element (tracemalloc)"
                % (
                    label,
                    plain,
                    faithful,
                    len(got["plain"]),
                    held["plain"] / n,
                    held["faithful"] / n,
                )
            )
            f_time.measured(faithful / plain)
            f_mem.measured((held["faithful"] - held["plain"]) / n)

        self.section([f_time, f_mem], body)

    def callgrind_section(self):
        """Instructions per element under callgrind for parse and iterparse
        on the smaller records document: stable where times are noise."""
        label = self.label("records_small")
        f_parse = self.fig(
            "callgrind: parse, instructions per element (%s)" % label, "info", "<=", 0, unit="Ir"
        )
        f_iter = self.fig(
            'callgrind: iterparse(("end",)), per element (%s)' % label, "info", "<=", 0, unit="Ir"
        )
        f_pos = self.fig(
            "callgrind: parse with positions, per element (%s)" % label, "info", "<=", 0, unit="Ir"
        )
        f_faithful = self.fig(
            "callgrind: faithful parse, per element (%s)" % label, "info", "<=", 0, unit="Ir"
        )

        def body():
            self.need("parser", "iterparse")
            import shutil

            if shutil.which("valgrind") is None:
                raise Unavailable("valgrind is not installed")
            modes = ("base", "parse", "iterparse", "positions", "faithful")
            got = {mode: self.callgrind(mode) for mode in modes}
            elements = got["iterparse"][1]["elements"]
            self.raw["callgrind"] = {k: v[0] for k, v in got.items()}
            self.raw["callgrind"]["elements"] = elements
            for f, mode in (
                (f_parse, "parse"),
                (f_iter, "iterparse"),
                (f_pos, "positions"),
                (f_faithful, "faithful"),
            ):
                f.info((got[mode][0] - got["base"][0]) / elements)
            self.note(
                "callgrind: %d elements; instructions %d (imports and read alone), %d (parse), %d (iterparse), "
                "%d (parse with positions), %d (faithful parse)"
                % (
                    elements,
                    got["base"][0],
                    got["parse"][0],
                    got["iterparse"][0],
                    got["positions"][0],
                    got["faithful"][0],
                )
            )

        self.section([f_parse, f_iter, f_pos, f_faithful], body)

    def callgrind(self, mode):
        out = os.path.join(workloads.OUT, "callgrind.%s.out" % mode)
        cmd = [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=" + out,
            os.path.realpath(sys.executable),
            WORKER,
            self.runner.lib,
            "cg",
            json.dumps({"path": self.doc["records_small"], "mode": mode}),
        ]
        proc = subprocess.run(
            cmd, capture_output=True, text=True, timeout=self.cfg["timeout"], cwd=HERE
        )
        if proc.returncode != 0:
            raise Failed("callgrind %s: %s" % (mode, tail(proc.stderr)))
        total = None
        for line in proc.stderr.splitlines():
            if "Collected :" in line:
                total = int(line.split(":")[-1])
        if total is None:
            raise Failed("callgrind %s: no instruction count: %s" % (mode, tail(proc.stderr)))
        return total, json.loads(proc.stdout.strip().splitlines()[-1])

    def tostring_section(self):
        f = self.fig('tostring(root, "utf-8") vs parse, same document', "<= 1.0x", "<=", 1.0)

        def body():
            self.need("parser", "tostring")
            got = self.runner.worker(
                "tostring_vs_parse", path=self.doc["records"], runs=self.cfg["tostring_runs"]
            )
            self.raw["tostring"] = got
            p, w = min(got["parse"]), min(got["tostring"])
            self.note(
                "tostring: %.3fs for %d bytes out (%d in); parse %.3fs (min of %d, interleaved)"
                % (w, got["out_bytes"], got["in_bytes"], p, len(got["parse"]))
            )
            f.measured(w / p)

        self.section([f], body)

    def findall_section(self):
        f = self.fig(
            'findall(".//%s") vs list(root.iter("%s"))' % (FIND_TAG, FIND_TAG), "<= 1.5x", "<=", 1.5
        )

        def body():
            self.need("parser", "iter", "findall")
            got = self.runner.worker(
                "findall_vs_iter",
                path=self.doc["records"],
                tag=FIND_TAG,
                runs=self.cfg["findall_runs"],
            )
            self.raw["findall"] = got
            a, b = min(got["findall"]), min(got["iter"])
            self.note(
                "findall: %.4fs, iter: %.4fs for %d matches (min of %d, interleaved)"
                % (a, b, got["matches"], len(got["findall"]))
            )
            f.measured(a / b)

        self.section([f], body)

    def expression_section(self):
        label = self.label("records_small")
        f = self.fig("expression predicate vs a hand-written loop (%s)" % label, "info", "<=", 0)

        def body():
            self.need("parser", "findall")
            got = self.runner.worker(
                "expression_vs_loop", path=self.doc["records_small"], runs=self.cfg["findall_runs"]
            )
            self.raw["expression " + label] = got
            a, b = min(got["expression"]), min(got["loop"])
            self.note(
                "findall(%r): %.4fs, the same written as a Python loop: %.4fs, %d matches "
                "(min of %d, interleaved)"
                % (got["expression_text"], a, b, got["matches"], len(got["expression"]))
            )
            f.info(a / b)

        self.section([f], body)

    def predicates_section(self, key):
        import worker  # the paths alone; the loops run in the worker

        label = self.label(key) + " records"
        paths = [p for p, _, _ in worker.PREDICATES]
        figs = [
            self.fig(
                "findall(%r) vs a hand-written loop (%s)" % (paths[0], label), "<= 1.0x", "<=", 1.0
            )
        ]
        figs += [self.fig("  findall(%r)" % p, "<= 1.0x", "<=", 1.0) for p in paths[1:]]

        def body():
            self.need("parser", "findall")
            got = self.runner.worker(
                "predicates_vs_loop", path=self.doc[key], runs=self.cfg["findall_runs"]
            )
            self.raw["predicates " + label] = got
            for f, p in zip(figs, paths):
                a, b = min(got[p]["findall"]), min(got[p]["loop"])
                self.note(
                    "findall(%r), %s: %.4fs, the loop: %.4fs, %d matches"
                    % (p, label, a, b, got[p]["matches"])
                )
                f.measured(a / b)

        self.section(figs, body)

    def text_section(self, script):
        """A document of text beyond ASCII: parse against pyexpat + Python
        objects, tostring against minidom's toxml, and the decoder's
        instructions per character beyond ASCII against the interpreter's
        own decoder on the same pieces (callgrind, one function each)."""
        key = "text-" + script
        label = "%s text, %s" % (script, self.label(key))
        f_parse = self.fig(
            "parse vs pyexpat + Python objects (%s)" % label, ">= 1.5x faster", ">=", 1.5
        )
        f_write = self.fig("  tostring vs minidom toxml", ">= 1.5x faster", ">=", 1.5)
        f_decode = self.fig(
            "  callgrind: decode per char beyond ASCII vs the interpreter's", "<= 1.0x", "<=", 1.0
        )

        def times():
            self.need("parser", "tostring")
            got = self.runner.worker("text_doc", path=self.doc[key], runs=self.cfg["text_runs"])
            self.raw[key] = got
            m = {k: min(v) for k, v in got.items()}
            self.note(
                "%s: parse %.4fs, pyexpat + Python objects %.4fs; tostring %.4fs, toxml %.4fs"
                % (label, m["parse"], m["pyobj"], m["tostring"], m["toxml"])
            )
            f_parse.measured(m["pyobj"] / m["parse"])
            f_write.measured(m["toxml"] / m["tostring"])

        def counts():
            self.need("parser")
            import shutil

            if shutil.which("valgrind") is None:
                raise Unavailable("valgrind is not installed")
            ours, chars = self.callgrind_one(key, "parse", "*decode_wide_text*")
            # Less a run that only parses: imports and the parse call it too.
            theirs = (
                self.callgrind_one(key, "decode", "PyUnicode_DecodeUTF8Stateful")[0]
                - self.callgrind_one(key, "base", "PyUnicode_DecodeUTF8Stateful")[0]
            )
            self.note(
                "%s: decode_wide_text %.1f Ir, the interpreter's decoder %.1f Ir per character "
                "beyond ASCII (%d of them)" % (label, ours / chars, theirs / chars, chars)
            )
            f_decode.measured(ours / theirs)

        self.section([f_parse, f_write], times)
        self.section([f_decode], counts)

    def callgrind_one(self, key, mode, function):
        """Instructions inside one function (inclusive) of a cg_text run."""
        out = os.path.join(workloads.OUT, "callgrind.text.out")
        cmd = [
            "valgrind",
            "--tool=callgrind",
            "--callgrind-out-file=" + out,
            "--toggle-collect=" + function,
            os.path.realpath(sys.executable),
            WORKER,
            self.runner.lib,
            "cg_text",
            json.dumps({"path": self.doc[key], "mode": mode}),
        ]
        proc = subprocess.run(
            cmd, capture_output=True, text=True, timeout=self.cfg["timeout"], cwd=HERE
        )
        if proc.returncode != 0:
            raise Failed("callgrind %s %s: %s" % (key, mode, tail(proc.stderr)))
        total = None
        for line in proc.stderr.splitlines():
            if "Collected :" in line:
                total = int(line.split(":")[-1])
        if not total:
            raise Failed(
                "callgrind %s %s: no instruction count: %s" % (key, mode, tail(proc.stderr))
            )
        return total, json.loads(proc.stdout.strip().splitlines()[-1])["non_ascii"]

    def path_section(self):
        label = self.label("records_huge")
        f = self.fig(
            "parse(path) vs fromstring of the same bytes (%s records)" % label,
            "<= 1.05x",
            "<=",
            1.05,
        )

        def body():
            self.need("parser")
            got = self.runner.worker(
                "path_vs_fromstring", path=self.doc["records_huge"], runs=self.cfg["path_runs"]
            )
            self.raw["path_vs_fromstring"] = got
            a, b = min(got["parse"]), min(got["fromstring"])
            self.note(
                "parse(path) %.3fs (collector %.3fs), fromstring %.3fs (collector %.3fs), "
                "min of %d interleaved"
                % (a, min(got["parse_gc"]), b, min(got["fromstring_gc"]), len(got["parse"]))
            )
            f.measured(a / b)

        self.section([f], body)

    def xpath_section(self):
        label = self.label("records_small")
        figs = [
            self.fig("evaluate, %s, vs libxml2 (%s)" % (what, label), "<= 1.0x", "<=", 1.0)
            for _, what in XPATH_ROWS
        ]

        def body():
            self.need("parser")
            if (
                not os.path.exists(LIBXML2_PYTHON)
                or subprocess.run(
                    [LIBXML2_PYTHON, "-c", "import libxml2"], capture_output=True
                ).returncode
            ):
                raise Unavailable("libxml2's XPath: apt-get install python3-libxml2")
            args = {
                "path": self.doc["records_small"],
                "expressions": [e for e, _ in XPATH_ROWS],
                "namespaces": {},
                "runs": self.cfg["findall_runs"],
            }
            ours = self.runner.worker("xpath_rows", **args)
            theirs = run_child(
                [LIBXML2_PYTHON, LIBXML2_XPATH, json.dumps(args)],
                self.cfg["timeout"],
                "libxml2 xpath",
            )
            self.raw["xpath " + label] = {"ours": ours, "libxml2": theirs}
            for f, (e, _) in zip(figs, XPATH_ROWS):
                if ours["values"][e] != theirs["values"][e]:
                    raise Failed(
                        "%r: %r here, %r in libxml2" % (e, ours["values"][e], theirs["values"][e])
                    )
                a, b = min(ours["times"][e]), min(theirs["times"][e])
                self.note(
                    "evaluate(%r): %.4fs, libxml2: %.4fs (min of %d, context the root element)"
                    % (e, a, b, len(ours["times"][e]))
                )
                f.measured(a / b)

        self.section(figs, body)

    def iterparse_section(self):
        f = self.fig(
            "iterparse with clearing, peak memory growth", "<= 16 MB", "<=", 16.0, unit="MB"
        )

        def body():
            self.need("iterparse")
            bases = sorted(self.runner.worker("baseline_mem")["peak"] for _ in range(3))
            base = bases[1]
            runs = [
                self.runner.worker("iterparse_mem", path=self.doc["records"], record=RECORD_TAG)
                for _ in range(1 if self.smoke else 2)
            ]
            peak = max(r["peak"] for r in runs)
            self.raw["iterparse"] = {"baseline": bases, "runs": runs}
            self.note(
                "iterparse: peak RSS %.1f MB vs %.1f MB for the same imports alone (VmHWM); %d events"
                % (peak / MB, base / MB, runs[0]["events"])
            )
            f.measured((peak - base) / MB)

        self.section([f], body)

    def fromstring_mem_section(self):
        label = self.label("records_fromstring")
        f = self.fig(
            "fromstring (%s records), peak RSS over the finished tree" % label,
            "<= 16 MB",
            "<=",
            16.0,
            unit="MB",
        )

        def body():
            self.need("parser")
            runs = [
                self.runner.worker("fromstring_mem", path=self.doc["records_fromstring"])
                for _ in range(1 if self.smoke else 2)
            ]
            self.raw["fromstring_mem"] = runs
            over = min(r["peak"] - r["after"] for r in runs)
            self.note(
                "fromstring %s: peak RSS %.1f MB; %.1f MB with the input read, %.1f MB with the tree "
                "(VmHWM, statm); %d elements, %.3fs"
                % (
                    label,
                    runs[0]["peak"] / MB,
                    runs[0]["before"] / MB,
                    runs[0]["after"] / MB,
                    runs[0]["elements"],
                    min(r["seconds"] for r in runs),
                )
            )
            f.measured(over / MB)

        self.section([f], body)

    # -- writing: XMLWriter (tasks in bench/writing.py) ------------------------

    def writer_section(self, key):
        label = self.label(key) + " records"
        f_tree = self.fig(
            "XMLWriter record by record vs tree + tostring (%s)" % label, "<= 1.3x", "<=", 1.3
        )
        f_sax = self.fig(
            "  XMLWriter vs SAX XMLGenerator element by element", ">= 20x faster", ">=", 20.0
        )
        # Element blocks and str items in Python per element, against the same SAX run.
        f_blocks = self.fig(
            "  XMLWriter element by element vs SAX (their time / ours)", "info", ">=", 0
        )

        def body():
            self.need("parser", "tostring")
            got = self.runner.worker(
                "writer_vs_tree",
                path=self.doc[key],
                runs=self.cfg["writer_runs"],
                sax_runs=1 if key == "records" else self.cfg["writer_runs"],
            )
            self.raw["writer " + label] = got
            if not got["same"]:
                raise Failed("XMLWriter and tostring wrote different bytes")
            w, t, x = min(got["writer"]), min(got["tree"]), min(got["sax"])
            b = min(got["blocks"])
            self.note(
                "XMLWriter (%s): %.3fs for %d records, %d bytes; tree + tostring %.3fs (same bytes); "
                "SAX XMLGenerator %.3fs; XMLWriter element by element %.3fs (min of %d, interleaved)"
                % (label, w, got["records"], got["out_bytes"], t, x, b, len(got["writer"]))
            )
            f_tree.measured(w / t)
            f_sax.measured(x / w)
            f_blocks.info(x / b)

        self.section([f_tree, f_sax, f_blocks], body)

    def writer_mem_section(self):
        size = self.cfg["writer_bytes"]
        f = self.fig(
            "XMLWriter writing %s, peak memory growth"
            % ("%d GB" % (size // 10**9) if size >= 10**9 else "%d MB" % (size // MB)),
            "<= 16 MB",
            "<=",
            16.0,
            unit="MB",
        )

        def body():
            self.need("parser", "tostring")
            # A small source of records, written over and over: loading it
            # must not raise the peak that the writing is measured against.
            path = workloads.path_for("records", 256 * 1024)
            bases = sorted(
                self.runner.worker("writer_mem", path=path, bytes=0, baseline=True)["peak"]
                for _ in range(3)
            )
            run = self.runner.worker("writer_mem", path=path, bytes=size)
            self.raw["writer memory"] = {"baseline": bases, "run": run}
            self.note(
                "XMLWriter: peak RSS %.1f MB after writing %d bytes vs %.1f MB with the same imports "
                "and the records of a 256 KiB document alone (VmHWM)"
                % (run["peak"] / MB, run["written"], bases[1] / MB)
            )
            f.measured((run["peak"] - bases[1]) / MB)

        self.section([f], body)

    def filter_section(self):
        label = self.label("records") + " records"
        f = self.fig("iterparse -> change -> XMLWriter vs parse (%s)" % label, "<= 2.5x", "<=", 2.5)

        def body():
            self.need("parser", "iterparse")
            got = self.runner.worker(
                "filter_vs_parse", path=self.doc["records"], runs=self.cfg["writer_runs"]
            )
            self.raw["filter"] = got
            a, p = min(got["filter"]), min(got["parse"])
            self.note(
                "filter: %.3fs for %d records; Sylvex.parse %.3fs (min of %d, interleaved)"
                % (a, got["records"], p, len(got["filter"]))
            )
            f.measured(a / p)

        self.section([f], body)

    def leaf_section(self):
        n = self.cfg["leaves"]
        f_trace = self.fig(
            "memory per leaf element, traced allocations", "<= 200 bytes", "<=", 200.0, unit="B"
        )
        f_rss = self.fig(
            "memory per leaf element, RSS growth", "<= 200 bytes", "<=", 200.0, unit="B"
        )
        f_py = self.fig("  (for scale) pyexpat + Python objects, RSS", "info", "<=", 0, unit="B")

        def body():
            path = self.doc["leaves"]
            try:
                py = self.runner.worker("leaf_mem_rss", path=path, who="pyobj")
                f_py.info(py["bytes"] / py["elements"])
            except Failed as exc:
                f_py.status, f_py.reason = "error", str(exc)
            self.need("parser", "iter")
            tr = self.runner.worker("leaf_mem_trace", path=path)
            rss = self.runner.worker("leaf_mem_rss", path=path, who="sylvex")
            for got in (tr, rss):
                if got["elements"] != n + 1:
                    raise Failed("tree holds %d elements, expected %d" % (got["elements"], n + 1))
            self.raw["leaves"] = {"trace": tr, "rss": rss}
            self.note(
                "leaves: %d elements with text, no attributes, no tails; %.1f MB traced, %.1f MB RSS"
                % (n, tr["bytes"] / MB, rss["bytes"] / MB)
            )
            f_trace.measured(tr["bytes"] / tr["elements"])
            f_rss.measured(rss["bytes"] / rss["elements"])

        self.section([f_trace, f_rss, f_py], body)

    def scale_section(self):
        c = self.cfg
        phases = ("parse", "iterate", "serialize", "deepcopy", "release")
        need = {
            "parse": "parser",
            "iterate": "iter",
            "serialize": "tostring",
            "deepcopy": "parser",
            "release": "parser",
        }
        for kind, n, elements in (
            ("deep", c["deep"], lambda n: n),
            ("wide", c["wide"], lambda n: n + 1),
        ):
            what = "%d levels" % n if kind == "deep" else "%d children" % n
            limit = 2.1 if kind == "deep" else 2.3
            figs = {
                p: self.fig(
                    "%s (%s), %s: 2N vs N" % (kind, what, p), "<= %.1fx" % limit, "<=", limit
                )
                for p in phases
            }
            # Deep trees are held to the same bound one doubling further, and
            # their serializer against libxml2's on the same document.
            twice, f_lx = {}, None
            if kind == "deep":
                twice = {
                    p: self.fig("deep (%d levels), %s: 2N vs N" % (2 * n, p), "<= 2.1x", "<=", 2.1)
                    for p in phases
                }
                f_lx = self.fig("deep (%d levels), serialize vs libxml2" % n, "<= 1.0x", "<=", 1.0)

            def body(kind=kind, n=n, elements=elements, figs=figs, twice=twice, f_lx=f_lx):
                self.need("parser")
                avail = {
                    "iter": self.avail.get("iter") is None,
                    "tostring": self.avail.get("tostring") is None,
                }
                plan = {
                    size: (
                        lambda size=size, path=path: self.runner.worker(
                            "scale",
                            path=path,
                            runs=c["scale_runs"],
                            avail=avail,
                            elements=elements(size),
                        )
                    )
                    # 4N is shown beside the figure: a per-element cost that rises only
                    # while the tree outgrows the caches levels off; a non-linear one keeps rising.
                    for size, path in (
                        (n, self.doc[kind]),
                        (2 * n, self.doc[kind + "2"]),
                        (4 * n, self.doc[kind + "4"]),
                    )
                }
                got = {size: {p: [] for p in phases} for size in plan}
                lx = []
                for _ in range(c["scale_rounds"]):
                    for size, fn in plan.items():
                        for p, ts in fn().items():
                            got[size][p].extend(ts)
                    if f_lx is not None:
                        lx.extend(self.libxml2_serialize(self.doc[kind], f_lx))
                self.raw[kind] = {str(k): v for k, v in got.items()}
                if lx and self.avail.get("tostring") is None:
                    self.raw[kind]["libxml2_serialize"] = lx
                    self.note(
                        "deep serialize at %d levels: %.4fs, libxml2 %.4fs"
                        % (n, min(got[n]["serialize"]), min(lx))
                    )
                    f_lx.measured(min(got[n]["serialize"]) / min(lx))
                for p in phases:
                    if self.avail.get(need[p]) is not None:
                        figs[p].status, figs[p].reason = (
                            "unavailable",
                            "%s: %s" % (need[p], self.avail[need[p]]),
                        )
                        continue
                    one, two, four = min(got[n][p]), min(got[2 * n][p]), min(got[4 * n][p])
                    self.note(
                        "%s %s: %.4fs at N, %.4fs at 2N, %.4fs at 4N; per element %.0f, %.0f, %.0f ns"
                        % (
                            kind,
                            p,
                            one,
                            two,
                            four,
                            one / n * 1e9,
                            two / (2 * n) * 1e9,
                            four / (4 * n) * 1e9,
                        )
                    )
                    figs[p].measured(two / one if one > 0 else float("inf"))
                    if p in twice:
                        twice[p].measured(four / two if two > 0 else float("inf"))

            self.section(
                list(figs.values()) + list(twice.values()) + ([f_lx] if f_lx else []), body
            )

    def libxml2_serialize(self, path, fig):
        """libxml2's serialize times on path, or none (the figure says why)."""
        if fig.status is not None:
            return []
        if not os.path.exists(LIBXML2_PYTHON):
            fig.status, fig.reason = "unavailable", "%s is missing" % LIBXML2_PYTHON
            return []
        try:
            got = run_child(
                [LIBXML2_PYTHON, LIBXML2_WORKER, path, str(self.cfg["scale_runs"])],
                self.cfg["timeout"],
                "libxml2 serialize",
            )
        except Failed as exc:
            # Mostly a system interpreter without python3-libxml2.
            fig.status, fig.reason = "unavailable", str(exc)
            return []
        return got["serialize"]

    # -- output --------------------------------------------------------------

    def table(self):
        rows = [("figure", "target", "measured", "verdict")]
        for f in self.figures:
            status = f.status
            if self.smoke and status in ("met", "MISSED"):
                status = "ran (smoke)"
            rows.append((f.name, f.target, f.shown(), status))
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        lines = []
        for i, r in enumerate(rows):
            lines.append("  ".join(cell.ljust(w) for cell, w in zip(r, widths)).rstrip())
            if i == 0:
                lines.append("  ".join("-" * w for w in widths))
        return "\n".join(lines)

    def chart(self, path):
        try:
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            return "chart: skipped (matplotlib is not installed)"
        shown = [f for f in self.figures if f.status in ("met", "MISSED")]
        if not shown:
            return "chart: skipped (nothing measured)"
        # Each bar is the measured value over its limit, so 1.0 is the target line;
        # for "at least" targets the quotient is inverted to keep "lower is better".
        vals = [f.value / f.limit if f.op == "<=" else f.limit / f.value for f in shown]
        fig, ax = plt.subplots(figsize=(10, 0.4 * len(shown) + 1))
        ax.barh(
            [f.name for f in shown],
            vals,
            color=["tab:green" if v <= 1 else "tab:red" for v in vals],
        )
        ax.axvline(1.0, color="black", linewidth=1)
        ax.invert_yaxis()
        ax.set_xlabel("measured / target (1.0 = target; lower is better)")
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        return "chart: %s" % os.path.relpath(path)

    # -- the command-line tool on many files -----------------------------------

    def cli_copies(self):
        """cli_copies copies of one records document, in a directory of their own."""
        c = self.cfg
        source = workloads.path_for("records", c["cli_doc"])
        directory = os.path.join(workloads.OUT, "cli-%d-x%d" % (c["cli_doc"], c["cli_copies"]))
        os.makedirs(directory, exist_ok=True)
        size = os.path.getsize(source)
        for i in range(c["cli_copies"]):
            path = os.path.join(directory, "copy%02d.xml" % i)
            if not os.path.exists(path) or os.path.getsize(path) != size:
                with open(source, "rb") as f, open(path + ".tmp", "wb") as g:
                    g.write(f.read())
                os.replace(path + ".tmp", path)
        return directory, size

    def cli_time(self, directory, jobs):
        """Wall time of one 'sylvex stats -r DIR --jobs N' run, start-up included."""
        code = "import site, sys; site.addsitedir(sys.argv[1]); from xml.sylvex.cli import main; sys.exit(main(sys.argv[2:]))"
        cmd = [
            sys.executable,
            "-c",
            code,
            self.runner.lib,
            "stats",
            "--no-progress",
            "-r",
            directory,
            "-j",
            str(jobs),
        ]
        t0 = time.perf_counter()
        proc = subprocess.run(
            cmd,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            timeout=self.cfg["timeout"],
        )
        took = time.perf_counter() - t0
        if proc.returncode != 0:
            raise Failed(
                "sylvex stats -j %d (exit %d): %s" % (jobs, proc.returncode, tail(proc.stderr))
            )
        return took

    def cli_jobs_section(self):
        c = self.cfg
        label = (
            "%d x %.0f MB" % (c["cli_copies"], c["cli_doc"] / 2**20)
            if c["cli_doc"] >= 2**20
            else "%d x %d KB" % (c["cli_copies"], c["cli_doc"] // 1024)
        )
        f2 = self.fig(
            "sylvex stats --jobs 2 vs --jobs 1 (%s)" % label, "<= 0.65x the time", "<=", 0.65
        )
        f4 = self.fig("sylvex stats --jobs 4 vs --jobs 1", "info", "<=", 0)

        def body():
            self.need("parser")
            cores = (
                len(os.sched_getaffinity(0))
                if hasattr(os, "sched_getaffinity")
                else (os.cpu_count() or 1)
            )
            if cores < 2:
                raise Unavailable("needs 2 cores, this machine has 1")
            directory, size = self.cli_copies()
            counts = [1, 2] + ([4] if cores >= 4 else [])
            times = {n: [] for n in counts}
            for _ in range(c["cli_rounds"]):
                for n in counts:
                    times[n].append(self.cli_time(directory, n))
            self.raw["cli_jobs"] = {str(n): t for n, t in times.items()}
            best = {n: min(t) for n, t in times.items()}
            self.note(
                "sylvex stats on %d files of %d bytes: %s (min of %d, interleaved, start-up included)"
                % (
                    c["cli_copies"],
                    size,
                    ", ".join("--jobs %d %.3fs" % (n, best[n]) for n in counts),
                    c["cli_rounds"],
                )
            )
            f2.measured(best[2] / best[1])
            if 4 in best:
                f4.info(best[4] / best[1])
            else:
                f4.status, f4.reason = "unavailable", "needs 4 cores, this machine has %d" % cores

        self.section([f2, f4], body)

    def startup_section(self):
        """Start-up cost: the library's own modules in 'import xml.sylvex.Sylvex'
        (-X importtime, self times), and 'sylvex check' of a small file against
        the interpreter importing the module and doing nothing else."""
        own = self.fig("import xml.sylvex.Sylvex: own modules", "<= 3000 us", "<=", 3000, unit="us")
        check = self.fig(
            "sylvex check (small file) vs python + the import", "<= 1.2x the time", "<=", 1.2
        )
        rounds = 5 if self.smoke else 21
        env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        prelude = "import site, sys; site.addsitedir(%r); " % self.runner.lib
        small = os.path.join(workloads.OUT, "small.xml")

        def wall(code, *args, flags=()):
            t0 = time.perf_counter()
            proc = subprocess.run(
                [sys.executable, *flags, "-c", prelude + code, *args],
                env=env,
                capture_output=True,
                text=True,
                timeout=self.cfg["timeout"],
            )
            if proc.returncode != 0:
                raise Failed("start-up run (exit %d): %s" % (proc.returncode, tail(proc.stderr)))
            return time.perf_counter() - t0, proc.stderr

        def body():
            self.need("parser")
            with open(small, "wb") as f:
                f.write(b'<r><a id="1">one</a></r>')
            wall(
                "import xml.sylvex.Sylvex, xml.sylvex.cli, xml.sylvex.Siftwork"
            )  # writes the bytecode once
            owns, imports, checks = [], [], []
            for _ in range(rounds):
                _, err = wall("import xml.sylvex.Sylvex", flags=("-X", "importtime"))
                rows = [
                    line.split("|") for line in err.splitlines() if line.startswith("import time:")
                ]
                # The start-up hook's module is measured by the tests; here, what the import adds.
                owns.append(
                    sum(
                        int(r[0].split(":")[1])
                        for r in rows
                        if r[-1].strip().startswith(("_sylvex", "xml.sylvex"))
                        and r[-1].strip() != "_sylvex_path"
                    )
                )
                imports.append(wall("import xml.sylvex.Sylvex")[0])
                checks.append(
                    wall(
                        "from xml.sylvex.cli import main; sys.exit(main(sys.argv[1:]))",
                        "check",
                        small,
                    )[0]
                )

            def med(values):
                return sorted(values)[len(values) // 2]

            self.raw["startup"] = {"own_us": owns, "import_s": imports, "check_s": checks}
            self.note(
                "start-up: own modules %d us (median of %d, -X importtime); python + import %.1f ms, "
                "sylvex check %.1f ms"
                % (med(owns), rounds, 1000 * med(imports), 1000 * med(checks))
            )
            own.measured(med(owns))
            check.measured(med(checks) / med(imports))

        self.section([own, check], body)

    def run(self):
        t0 = time.perf_counter()
        self.paths()
        self.probe()
        for key in ("records_small", "records"):
            self.parse_section(key, minidom=key == "records_small")
            self.iterparse_ratio_section(key)
            self.records_mem_section(key)
            self.copy_section(key)
            self.faithful_section(key)
        self.positions_section("records_small")
        self.entity_section()
        self.catalog_section()
        self.callgrind_section()
        self.tostring_section()
        self.findall_section()
        self.expression_section()
        self.xpath_section()
        for key in ("records_small", "records"):
            self.predicates_section(key)
        for script in ("cjk", "cyrillic", "latin"):
            self.text_section(script)
        self.path_section()
        self.iterparse_section()
        self.fromstring_mem_section()
        for key in ("records_small", "records"):
            self.writer_section(key)
        self.writer_mem_section()
        self.filter_section()
        self.leaf_section()
        self.scale_section()
        self.cli_jobs_section()
        self.startup_section()
        return time.perf_counter() - t0


def machine():
    cores = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else cores
    try:
        import pyexpat

        pyexpat_version = pyexpat.EXPAT_VERSION
    except ImportError:
        pyexpat_version = "?"
    return {
        "cores": cores,
        "usable_cores": usable,
        "python": platform.python_version(),
        "pyexpat": pyexpat_version,
        "machine": platform.machine(),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build tree holding _sylvex and xml.sylvex")
    ap.add_argument(
        "--smoke",
        action="store_true",
        help="tiny sizes, one repetition: checks that the suite works",
    )
    args = ap.parse_args()
    suite = Suite(os.path.abspath(args.build), args.smoke)
    m = machine()
    took = suite.run()

    print(
        "Sylvex benchmarks%s"
        % (" (smoke mode: tiny sizes, verdicts not judged)" if args.smoke else "")
    )
    print(
        "machine: %d cores (%d usable), %s, Python %s, pyexpat %s"
        % (m["cores"], m["usable_cores"], m["machine"], m["python"], m["pyexpat"])
    )
    print("times: minimum over interleaved repetitions, each in a fresh process; collector on\n")
    print(suite.table())
    print()
    for f in suite.figures:
        if f.reason:
            print("%s: %s: %s" % (f.status, f.name.strip(), f.reason))
    for line in suite.details:
        print("  " + line)
    out = os.path.join(workloads.OUT, "results-smoke.json" if args.smoke else "results.json")
    with open(out, "w") as fh:
        json.dump(
            {
                "machine": m,
                "smoke": args.smoke,
                "seconds": took,
                "figures": [vars(f) for f in suite.figures],
                "raw": suite.raw,
            },
            fh,
            indent=1,
        )
    print("\nraw numbers: %s; suite took %.0fs" % (os.path.relpath(out), took))
    if not args.smoke:
        print(suite.chart(os.path.join(workloads.OUT, "chart.png")))
    # Missed targets are findings, not failures; a measurement that broke is.
    return 1 if any(f.status == "error" for f in suite.figures) else 0


if __name__ == "__main__":
    sys.exit(main())
