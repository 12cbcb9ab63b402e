"""Ordinary use of Sylvex, fully annotated: scripts/typecheck runs it under
mypy --strict against the installed package and then runs it."""

import io
import sys
from typing import TYPE_CHECKING, Optional, Union

from xml.sylvex import Sylvex
from xml.sylvex.Sylvex import Element

if TYPE_CHECKING:
    from typing_extensions import assert_type
else:

    def assert_type(value, _type):
        return value


def prices(root: Element) -> dict[str, float]:
    """Book id -> price, for the books that have both."""
    found: dict[str, float] = {}
    for book in root.iter("book"):
        book_id: Optional[str] = book.get("id")
        price = book.findtext("price")
        if book_id is not None and price is not None:
            found[book_id] = float(price)
    return found


def build() -> Element:
    root = Sylvex.Element("catalog", {"version": "1"})
    book = Sylvex.SubElement(root, "book", id="bk1")
    Sylvex.SubElement(book, "title").text = "Typed trees"
    Sylvex.SubElement(book, "price").text = "12.50"
    root.append(Sylvex.Comment("end of catalog"))
    return root


def main(path: str) -> None:
    doc = Sylvex.parse(path)
    root = doc.getroot()
    assert root is not None  # a document made empty has none
    print(sorted(prices(root).items())[:2])

    first: Optional[Element] = root.find(".//book")
    if first is not None:
        first.set("format", "paperback")
        title: str = first.findtext("title", default="(untitled)")
        print(title)

    names: list[str] = [child.tag for child in root if isinstance(child.tag, str)]
    print(names[:3])

    tree = build()
    Sylvex.indent(tree)
    text: str = Sylvex.tostring(tree, encoding="unicode")
    data: bytes = Sylvex.tostring(tree)
    assert data.decode("ascii") == text
    # "unicode" in any case gives str; any other encoding, or none, bytes.
    assert_type(Sylvex.tostring(tree, encoding="utf-8"), bytes)
    assert_type(Sylvex.tostring(tree, "UNICODE"), str)
    assert_type(Sylvex.tostringlist(tree, "latin-1"), list[bytes])
    assert_type(Sylvex.Document().getroot(), Optional[Element])
    assert_type(Sylvex.TreeBuilder().close(), Optional[Element])
    print(Sylvex.canonicalize(text, strip_text=True))

    out = io.StringIO()
    Sylvex.canonicalize(from_file=path, out=out)
    events = 0
    for _event, elem in Sylvex.iterparse(path, ("end",)):
        assert_type(elem, Element)  # these events carry elements only
        elem.clear()
        events += 1
    print(events, len(out.getvalue()) > 0)
    declared = 0
    for _event, item in Sylvex.iterparse(path, ("start-ns", "end")):
        assert_type(item, Union[Element, tuple[str, str], None])
        declared += isinstance(item, tuple)
    print(declared, "declarations")
    pull = Sylvex.XMLPullParser(["end"])
    pull.feed("<a><b/></a>")
    for event, elem in pull.read_events():
        assert_type(elem, Element)
        print(event, elem.tag)

    written = io.BytesIO()
    with Sylvex.XMLWriter(written, indent="  ") as writer:
        with writer.element("books", count="2"):
            writer.comment(" streamed ")
            writer.write(tree, "tail text")
    print(len(written.getvalue()) > 0)

    try:
        Sylvex.fromstring("<broken>")
    except Sylvex.ParseError as error:
        line, column = error.position
        print("line %d, column %d, code %d" % (line, column, error.code))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "examples/sample.xml")
