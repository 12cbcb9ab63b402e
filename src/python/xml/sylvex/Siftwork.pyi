from collections.abc import Iterator, Mapping, Sequence
from typing import TypeVar, overload

from _sylvex import Element

from .Sylvex import Document

__all__ = ["find", "findtext", "findall", "iterfind", "evaluate"]

_T = TypeVar("_T")

def find(
    elem: Element, path: str, namespaces: Mapping[str, str] | None = None
) -> Element | None: ...
@overload
def findtext(
    elem: Element, path: str, default: None = None, namespaces: Mapping[str, str] | None = None
) -> str | None: ...
@overload
def findtext(
    elem: Element, path: str, default: _T, namespaces: Mapping[str, str] | None = None
) -> str | _T: ...
def findall(
    elem: Element, path: str, namespaces: Mapping[str, str] | None = None
) -> list[Element]: ...
def iterfind(
    elem: Element, path: str, namespaces: Mapping[str, str] | None = None
) -> Iterator[Element]: ...

_Value = str | float | bool | Sequence[Element | Document]

def evaluate(
    elem: Element | Document,
    expression: str | bytes,
    namespaces: Mapping[str, str] | None = None,
    variables: Mapping[str, _Value] | None = None,
) -> list[Element | str | Document] | float | bool | str: ...
