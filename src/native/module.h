// Per-module state, found at call time through the module definition.
#pragma once

#include "ref.h"

struct ModuleState {
    PyObject *parse_error;
    PyObject *unknown_encoding_error;
    PyObject *copy_deepcopy;
    PyObject *path_module;
    PyObject *comment_factory;
    PyObject *pi_factory;
};

extern PyModuleDef sylvex_module_def;

// Borrowed; null with RuntimeError set when the module is gone (its state
// cannot be reached, e.g. during interpreter shutdown).
ModuleState *sylvex_get_state();
// The same without an error: null when the module is gone.
ModuleState *sylvex_find_state();
