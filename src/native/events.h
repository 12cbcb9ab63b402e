// Parse events on their way to the reader: the native queue the builder
// appends them to, and the base of the iterparse iterator that hands them out.
#pragma once

#include "ref.h"

// A first-in, first-out queue of events. The builder appends to it and the
// event stream takes from it without a method call either way; code that
// holds it uses append, popleft, clear and len().
extern PyTypeObject EventBuffer_Type;

inline bool EventBuffer_CheckExact(PyObject *op) {
    return Py_TYPE(op) == &EventBuffer_Type;
}

// Appends item (borrowed; the queue takes a reference of its own). Runs no
// Python code. -1 with MemoryError set when the queue cannot grow.
int eventbuffer_push(PyObject *buffer, PyObject *item);

// Base of the iterparse iterator: queued events out without a Python frame each.
extern PyTypeObject EventStream_Type;
