"""What Sylvex can do so far: build a small tree of elements by hand."""
import _sylvex

root = _sylvex.Element("catalog", {"version": "1"}, lang="en")
print(root, "size in memory:", root.__sizeof__(), "bytes")
print("an element with only a tag needs", _sylvex.Element("leaf").__sizeof__(), "bytes")
