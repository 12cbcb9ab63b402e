// The tree builder record and the operations the parser calls directly.
#pragma once

#include "element.h"
#include "module.h"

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
// (element_record.h) in place of attrib.
PyObject *treebuilder_handle_start(TreeBuilderObject *self, PyObject *tag, PyObject *attrib,
                                   PackedPairs *pairs = nullptr);
PyObject *treebuilder_handle_end(TreeBuilderObject *self);
PyObject *treebuilder_handle_data(TreeBuilderObject *self, PyObject *data);
PyObject *treebuilder_handle_comment(TreeBuilderObject *self, PyObject *text);
PyObject *treebuilder_handle_pi(TreeBuilderObject *self, PyObject *target, PyObject *text);
int treebuilder_append_event(TreeBuilderObject *self, PyObject *name, PyObject *payload);
// The start-ns event, (prefix, uri), and the end-ns event; 0 or -1.
int treebuilder_start_ns_event(TreeBuilderObject *self, PyObject *prefix, PyObject *uri);
int treebuilder_end_ns_event(TreeBuilderObject *self);
// The root, as close() gives it.
PyObject *treebuilder_handle_close(TreeBuilderObject *self);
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

// What the builder wants of the parser, asked before anything is made for it.

// Whether it makes the elements itself, and so takes the attributes as
// packed pairs.
inline bool treebuilder_takes_packed_pairs(const TreeBuilderObject *b) {
    return b->element_factory == nullptr;
}

// Whether it reports the event of that name.
inline bool treebuilder_reports(const TreeBuilderObject *b, PyObject *event_name) {
    return b->event_sink && event_name;
}

inline bool treebuilder_wants_start_ns(const TreeBuilderObject *b) {
    return treebuilder_reports(b, b->start_ns_event_name);
}

// Whether it reports or inserts a PI.
inline bool treebuilder_wants_pi(const TreeBuilderObject *b) {
    return treebuilder_reports(b, b->pi_event_name) || b->insert_pis;
}

// The same for a comment, but one not reported or inserted is wanted still
// where dropping it shows: a factory of the caller's runs for every comment,
// while the module's own default only makes a node that would be thrown away.
inline bool treebuilder_wants_comment(const TreeBuilderObject *b) {
    if (treebuilder_reports(b, b->comment_event_name) || b->insert_comments) return true;
    if (b->comment_factory == nullptr) return false;
    ModuleState *st = sylvex_find_state();
    return st == nullptr || b->comment_factory != st->comment_factory;
}

// The innermost open element (borrowed), or null.
inline PyObject *treebuilder_current(const TreeBuilderObject *b) {
    return b->current;
}
