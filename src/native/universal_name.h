// The split of a universal name "{uri}local", one meaning for every native
// source: a local name never holds '}' while a namespace URI may, so the URI
// closes at the last '}' (as the Python side's _names.split_universal splits).
#pragma once

#include "ref.h"

// The index of the brace that closes the URI of units s[0, n), which start
// with '{'; -1 when there is none after the first unit.
template <class Unit>
inline Py_ssize_t universal_close(const Unit *s, Py_ssize_t n) {
    for (Py_ssize_t k = n - 1; k > 0; k--)
        if (s[k] == '}') return k;
    return -1;
}

// The same for a ready str whose first character is '{'.
inline Py_ssize_t universal_close(PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return universal_close(PyUnicode_1BYTE_DATA(text), n);
        case PyUnicode_2BYTE_KIND:
            return universal_close(PyUnicode_2BYTE_DATA(text), n);
        default:
            return universal_close(PyUnicode_4BYTE_DATA(text), n);
    }
}
