from collections.abc import Callable, Collection
from typing import IO, Any, Protocol, overload

from _typeshed import StrOrBytesPath

__all__ = ["C14NWriterTarget", "canonicalize"]

class _TextWriter(Protocol):
    def write(self, piece: str, /) -> object: ...

class C14NWriterTarget:
    def __init__(
        self,
        write: Callable[[str], object],
        *,
        with_comments: bool = False,
        strip_text: bool = False,
        rewrite_prefixes: bool = False,
        qname_aware_tags: Collection[str] | None = None,
        qname_aware_attrs: Collection[str] | None = None,
        exclude_attrs: Collection[str] | None = None,
        exclude_tags: Collection[str] | None = None,
    ) -> None: ...
    def start_ns(self, prefix: str, uri: str) -> None: ...
    def start(self, tag: str, attrib: dict[str, str]) -> None: ...
    def data(self, text: str) -> None: ...
    def end(self, tag: str) -> None: ...
    def comment(self, text: str) -> None: ...
    def pi(self, target: str, data: str) -> None: ...
    def close(self) -> None: ...

@overload
def canonicalize(
    xml_data: str | bytes | None = None,
    *,
    out: None = None,
    from_file: StrOrBytesPath | IO[bytes] | None = None,
    **options: Any,
) -> str: ...
@overload
def canonicalize(
    xml_data: str | bytes | None = None,
    *,
    out: _TextWriter,
    from_file: StrOrBytesPath | IO[bytes] | None = None,
    **options: Any,
) -> None: ...
