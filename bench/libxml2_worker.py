"""libxml2's serializer on one document: `libxml2_worker.py PATH RUNS`.

Runs under the system interpreter that carries Debian's python3-libxml2 (the
binding is not installable into the benchmark's environment), in a process
of its own. Prints {"serialize": [seconds, ...]} as JSON on its last line.
"""

import gc
import json
import os
import sys
import time

import libxml2


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    with open(path, "rb") as f:
        data = f.read()
    # Deep documents pass the default nesting limit only with the huge option.
    doc = libxml2.readMemory(data, len(data), None, None, libxml2.XML_PARSE_HUGE)
    root = doc.getRootElement()
    times = []
    for _ in range(runs):
        gc.collect()
        t0 = time.perf_counter()
        out = root.serialize("utf-8")
        times.append(time.perf_counter() - t0)
        if len(out) < len(data) // 2:
            raise SystemExit(
                "libxml2 wrote %d characters of a %d-byte document" % (len(out), len(data))
            )
        del out
    sys.stdout.write(json.dumps({"serialize": times}) + "\n")
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
