// The tree builder record and the operations the parser calls directly.
#pragma once

#include "element.h"

struct TreeBuilderObject {
    PyObject_HEAD
    PyObject *root;
    PyObject *current;
    PyObject *last_touched;
    PyObject *tail_target;
    PyObject *pending_data;
    PyObject *element_stack;
    Py_ssize_t stack_depth;
    PyObject *element_factory;
    PyObject *comment_factory;
    PyObject *pi_factory;
    // The events queue's bound append; an event buffer is held itself and
    // appended to directly.
    PyObject *event_sink;
    PyObject *start_event_name;
    PyObject *end_event_name;
    PyObject *start_ns_event_name;
    PyObject *end_ns_event_name;
    PyObject *comment_event_name;
    PyObject *pi_event_name;
    // Elements made here that the collector does not see yet: only this
    // builder can reach them, and they cannot take part in a cycle until
    // Python code can. Tracked by treebuilder_track_fresh before any Python
    // code runs.
    FreshElements fresh;
    char insert_comments;
    char insert_pis;
};

extern PyTypeObject TreeBuilder_Type;

inline bool TreeBuilder_CheckExact(PyObject *op) {
    return Py_TYPE(op) == &TreeBuilder_Type;
}

PyObject *treebuilder_new(PyTypeObject *type, PyObject *args, PyObject *kwds);

// The builder and every argument are borrowed; object results are new
// references, or null with an exception set.
// Hands the fresh elements to the collector. Runs no Python code unless an
// element was detached meanwhile, which only Python code can have done.
void treebuilder_track_fresh(TreeBuilderObject *self);

// With pairs (borrowed), the attributes are packed pairs made by the parser
// (element_api.h) in place of attrib.
PyObject *treebuilder_handle_start(TreeBuilderObject *self, PyObject *tag, PyObject *attrib,
                                   PackedPairs *pairs = nullptr);
PyObject *treebuilder_handle_end(TreeBuilderObject *self);
PyObject *treebuilder_handle_data(TreeBuilderObject *self, PyObject *data);
PyObject *treebuilder_handle_comment(TreeBuilderObject *self, PyObject *text);
PyObject *treebuilder_handle_pi(TreeBuilderObject *self, PyObject *target, PyObject *text);
int treebuilder_append_event(TreeBuilderObject *self, PyObject *name, PyObject *payload);
// Forgets the tree being built (root, open elements, pending data); factories
// and event settings stay. May run code; cannot fail.
void treebuilder_drop_tree(TreeBuilderObject *self);

// Expat handlers that treebuilder_set_events asks the parser to install.
constexpr unsigned SYLVEX_EVENTS_NS = 1;
constexpr unsigned SYLVEX_EVENTS_COMMENT = 2;
constexpr unsigned SYLVEX_EVENTS_PI = 4;

// Applies events_to_report (None or an iterable of names) to the builder, as _setevents does. Sets
// bits in *handlers for each namespace/comment/pi event of items processed before any failure:
// SYLVEX_EVENTS_NS (1), SYLVEX_EVENTS_COMMENT (2), SYLVEX_EVENTS_PI (4); the caller installs those
// Expat handlers whatever the result.
int treebuilder_set_events(TreeBuilderObject *self, PyObject *events_queue,
                           PyObject *events_to_report, unsigned *handlers);
