from typing import Any

from _sylvex import XMLParser

__all__ = ["DocType", "XMLDeclaration"]

class XMLDeclaration:
    version: str
    encoding: str | None
    standalone: str | None
    text: str | None
    def __init__(
        self,
        version: str = "1.0",
        encoding: str | None = None,
        standalone: str | None = None,
        text: str | None = None,
    ) -> None: ...

class DocType:
    name: str
    public_id: str | None
    system_id: str | None
    internal_subset: str | None
    def __init__(
        self,
        name: str,
        public_id: str | None = None,
        system_id: str | None = None,
        internal_subset: str | None = None,
    ) -> None: ...

class Peek:
    encoding: str | None
    def __init__(self, source: Any) -> None: ...
    def read(self, size: int) -> bytes: ...

def new_parser(info: list[tuple[Any, ...]], positions: bool = False) -> XMLParser: ...
def keep(document: Any, info: list[tuple[Any, ...]], encoding: str | None = None) -> None: ...
def surroundings(
    document: Any, encoding: str | None, xml_declaration: bool | None
) -> tuple[str, str, str]: ...
def encode_after(text: str, encoding: str) -> bytes: ...
