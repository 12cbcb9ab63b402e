// The element record and the element operations the serializer may call.
// Included by _sylvex, which defines and publishes the operations, and by
// the serializer, a separate shared object that imports them at load through
// the capsule _sylvex._element_api.
#pragma once

#include "sylvex.h"

// Out-of-line part of an element: its children. Made at the first child and
// owned by exactly one element; allocated with PyObject_Malloc.
struct ElementExtra {
    Py_ssize_t length;
    Py_ssize_t allocated;
    PyObject **children;  // inline_children or a separate PyObject_Malloc block
    PyObject *inline_children[4];
};

// With the collector's header this fills an 80-byte allocation exactly.
struct ElementObject {
    PyObject_HEAD
    PyObject *tag;
    PyObject *text;         // may carry the join flag
    PyObject *tail;         // may carry the join flag
    PyObject *attrib_slot;  // read through element_attrib and element_pairs only
    ElementExtra *extra;    // null until the element has had a child
    PyObject *weakreflist;
};

// The join flag: the lowest bit of a stored text or tail reference marks an
// unjoined list of strings. Object addresses are at least 2-aligned.
inline PyObject *JOIN_OBJ(PyObject *p) {
    return reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1));
}
inline bool JOIN_GET(PyObject *p) {
    return (reinterpret_cast<uintptr_t>(p) & 1) != 0;
}
inline PyObject *JOIN_SET(PyObject *p, bool flag) {
    return reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(JOIN_OBJ(p)) |
                                        uintptr_t(flag ? 1 : 0));
}

// An element's attributes are null, the attribute dictionary (or
// whatever object __setstate__ stored), or packed pairs: an exact tuple
// k0, v0, k1, v1, ... of str in document order that the parser made and
// the collector does not track, marked with the lowest bit so that no
// stored object can pass for it. element.cpp alone writes the slot, and
// turns packed pairs into the dictionary when one is asked for.
inline PyObject *element_pairs(const ElementObject *self) {
    PyObject *slot = self->attrib_slot;
    return JOIN_GET(slot) ? JOIN_OBJ(slot) : nullptr;
}
// The stored attribute object; null when there is none or it is packed.
inline PyObject *element_attrib(const ElementObject *self) {
    PyObject *slot = self->attrib_slot;
    return JOIN_GET(slot) ? nullptr : slot;
}

// The capsule's name and the table it points to. The version changes with
// the record layout or the table; a loader refuses any other version, since
// both modules must come from one build.
constexpr const char ELEMENT_API_CAPSULE[] = "_sylvex._element_api";
constexpr unsigned ELEMENT_API_VERSION = 3;

struct ElementAPI {
    unsigned version;
    PyTypeObject *type;  // Element: exact instances have the layout above
    // New references, null with an exception set; a join-flagged list is
    // joined and stored back first.
    PyObject *(*get_text)(ElementObject *self);
    PyObject *(*get_tail)(ElementObject *self);
};
