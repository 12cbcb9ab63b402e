// Element subsystem: the element record and ElementExtra with their shared
// operations, the properties and attribute methods, the child sequence,
// copying and pickling.
#include "element.h"

#include "args.h"
#include "module.h"
#include "search.h"

// ---------------------------------------------------------------------------
// ElementExtra and shared operations

static bool inline_children(const ElementExtra *extra) {
    return extra->children == extra->inline_children;
}

static ElementExtra *alloc_extra() {
    auto *extra = static_cast<ElementExtra *>(PyObject_Malloc(sizeof(ElementExtra)));
    if (extra == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    extra->length = 0;
    extra->allocated = sizeof(extra->inline_children) / sizeof(PyObject *);
    extra->children = extra->inline_children;
    extra->annex = nullptr;
    return extra;
}

// Out of line: the release paths of plain elements stay small.
[[gnu::noinline]] static void free_annex_block(ElementAnnex *annex) {
    Py_XDECREF(annex->nsinfo);
    PyObject_Free(annex);
}

static inline void free_annex(ElementAnnex *annex) {
    if (annex != nullptr) free_annex_block(annex);
}

// Releases the block with its children and whatever annex it still holds.
static void dealloc_extra(ElementExtra *extra) {
    if (extra == nullptr) return;
    for (Py_ssize_t i = 0; i < extra->length; i++) Py_DECREF(extra->children[i]);
    if (!inline_children(extra)) PyObject_Free(extra->children);
    free_annex(extra->annex);
    PyObject_Free(extra);
}

// The slot's value for an element without children: the annex, marked.
static uintptr_t annex_slot(ElementAnnex *annex) {
    return annex != nullptr ? reinterpret_cast<uintptr_t>(annex) | 1 : 0;
}

// Takes the children block out of the element, which keeps its annex.
[[nodiscard]] static ElementExtra *detach_extra(ElementObject *self) {
    ElementExtra *extra = element_extra(self);
    if (extra == nullptr) return nullptr;
    self->extra_slot = annex_slot(std::exchange(extra->annex, nullptr));
    return extra;
}

// Puts a detached children block (or none) back in place of the current
// one, which goes; the annex stays with the element.
static void reattach_extra(ElementObject *self, ElementExtra *previous) {
    ElementExtra *current = detach_extra(self);
    if (previous != nullptr) {
        previous->annex = element_annex(self);
        self->extra_slot = reinterpret_cast<uintptr_t>(previous);
    }
    dealloc_extra(current);
}

ElementAnnex *element_ensure_annex(ElementObject *self) {
    if (ElementAnnex *annex = element_annex(self)) return annex;
    // A plain block: its allocation cannot start the collector.
    auto *annex = static_cast<ElementAnnex *>(PyObject_Malloc(sizeof(ElementAnnex)));
    if (annex == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    annex->line = 0;
    annex->column = 0;
    annex->nsinfo = nullptr;
    if (ElementExtra *extra = element_extra(self))
        extra->annex = annex;
    else
        self->extra_slot = annex_slot(annex);
    return annex;
}

// A copy of an annex for another element that has none (nsinfo shared); 0,
// or -1 with MemoryError set.
[[gnu::noinline]] static int copy_annex_from(ElementObject *copy, const ElementAnnex *from) {
    ElementAnnex *to = element_ensure_annex(copy);
    if (to == nullptr) return -1;
    to->line = from->line;
    to->column = from->column;
    replace_field(to->nsinfo, new_ref(from->nsinfo));
    return 0;
}

static inline int copy_annex(ElementObject *copy, const ElementObject *source) {
    const ElementAnnex *from = element_annex(source);
    return from == nullptr ? 0 : copy_annex_from(copy, from);
}

// Detaches the attributes and children (and, unless kept, the annex) before
// releasing them, so code run by the releases sees an element without them.
static void clear_contents(ElementObject *self, bool keep_annex) {
    if (self->extra_slot == 0) {  // most elements: no children, no annex
        OldAttrib attrib = exchange_attrib(self, nullptr);
        return;
    }
    ElementExtra *extra = detach_extra(self);
    ElementAnnex *annex = keep_annex ? nullptr : element_annex(self);
    if (!keep_annex) self->extra_slot = 0;
    OldAttrib attrib = exchange_attrib(self, nullptr);
    dealloc_extra(extra);
    free_annex(annex);
}

// With pairs (borrowed), the element shares them as its attributes and
// attrib is not used.
static PyObject *new_element(PyObject *tag, PyObject *attrib, PackedPairs *pairs, bool track) {
    // The allocation may run the collector and with it Python code that
    // drops the caller's borrowed references: hold them across it.
    Ref tag_ref = Ref::borrow(tag);
    Ref attrib_ref = Ref::borrow(pairs == nullptr ? attrib : nullptr);
    PairsRef pairs_ref = PairsRef::borrow(pairs);
    ElementObject *self = PyObject_GC_New(ElementObject, &Element_Type);
    if (self == nullptr) return nullptr;
    self->attrib_slot = nullptr;
    self->extra_slot = 0;
    self->tag = tag_ref.release();
    self->weakreflist = nullptr;
    self->text = new_ref(Py_None);
    self->tail = new_ref(Py_None);
    Ref element = Ref::steal(reinterpret_cast<PyObject *>(self));
    if (track) PyObject_GC_Track(self);
    if (pairs_ref) {
        OldAttrib none = exchange_pairs(self, std::move(pairs_ref));
    } else if (attrib_ref &&
               !(PyDict_CheckExact(attrib_ref.get()) && PyDict_GET_SIZE(attrib_ref.get()) == 0)) {
        OldAttrib none = exchange_attrib(self, attrib_ref.release());
    }
    return element.release();
}

PyObject *create_new_element(PyObject *tag, PyObject *attrib) {
    return new_element(tag, attrib, nullptr, true);
}

PyObject *create_untracked_element(PyObject *tag, PyObject *attrib, PackedPairs *pairs) {
    return new_element(tag, attrib, pairs, false);
}

void FreshElements::track_all() noexcept {
    // Detached first: a release below may run code that keeps more.
    Array<Ref> items;
    items.swap(items_);
    // All tracked before any is released: a release may run code. One pass
    // over a whole tree: each element is read while its header is fetched
    // for those a few places on, and a reference that is not the last goes
    // at once (that runs no code); the last ones go with the array.
    constexpr size_t AHEAD = 16;
    size_t len = items.size();
    for (size_t i = 0; i < len; i++) {
        if (i + AHEAD < len) {
            // The collector's header, two words, sits just before the object.
            char *ahead = reinterpret_cast<char *>(items[i + AHEAD].get());
            __builtin_prefetch(ahead - 2 * sizeof(void *), 1);
            __builtin_prefetch(ahead, 1);
        }
        PyObject *op = items[i].get();
        if (!PyObject_GC_IsTracked(op)) PyObject_GC_Track(op);
        if (Py_REFCNT(op) > 1) items[i].reset();
    }
    items.clear();
    // A small array is kept for the next run of elements; a large one, left
    // by a whole tree, goes back at once.
    if (items_.capacity() == 0 && items.capacity() <= 1024) items_.swap(items);
}

// Makes room for extra more children; an element that has none and gets
// none keeps no extra block.
int element_resize(ElementObject *self, Py_ssize_t extra) {
    ElementExtra *ex = element_extra(self);
    if (ex == nullptr) {
        if (extra <= 0) return 0;
        ex = alloc_extra();
        if (ex == nullptr) return -1;
        // The annex moves from the slot into the block.
        ex->annex = element_annex(self);
        self->extra_slot = reinterpret_cast<uintptr_t>(ex);
    }
    Py_ssize_t needed = ex->length + extra;
    if (ex->allocated >= needed) return 0;
    // The children stay a tree's memory for as long as it lives: they grow
    // as a list does, by an eighth, where a transient array doubles.
    if (too_many_items(static_cast<size_t>(needed), sizeof(PyObject *))) return -1;
    Py_ssize_t size = needed + (needed >> 3) + (needed < 9 ? 3 : 6);
    PyObject **children;
    if (inline_children(ex)) {
        children = static_cast<PyObject **>(PyObject_Malloc(size * sizeof(PyObject *)));
        if (children != nullptr) memcpy(children, ex->children, ex->length * sizeof(PyObject *));
    } else {
        children =
            static_cast<PyObject **>(PyObject_Realloc(ex->children, size * sizeof(PyObject *)));
    }
    if (children == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    ex->children = children;
    ex->allocated = size;
    return 0;
}

static int expect_element(PyObject *child) {
    if (!Element_Check(child)) {
        PyErr_Format(PyExc_TypeError, "expected an Element, not \"%.200s\"",
                     Py_TYPE(child)->tp_name);
        return -1;
    }
    return 0;
}

int element_add_subelement(ElementObject *self, PyObject *child) {
    if (expect_element(child) < 0) return -1;
    if (element_resize(self, 1) < 0) return -1;
    ElementExtra *ex = element_extra(self);
    ex->children[ex->length++] = new_ref(child);
    return 0;
}

PyObject *get_attrib_from_keywords(PyObject *kwds) {
    Ref attrib_str = Ref::steal(PyUnicode_FromString("attrib"));
    if (!attrib_str) return nullptr;
    Ref attrib;
    PyObject *given = PyDict_GetItemWithError(kwds, attrib_str.get());
    if (given != nullptr) {
        if (!PyDict_Check(given)) {
            PyErr_Format(PyExc_TypeError, "attrib must be dict, not %.100s",
                         Py_TYPE(given)->tp_name);
            return nullptr;
        }
        attrib = Ref::steal(PyDict_Copy(given));
        if (!attrib || PyDict_DelItem(kwds, attrib_str.get()) < 0) return nullptr;
    } else {
        if (PyErr_Occurred()) return nullptr;
        attrib = Ref::steal(PyDict_New());
        if (!attrib) return nullptr;
    }
    if (PyDict_Update(attrib.get(), kwds) < 0) return nullptr;
    return attrib.release();
}

// ---------------------------------------------------------------------------
// Text and tail

PyObject *list_join(PyObject *list) {
    Ref joiner = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!joiner) return nullptr;
    return PyUnicode_Join(joiner.get(), list);
}

// The field's value as a new reference; a pending list of strings is joined
// and stored back first. The list goes once the caller's reference is taken:
// releasing its pieces may run code that replaces the field.
static PyObject *get_joined(PyObject *&field) {
    // Only an element already emptied by the collector has a null field.
    if (field == nullptr) return new_ref(Py_None);
    if (!JOIN_GET(field)) return new_ref(field);
    PyObject *list = JOIN_OBJ(field);
    if (!PyList_CheckExact(list)) return new_ref(list);
    Ref joined = Ref::steal(list_join(list));
    if (!joined) return nullptr;
    Ref old = exchange_joinable(field, new_ref(joined.get()));
    return joined.release();
}

PyObject *element_get_text(ElementObject *self) {
    return get_joined(self->text);
}
PyObject *element_get_tail(ElementObject *self) {
    return get_joined(self->tail);
}

// Stores a plain (unflagged) new reference and releases the replaced object.
static void set_joinable(PyObject *&field, PyObject *value) {
    Ref old = exchange_joinable(field, new_ref(value));
}

// ---------------------------------------------------------------------------
// Properties and attribute methods

// The attribute slot (element_record.h) is read through element_attrib and
// element_pairs and written through exchange_attrib and ensure_attrib.

PyObject *pairs_to_dict(const PackedPairs *pairs) {
    Py_ssize_t n = pairs->size;
    PyObject *const *items = pairs->items();
    Ref dict = Ref::steal(dict_new_presized(n / 2));
    if (!dict) return nullptr;
    // str keys: the stores run no Python code.
    for (Py_ssize_t i = 0; i + 1 < n; i += 2)
        if (PyDict_SetItem(dict.get(), items[i], items[i + 1]) < 0) return nullptr;
    return dict.release();
}

// The value stored under key among packed pairs, borrowed; null when absent
// (no error) or when hashing or comparing fails. Matches as a dictionary
// lookup does: same hash, then identity or equality.
static PyObject *pairs_lookup(const PackedPairs *pairs, PyObject *key) {
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) return nullptr;
    Py_ssize_t n = pairs->size;
    PyObject *const *items = pairs->items();
    for (Py_ssize_t i = 0; i + 1 < n; i += 2) {
        PyObject *stored = items[i];
        if (stored == key) return items[i + 1];
        if (PyObject_Hash(stored) != hash) continue;
        // May run the key's __eq__; the caller holds the pairs.
        int equal = PyObject_RichCompareBool(stored, key, Py_EQ);
        if (equal < 0) return nullptr;
        if (equal > 0) return items[i + 1];
    }
    return nullptr;
}

// __setstate__ may store any object as the attribute dictionary; dictionary
// calls on it would be internal errors, so it is refused with a TypeError.
static bool attrib_usable(PyObject *attrib) {
    if (attrib == nullptr || PyDict_Check(attrib)) return true;
    PyErr_Format(PyExc_TypeError, "attrib must be dict, not %.200s", Py_TYPE(attrib)->tp_name);
    return false;
}

// The element's attribute object, borrowed, for Python code to see or
// change: packed pairs become their dictionary here, and an element without
// attributes gets an empty one.
static PyObject *ensure_attrib(ElementObject *self) {
    for (;;) {
        if (PyObject *attrib = element_attrib(self)) return attrib;
        PyObject *slot = self->attrib_slot;
        PackedPairs *pairs = element_pairs(self);
        PairsRef hold = PairsRef::borrow(pairs);
        Ref dict = Ref::steal(pairs != nullptr ? pairs_to_dict(pairs) : PyDict_New());
        if (!dict) return nullptr;
        // The allocation may have run the collector, and with it Python code
        // that changed the element: store only into the state the dictionary
        // was made for, else look again.
        if (self->attrib_slot == slot) {
            OldAttrib old = exchange_attrib(self, dict.release());
            return element_attrib(self);
        }
    }
}

// Turns packed pairs into their dictionary, as ensure_attrib does; an
// element without attributes stays so.
static int unpack_attrib(ElementObject *self) {
    if (element_pairs(self) == nullptr) return 0;
    return ensure_attrib(self) != nullptr ? 0 : -1;
}

static int refuse_delete(PyObject *value) {
    if (value != nullptr) return 0;
    PyErr_SetString(PyExc_AttributeError, "can't delete element attribute");
    return -1;
}

static PyObject *element_tag_getter(PyObject *op, void *) {
    PyObject *tag = reinterpret_cast<ElementObject *>(op)->tag;
    return new_ref(tag != nullptr ? tag : Py_None);
}

static PyObject *element_text_getter(PyObject *op, void *) {
    return element_get_text(reinterpret_cast<ElementObject *>(op));
}

static PyObject *element_tail_getter(PyObject *op, void *) {
    return element_get_tail(reinterpret_cast<ElementObject *>(op));
}

static PyObject *element_attrib_getter(PyObject *op, void *) {
    return new_ref(ensure_attrib(reinterpret_cast<ElementObject *>(op)));
}

static int element_tag_setter(PyObject *op, PyObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    replace_field(reinterpret_cast<ElementObject *>(op)->tag, new_ref(value));
    return 0;
}

static int element_text_setter(PyObject *op, PyObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    set_joinable(reinterpret_cast<ElementObject *>(op)->text, value);
    return 0;
}

static int element_tail_setter(PyObject *op, PyObject *value, void *) {
    if (refuse_delete(value) < 0) return -1;
    set_joinable(reinterpret_cast<ElementObject *>(op)->tail, value);
    return 0;
}

static int element_attrib_setter(PyObject *op, PyObject *value, void *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (refuse_delete(value) < 0) return -1;
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError, "attrib must be dict, not %.200s", Py_TYPE(value)->tp_name);
        return -1;
    }
    OldAttrib old = exchange_attrib(self, new_ref(value));
    return 0;
}

// sourceline and sourcecolumn: where the start tag was read, counted from
// 1 as the command-line tool prints them; 0 stored means none.
static PyObject *position_get(PyObject *op, void *closure) {
    const ElementAnnex *annex = element_annex(reinterpret_cast<ElementObject *>(op));
    uint32_t value = annex == nullptr ? 0 : closure != nullptr ? annex->column : annex->line;
    if (value == 0) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(value);
}

// The stored form of a position given to Python (0 for None); false with
// an exception set for anything else.
static bool position_value(const char *name, PyObject *value, uint32_t *number) {
    *number = 0;
    if (value == Py_None) return true;
    if (!PyLong_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    int overflow;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 1 || v > UINT32_MAX) {
        PyErr_Format(PyExc_ValueError, "%s must be from 1 to %lu, or None", name,
                     static_cast<unsigned long>(UINT32_MAX));
        return false;
    }
    *number = static_cast<uint32_t>(v);
    return true;
}

// Stores a checked position; -1 with MemoryError set.
static int store_position(ElementObject *self, bool column, uint32_t number) {
    // None on an element without an annex needs none made.
    if (number == 0 && element_annex(self) == nullptr) return 0;
    ElementAnnex *annex = element_ensure_annex(self);
    if (annex == nullptr) return -1;
    (column ? annex->column : annex->line) = number;
    return 0;
}

static int position_set(PyObject *op, PyObject *value, void *closure) {
    if (refuse_delete(value) < 0) return -1;
    bool column = closure != nullptr;
    uint32_t number;
    if (!position_value(column ? "sourcecolumn" : "sourceline", value, &number)) return -1;
    return store_position(reinterpret_cast<ElementObject *>(op), column, number);
}

static PyObject *element_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    static const char *const keywords[] = {"key", "default", nullptr};
    static const KeywordList parser = {"get", keywords};
    PyObject *buf[2] = {nullptr, nullptr};
    if (kwnames != nullptr || nargs < 1 || nargs > 2) {
        args = unpack_keywords(args, nargs, nullptr, kwnames, parser, 1, 2, buf);
        if (args == nullptr) return nullptr;
        nargs += kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    }
    PyObject *key = args[0];
    PyObject *deflt = nargs > 1 && args[1] != nullptr ? args[1] : Py_None;

    if (PackedPairs *pairs = element_pairs(self)) {
        // Held: comparing may run a key's __eq__, which may change the element.
        PairsRef hold = PairsRef::borrow(pairs);
        PyObject *value = pairs_lookup(pairs, key);
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        return new_ref(value != nullptr ? value : deflt);
    }
    PyObject *attrib = element_attrib(self);
    if (!attrib_usable(attrib)) return nullptr;
    if (attrib != nullptr) {
        // The lookup may run a key's __eq__, which may replace the dictionary.
        Ref dict = Ref::borrow(attrib);
        PyObject *value = PyDict_GetItemWithError(dict.get(), key);
        if (value != nullptr) return new_ref(value);
        if (PyErr_Occurred()) return nullptr;
    }
    return new_ref(deflt);
}

static PyObject *element_set(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("set", nargs, 2, 2)) return nullptr;
    PyObject *attrib = ensure_attrib(reinterpret_cast<ElementObject *>(op));
    if (attrib == nullptr || !attrib_usable(attrib)) return nullptr;
    Ref dict = Ref::borrow(attrib);
    if (PyDict_SetItem(dict.get(), args[0], args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The keys (or the pairs as 2-tuples) of packed pairs, in order, as a new list.
static PyObject *pairs_list(PackedPairs *pairs_arg, bool items) {
    // Held: the allocations may run code that changes the element.
    PairsRef pairs = PairsRef::borrow(pairs_arg);
    PyObject *const *strings = pairs.get()->items();
    Py_ssize_t n = pairs.get()->size / 2;
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *key = strings[2 * i];
        PyObject *item = items ? PyTuple_Pack(2, key, strings[2 * i + 1]) : new_ref(key);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

static PyObject *element_keys(PyObject *op, PyObject *) {
    if (PackedPairs *pairs = element_pairs(reinterpret_cast<ElementObject *>(op)))
        return pairs_list(pairs, false);
    PyObject *attrib = element_attrib(reinterpret_cast<ElementObject *>(op));
    if (!attrib_usable(attrib)) return nullptr;
    if (attrib == nullptr) return PyList_New(0);
    Ref dict = Ref::borrow(attrib);
    return PyDict_Keys(dict.get());
}

static PyObject *element_items(PyObject *op, PyObject *) {
    if (PackedPairs *pairs = element_pairs(reinterpret_cast<ElementObject *>(op)))
        return pairs_list(pairs, true);
    PyObject *attrib = element_attrib(reinterpret_cast<ElementObject *>(op));
    if (!attrib_usable(attrib)) return nullptr;
    if (attrib == nullptr) return PyList_New(0);
    Ref dict = Ref::borrow(attrib);
    return PyDict_Items(dict.get());
}

static PyObject *element_clear(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    // Where the element came from stays true of it.
    clear_contents(self, true);
    set_joinable(self->text, Py_None);
    set_joinable(self->tail, Py_None);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Child sequence
//
// Python code can run inside these operations: a slice bound's __index__,
// an iterator consumed by PySequence_Fast, an __eq__ in remove, and any
// finaliser run by the collector during an allocation. All of it may change
// this element, down to clear() freeing its ElementExtra. The rule: every
// such call happens before the element's state is read for the work that
// follows, and the slice is fitted to the state found after it; after an
// allocation that can reach the collector the state is checked again and
// the operation starts over from the new state if it changed.

static Py_ssize_t child_count(const ElementObject *self) {
    ElementExtra *extra = element_extra(self);
    return extra != nullptr ? extra->length : 0;
}

static Py_ssize_t element_length(PyObject *op) {
    return child_count(reinterpret_cast<ElementObject *>(op));
}

static PyObject *element_getitem(PyObject *op, Py_ssize_t index) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (index < 0 || index >= child_count(self)) {
        PyErr_SetString(PyExc_IndexError, "child index out of range");
        return nullptr;
    }
    return new_ref(element_extra(self)->children[index]);
}

static int element_setitem(PyObject *op, Py_ssize_t index, PyObject *item) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (index < 0 || index >= child_count(self)) {
        PyErr_SetString(PyExc_IndexError, "child assignment index out of range");
        return -1;
    }
    if (item != nullptr && expect_element(item) < 0) return -1;
    ElementExtra *ex = element_extra(self);
    Ref old = Ref::steal(ex->children[index]);
    if (item != nullptr) {
        ex->children[index] = new_ref(item);
    } else {
        ex->length--;
        memmove(ex->children + index, ex->children + index + 1,
                (ex->length - index) * sizeof(PyObject *));
    }
    return 0;  // old goes now that the array is consistent
}

// Converts an index-like key; a negative index counts from the end.
static bool subscript_index(ElementObject *self, PyObject *key, Py_ssize_t *index) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return false;
    // Read after the conversion, which may have run __index__.
    if (i < 0) i += child_count(self);
    *index = i;
    return true;
}

// Owned references parked in a block from PyMem_Malloc, which (unlike a list)
// cannot start the collector: filling one runs no Python code, so the
// element read before it is still the element written after it. Whatever it
// still holds is released when it goes.
class Scratch {
  public:
    explicit Scratch(Py_ssize_t capacity)
        : items_(PyMem_New(PyObject *, capacity > 0 ? capacity : 1)) {
        if (items_ == nullptr) PyErr_NoMemory();
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() {
        for (Py_ssize_t i = 0; i < count_; i++) Py_DECREF(items_[i]);
        PyMem_Free(items_);
    }
    explicit operator bool() const noexcept { return items_ != nullptr; }
    void push(PyObject *owned) noexcept { items_[count_++] = owned; }
    // Moves every reference into a new list (which may run the collector:
    // nothing is read from an element any more).
    PyObject *into_list() noexcept {
        PyObject *list = PyList_New(count_);
        if (list == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < count_; i++) PyList_SET_ITEM(list, i, items_[i]);
        count_ = 0;
        return list;
    }

  private:
    PyObject **items_;
    Py_ssize_t count_ = 0;
};

static PyObject *element_subscr(PyObject *op, PyObject *key) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (PyIndex_Check(key)) {
        Py_ssize_t i;
        if (!subscript_index(self, key, &i)) return nullptr;
        return element_getitem(op, i);
    }
    if (!PySlice_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "element indices must be integers");
        return nullptr;
    }
    if (element_extra(self) == nullptr) return PyList_New(0);
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    // Fitted after the unpacking, which may have run __index__.
    if (element_extra(self) == nullptr) return PyList_New(0);
    Py_ssize_t count = PySlice_AdjustIndices(child_count(self), &start, &stop, step);
    if (count <= 0) return PyList_New(0);
    Scratch picked(count);
    if (!picked) return nullptr;
    PyObject **children = element_extra(self)->children;
    // Each index is computed from i, never stepped past the last one: with a
    // huge step, start + count * step would overflow.
    for (Py_ssize_t i = 0; i < count; i++) picked.push(new_ref(children[start + i * step]));
    return picked.into_list();
}

// Deletes the children selected by a fitted slice. The survivors move once
// each; the removed ones are released together at the end, when the array
// and length are final.
static int delete_slice(ElementObject *self, Py_ssize_t start, Py_ssize_t step, Py_ssize_t count) {
    if (count <= 0) return 0;
    if (step < 0) {
        // The same children, walked from the lowest index up.
        start = start + step * (count - 1);
        step = -step;
    }
    Scratch removed(count);
    if (!removed) return -1;
    ElementExtra *extra = element_extra(self);
    Py_ssize_t length = extra->length;
    PyObject **children = extra->children;
    // Only indices of selected children are formed (the next one, or the
    // length after the last), so a huge step cannot overflow.
    for (Py_ssize_t i = 0; i < count; i++) {
        Py_ssize_t cur = start + i * step;
        Py_ssize_t next = i + 1 < count ? cur + step : length;
        removed.push(children[cur]);
        memmove(children + cur - i, children + cur + 1, (next - cur - 1) * sizeof(PyObject *));
    }
    extra->length = length - count;
    return 0;
}

// Replaces the children selected by a fitted slice with the items of seq.
// Nothing from the fitting on runs Python code, so seq (which may be the
// caller's own list) and the element keep the shape they were fitted to.
static int assign_slice(ElementObject *self, PyObject *seq, Py_ssize_t start, Py_ssize_t step,
                        Py_ssize_t count) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (step != 1 && count != n) {
        PyErr_Format(PyExc_ValueError,
                     "attempt to assign sequence of size %zd to extended slice of size %zd", n,
                     count);
        return -1;
    }
    PyObject **items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t j = 0; j < n; j++)
        if (expect_element(items[j]) < 0) return -1;
    // Only here may an element without children still have no extra block.
    if (count == 0 && n == 0) return 0;
    if (count < n && element_resize(self, n - count) < 0) return -1;
    Scratch replaced(count);
    if (!replaced) return -1;
    // Nothing has changed yet (growth only added spare slots).
    ElementExtra *extra = element_extra(self);
    Py_ssize_t length = extra->length;
    PyObject **children = extra->children;
    // Indices from j, as in delete_slice: stepping past the last one could overflow.
    for (Py_ssize_t j = 0; j < count; j++) replaced.push(children[start + j * step]);
    if (count != n) {
        // Only a step of 1 gets here: the replaced range is [start, start + count).
        Py_ssize_t after = start + count;
        memmove(children + start + n, children + after, (length - after) * sizeof(PyObject *));
    }
    for (Py_ssize_t j = 0; j < n; j++) children[start + j * step] = new_ref(items[j]);
    extra->length = length + n - count;
    return 0;  // replaced releases the replaced children
}

static int element_ass_subscr(PyObject *op, PyObject *key, PyObject *value) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (PyIndex_Check(key)) {
        Py_ssize_t i;
        if (!subscript_index(self, key, &i)) return -1;
        return element_setitem(op, i, value);
    }
    if (!PySlice_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "element indices must be integers");
        return -1;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return -1;

    Ref seq;
    if (value != nullptr) {
        seq = Ref::steal(PySequence_Fast(value, ""));
        if (!seq) {
            PyErr_Format(PyExc_TypeError, "expected sequence, not \"%.200s\"",
                         Py_TYPE(value)->tp_name);
            return -1;
        }
    }
    // Fitted to the state left by the __index__ and iteration calls above.
    Py_ssize_t count = PySlice_AdjustIndices(element_length(op), &start, &stop, step);
    return seq ? assign_slice(self, seq.get(), start, step, count)
               : delete_slice(self, start, step, count);
}

static PyObject *element_append(PyObject *op, PyObject *child) {
    if (!Element_Check(child)) {
        bad_argument("append", "argument", Element_Type.tp_name, child);
        return nullptr;
    }
    if (element_add_subelement(reinterpret_cast<ElementObject *>(op), child) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *element_extend(PyObject *op, PyObject *elements) {
    Ref seq = Ref::steal(PySequence_Fast(elements, ""));
    if (!seq) {
        PyErr_Format(PyExc_TypeError, "expected sequence, not \"%.200s\"",
                     Py_TYPE(elements)->tp_name);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        if (element_add_subelement(reinterpret_cast<ElementObject *>(op), item.get()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *element_insert(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (!check_positional("insert", nargs, 2, 2)) return nullptr;
    if (PyFloat_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "integer argument expected, got float");
        return nullptr;
    }
    Py_ssize_t index;
    {
        Ref number = Ref::steal(PyNumber_Index(args[0]));
        if (!number) return nullptr;
        index = PyLong_AsSsize_t(number.get());
        if (index == -1 && PyErr_Occurred()) return nullptr;
    }
    PyObject *child = args[1];
    if (!Element_Check(child)) {
        bad_argument("insert", "argument 2", Element_Type.tp_name, child);
        return nullptr;
    }
    Py_ssize_t length = element_length(op);
    if (index < 0) {
        index += length;
        if (index < 0) index = 0;
    }
    if (index > length) index = length;
    if (element_resize(self, 1) < 0) return nullptr;
    ElementExtra *ex = element_extra(self);
    memmove(ex->children + index + 1, ex->children + index, (length - index) * sizeof(PyObject *));
    ex->children[index] = new_ref(child);
    ex->length++;
    Py_RETURN_NONE;
}

static PyObject *element_remove(PyObject *op, PyObject *subelement) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (!Element_Check(subelement)) {
        bad_argument("remove", "argument", Element_Type.tp_name, subelement);
        return nullptr;
    }
    Py_ssize_t i = 0;
    bool found = false;
    for (; i < child_count(self); i++) {
        PyObject *child = element_extra(self)->children[i];
        if (child == subelement) {
            found = true;
            break;
        }
        // The comparison may remove the child from this element; keep it
        // alive until the comparison is over.
        Ref hold = Ref::borrow(child);
        int equal = PyObject_RichCompareBool(child, subelement, Py_EQ);
        if (equal < 0) return nullptr;
        if (equal > 0) {
            found = i < child_count(self);
            break;
        }
    }
    if (!found) {
        PyErr_SetString(PyExc_ValueError, "list.remove(x): x not in list");
        return nullptr;
    }
    ElementExtra *ex = element_extra(self);
    Ref removed = Ref::steal(ex->children[i]);
    ex->length--;
    memmove(ex->children + i, ex->children + i + 1, (ex->length - i) * sizeof(PyObject *));
    Py_RETURN_NONE;  // removed goes now that the array is consistent
}

// ---------------------------------------------------------------------------
// Copying, pickling and element factories

// A field of an element the collector has already emptied reads as None.
static PyObject *or_none(PyObject *field) {
    return field != nullptr ? field : Py_None;
}

// Stores into copy's text or tail what source's holds, flag and all.
static void share_joinable(PyObject *&copy, PyObject *source) {
    if (source == nullptr) source = Py_None;
    Ref old = exchange_joinable(copy, new_ref(JOIN_OBJ(source)), JOIN_GET(source));
}

static PyObject *element_copy(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    // The copy shares the source's dictionary, so that a change through
    // either is seen by both: packed pairs become it first.
    if (unpack_attrib(self) < 0) return nullptr;
    PyObject *attrib = element_attrib(self);
    if (!attrib_usable(attrib)) return nullptr;
    Ref element = Ref::steal(create_new_element(or_none(self->tag), attrib));
    if (!element) return nullptr;
    auto *copy = reinterpret_cast<ElementObject *>(element.get());
    // Read after the allocation, which may have run Python code.
    share_joinable(copy->text, self->text);
    share_joinable(copy->tail, self->tail);
    if (copy_annex(copy, self) < 0) return nullptr;
    if (Py_ssize_t length = child_count(self)) {
        if (element_resize(copy, length) < 0) return nullptr;
        // The resize runs no Python code: the source kept its children.
        ElementExtra *from = element_extra(self), *to = element_extra(copy);
        for (Py_ssize_t i = 0; i < length; i++) to->children[i] = new_ref(from->children[i]);
        to->length = length;
    }
    return element.release();
}

static PyObject *deepcopy(PyObject *obj, PyObject *memo);
static bool dict_of_strings(PyObject *dict);

// The elements a walk makes, kept out of the collector's view until the
// walk ends, or until it is about to run Python code that could reach them;
// then they are tracked together. A tree that grows by many tracked elements
// would make the collector traverse it, and its source, again and again
// while it grows.
using Fresh = FreshElements;

// A new untracked element for a walk, kept by fresh; borrowed arguments.
static ElementObject *fresh_element(PyObject *tag, PyObject *attrib, Fresh &fresh,
                                    PackedPairs *pairs = nullptr) {
    PyObject *element = create_untracked_element(tag, attrib, pairs);
    if (element != nullptr) fresh.keep(element);
    return reinterpret_cast<ElementObject *>(element);
}

// Joins a pending list of strings in place, as reading the field does:
// 1 when the field now holds a plain object, 0 when it holds a pending list
// that is not all strings (no error set), -1 on failure.
static int join_field(PyObject *&field) {
    if (field == nullptr || !JOIN_GET(field)) return 1;
    Ref value = Ref::steal(get_joined(field));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    return field != nullptr && JOIN_GET(field) ? 0 : 1;
}

// deepcopy() inside a walk: the fast paths that run no Python code, and
// otherwise the walk's fresh elements join the collector first.
static PyObject *deepcopy_in_walk(PyObject *obj, PyObject *memo, Fresh &fresh) {
    if (obj == Py_None || PyUnicode_CheckExact(obj)) return new_ref(obj);
    if (Py_REFCNT(obj) == 1 && PyDict_CheckExact(obj) && dict_of_strings(obj)) {
        Ref hold = Ref::borrow(obj);
        return PyDict_Copy(hold.get());
    }
    fresh.track();
    return deepcopy(obj, memo);
}

// Deep-copies a text or tail. A pending list of strings is joined in the
// source first, so that the copy shares one string where it would otherwise
// copy a list through the copy module.
static int deepcopy_joinable(PyObject *&source, PyObject *&copy, PyObject *memo, Fresh &fresh) {
    if (join_field(source) < 0) return -1;
    PyObject *stored = or_none(source);
    bool joined = JOIN_GET(stored);
    PyObject *value = deepcopy_in_walk(JOIN_OBJ(stored), memo, fresh);
    if (value == nullptr) return -1;
    // The flag stays only on an exact list, whatever a memo returned.
    Ref old = exchange_joinable(copy, value, joined && PyList_CheckExact(value));
    return 0;
}

// The deep copy of one element without its children, kept by fresh, with
// room for the children. Every deepcopy() call may run Python code that
// changes the source, so each field is read just before it is copied.
static ElementObject *deepcopy_fields(ElementObject *source, PyObject *memo, Fresh &fresh) {
    Ref tag = Ref::steal(deepcopy_in_walk(or_none(source->tag), memo, fresh));
    if (!tag) return nullptr;
    // Packed pairs are immutable strings: the copy shares them.
    PairsRef pairs = PairsRef::borrow(element_pairs(source));
    PyObject *attrib = element_attrib(source);
    if (!attrib_usable(attrib)) return nullptr;
    Ref attrib_copy;
    if (!pairs && attrib != nullptr) {
        attrib_copy = Ref::steal(deepcopy_in_walk(attrib, memo, fresh));
        if (!attrib_copy) return nullptr;
    }
    Ref hold = Ref::steal(reinterpret_cast<PyObject *>(
        fresh_element(tag.get(), attrib_copy.get(), fresh, pairs.get())));
    if (!hold) return nullptr;
    auto *copy = reinterpret_cast<ElementObject *>(hold.get());
    if (deepcopy_joinable(source->text, copy->text, memo, fresh) < 0 ||
        deepcopy_joinable(source->tail, copy->tail, memo, fresh) < 0)
        return nullptr;
    if (source->extra_slot != 0) {  // children or an annex to copy
        if (copy_annex(copy, source) < 0) return nullptr;
        Py_ssize_t length = child_count(source);
        if (length > 0 && element_resize(copy, length) < 0) return nullptr;
    }
    return reinterpret_cast<ElementObject *>(hold.release());
}

static int add_to_memo(PyObject *memo, PyObject *source, PyObject *copy) {
    Ref key = Ref::steal(PyLong_FromSsize_t(reinterpret_cast<Py_ssize_t>(source)));
    if (!key) return -1;
    return PyDict_SetItem(memo, key.get(), copy);
}

// The walks below keep their path in an Array, so that the depth of a tree
// costs heap, not native stack.
struct CopyFrame {
    static constexpr bool RELOCATABLE = relocatable<Ref>() && relocatable<ChildCursor<Ref>>();

    ChildCursor<Ref> source;
    Ref copy;
};

static ElementObject *as_element(const Ref &ref) {
    return reinterpret_cast<ElementObject *>(ref.get());
}

// The deep copy of one element, with an explicit stack: an unshared exact
// child is copied here, one frame per level, and any other child through the
// copy module with the memo. A copy joins the memo once its subtree is done.
static PyObject *deepcopy_tree(ElementObject *self, PyObject *memo, Fresh &fresh) {
    Array<CopyFrame> stack;
    Ref root = Ref::steal(reinterpret_cast<PyObject *>(deepcopy_fields(self, memo, fresh)));
    if (!root) return nullptr;
    Ref result = Ref::borrow(root.get());
    Ref source = Ref::borrow(reinterpret_cast<PyObject *>(self));
    if (!stack.push({ChildCursor<Ref>(std::move(source)), std::move(root)})) return nullptr;
    while (!stack.empty()) {
        CopyFrame &frame = stack.back();
        PyObject *child = frame.source.next();
        if (child == nullptr) {
            CopyFrame done = stack.pop();
            if (add_to_memo(memo, done.source.parent().get(), done.copy.get()) < 0) return nullptr;
            continue;
        }
        ElementObject *copy = as_element(frame.copy);
        bool descend = Element_CheckExact(child) && Py_REFCNT(child) == 1;
        Ref hold = Ref::borrow(child);
        Ref child_copy;
        if (descend) {
            child_copy = Ref::steal(reinterpret_cast<PyObject *>(
                deepcopy_fields(reinterpret_cast<ElementObject *>(child), memo, fresh)));
        } else {
            fresh.track();
            child_copy = Ref::steal(deepcopy(child, memo));
            if (child_copy && expect_element(child_copy.get()) < 0) return nullptr;
        }
        if (!child_copy) return nullptr;
        // The copy has room for the source's children as they were.
        if (element_append_element(copy, child_copy.get()) < 0) return nullptr;
        // The last use of frame: the push may move the stack.
        if (descend && !stack.push({ChildCursor<Ref>(std::move(hold)), std::move(child_copy)}))
            return nullptr;
    }
    return result.release();
}

static PyObject *element_deepcopy_impl(ElementObject *self, PyObject *memo) {
    // Each level of the copy module's recursion (shared children, subclass
    // instances) passes through here; the tree's own depth does not count.
    if (Py_EnterRecursiveCall(" while deep-copying an element") != 0) return nullptr;
    PyObject *result;
    {
        Fresh fresh;
        result = deepcopy_tree(self, memo, fresh);
    }
    Py_LeaveRecursiveCall();
    return result;
}

static bool dict_of_strings(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
    return true;
}

// Deep copy of what the walk cannot copy without running Python code: a
// field other than None, a str or an unshared dictionary of strings
// (deepcopy_in_walk copies those), and a child that is shared or not an
// exact Element. obj is borrowed from the source, so the reference count of
// 1 means the source alone holds it.
static PyObject *deepcopy(PyObject *obj, PyObject *memo) {
    // An unshared exact Element here is a field's value (an element stored
    // as a text, say), never a child: the walk holds a reference to the
    // child it passes. The copy module would only call back into it.
    if (Py_REFCNT(obj) == 1 && Element_CheckExact(obj)) {
        // Counted first, then held: Python code reached from the copy may
        // release the source's reference half-way through.
        Ref hold = Ref::borrow(obj);
        return element_deepcopy_impl(reinterpret_cast<ElementObject *>(hold.get()), memo);
    }
    ModuleState *st = sylvex_get_state();
    if (st == nullptr) return nullptr;
    if (st->copy_deepcopy == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "deepcopy helper not found");
        return nullptr;
    }
    Ref function = Ref::borrow(st->copy_deepcopy);
    Ref hold = Ref::borrow(obj);
    return PyObject_CallFunctionObjArgs(function.get(), hold.get(), memo, nullptr);
}

static PyObject *element_deepcopy(PyObject *op, PyObject *memo) {
    if (!PyDict_Check(memo)) {
        bad_argument("__deepcopy__", "argument", "dict", memo);
        return nullptr;
    }
    return element_deepcopy_impl(reinterpret_cast<ElementObject *>(op), memo);
}

// A text or tail for the pickling state: joined, as reading it gives it. A
// pending list that cannot be joined goes as a copy, never as the element's
// own list.
static PyObject *state_joinable(PyObject *&field) {
    int status = join_field(field);
    if (status < 0) return nullptr;
    PyObject *value = JOIN_OBJ(or_none(field));
    if (status == 0) return PyList_GetSlice(value, 0, PY_SSIZE_T_MAX);
    return new_ref(value);
}

static PyObject *element_getstate(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Ref children;
    for (;;) {
        Py_ssize_t length = element_length(op);
        children = Ref::steal(PyList_New(length));
        if (!children) return nullptr;
        // The allocation may have changed the element: count again.
        if (element_length(op) != length) continue;
        for (Py_ssize_t i = 0; i < length; i++)
            PyList_SET_ITEM(children.get(), i, new_ref(element_extra(self)->children[i]));
        break;
    }
    if (unpack_attrib(self) < 0) return nullptr;
    Ref attrib = Ref::borrow(element_attrib(self));
    if (!attrib) {
        attrib = Ref::steal(PyDict_New());
        if (!attrib) return nullptr;
    }
    Ref text = Ref::steal(state_joinable(self->text));
    if (!text) return nullptr;
    Ref tail = Ref::steal(state_joinable(self->tail));
    if (!tail) return nullptr;
    // Held here: building the result allocates, which may run Python code.
    Ref tag = Ref::borrow(or_none(self->tag));
    Ref line = Ref::steal(position_get(op, nullptr));
    Ref column = Ref::steal(position_get(op, const_cast<char *>("column")));
    if (!line || !column) return nullptr;
    Ref state = Ref::steal(Py_BuildValue("{sOsNsNsNsN}", "tag", tag.get(), "_children",
                                         children.release(), "attrib", attrib.release(), "text",
                                         text.release(), "tail", tail.release()));
    // The position only where there is one, so that other states read as before.
    if (state && (line.get() != Py_None || column.get() != Py_None) &&
        (PyDict_SetItemString(state.get(), "sourceline", line.get()) < 0 ||
         PyDict_SetItemString(state.get(), "sourcecolumn", column.get()) < 0))
        return nullptr;
    return state.release();
}

// Stores a restored text or tail: an exact list is kept unjoined.
static void restore_joinable(PyObject *&field, PyObject *value) {
    if (value == nullptr) value = Py_None;
    Ref old = exchange_joinable(field, new_ref(value), PyList_CheckExact(value));
}

// ---------------------------------------------------------------------------
// The compact pickled form
//
// From protocol 2 on, an exact element pickles as its type and one flat
// tuple for its whole subtree: the format number, then the element's
// record. A record is an element's child count, tag, attributes (None for
// none), text and tail, followed by one entry per child in order:
// the child's own record when the child is an unshared exact element, or
// else the child object itself, which the pickler saves on its own (so that
// shared elements keep their identity and subclasses their type). Neither
// side recurses over the tree's depth, and no Python frame runs per element.
// Pickles of the dictionary state still load.
//
// In format 1 the attributes are the dictionary. Format 2, written when a
// tree holds packed pairs, also takes them: an exact tuple there holds the
// strings of packed pairs. A format-1 state keeps any object as given, a
// tuple included. Format 3, written when a tree holds source positions, is
// format 2 with one more item at the end: bytes of 16 per position, little
// endian, the item where a record starts (its child count; 64 bits,
// ascending), its line and its column (32 bits each). One bytes object, not
// three ints per element, so that pickling a positioned tree stays cheap;
// trees without positions pay nothing for them.

static const long COMPACT_FORMAT = 1;
static const long COMPACT_FORMAT_PAIRS = 2;
static const long COMPACT_FORMAT_POSITIONS = 3;

// Whether a record can describe the element: an exact element without a
// dictionary subclass (or other object) for attributes, whose text and tail
// are plain once joined. Joins them in place; 1 yes, 0 no, -1 failure.
static int fits_record(ElementObject *self) {
    if (!Element_CheckExact(reinterpret_cast<PyObject *>(self))) return 0;
    PyObject *attrib = element_attrib(self);
    if (attrib != nullptr && !PyDict_CheckExact(attrib)) return 0;
    int status = join_field(self->text);
    if (status <= 0) return status;
    return join_field(self->tail);
}

// Packed pairs met by the walk, and where their tuple goes in the state.
struct PairsAt {
    Py_ssize_t index;
    PairsRef pairs;
};

// A record's source position, by the item where the record starts.
struct PositionAt {
    Py_ssize_t at;
    uint32_t line, column;
};

// What the walk leaves for after it.
struct Pending {
    Array<PairsAt> pairs;
    Array<PositionAt> positions;
};

// Packed pairs leave a None in the record, noted in pending, as the
// position is.
static int append_record(PyObject *items, ElementObject *self, Pending &pending) {
    Py_ssize_t at = PyList_GET_SIZE(items);
    Ref count = Ref::steal(PyLong_FromSsize_t(child_count(self)));
    if (!count || PyList_Append(items, count.get()) < 0) return -1;
    PyObject *attrib = element_attrib(self);
    if (PackedPairs *pairs = element_pairs(self)) {
        if (!pending.pairs.push({PyList_GET_SIZE(items) + 1, PairsRef::borrow(pairs)})) return -1;
    }
    const ElementAnnex *annex = self->extra_slot != 0 ? element_annex(self) : nullptr;
    if (annex != nullptr && (annex->line != 0 || annex->column != 0) &&
        !pending.positions.push({at, annex->line, annex->column}))
        return -1;
    PyObject *fields[] = {or_none(self->tag), attrib != nullptr ? attrib : Py_None,
                          JOIN_OBJ(or_none(self->text)), JOIN_OBJ(or_none(self->tail))};
    for (PyObject *field : fields)
        if (PyList_Append(items, field) < 0) return -1;
    return 0;
}

// Nothing in this walk runs Python code (list growth, small integers, string
// joins and packed pairs' blocks do not start the collector), so the tree
// cannot change under it and borrowed pointers stay valid.
static int append_tree(PyObject *items, ElementObject *self, Pending &pending) {
    if (append_record(items, self, pending) < 0) return -1;
    Array<ChildCursor<ElementObject *>> stack;
    if (!stack.push(ChildCursor<ElementObject *>(self))) return -1;
    while (!stack.empty()) {
        auto *child = reinterpret_cast<ElementObject *>(stack.back().next());
        if (child == nullptr) {
            stack.pop();
            continue;
        }
        int fits = Py_REFCNT(child) == 1 ? fits_record(child) : 0;
        if (fits < 0) return -1;
        if (fits == 0) {
            if (PyList_Append(items, reinterpret_cast<PyObject *>(child)) < 0) return -1;
        } else if (append_record(items, child, pending) < 0 ||
                   !stack.push(ChildCursor<ElementObject *>(child))) {
            return -1;
        }
    }
    return 0;
}

// Of str alone, so never part of a cycle: kept out of the collector's view.
static PyObject *pairs_to_tuple(const PackedPairs *pairs) {
    PyObject *tuple = PyTuple_New(pairs->size);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < pairs->size; i++)
        PyTuple_SET_ITEM(tuple, i, new_ref(pairs->items()[i]));
    PyObject_GC_UnTrack(tuple);
    return tuple;
}

// The little-endian fields of the positions' item of a format-3 state.
constexpr Py_ssize_t POSITION_SIZE = 16;

static void put_le(unsigned char *to, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; k++) to[k] = static_cast<unsigned char>(value >> (8 * k));
}

static uint64_t get_le(const unsigned char *from, int bytes) {
    uint64_t value = 0;
    for (int k = 0; k < bytes; k++) value |= static_cast<uint64_t>(from[k]) << (8 * k);
    return value;
}

// The positions' item of a format-3 state.
static PyObject *positions_bytes(Array<PositionAt> &positions) {
    auto n = static_cast<Py_ssize_t>(positions.size());
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, n * POSITION_SIZE));
    if (!bytes) return nullptr;
    auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.get()));
    for (Py_ssize_t i = n - 1; i >= 0; i--) {
        PositionAt at = positions.pop();
        unsigned char *entry = out + i * POSITION_SIZE;
        put_le(entry, static_cast<uint64_t>(at.at), 8);
        put_le(entry + 8, at.line, 4);
        put_le(entry + 12, at.column, 4);
    }
    return bytes.release();
}

static PyObject *compact_reduction(ElementObject *self) {
    Ref items = Ref::steal(PyList_New(0));
    if (!items) return nullptr;
    // Only this function reaches the list, so it is no part of a cycle; out
    // of the collector's view, it is not traversed, whole, by collections
    // that the tuples below start.
    PyObject_GC_UnTrack(items.get());
    Pending pending;
    if (PyList_Append(items.get(), Py_None) < 0 || append_tree(items.get(), self, pending) < 0)
        return nullptr;
    // The oldest format that suffices, so that such pickles read as before.
    long number = !pending.positions.empty() ? COMPACT_FORMAT_POSITIONS
                  : !pending.pairs.empty()   ? COMPACT_FORMAT_PAIRS
                                             : COMPACT_FORMAT;
    PyObject *format = PyLong_FromLong(number);
    if (format == nullptr || PyList_SetItem(items.get(), 0, format) < 0) return nullptr;
    // The tuples are made once the walk is over: their allocations may
    // start the collector, and the pending entries hold what they copy.
    while (!pending.pairs.empty()) {
        PairsAt at = pending.pairs.pop();
        PyObject *tuple = pairs_to_tuple(at.pairs.get());
        if (tuple == nullptr || PyList_SetItem(items.get(), at.index, tuple) < 0) return nullptr;
    }
    if (number == COMPACT_FORMAT_POSITIONS) {
        Ref item = Ref::steal(positions_bytes(pending.positions));
        if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
    }
    Ref state = Ref::steal(PyList_AsTuple(items.get()));
    if (!state) return nullptr;
    items.reset();
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    Ref newobj = Ref::steal(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    return Py_BuildValue("(O(O)O)", newobj.get(), reinterpret_cast<PyObject *>(&Element_Type),
                         state.get());
}

// The format number of a compact state, or 0 for any other state.
static long compact_format(PyObject *state) {
    if (!PyTuple_CheckExact(state) || PyTuple_GET_SIZE(state) < 6) return 0;
    PyObject *format = PyTuple_GET_ITEM(state, 0);
    if (!PyLong_CheckExact(format)) return 0;
    long value = PyLong_AsLong(format);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value >= COMPACT_FORMAT && value <= COMPACT_FORMAT_POSITIONS ? value : 0;
}

// Whether an object can serve as packed pairs: a non-empty exact tuple of
// an even number of exact str.
static bool valid_pairs(PyObject *obj) {
    Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n == 0 || n % 2 != 0) return false;
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(obj, i))) return false;
    return true;
}

static PyObject *malformed_state(Py_ssize_t at) {
    PyErr_Format(PyExc_ValueError, "malformed element state at item %zd", at);
    return nullptr;
}

// Packed pairs with the strings of a tuple that valid_pairs accepted.
static PairsRef tuple_to_pairs(PyObject *tuple) {
    PairsRef pairs = PairsRef::make(PyTuple_GET_SIZE(tuple));
    if (pairs)
        for (Py_ssize_t i = 0; i < pairs.get()->size; i++)
            pairs.get()->items()[i] = new_ref(PyTuple_GET_ITEM(tuple, i));
    return pairs;
}

// The positions of a format-3 state, handed out record by record.
class PositionReader {
  public:
    // False (ValueError set) when the item is not bytes of whole entries.
    bool init(PyObject *const *items, Py_ssize_t at) {
        at_ = at;
        PyObject *bytes = items[at];
        if (!PyBytes_CheckExact(bytes) || PyBytes_GET_SIZE(bytes) % POSITION_SIZE != 0)
            return fail();
        data_ = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(bytes));
        size_ = PyBytes_GET_SIZE(bytes);
        next_at_ = 0;
        return load();
    }
    // The item where the next record with a position starts; -1 for none.
    long long next_at() const { return next_at_; }
    // Gives the record at next_at() its position.
    bool apply(ElementObject *element) {
        ElementAnnex *annex = element_ensure_annex(element);
        if (annex == nullptr) return false;
        annex->line = static_cast<uint32_t>(get_le(data_ + next_ + 8, 4));
        annex->column = static_cast<uint32_t>(get_le(data_ + next_ + 12, 4));
        next_ += POSITION_SIZE;
        return load();
    }
    // Whether every position found its record.
    bool done() { return next_at_ < 0 || fail(); }

  private:
    // Reads where the next entry's record starts: past the last one.
    bool load() {
        long long last = next_at_;
        next_at_ = -1;
        if (next_ >= size_) return true;
        uint64_t at = get_le(data_ + next_, 8);
        if (at <= static_cast<uint64_t>(last) || at > PY_SSIZE_T_MAX) return fail();
        next_at_ = static_cast<long long>(at);
        return true;
    }
    bool fail() {
        malformed_state(at_);
        return false;
    }

    const unsigned char *data_ = nullptr;
    Py_ssize_t size_ = 0, next_ = 0, at_ = 0;
    long long next_at_ = -1;
};

// The element of the record at items[*pos], kept by fresh, with room for
// its children; moves *pos past the record and gives its child count.
static ElementObject *read_record(PyObject *const *items, Py_ssize_t size, Py_ssize_t *pos,
                                  Py_ssize_t *count, long format, Fresh &fresh,
                                  PositionReader &positions) {
    Py_ssize_t at = *pos;
    if (size - at < 5 || !PyLong_CheckExact(items[at])) {
        malformed_state(at);
        return nullptr;
    }
    Py_ssize_t n = PyLong_AsSsize_t(items[at]);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    // Every child takes at least one item, so a larger count is malformed
    // and must not reserve room.
    if (n < 0 || n > size - at - 5) {
        malformed_state(at);
        return nullptr;
    }
    PyObject *attrib = items[at + 2];
    bool packed = format >= COMPACT_FORMAT_PAIRS && PyTuple_CheckExact(attrib);
    if (packed && !valid_pairs(attrib)) {
        malformed_state(at + 2);
        return nullptr;
    }
    PairsRef pairs;
    if (packed && !(pairs = tuple_to_pairs(attrib))) return nullptr;
    ElementObject *self = fresh_element(items[at + 1], nullptr, fresh, pairs.get());
    if (self == nullptr) return nullptr;
    Ref hold = Ref::steal(reinterpret_cast<PyObject *>(self));
    // Any other object is kept as given, even an empty dictionary.
    if (!packed && attrib != Py_None) {
        OldAttrib none = exchange_attrib(self, new_ref(attrib));
    }
    if (n > 0 && element_resize(self, n) < 0) return nullptr;
    if (at == positions.next_at() && !positions.apply(self)) return nullptr;
    restore_joinable(self->text, items[at + 3]);
    restore_joinable(self->tail, items[at + 4]);
    *pos = at + 5;
    *count = n;
    return reinterpret_cast<ElementObject *>(hold.release());
}

struct BuildFrame {
    ElementObject *element;  // borrowed: owned by its parent, unreachable while untracked
    Py_ssize_t left;         // children still to read
};

// Builds the subtree of a compact state into new elements. They stay out of
// the collector's view until the end, so that no finaliser run by an
// allocation can reach them, and the frames may hold them borrowed.
static PyObject *build_compact(PyObject *state, long format) {
    Py_ssize_t size = PyTuple_GET_SIZE(state);
    PyObject *const *items = &PyTuple_GET_ITEM(state, 0);
    PositionReader positions;
    // The positions are the last item; the records end before them.
    if (format == COMPACT_FORMAT_POSITIONS && !positions.init(items, --size)) return nullptr;
    Py_ssize_t pos = 1, count;
    Fresh fresh;
    ElementObject *root = read_record(items, size, &pos, &count, format, fresh, positions);
    if (root == nullptr) return nullptr;
    Ref result = Ref::steal(reinterpret_cast<PyObject *>(root));
    Array<BuildFrame> stack;
    if (!stack.push({root, count})) return nullptr;
    while (!stack.empty()) {
        BuildFrame &frame = stack.back();
        if (frame.left == 0) {
            stack.pop();
            continue;
        }
        frame.left--;
        ElementExtra *extra = element_extra(frame.element);
        if (pos >= size) return malformed_state(pos);
        PyObject *item = items[pos];
        if (PyLong_CheckExact(item)) {
            ElementObject *child = read_record(items, size, &pos, &count, format, fresh, positions);
            if (child == nullptr) return nullptr;
            extra->children[extra->length++] = reinterpret_cast<PyObject *>(child);
            if (count > 0 && !stack.push({child, count})) return nullptr;
        } else if (Element_Check(item)) {
            extra->children[extra->length++] = new_ref(item);
            pos++;
        } else {
            return malformed_state(pos);
        }
    }
    if (pos != size) return malformed_state(pos);
    if (!positions.done()) return nullptr;
    return result.release();
}

// The whole state is read into a new element first, and its fields are then
// exchanged with this one's, so that a malformed state changes nothing.
static PyObject *setstate_compact(ElementObject *self, PyObject *state, long format) {
    Ref built = Ref::steal(build_compact(state, format));
    if (!built) return nullptr;
    auto *fresh = reinterpret_cast<ElementObject *>(built.get());
    std::swap(self->tag, fresh->tag);
    std::swap(self->text, fresh->text);
    std::swap(self->tail, fresh->tail);
    std::swap(self->attrib_slot, fresh->attrib_slot);
    std::swap(self->extra_slot, fresh->extra_slot);
    built.reset();  // with the old fields, now that this element is whole
    Py_RETURN_NONE;
}

// The compact form where it fits; otherwise the dictionary state. The
// interpreter cannot pickle a static type at protocols 0 and 1 by itself;
// the protocol-2 reduction (type, then __setstate__) is valid at every
// protocol, and it still honours a subclass's own __reduce__.
static PyObject *element_reduce_ex(PyObject *op, PyObject *protocol_arg) {
    int protocol = PyLong_AsInt(protocol_arg);
    if (protocol == -1 && PyErr_Occurred()) return nullptr;
    auto *self = reinterpret_cast<ElementObject *>(op);
    int fits = protocol >= 2 ? fits_record(self) : 0;
    if (fits < 0) return nullptr;
    if (fits > 0) return compact_reduction(self);
    static InternedName reduce_ex("__reduce_ex__");
    PyObject *name = reduce_ex.get();
    if (name == nullptr) return nullptr;
    Ref base = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), name));
    if (!base) return nullptr;
    return PyObject_CallFunction(base.get(), "Oi", op, protocol < 2 ? 2 : protocol);
}

// The fields of a dictionary state, borrowed, null where absent.
struct DictState {
    PyObject *tag = nullptr, *attrib = nullptr, *text = nullptr, *tail = nullptr,
             *children = nullptr, *line = nullptr, *column = nullptr;
    uint32_t line_value = 0, column_value = 0;
};

// Reads a dictionary state: only the five keys, the tag among them, and the
// position.
static bool parse_dict_state(PyObject *state, DictState *out) {
    if (!PyDict_CheckExact(state)) {
        PyErr_Format(PyExc_TypeError, "Don't know how to unpickle \"%.200R\" as an Element", state);
        return false;
    }
    static const char *keywords[] = {"tag",       "attrib",     "text",         "tail",
                                     "_children", "sourceline", "sourcecolumn", nullptr};
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return false;
    if (!PyArg_ParseTupleAndKeywords(args.get(), state, "|$OOOOOOO", const_cast<char **>(keywords),
                                     &out->tag, &out->attrib, &out->text, &out->tail,
                                     &out->children, &out->line, &out->column))
        return false;
    if (out->tag == nullptr) {
        PyErr_SetString(PyExc_TypeError, "tag may not be NULL");
        return false;
    }
    return (out->line == nullptr || position_value("sourceline", out->line, &out->line_value)) &&
           (out->column == nullptr ||
            position_value("sourcecolumn", out->column, &out->column_value));
}

// Gives the element a new extra block with the children of a state (none
// for an empty list); *old receives the old block, which the caller
// releases once the element is complete (or on failure: a failed resize
// puts the old block back instead).
static int restore_children(ElementObject *self, PyObject *children, ElementExtra **old) {
    if (!PyList_Check(children)) {
        PyErr_SetString(PyExc_TypeError, "'_children' is not a list");
        return -1;
    }
    ElementExtra *previous = detach_extra(self);
    Py_ssize_t n = PyList_GET_SIZE(children);
    if (element_resize(self, n) < 0) {
        reattach_extra(self, previous);
        return -1;
    }
    *old = previous;
    // Nothing here runs Python code, so the list keeps its length.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(children, i);
        if (expect_element(item) < 0) return -1;
        ElementExtra *extra = element_extra(self);
        extra->children[extra->length++] = new_ref(item);
    }
    return 0;
}

static PyObject *element_setstate(PyObject *op, PyObject *state) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (long format = compact_format(state)) return setstate_compact(self, state, format);
    DictState st;
    if (!parse_dict_state(state, &st)) return nullptr;
    // Held here: the releases below may run code that changes the state.
    Ref hold[] = {Ref::borrow(st.tag), Ref::borrow(st.attrib), Ref::borrow(st.text),
                  Ref::borrow(st.tail), Ref::borrow(st.children)};

    // A position left out stays as it is, as the children and attributes do.
    if ((st.line != nullptr && store_position(self, false, st.line_value) < 0) ||
        (st.column != nullptr && store_position(self, true, st.column_value) < 0))
        return nullptr;
    replace_field(self->tag, new_ref(st.tag));
    restore_joinable(self->text, st.text);
    restore_joinable(self->tail, st.tail);
    if (st.children == nullptr && st.attrib == nullptr) Py_RETURN_NONE;

    ElementExtra *old = nullptr;
    if (st.children != nullptr && restore_children(self, st.children, &old) < 0) {
        dealloc_extra(old);
        return nullptr;
    }
    OldAttrib old_attrib = exchange_attrib(self, new_ref(st.attrib));
    old_attrib.reset();
    dealloc_extra(old);
    Py_RETURN_NONE;
}

static PyObject *element_makeelement(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("makeelement", nargs, 2, 2)) return nullptr;
    if (!PyDict_Check(args[1])) {
        bad_argument("makeelement", "argument 2", "dict", args[1]);
        return nullptr;
    }
    Ref attrib = Ref::steal(PyDict_Copy(args[1]));
    if (!attrib) return nullptr;
    return create_new_element(args[0], attrib.get());
}

PyObject *subelement(PyObject *, PyObject *args, PyObject *kwds) {
    PyObject *parent, *tag, *attrib_arg = nullptr;
    if (!PyArg_ParseTuple(args, "O!O|O!:SubElement", &Element_Type, &parent, &tag, &PyDict_Type,
                          &attrib_arg))
        return nullptr;
    Ref attrib;
    if (attrib_arg != nullptr) {
        attrib = Ref::steal(PyDict_Copy(attrib_arg));
        if (!attrib) return nullptr;
        if (kwds != nullptr && PyDict_Update(attrib.get(), kwds) < 0) return nullptr;
    } else if (kwds != nullptr) {
        attrib = Ref::steal(get_attrib_from_keywords(kwds));
        if (!attrib) return nullptr;
    }
    Ref element = Ref::steal(create_new_element(tag, attrib.get()));
    if (!element) return nullptr;
    if (element_add_subelement(reinterpret_cast<ElementObject *>(parent), element.get()) < 0)
        return nullptr;
    return element.release();
}

// ---------------------------------------------------------------------------
// Type operations

static PyObject *element_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->tag = new_ref(Py_None);
    self->text = new_ref(Py_None);
    self->tail = new_ref(Py_None);
    self->attrib_slot = nullptr;
    self->extra_slot = 0;
    self->weakreflist = nullptr;
    return reinterpret_cast<PyObject *>(self);
}

static int element_init(PyObject *op, PyObject *args, PyObject *kwds) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    PyObject *tag;
    PyObject *attrib_arg = nullptr;
    if (!PyArg_ParseTuple(args, "O|O!:Element", &tag, &PyDict_Type, &attrib_arg)) return -1;

    Ref attrib;
    if (attrib_arg != nullptr) {
        attrib = Ref::steal(PyDict_Copy(attrib_arg));
        if (!attrib) return -1;
        if (kwds != nullptr && PyDict_Update(attrib.get(), kwds) < 0) return -1;
    } else if (kwds != nullptr) {
        attrib = Ref::steal(get_attrib_from_keywords(kwds));
        if (!attrib) return -1;
    }

    // The replaced values go together at the end, when every field is set.
    OldAttrib old_attrib;
    // A second __init__ with attributes: the children stay, the new
    // attributes replace the old ones.
    if (attrib && !(PyDict_CheckExact(attrib.get()) && PyDict_GET_SIZE(attrib.get()) == 0))
        old_attrib = exchange_attrib(self, attrib.release());
    Ref old_tag = exchange_field(self->tag, new_ref(tag));
    Ref old_text = exchange_joinable(self->text, new_ref(Py_None));
    Ref old_tail = exchange_joinable(self->tail, new_ref(Py_None));
    return 0;
}

static int element_gc_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_VISIT(self->tag);
    Py_VISIT(JOIN_OBJ(self->text));
    Py_VISIT(JOIN_OBJ(self->tail));
    // Packed pairs are not visited: they hold only str and are untracked.
    Py_VISIT(element_attrib(self));
    // The slot read once: this runs for every element at every collection.
    uintptr_t slot = self->extra_slot;
    if (slot == 0) return 0;
    ElementAnnex *annex = element_annex(self);
    if (annex != nullptr) Py_VISIT(annex->nsinfo);
    if ((slot & 1) == 0) {
        auto *extra = reinterpret_cast<ElementExtra *>(slot);
        for (Py_ssize_t i = 0; i < extra->length; i++) Py_VISIT(extra->children[i]);
    }
    return 0;
}

// Empties a field first, then releases what it held.
static void clear_joinable(PyObject *&field) {
    Ref old = exchange_joinable(field, nullptr);
}

static int element_gc_clear(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_CLEAR(self->tag);
    clear_joinable(self->text);
    clear_joinable(self->tail);
    clear_contents(self, false);
    return 0;
}

static void element_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    PyObject_GC_UnTrack(op);
    // The trashcan turns the release of a deep tree into a loop.
    Py_TRASHCAN_BEGIN(op, element_dealloc);
    if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(op);
    Py_CLEAR(self->tag);
    clear_joinable(self->text);
    clear_joinable(self->tail);
    clear_contents(self, false);
    Py_TYPE(op)->tp_free(op);
    Py_TRASHCAN_END;
}

static PyObject *element_sizeof(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_ssize_t result = Py_TYPE(op)->tp_basicsize;
    if (ElementExtra *extra = element_extra(self)) {
        result += sizeof(ElementExtra);
        if (!inline_children(extra)) result += sizeof(PyObject *) * extra->allocated;
    }
    if (element_annex(self) != nullptr) result += sizeof(ElementAnnex);
    return PyLong_FromSsize_t(result);
}

static PyObject *element_repr(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (self->tag == nullptr) return PyUnicode_FromFormat("<Element at %p>", op);
    int status = Py_ReprEnter(op);
    if (status != 0) {
        if (status > 0)
            PyErr_Format(PyExc_RuntimeError, "reentrant call inside %s.__repr__",
                         Py_TYPE(op)->tp_name);
        return nullptr;
    }
    PyObject *result = PyUnicode_FromFormat("<Element %R at %p>", self->tag, op);
    Py_ReprLeave(op);
    return result;
}

// ---------------------------------------------------------------------------
// Tables and the type object

static PyMethodDef element_methods[] = {
    {"clear", cfunc(element_clear), METH_NOARGS, "clear($self, /)\n--\n\n"},
    {"get", cfunc(element_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, key, default=None)\n--\n\n"},
    {"set", cfunc(element_set), METH_FASTCALL, "set($self, key, value, /)\n--\n\n"},
    {"find", cfunc(element_find), METH_FASTCALL | METH_KEYWORDS,
     "find($self, /, path, namespaces=None)\n--\n\n"},
    {"findtext", cfunc(element_findtext), METH_FASTCALL | METH_KEYWORDS,
     "findtext($self, /, path, default=None, namespaces=None)\n--\n\n"},
    {"findall", cfunc(element_findall), METH_FASTCALL | METH_KEYWORDS,
     "findall($self, /, path, namespaces=None)\n--\n\n"},
    {"append", cfunc(element_append), METH_O, "append($self, subelement, /)\n--\n\n"},
    {"extend", cfunc(element_extend), METH_O, "extend($self, elements, /)\n--\n\n"},
    {"insert", cfunc(element_insert), METH_FASTCALL, "insert($self, index, subelement, /)\n--\n\n"},
    {"remove", cfunc(element_remove), METH_O, "remove($self, subelement, /)\n--\n\n"},
    {"iter", cfunc(element_iter), METH_FASTCALL | METH_KEYWORDS,
     "iter($self, /, tag=None)\n--\n\n"},
    {"itertext", cfunc(element_itertext), METH_NOARGS, "itertext($self, /)\n--\n\n"},
    {"iterfind", cfunc(element_iterfind), METH_FASTCALL | METH_KEYWORDS,
     "iterfind($self, /, path, namespaces=None)\n--\n\n"},
    {"items", cfunc(element_items), METH_NOARGS, "items($self, /)\n--\n\n"},
    {"keys", cfunc(element_keys), METH_NOARGS, "keys($self, /)\n--\n\n"},
    {"makeelement", cfunc(element_makeelement), METH_FASTCALL,
     "makeelement($self, tag, attrib, /)\n--\n\n"},
    {"__copy__", cfunc(element_copy), METH_NOARGS, "__copy__($self, /)\n--\n\n"},
    {"__deepcopy__", cfunc(element_deepcopy), METH_O, "__deepcopy__($self, memo, /)\n--\n\n"},
    {"__sizeof__", cfunc(element_sizeof), METH_NOARGS, "__sizeof__($self, /)\n--\n\n"},
    {"__getstate__", cfunc(element_getstate), METH_NOARGS, "__getstate__($self, /)\n--\n\n"},
    {"__setstate__", cfunc(element_setstate), METH_O, "__setstate__($self, state, /)\n--\n\n"},
    {"__reduce_ex__", cfunc(element_reduce_ex), METH_O,
     "__reduce_ex__($self, protocol, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static PySequenceMethods element_as_sequence = {
    element_length,   // sq_length
    nullptr,          // sq_concat
    nullptr,          // sq_repeat
    element_getitem,  // sq_item
    nullptr,          // was_sq_slice
    element_setitem,  // sq_ass_item
    nullptr,          // was_sq_ass_slice
    nullptr,          // sq_contains
    nullptr,          // sq_inplace_concat
    nullptr,          // sq_inplace_repeat
};

static PyMappingMethods element_as_mapping = {
    element_length,
    element_subscr,
    element_ass_subscr,
};

static PyGetSetDef element_getset[] = {
    {"tag", cgetter(element_tag_getter), csetter(element_tag_setter),
     "A string identifying what kind of data this element represents", nullptr},
    {"text", cgetter(element_text_getter), csetter(element_text_setter),
     "A string of text directly after the start tag, or None", nullptr},
    {"tail", cgetter(element_tail_getter), csetter(element_tail_setter),
     "A string of text directly after the end tag, or None", nullptr},
    {"attrib", cgetter(element_attrib_getter), csetter(element_attrib_setter),
     "A dictionary containing the element's attributes", nullptr},
    {"sourceline", cgetter(position_get), csetter(position_set),
     "The line of the element's start tag in the parsed source, from 1, or None", nullptr},
    {"sourcecolumn", cgetter(position_get), csetter(position_set),
     "The column of the element's start tag in the parsed source, from 1, or None",
     const_cast<char *>("column")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyTypeObject make_element_type() {
    PyTypeObject t = gc_type("xml.sylvex.Sylvex.Element", sizeof(ElementObject), element_dealloc,
                             element_gc_traverse, element_gc_clear);
    t.tp_repr = element_repr;
    t.tp_as_sequence = &element_as_sequence;
    t.tp_as_mapping = &element_as_mapping;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_weaklistoffset = offsetof(ElementObject, weakreflist);
    t.tp_methods = element_methods;
    t.tp_getset = element_getset;
    t.tp_init = element_init;
    t.tp_new = element_new;
    return t;
}

PyTypeObject Element_Type = make_element_type();

const ElementAPI element_api = {
    ELEMENT_API_VERSION,
    &Element_Type,
    element_get_text,
    element_get_tail,
};
