// Search and iteration: path search with a native fast path, and the tree
// iterator.
#include "search.h"

#include "element.h"
#include "module.h"

struct ElementIterObject {
    PyObject_HEAD
};

static PyTypeObject make_elementiter_type() {
    PyTypeObject t = blank_type();
    t.tp_name = "_sylvex._element_iterator";
    t.tp_basicsize = sizeof(ElementIterObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    return t;
}

PyTypeObject ElementIter_Type = make_elementiter_type();
