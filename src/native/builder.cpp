// Tree builder: the TreeBuilder record, building the tree, parse events.
#include "builder.h"

#include "element.h"
#include "module.h"

static PyTypeObject make_treebuilder_type() {
    PyTypeObject t = blank_type();
    t.tp_name = "xml.sylvex.Sylvex.TreeBuilder";
    t.tp_basicsize = sizeof(TreeBuilderObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    return t;
}

PyTypeObject TreeBuilder_Type = make_treebuilder_type();
