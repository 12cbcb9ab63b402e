// UTF-8 text to str: the general decoder, and the fast path of parsed text
// (text_decode.cpp), which gives the same str.
#pragma once

#include "ref.h"

inline PyObject *decode_utf8(const char *s, Py_ssize_t size) {
    return PyUnicode_DecodeUTF8(s, size, "strict");
}

inline PyObject *decode_utf8(const char *s) {
    return decode_utf8(s, strlen(s));
}

// The first and last 8 bytes of a key, read by fixed-size loads that
// overlap when it is shorter (a copy of variable length cost more than the
// rest of the hash). With the length they hold a key of up to 16 bytes whole.
struct KeyWords {
    uint64_t head, tail;
};
constexpr Py_ssize_t WHOLE_IN_WORDS = 16;

inline KeyWords key_words(const char *s, size_t n) {
    KeyWords w{0, 0};
    if (n >= 8) {
        memcpy(&w.head, s, 8);
        memcpy(&w.tail, s + n - 8, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        memcpy(&head, s, 4);
        memcpy(&tail, s + n - 4, 4);
        w.head = head;
        w.tail = tail;
    } else if (n > 0) {
        const auto *u = reinterpret_cast<const unsigned char *>(s);
        w.head = u[0] | u[n / 2] << 8 | u[n - 1] << 16;
    }
    return w;
}

// A str for UTF-8 text (text_decode.cpp).
SYLVEX_HIDDEN PyObject *decode_text(const char *s, Py_ssize_t n);
