// The element record and the element operations the serializer may call.
// Included by _sylvex, which defines and publishes the operations, and by
// the serializer, a separate shared object that imports them at load through
// the capsule _sylvex._element_api.
#pragma once

#include "array.h"

// Optional data of one element that a plain parse does not make: where its
// start tag was read (0 for none) and the faithful mode's namespace record.
// One PyObject_Malloc block owned by exactly one element, so that elements
// without it pay nothing but a bit test.
struct ElementAnnex {
    uint32_t line;
    uint32_t column;
    PyObject *nsinfo;  // owned: null or an immutable object, shared by copies
};

// Out-of-line part of an element: its children. Made at the first child and
// owned by exactly one element; allocated with PyObject_Malloc.
struct ElementExtra {
    Py_ssize_t length;
    Py_ssize_t allocated;
    PyObject **children;  // inline_children or a separate PyObject_Malloc block
    PyObject *inline_children[4];
    ElementAnnex *annex;  // the element's annex once it has had a child
};

// With the collector's header this fills an 80-byte allocation exactly.
struct ElementObject {
    PyObject_HEAD
    PyObject *tag;
    PyObject *text;         // may carry the join flag
    PyObject *tail;         // may carry the join flag
    PyObject *attrib_slot;  // read through element_attrib and element_pairs only
    // The ElementExtra block, null until the element has had a child; until
    // then an annex, marked with the lowest bit, or null. Read through
    // element_extra and element_annex only; element.cpp alone writes it.
    uintptr_t extra_slot;
    PyObject *weakreflist;
};

// The join flag: the lowest bit of a stored text or tail reference marks an
// unjoined list of strings. Object addresses are at least 2-aligned. The
// attribute slot's low bit is the pairs mark instead (PAIRS_GET below).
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

// Packed pairs: the attributes the parser read, k0, v0, k1, v1, ... all
// exact str in document order, in a plain block from PyObject_Malloc (no
// object header, nothing for the collector to track or count). Immutable
// once filled; the elements that share it (deep copies) are counted in
// refcount. Always held through PairsRef.
struct PackedPairs {
    Py_ssize_t refcount;
    Py_ssize_t size;  // strings, twice the pairs
    PyObject *const *items() const { return reinterpret_cast<PyObject *const *>(this + 1); }
    PyObject **items() { return reinterpret_cast<PyObject **>(this + 1); }
};

// The owning handle of packed pairs, as Ref is for objects.
class PairsRef {
  public:
    PairsRef() noexcept = default;
    PairsRef(const PairsRef &) = delete;
    PairsRef &operator=(const PairsRef &) = delete;
    PairsRef(PairsRef &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    PairsRef &operator=(PairsRef &&other) noexcept {
        PackedPairs *old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        drop(old);
        return *this;
    }
    ~PairsRef() { drop(ptr_); }

    // A new block of size strings, all null until filled; empty when the
    // memory cannot be had (MemoryError set).
    static PairsRef make(Py_ssize_t size) noexcept {
        PairsRef r;
        if (size > (PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PackedPairs))) /
                       static_cast<Py_ssize_t>(sizeof(PyObject *)) ||
            !(r.ptr_ = static_cast<PackedPairs *>(
                  PyObject_Malloc(sizeof(PackedPairs) + size * sizeof(PyObject *))))) {
            PyErr_NoMemory();
            return r;
        }
        r.ptr_->refcount = 1;
        r.ptr_->size = size;
        for (Py_ssize_t i = 0; i < size; i++) r.ptr_->items()[i] = nullptr;
        return r;
    }
    static PairsRef steal(PackedPairs *pairs) noexcept {
        PairsRef r;
        r.ptr_ = pairs;
        return r;
    }
    static PairsRef borrow(PackedPairs *pairs) noexcept {
        if (pairs != nullptr) pairs->refcount++;
        return steal(pairs);
    }

    PackedPairs *get() const noexcept { return ptr_; }
    PackedPairs *release() noexcept {
        PackedPairs *pairs = ptr_;
        ptr_ = nullptr;
        return pairs;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Releasing the strings runs no Python code.
    static void drop(PackedPairs *pairs) noexcept {
        if (pairs == nullptr || --pairs->refcount > 0) return;
        for (Py_ssize_t i = 0; i < pairs->size; i++) Py_XDECREF(pairs->items()[i]);
        PyObject_Free(pairs);
    }

  private:
    PackedPairs *ptr_ = nullptr;
};

// The pairs mark: the lowest bit of attrib_slot marks packed pairs, so
// that no stored object can pass for them. PAIRS_GET is null for a slot
// holding an object or nothing; PAIRS_MARK gives the slot for pairs.
inline bool PAIRS_HELD(PyObject *slot) {
    return (reinterpret_cast<uintptr_t>(slot) & 1) != 0;
}
inline PackedPairs *PAIRS_GET(PyObject *slot) {
    uintptr_t bits = reinterpret_cast<uintptr_t>(slot);
    return PAIRS_HELD(slot) ? reinterpret_cast<PackedPairs *>(bits & ~uintptr_t(1)) : nullptr;
}
inline PyObject *PAIRS_MARK(PackedPairs *pairs) {
    return reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(pairs) | 1);
}

// An element's attributes are null, the attribute dictionary (or
// whatever object __setstate__ stored), or marked packed pairs. Only the
// exchanges of element.h write the slot; element.cpp turns packed pairs
// into the dictionary when one is asked for.
inline PackedPairs *element_pairs(const ElementObject *self) {
    return PAIRS_GET(self->attrib_slot);
}
// The stored attribute object; null when there is none or it is packed.
inline PyObject *element_attrib(const ElementObject *self) {
    PyObject *slot = self->attrib_slot;
    return PAIRS_HELD(slot) ? nullptr : slot;
}

// The element's children block, or null when it has none.
inline ElementExtra *element_extra(const ElementObject *self) {
    uintptr_t slot = self->extra_slot;
    return (slot & 1) != 0 ? nullptr : reinterpret_cast<ElementExtra *>(slot);
}
// The element's annex, or null when it has none.
inline ElementAnnex *element_annex(const ElementObject *self) {
    uintptr_t slot = self->extra_slot;
    if ((slot & 1) != 0) return reinterpret_cast<ElementAnnex *>(slot & ~uintptr_t(1));
    return slot != 0 ? reinterpret_cast<ElementExtra *>(slot)->annex : nullptr;
}

// A walk's place among the children of an element with this record (an
// exact Element, or a subclass instance): one frame of an explicit-stack
// walk. The child array is read afresh at every step, since code run since
// the last one may have changed it. Hold is Ref where the frame keeps the
// element alive across Python code; a borrowed record pointer where the walk
// runs none, or the caller holds the element.
template <class Hold>
class ChildCursor {
  public:
    static constexpr bool RELOCATABLE = relocatable<Hold>();

    ChildCursor() noexcept = default;
    explicit ChildCursor(Hold parent) noexcept : parent_(std::move(parent)) {}

    // The next child (borrowed), or null past the last one.
    PyObject *next() noexcept {
        const ElementExtra *extra = element_extra(record());
        if (extra == nullptr || next_ >= extra->length) return nullptr;
        return extra->children[next_++];
    }
    // The child next() gives next, or null.
    PyObject *peek() const noexcept {
        const ElementExtra *extra = element_extra(record());
        return extra != nullptr && next_ < extra->length ? extra->children[next_] : nullptr;
    }
    const Hold &parent() const noexcept { return parent_; }
    // The parent, moved out of a cursor that is done with.
    Hold take_parent() noexcept { return std::move(parent_); }

  private:
    const ElementObject *record() const noexcept {
        if constexpr (std::is_pointer_v<Hold>)
            return parent_;
        else
            return reinterpret_cast<const ElementObject *>(parent_.get());
    }

    Hold parent_{};
    Py_ssize_t next_ = 0;
};

// The capsule's name and the table it points to. The version changes with
// the record layout or the table; a loader refuses any other version, since
// both modules must come from one build.
constexpr const char ELEMENT_API_CAPSULE[] = "_sylvex._element_api";
constexpr unsigned ELEMENT_API_VERSION = 5;

struct ElementAPI {
    unsigned version;
    PyTypeObject *type;  // Element: exact instances have the layout above
    // New references, null with an exception set; a join-flagged list is
    // joined and stored back first.
    PyObject *(*get_text)(ElementObject *self);
    PyObject *(*get_tail)(ElementObject *self);
};
