// The parser's name cache and shared short strings (name_cache.cpp): the
// hits, which every start tag and text takes, are inline here.
#pragma once

#include "text_decode.h"

// The name cache maps each distinct raw Expat name to its universal name,
// so every name is decoded once per parser and equal names share one str.
// Its main table is hashed with the interpreter's keyed string hash, which
// hostile names cannot flood; a small direct-mapped table in front of it,
// with a cheap hash over both ends of the name, answers the few names a
// document repeats without hashing every byte.
//
// Short ASCII strings (indentation tails, small attribute values, short
// texts) repeat throughout a document; a direct-mapped table of the last
// one seen per slot lets repeats share one str. It is bounded, per parser,
// and invisible to callers since strings are immutable.

struct NameEntry {
    Py_hash_t hash;
    Py_ssize_t len;
    char *key;  // PyMem block; stays put until the tables are freed
    PyObject *value;
};

struct FrontSlot {
    Py_ssize_t len;
    KeyWords words;
    const char *key;  // a NameEntry's key
    PyObject *value;  // borrowed from that entry
};

// The hash lives beside the str, so a miss does not touch the str itself
// (which is cold: most texts are seen once). An occupant stays through a few
// misses, so texts seen once do not keep replacing one that repeats.
struct SharedSlot {
    size_t hash;
    PyObject *value;  // owned ASCII str, or null
    unsigned misses;
};
constexpr unsigned SHARED_PATIENCE = 4;

constexpr size_t FRONT_SLOTS = 256;
constexpr size_t SHARED_SLOTS = 1024;
constexpr Py_ssize_t SHARED_MAX_LEN = 32;

struct NameCache {
    NameEntry *names;  // open addressing, capacity names_mask + 1, at most half full
    size_t names_mask;
    size_t names_used;
    FrontSlot front[FRONT_SLOTS];
    SharedSlot shared[SHARED_SLOTS];
};

// Readies a zero-filled cache; false with MemoryError.
SYLVEX_HIDDEN bool name_cache_init(NameCache *t);
// Releases what a zero-filled or ready cache holds. Releasing str objects
// runs no Python code.
SYLVEX_HIDDEN void name_cache_clear(NameCache *t);

inline size_t front_hash(KeyWords w, size_t n) {
    uint64_t h = (w.head * 0x9E3779B97F4A7C15ull) ^ (w.tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    return static_cast<size_t>(h ^ (h >> 29) ^ (h >> 47));
}

// Whether two keys of n bytes, more than the words hold, are equal between
// their first and last 8 bytes. Word by word, without a call, up to a
// length no name a namespace makes ("uri}local") usually reaches.
inline bool same_inner(const char *a, const char *b, size_t n) {
    if (n > 64) return memcmp(a, b, n) == 0;
    for (size_t i = 8; i + 8 < n; i += 8) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y) return false;
    }
    return true;
}

// Whether the n bytes at a are those at b, whose words are given.
inline bool same_key(const char *a, KeyWords b_words, const char *b, size_t n) {
    KeyWords a_words = key_words(a, n);
    return a_words.head == b_words.head && a_words.tail == b_words.tail &&
           (static_cast<Py_ssize_t>(n) <= WHOLE_IN_WORDS || same_inner(a, b, n));
}

inline bool front_holds(const FrontSlot &slot, const char *name, Py_ssize_t size, KeyWords words) {
    // The words are the whole of a short name; only a longer one is compared.
    return slot.len == size && slot.words.head == words.head && slot.words.tail == words.tail &&
           slot.key != nullptr && (size <= WHOLE_IN_WORDS || same_inner(slot.key, name, size));
}

// A name not in its front slots: found in the main table, or decoded and
// added there; then kept in a front slot. Out of line, so that a hit,
// inlined into the callers, saves no registers for the rest.
SYLVEX_HIDDEN PyObject *makeuniversal_miss(NameCache *t, const char *name, Py_ssize_t size,
                                           KeyWords words, FrontSlot &first, FrontSlot &second);

// The universal name of a raw Expat name: "uri}local" becomes "{uri}local".
inline PyObject *name_cache_universal(NameCache *t, const char *name) {
    Py_ssize_t size = static_cast<Py_ssize_t>(strlen(name));
    KeyWords words = key_words(name, size);
    size_t fh = front_hash(words, size);
    FrontSlot &first = t->front[fh & (FRONT_SLOTS - 1)];
    if (front_holds(first, name, size, words)) return new_ref(first.value);
    // Each name has a second slot, so two that share the first, both used
    // in every record, do not keep evicting each other.
    FrontSlot &second = t->front[(fh >> 16) & (FRONT_SLOTS - 1)];
    if (front_holds(second, name, size, words)) return new_ref(second.value);
    return makeuniversal_miss(t, name, size, words, first, second);
}

// A short str not found in its slot: decoded, and kept in the slot unless
// the occupant still has patience left. Out of line, so that a hit, inlined
// into the callers, saves no registers for the decoder.
SYLVEX_HIDDEN PyObject *shared_str_miss(SharedSlot &slot, size_t h, const char *s, Py_ssize_t n);

// A str for UTF-8 text; short ASCII strings seen before come back shared.
inline PyObject *name_cache_shared_str(NameCache *t, const char *s, Py_ssize_t n) {
    if (n > SHARED_MAX_LEN) return decode_text(s, n);
    KeyWords words = key_words(s, n);
    size_t h = front_hash(words, n);
    SharedSlot &slot = t->shared[h & (SHARED_SLOTS - 1)];
    if (slot.value != nullptr && slot.hash == h && PyUnicode_GET_LENGTH(slot.value) == n &&
        same_key(static_cast<const char *>(PyUnicode_DATA(slot.value)), words, s, n)) {
        slot.misses = 0;
        return new_ref(slot.value);
    }
    return shared_str_miss(slot, h, s, n);
}
