// The element operations the other subsystems of _sylvex call. The record
// itself, and what the serializer may use, is in element_record.h.
#pragma once

#include "element_record.h"

extern PyTypeObject Element_Type;

inline bool Element_CheckExact(PyObject *op) {
    return Py_TYPE(op) == &Element_Type;
}
inline bool Element_Check(PyObject *op) {
    return Py_TYPE(op) == &Element_Type || PyType_IsSubtype(Py_TYPE(op), &Element_Type);
}

// Every write to the tagged fields (text, tail, attrib_slot) after an
// element is made goes through the exchanges below: the new value goes in,
// and the old one comes back owned, for the caller to release once the
// record is consistent again.

// exchange_field for a text or tail field: the new owned value is stored with
// the join flag given, the old object comes back without its flag.
[[nodiscard]] inline Ref exchange_joinable(PyObject *&field, PyObject *owned,
                                           bool joined = false) noexcept {
    PyObject *old = JOIN_OBJ(field);
    field = JOIN_SET(owned, joined);
    return Ref::steal(old);
}

// What an attribute slot held, released when this goes: the caller keeps
// it until the element is consistent.
class OldAttrib {
  public:
    OldAttrib() noexcept = default;
    explicit OldAttrib(PyObject *slot) noexcept : slot_(slot) {}
    OldAttrib(const OldAttrib &) = delete;
    OldAttrib &operator=(const OldAttrib &) = delete;
    OldAttrib(OldAttrib &&other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    OldAttrib &operator=(OldAttrib &&other) noexcept {
        reset();
        slot_ = std::exchange(other.slot_, nullptr);
        return *this;
    }
    ~OldAttrib() { reset(); }
    void reset() noexcept {
        PyObject *slot = std::exchange(slot_, nullptr);
        if (PackedPairs *pairs = PAIRS_GET(slot))
            PairsRef::drop(pairs);
        else
            Py_XDECREF(slot);
    }

  private:
    PyObject *slot_ = nullptr;
};

// Stores a new owned attribute object (or none) and hands back the old one.
[[nodiscard]] inline OldAttrib exchange_attrib(ElementObject *self, PyObject *owned) {
    return OldAttrib(std::exchange(self->attrib_slot, owned));
}

// Stores packed pairs, marked, and hands back the old attributes.
[[nodiscard]] inline OldAttrib exchange_pairs(ElementObject *self, PairsRef pairs) {
    return OldAttrib(std::exchange(self->attrib_slot, PAIRS_MARK(pairs.release())));
}

// Owned references to elements made out of the collector's view, kept
// until track() (before any Python code could reach the elements) or until
// this goes, which tracks them too. A record the interpreter allocates
// holds one made in place by its owner, which ends it by hand.
class FreshElements {
  public:
    FreshElements() noexcept = default;
    FreshElements(const FreshElements &) = delete;
    FreshElements &operator=(const FreshElements &) = delete;
    ~FreshElements() { track(); }

    // Takes a new reference; where the array cannot grow, the element goes
    // to the collector at once.
    void keep(PyObject *element) noexcept {
        if (items_.push(Ref::borrow(element))) [[likely]]
            return;
        PyErr_Clear();
        PyObject_GC_Track(element);
    }
    // Hands every element to the collector, then releases them. Runs no
    // Python code unless an element lost its last other owner meanwhile,
    // which only Python code can have done.
    void track() noexcept {
        if (!items_.empty()) track_all();
    }
    bool empty() const noexcept { return items_.empty(); }

  private:
    void track_all() noexcept;

    Array<Ref> items_;
};

// Shared operations (see element.cpp for the contracts).
PyObject *create_new_element(PyObject *tag, PyObject *attrib);
// The same, not yet tracked by the collector: for a builder that alone can
// reach the element and tracks it before any Python code can. With pairs
// (borrowed, element_record.h), the element shares them as its attributes in
// place of attrib.
PyObject *create_untracked_element(PyObject *tag, PyObject *attrib, PackedPairs *pairs = nullptr);
// A new dictionary of packed pairs, in their order.
PyObject *pairs_to_dict(const PackedPairs *pairs);
int element_resize(ElementObject *self, Py_ssize_t extra);
// The element's annex, made empty (no position, no nsinfo) where it had
// none; null with MemoryError set when it cannot be had.
ElementAnnex *element_ensure_annex(ElementObject *self);
int element_add_subelement(ElementObject *self, PyObject *child);
// The same for a child known to be an Element: where the array has room,
// as it mostly has, without a call.
inline int element_append_element(ElementObject *self, PyObject *child) {
    ElementExtra *ex = element_extra(self);
    if (ex != nullptr && ex->length < ex->allocated) [[likely]] {
        ex->children[ex->length++] = new_ref(child);
        return 0;
    }
    return element_add_subelement(self, child);
}
PyObject *get_attrib_from_keywords(PyObject *kwds);

// New references; a join-flagged list is joined and stored back first.
PyObject *element_get_text(ElementObject *self);
PyObject *element_get_tail(ElementObject *self);
PyObject *list_join(PyObject *list);

// Module function SubElement (module method table).
PyObject *subelement(PyObject *self, PyObject *args, PyObject *kwds);

// The table published as the capsule ELEMENT_API_CAPSULE.
extern const ElementAPI element_api;
