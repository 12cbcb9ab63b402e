from collections.abc import Generator, Iterable, Iterator, Mapping, Sequence
from typing import IO, Any, Generic, Literal, Protocol, TypeVar, overload

from _sylvex import Element as Element
from _sylvex import ParseError as ParseError
from _sylvex import SubElement as SubElement
from _sylvex import TreeBuilder as TreeBuilder
from _sylvex import UnknownEncodingError as UnknownEncodingError
from _sylvex import XMLParser as XMLParser
from _sylvex import _Searches
from _typeshed import StrOrBytesPath

from xml.sylvex._c14n import C14NWriterTarget as C14NWriterTarget
from xml.sylvex._faithful import DocType as DocType
from xml.sylvex._faithful import XMLDeclaration as XMLDeclaration
from xml.sylvex._c14n import canonicalize as canonicalize
from xml.sylvex._xmlwriter import XMLWriter as XMLWriter

__all__ = [
    "C14NWriterTarget",
    "canonicalize",
    "Comment",
    "DocType",
    "Document",
    "dump",
    "Element",
    "fromstring",
    "fromstringlist",
    "indent",
    "iselement",
    "iterparse",
    "parse",
    "ParseError",
    "PI",
    "ProcessingInstruction",
    "QName",
    "register_namespace",
    "SubElement",
    "tostring",
    "tostringlist",
    "TreeBuilder",
    "UnknownEncodingError",
    "VERSION",
    "XML",
    "XMLDeclaration",
    "XMLID",
    "XMLParser",
    "XMLPullParser",
    "XMLWriter",
]

_T = TypeVar("_T")
# What events carry: an element for "start", "end", "comment" and "pi"; a
# (prefix, uri) pair for "start-ns"; None for "end-ns".
_ElementEvents = Sequence[Literal["start", "end", "comment", "pi"]]
_ElementEvent = tuple[str, Element]
_AnyEvent = tuple[str, Element | tuple[str, str] | None]
_E = TypeVar("_E", _ElementEvent, _AnyEvent)

# What parse and iterparse read: a path, or a binary file.
_Source = StrOrBytesPath | IO[bytes]
# "unicode" in any case gives str; these are the spellings a type checker can see.
_Unicode = Literal["unicode", "Unicode", "UNICODE"]
_Method = Literal["xml", "html", "text"]

class _Writable(Protocol):
    def write(self, data: Any, /) -> object: ...

class _Parser(Protocol):
    def feed(self, data: Any, /) -> object: ...
    def close(self) -> Any: ...

VERSION: str

def Comment(text: str | None = None) -> Element: ...
def ProcessingInstruction(target: str, text: str | None = None) -> Element: ...

PI = ProcessingInstruction

class QName:
    text: str
    def __init__(self, text_or_uri: str, tag: str | None = None) -> None: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __lt__(self, other: QName | str) -> bool: ...
    def __le__(self, other: QName | str) -> bool: ...
    def __gt__(self, other: QName | str) -> bool: ...
    def __ge__(self, other: QName | str) -> bool: ...

def iselement(obj: object) -> bool: ...
def register_namespace(prefix: str, uri: str) -> None: ...
@overload
def tostring(
    element: Element,
    encoding: None = None,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> bytes: ...
@overload
def tostring(  # type: ignore[overload-overlap]  # a Literal before str, on purpose
    element: Element,
    encoding: _Unicode,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> str: ...
@overload
def tostring(
    element: Element,
    encoding: str,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> bytes: ...
@overload
def tostringlist(
    element: Element,
    encoding: None = None,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> list[bytes]: ...
@overload
def tostringlist(  # type: ignore[overload-overlap]  # a Literal before str, on purpose
    element: Element,
    encoding: _Unicode,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> list[str]: ...
@overload
def tostringlist(
    element: Element,
    encoding: str,
    method: _Method | None = None,
    *,
    xml_declaration: bool | None = None,
    default_namespace: str | None = None,
    short_empty_elements: bool = True,
    prefixes: Mapping[str, str] | None = None,
    indent: str | None = None,
    indent_depth: int | None = 64,
    faithful: bool | None = None,
) -> list[bytes]: ...
def dump(element: Element | Document) -> None: ...
def indent(
    tree: Element | Document, space: str = "  ", level: int = 0, *, indent_depth: int | None = 64
) -> None: ...

class Document(_Searches):
    prefixes: dict[str, str]
    faithful: bool
    declaration: XMLDeclaration | None
    doctype: DocType | None
    prolog: list[Element | DocType | str]
    epilog: list[Element | str]
    def __init__(self, element: Element | None = None, file: _Source | None = None) -> None: ...
    def getroot(self) -> Element | None: ...
    def parse(
        self,
        source: _Source,
        parser: _Parser | None = None,
        *,
        positions: bool = False,
        faithful: bool = False,
    ) -> Element: ...
    def iter(self, tag: str | None = None) -> Iterator[Element]: ...
    def write(
        self,
        file: StrOrBytesPath | _Writable,
        encoding: str | None = None,
        xml_declaration: bool | None = None,
        default_namespace: str | None = None,
        method: _Method | None = None,
        *,
        short_empty_elements: bool = True,
        prefixes: Mapping[str, str] | None = None,
        indent: str | None = None,
        indent_depth: int | None = 64,
    ) -> None: ...

def parse(
    source: _Source,
    parser: _Parser | None = None,
    *,
    positions: bool = False,
    faithful: bool = False,
) -> Document: ...
def fromstring(
    text: str | bytes, parser: _Parser | None = None, *, positions: bool = False
) -> Element: ...

XML = fromstring

def fromstringlist(sequence: Iterable[str | bytes], parser: _Parser | None = None) -> Element: ...
def XMLID(
    text: str | bytes, parser: _Parser | None = None
) -> tuple[Element, dict[str, Element]]: ...

class XMLPullParser(Generic[_E]):
    @overload
    def __init__(
        self: XMLPullParser[_ElementEvent],
        events: _ElementEvents | None = None,
        *,
        positions: bool = False,
        _parser: XMLParser | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self: XMLPullParser[_AnyEvent],
        events: Sequence[str],
        *,
        positions: bool = False,
        _parser: XMLParser | None = None,
    ) -> None: ...
    def feed(self, data: str | bytes) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def read_events(self) -> Generator[_E]: ...

class _IterParseIterator(Iterator[_E]):
    # The root element, once the whole document has been read.
    root: Element | None
    def __init__(
        self, pullparser: XMLPullParser[_E], source: IO[bytes], close_source: bool
    ) -> None: ...
    def __next__(self) -> _E: ...
    def __del__(self) -> None: ...

@overload
def iterparse(
    source: _Source,
    events: _ElementEvents | None = None,
    parser: XMLParser | None = None,
    *,
    positions: bool = False,
    faithful: bool = False,
) -> _IterParseIterator[_ElementEvent]: ...
@overload
def iterparse(
    source: _Source,
    events: Sequence[str],
    parser: XMLParser | None = None,
    *,
    positions: bool = False,
    faithful: bool = False,
) -> _IterParseIterator[_AnyEvent]: ...
