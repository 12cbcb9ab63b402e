from types import TracebackType
from typing import Any, Protocol

from _sylvex import Element
from _typeshed import StrOrBytesPath
from collections.abc import Mapping
from typing_extensions import Self

class _Writable(Protocol):
    def write(self, data: Any, /) -> object: ...

# What a with statement sees of a writer and of an element block (stub only).
class _Block:
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> bool: ...

class _ElementBlock(_Block):
    def __init__(self, writer: XMLWriter, tag: str, attrib: dict[str, str]) -> None: ...

class XMLWriter(_Block):
    def __init__(
        self,
        file: StrOrBytesPath | _Writable,
        encoding: str = "utf-8",
        *,
        xml_declaration: bool | None = None,
        indent: str | None = None,
        prefixes: Mapping[str, str] | None = None,
        short_empty_elements: bool = True,
        indent_depth: int | None = 64,
    ) -> None: ...
    def element(
        self, tag: str, attrib: dict[str, str] | None = None, **extra: str
    ) -> _ElementBlock: ...
    def write(self, *items: str | Element) -> None: ...
    def comment(self, text: str) -> None: ...
    def pi(self, target: str, text: str | None = None) -> None: ...
    def declaration(self) -> None: ...
    def doctype(self, name: str, pubid: str | None = None, system: str | None = None) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
