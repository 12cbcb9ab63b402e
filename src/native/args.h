// Argument checks for the fast calling conventions, through the public API
// and with the messages of the interpreter's own argument parsers.
#pragma once

#include "ref.h"

[[gnu::cold, gnu::noinline]] inline bool positional_count_error(const char *fname, Py_ssize_t nargs,
                                                                Py_ssize_t min, Py_ssize_t max) {
    bool few = nargs < min;
    Py_ssize_t bound = few ? min : max;
    PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd", fname,
                 min == max ? ""
                 : few      ? "at least "
                            : "at most ",
                 bound, bound == 1 ? "" : "s", nargs);
    return false;
}

// True when min <= nargs <= max; otherwise false with TypeError.
inline bool check_positional(const char *fname, Py_ssize_t nargs, Py_ssize_t min, Py_ssize_t max) {
    return (min <= nargs && nargs <= max) || positional_count_error(fname, nargs, min, max);
}

// TypeError "fname() what must be expected, not <type>".
inline void bad_argument(const char *fname, const char *what, const char *expected, PyObject *arg) {
    PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.50s, not %.50s", fname, what, expected,
                 arg == Py_None ? "None" : Py_TYPE(arg)->tp_name);
}

// A function's name and its argument names, in order and null-terminated; all
// may be given by position or by keyword.
struct KeywordList {
    const char *fname;
    const char *const *names;
};

inline Py_ssize_t keyword_index(const KeywordList &list, PyObject *key) {
    if (!PyUnicode_Check(key)) return -1;
    for (Py_ssize_t i = 0; list.names[i] != nullptr; i++)
        if (PyUnicode_CompareWithASCIIString(key, list.names[i]) == 0) return i;
    return -1;
}

// Calls f(key, value) for each keyword of either form until it returns false.
template <class F>
inline bool each_keyword(PyObject *const *values, PyObject *kwargs, PyObject *kwnames, F &&f) {
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++)
            if (!f(PyTuple_GET_ITEM(kwnames, i), values[i])) return false;
    } else if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!f(key, value)) return false;
    }
    return true;
}

[[gnu::noinline]] inline PyObject *const *unpack_keywords_slow(
    PyObject *const *args, Py_ssize_t nargs, PyObject *kwargs, PyObject *kwnames,
    const KeywordList &list, Py_ssize_t minpos, Py_ssize_t maxpos, PyObject **buf) {
    const char *f = list.fname;
    Py_ssize_t maxargs = 0;
    while (list.names[maxargs] != nullptr) maxargs++;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs + nkw > maxargs) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd %sargument%s (%zd given)", f,
                     maxargs, nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s", nargs + nkw);
        return nullptr;
    }
    if (nargs > maxpos) {
        if (maxpos == 0)
            PyErr_Format(PyExc_TypeError, "%.200s() takes no positional arguments", f);
        else
            PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zd positional argument%s (%zd given)",
                         f, minpos < maxpos ? "at most" : "exactly", maxpos, maxpos == 1 ? "" : "s",
                         nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < maxargs; i++) buf[i] = i < nargs ? args[i] : nullptr;

    Py_ssize_t placed = 0;
    each_keyword(args + nargs, kwargs, kwnames, [&](PyObject *key, PyObject *value) {
        Py_ssize_t index = keyword_index(list, key);
        if (index >= nargs) {
            buf[index] = value;
            placed++;
        }
        return true;
    });
    // The interpreter's order of complaints: a missing argument, one given
    // twice, then an unknown keyword.
    for (Py_ssize_t i = nargs; i < minpos; i++) {
        if (buf[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zd)", f,
                         list.names[i], i + 1);
            return nullptr;
        }
    }
    if (placed == nkw) return buf;
    bool ok = each_keyword(args + nargs, kwargs, kwnames, [&](PyObject *key, PyObject *) {
        Py_ssize_t index = keyword_index(list, key);
        if (index < 0 || index >= nargs) return true;
        PyErr_Format(PyExc_TypeError,
                     "argument for %.200s() given by name ('%s') and position (%zd)", f,
                     list.names[index], index + 1);
        return false;
    });
    if (ok) {
        each_keyword(args + nargs, kwargs, kwnames, [&](PyObject *key, PyObject *) {
            if (keyword_index(list, key) >= 0) return true;
            unexpected_keyword(f, key);
            return false;
        });
    }
    return nullptr;
}

// Unpacks a call made with nargs positional arguments and either the values
// named by kwnames after them (fast calling convention) or a keyword
// dictionary (type initialisers). Without keywords, and with minpos <= nargs
// <= maxpos, that is args itself; otherwise buf (one slot per name) holds
// them, absent ones null. Null with TypeError for a call the list refuses.
inline PyObject *const *unpack_keywords(PyObject *const *args, Py_ssize_t nargs, PyObject *kwargs,
                                        PyObject *kwnames, const KeywordList &list,
                                        Py_ssize_t minpos, Py_ssize_t maxpos, PyObject **buf) {
    if (kwargs == nullptr && kwnames == nullptr && minpos <= nargs && nargs <= maxpos) return args;
    return unpack_keywords_slow(args, nargs, kwargs, kwnames, list, minpos, maxpos, buf);
}
