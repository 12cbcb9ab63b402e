// The parser's name cache: set-up, release and the misses.
#include "name_cache.h"

// Handles the lookups that the header's inline checks could not answer. A missed name is searched
// in an open-addressed table, decoded and added if absent, then copied into a front slot; a missed
// short string is decoded and may take over its shared slot. The name table owns the key bytes and
// strs while front slots only borrow them, so entries are released together, not singly.
// Initialisation must succeed before any lookup.
bool name_cache_init(NameCache *t) {
    const size_t capacity = 64;
    t->names = static_cast<NameEntry *>(PyMem_Calloc(capacity, sizeof(NameEntry)));
    if (t->names == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    t->names_mask = capacity - 1;
    return true;
}

void name_cache_clear(NameCache *t) {
    if (t->names == nullptr) return;
    for (size_t i = 0; i <= t->names_mask; i++) {
        if (t->names[i].key == nullptr) continue;
        PyMem_Free(t->names[i].key);
        Py_DECREF(t->names[i].value);
    }
    PyMem_Free(t->names);
    for (SharedSlot &slot : t->shared) Py_XDECREF(slot.value);
}

// Returns the matching entry or the empty one where the name belongs. Only an empty entry ends a
// failed search, so the table must never fill up.
static NameEntry *names_probe(NameCache *t, const char *s, Py_ssize_t n, Py_hash_t h) {
    size_t i = static_cast<size_t>(h) & t->names_mask;
    for (;;) {
        NameEntry *e = &t->names[i];
        if (e->key == nullptr) return e;
        if (e->hash == h && e->len == n && memcmp(e->key, s, n) == 0) return e;
        i = (i + 1) & t->names_mask;
    }
}

static int names_grow(NameCache *t) {
    size_t capacity = (t->names_mask + 1) * 2;
    auto *grown = static_cast<NameEntry *>(PyMem_Calloc(capacity, sizeof(NameEntry)));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    NameEntry *old = t->names;
    size_t old_capacity = t->names_mask + 1;
    t->names = grown;
    t->names_mask = capacity - 1;
    // Moves entries bitwise using their stored hashes, so ownership passes on without reference
    // count changes.
    for (size_t i = 0; i < old_capacity; i++)
        if (old[i].key != nullptr) *names_probe(t, old[i].key, old[i].len, old[i].hash) = old[i];
    PyMem_Free(old);
    // Front slots point at keys, which did not move; they stay valid.
    return 0;
}

[[gnu::noinline]] PyObject *makeuniversal_miss(NameCache *t, const char *name, Py_ssize_t size,
                                               KeyWords words, FrontSlot &first,
                                               FrontSlot &second) {
    Py_hash_t h = PyHash_GetFuncDef()->hash(name, size);
    NameEntry *e = names_probe(t, name, size, h);
    if (e->key == nullptr) {
        Ref value;
        if (memchr(name, '}', size) != nullptr) {
            Ref raw = Ref::steal(PyBytes_FromStringAndSize(nullptr, size + 1));
            if (!raw) return nullptr;
            char *p = PyBytes_AS_STRING(raw.get());
            p[0] = '{';
            memcpy(p + 1, name, size);
            value = Ref::steal(decode_utf8(p, size + 1));
        } else {
            value = Ref::steal(decode_utf8(name, size));
        }
        if (!value) return nullptr;
        char *key = static_cast<char *>(PyMem_Malloc(size > 0 ? size : 1));
        if (key == nullptr) return PyErr_NoMemory();
        memcpy(key, name, size);
        *e = NameEntry{h, size, key, value.release()};
        // With 64 entries the 33rd name gives 66 > 64 and doubles the table; e then points into
        // the freed block and must be looked up again.
        if (++t->names_used * 2 > t->names_mask + 1) {
            if (names_grow(t) < 0) return nullptr;
            e = names_probe(t, name, size, h);
        }
    }
    // The second slot is taken only when it is empty and the first is not; with both occupied, the
    // first is replaced.
    FrontSlot &slot = first.key == nullptr || second.key != nullptr ? first : second;
    slot = FrontSlot{size, words, e->key, e->value};
    return new_ref(e->value);
}

[[gnu::noinline]] PyObject *shared_str_miss(SharedSlot &slot, size_t h, const char *s,
                                            Py_ssize_t n) {
    PyObject *value = decode_text(s, n);
    // Only ASCII is kept, since a hit compares the str's length and data directly with the UTF-8
    // bytes.
    if (value == nullptr || !PyUnicode_IS_ASCII(value)) return value;
    // An occupant survives three misses in a row and is replaced on the fourth.
    if (slot.value == nullptr || ++slot.misses >= SHARED_PATIENCE) {
        slot.hash = h;
        slot.misses = 0;
        replace_field(slot.value, new_ref(value));
    }
    return value;
}
