// UTF-8 text to str: the general decoder, and the fast path of parsed text
// (text_decode.cpp), which gives the same str.
#pragma once

#include "sylvex.h"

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

// Whether the n bytes at s are all ASCII, read a word at a time.
inline bool all_ascii(const char *s, Py_ssize_t n) {
    uint64_t bits = 0;
    if (n <= WHOLE_IN_WORDS) {
        KeyWords w = key_words(s, static_cast<size_t>(n));
        bits = w.head | w.tail;
    } else {
        for (Py_ssize_t i = 0; i + 8 < n; i += 8) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            bits |= w;
        }
        uint64_t last;
        memcpy(&last, s + n - 8, 8);
        bits |= last;
    }
    return (bits & 0x8080808080808080ull) == 0;
}

// Decodes text with bytes beyond ASCII, in two passes (text_decode.cpp).
PyObject *decode_wide_text(const char *text, Py_ssize_t n);

// A str for UTF-8 text. ASCII, which most text is, is copied into a new str
// without the general decoder's set-up; that decoder keeps its shared
// strings of one character.
inline PyObject *decode_text(const char *s, Py_ssize_t n) {
    if (n < 2) return decode_utf8(s, n);
    if (!all_ascii(s, n)) return decode_wide_text(s, n);
    PyObject *str = PyUnicode_New(n, 127);
    if (str != nullptr) memcpy(PyUnicode_1BYTE_DATA(str), s, n);
    return str;
}
