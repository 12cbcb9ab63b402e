// The element record, shared by every subsystem (and by the serializer).
#pragma once

#include "sylvex.h"

// Out-of-line part of an element: attributes and children. Owned by exactly
// one element; allocated with PyObject_Malloc.
struct ElementExtra {
    PyObject *attrib;  // owned dict (or dict subclass), or null
    Py_ssize_t length;
    Py_ssize_t allocated;
    PyObject **children;  // inline_children or a separate PyObject_Malloc block
    PyObject *inline_children[4];
};

struct ElementObject {
    PyObject_HEAD
    PyObject *tag;
    PyObject *text;  // may carry the join flag
    PyObject *tail;  // may carry the join flag
    ElementExtra *extra;
    PyObject *weakreflist;
};

extern PyTypeObject Element_Type;

inline bool Element_CheckExact(PyObject *op) {
    return Py_TYPE(op) == &Element_Type;
}
inline bool Element_Check(PyObject *op) {
    return Py_TYPE(op) == &Element_Type || PyType_IsSubtype(Py_TYPE(op), &Element_Type);
}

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

// exchange_field for a text or tail field: the new owned value is stored with
// the join flag given, the old object comes back without its flag.
[[nodiscard]] inline Ref exchange_joinable(PyObject *&field, PyObject *owned,
                                           bool joined = false) noexcept {
    PyObject *old = JOIN_OBJ(field);
    field = JOIN_SET(owned, joined);
    return Ref::steal(old);
}

// Shared operations (see element.cpp for the contracts).
PyObject *create_new_element(PyObject *tag, PyObject *attrib);
// The same, not yet tracked by the collector: for a builder that alone can
// reach the element and tracks it before any Python code can.
PyObject *create_untracked_element(PyObject *tag, PyObject *attrib);
int create_extra(ElementObject *self, PyObject *attrib);
void dealloc_extra(ElementExtra *extra);
int element_resize(ElementObject *self, Py_ssize_t extra);
int element_add_subelement(ElementObject *self, PyObject *child);
PyObject *get_attrib_from_keywords(PyObject *kwds);

// New references; a join-flagged list is joined and stored back first.
PyObject *element_get_text(ElementObject *self);
PyObject *element_get_tail(ElementObject *self);
PyObject *list_join(PyObject *list);

// Module function SubElement (module method table).
PyObject *subelement(PyObject *self, PyObject *args, PyObject *kwds);
