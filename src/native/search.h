// Path search and the element iterator: Element methods implemented here and
// registered in the Element method table.
#pragma once

#include "ref.h"

extern PyTypeObject ElementIter_Type;

PyObject *element_find(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *element_findtext(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *element_findall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames);
PyObject *element_iterfind(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames);
PyObject *element_iter(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);
PyObject *element_itertext(PyObject *self, PyObject *unused);

// Module function _select_simple: the native walk behind the path-query
// module's simple searches (a list, or None where the module answers).
PyObject *select_simple(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
