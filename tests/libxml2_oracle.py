"""Evaluates expressions with libxml2's XPath, for the differential test of
the path language. Runs in the system interpreter, where Debian's
python3-libxml2 is installed: reads {"docs": [...], "exprs": [...]} as JSON
on stdin and writes, per document, per expression, the value as
test_siftwork_evaluate.py's oracle_value shows it.

A node is shown by its place: the indexes of it and its ancestors among
their parents' children that are not text ("/" for the document node), an
attribute or text node by its string value."""

import json
import math
import sys


def place(node):
    steps = []
    while node is not None and node.type != "document_xml":
        parent = node.parent
        index = 0
        sibling = node.prev
        while sibling is not None:
            if sibling.type not in ("text", "cdata"):
                index += 1
            sibling = sibling.prev
        steps.append(str(index))
        node = parent
    return "/" + "/".join(reversed(steps))


def shown(value):
    if isinstance(value, list):
        out = []
        for node in value:
            if node.type in ("attribute", "text", "cdata"):
                out.append(["value", node.content])
            else:
                out.append(["node", place(node)])
        return ["nodeset", out]
    if isinstance(value, (bool, int)):
        return ["boolean", bool(value)]  # the binding gives booleans as int
    return shown_scalar(value)


def shown_scalar(value):
    """A number or string as both sides show it (JSON has no NaN or Infinity)."""
    if isinstance(value, float):
        if value != value:
            return ["number", "NaN"]
        if math.isinf(value):
            return ["number", "Infinity" if value > 0 else "-Infinity"]
        return ["number", value]
    return ["string", value]


def main():
    import libxml2  # only the system interpreter has it; the suite imports shown_scalar

    job = json.load(sys.stdin)
    results = []
    libxml2.registerErrorHandler(lambda ctx, msg: None, None)
    for text in job["docs"]:
        doc = libxml2.parseDoc(text)
        ctxt = doc.xpathNewContext()
        ctxt.setContextNode(doc)
        row = []
        for expression in job["exprs"]:
            try:
                row.append(shown(ctxt.xpathEval(expression)))
            except libxml2.libxmlError as err:
                row.append(["error", str(err)])
        ctxt.xpathFreeContext()
        doc.freeDoc()
        results.append(row)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
