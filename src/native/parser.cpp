// XML parser: Expat access, the parser record, the callbacks, initialisation,
// feeding and error reporting.
#include "parser.h"

#include "builder.h"
#include "element.h"
#include "module.h"

static PyTypeObject make_xmlparser_type() {
    PyTypeObject t = blank_type();
    t.tp_name = "xml.sylvex.Sylvex.XMLParser";
    t.tp_basicsize = sizeof(XMLParserObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    return t;
}

PyTypeObject XMLParser_Type = make_xmlparser_type();
