"""Times expressions with libxml2's XPath, the baseline of the path-language
rows: `libxml2_xpath.py JSON-ARGS` in the system interpreter, where Debian's
python3-libxml2 is installed. The document is parsed first; the context is
its root element, as the library's rows start from the root element.
Prints {"times": {expression: [seconds...]}, "values": {expression: value}}."""

import json
import sys
import time

import libxml2


def main():
    args = json.loads(sys.argv[1])
    doc = libxml2.parseFile(args["path"])
    ctxt = doc.xpathNewContext()
    ctxt.setContextNode(doc.getRootElement())
    for prefix, uri in args["namespaces"].items():
        ctxt.xpathRegisterNs(prefix, uri)
    times, values = {}, {}
    for expression in args["expressions"]:
        times[expression] = []
        for _ in range(args["runs"]):
            t = time.perf_counter()
            value = ctxt.xpathEval(expression)
            times[expression].append(time.perf_counter() - t)
        values[expression] = float(value)
    sys.stdout.write(json.dumps({"times": times, "values": values}) + "\n")


if __name__ == "__main__":
    main()
