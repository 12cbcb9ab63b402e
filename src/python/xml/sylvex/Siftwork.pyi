from collections.abc import Iterator, Mapping
from typing import TypeVar, overload

from _sylvex import Element

__all__ = ["find", "findtext", "findall", "iterfind", "evaluate"]

_T = TypeVar("_T")

def find(elem: Element, path: str, namespaces: Mapping[str, str] | None = None) -> Element | None: ...
@overload
def findtext(
    elem: Element, path: str, default: None = None, namespaces: Mapping[str, str] | None = None
) -> str | None: ...
@overload
def findtext(
    elem: Element, path: str, default: _T, namespaces: Mapping[str, str] | None = None
) -> str | _T: ...
def findall(elem: Element, path: str, namespaces: Mapping[str, str] | None = None) -> list[Element]: ...
def iterfind(
    elem: Element, path: str, namespaces: Mapping[str, str] | None = None
) -> Iterator[Element]: ...
def evaluate(
    elem: Element, expression: str | bytes, namespaces: Mapping[str, str] | None = None
) -> list[Element | str] | float | bool | str: ...
