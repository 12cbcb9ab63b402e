// Module frame: start-up, the per-module state and the module functions.
#include "module.h"

#include <cstring>

#include "args.h"
#include "builder.h"
#include "element.h"
#include "events.h"
#include "parser.h"
#include "search.h"

// Sets up the _sylvex extension module and keeps the objects its native code shares. On import,
// PyInit__sylvex readies the static types, creates the module with zero-filled state, fills that
// state, binds the Expat function table, then publishes the exception, the types and the element
// capsule. Later calls reach the state from the module object they are given or, where they have
// none, through the module definition. The Expat table pointer is process-wide rather than part of
// the state, and must be set before any parser code runs.
ExpatCAPI *expat_capi = nullptr;

static ModuleState *state_of(PyObject *module) {
    return static_cast<ModuleState *>(PyModule_GetState(module));
}

ModuleState *sylvex_find_state() {
    PyObject *module = PyState_FindModule(&sylvex_module_def);
    return module != nullptr ? state_of(module) : nullptr;
}

ModuleState *sylvex_get_state() {
    if (ModuleState *st = sylvex_find_state()) return st;
    // An exception already pending is kept, not replaced by this one.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "module _sylvex is not loaded");
    return nullptr;
}

// Stores a factory argument: None empties the field.
static void set_factory(PyObject *&field, PyObject *value) {
    replace_field(field, value == Py_None ? nullptr : new_ref(value));
}

// Both arguments are checked before anything is stored, so a bad second one cannot leave the first
// changed. The result is the previous pair, with None for an empty field, and can be passed back
// to restore it: on fresh state a call with (f, None) returns (None, None), and passing that pair
// empties both fields again.
static PyObject *sylvex_set_factories(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("_set_factories", nargs, 2, 2)) return nullptr;
    ModuleState *st = state_of(module);
    PyObject *comment_factory = args[0];
    PyObject *pi_factory = args[1];
    if (comment_factory != Py_None && !PyCallable_Check(comment_factory)) {
        PyErr_Format(PyExc_TypeError, "Comment factory must be callable, not %.100s",
                     Py_TYPE(comment_factory)->tp_name);
        return nullptr;
    }
    if (pi_factory != Py_None && !PyCallable_Check(pi_factory)) {
        PyErr_Format(PyExc_TypeError, "PI factory must be callable, not %.100s",
                     Py_TYPE(pi_factory)->tp_name);
        return nullptr;
    }
    // The pair is made first: when that fails, both factories stay.
    Ref old = Ref::steal(PyTuple_Pack(2, st->comment_factory ? st->comment_factory : Py_None,
                                      st->pi_factory ? st->pi_factory : Py_None));
    if (!old) return nullptr;
    // The tuple holds its own references to the old factories, so replacing a field cannot destroy
    // one and run its finalizer between the two stores.
    set_factory(st->comment_factory, comment_factory);
    set_factory(st->pi_factory, pi_factory);
    return old.release();
}

// Every object the state holds: traverse and clear walk this one list.
static PyObject *ModuleState::*const state_fields[] = {
    &ModuleState::parse_error, &ModuleState::copy_deepcopy,
    &ModuleState::path_module, &ModuleState::comment_factory,
    &ModuleState::pi_factory,  &ModuleState::unknown_encoding_error,
};

// Py_VISIT skips null fields and returns from this function at the first non-zero result; it needs
// the parameters to be named visit and arg.
static int sylvex_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *st = state_of(module);
    for (PyObject *ModuleState::*field : state_fields) Py_VISIT(st->*field);
    return 0;
}

static int sylvex_clear(PyObject *module) {
    ModuleState *st = state_of(module);
    if (st == nullptr) return 0;
    // Py_CLEAR nulls the field before dropping the reference, so code run by the release sees it
    // empty, and sylvex_free may repeat the pass after the collector.
    for (PyObject *ModuleState::*field : state_fields) Py_CLEAR(st->*field);
    return 0;
}

static void sylvex_free(void *module) {
    sylvex_clear(static_cast<PyObject *>(module));
}

// The capsule's table must be one these headers describe: the same Expat
// major version (minor and micro releases keep the interface), and a declared
// size covering every entry up to the default unknown-encoding handler. The
// optional trailing entries count as absent where the size ends before them.
static bool capsule_compatible(const ExpatCAPI *capi) {
    if (strcmp(capi->magic, "pyexpat.expat_CAPI 1.1") != 0) return false;
    if (static_cast<unsigned int>(capi->size) < EXPAT_CAPI_MIN_SIZE) return false;
    return capi->MAJOR_VERSION == XML_MAJOR_VERSION;
}

static PyMethodDef sylvex_methods[] = {
    {"SubElement", cfunc(subelement), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_set_factories", cfunc(sylvex_set_factories), METH_FASTCALL,
     "_set_factories($module, comment_factory, pi_factory, /)\n--\n\n"
     "Change the factories used to create comments and processing instructions.\n\n"
     "For internal use only."},
    {"_select_simple", cfunc(select_simple), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef sylvex_module_def = module_def("_sylvex", sizeof(ModuleState), sylvex_methods,
                                           sylvex_traverse, sylvex_clear, sylvex_free);

PyMODINIT_FUNC PyInit__sylvex(void) {
    if (PyObject *existing = PyState_FindModule(&sylvex_module_def)) return new_ref(existing);
    if (PyType_Ready(&ElementIter_Type) < 0) return nullptr;
    if (PyType_Ready(&TreeBuilder_Type) < 0) return nullptr;
    if (PyType_Ready(&Element_Type) < 0) return nullptr;
    if (PyType_Ready(&XMLParser_Type) < 0) return nullptr;
    if (PyType_Ready(&EventBuffer_Type) < 0) return nullptr;
    if (PyType_Ready(&EventStream_Type) < 0) return nullptr;

    // Releasing the module on any failure below releases every state field
    // set so far (sylvex_free).
    Ref module = Ref::steal(PyModule_Create2(&sylvex_module_def, 1013));
    if (!module) return nullptr;
    ModuleState *st = state_of(module.get());

    {
        Ref copy = Ref::steal(PyImport_ImportModule("copy"));
        if (!copy) return nullptr;
        st->copy_deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy");
        if (st->copy_deepcopy == nullptr) return nullptr;
    }
    expat_capi = static_cast<ExpatCAPI *>(PyCapsule_Import("pyexpat.expat_CAPI", 0));
    if (expat_capi == nullptr) return nullptr;
    if (!capsule_compatible(expat_capi)) {
        PyErr_SetString(PyExc_ImportError, "pyexpat version is incompatible");
        return nullptr;
    }

    st->parse_error =
        PyErr_NewException("xml.sylvex.Sylvex.ParseError", PyExc_SyntaxError, nullptr);
    if (st->parse_error == nullptr) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "ParseError", st->parse_error) < 0) return nullptr;
    // A LookupError too: that is what an unknown encoding raised before it
    // was a parse error with a position.
    {
        Ref bases = Ref::steal(PyTuple_Pack(2, st->parse_error, PyExc_LookupError));
        if (!bases) return nullptr;
        st->unknown_encoding_error = PyErr_NewExceptionWithDoc(
            "xml.sylvex.Sylvex.UnknownEncodingError",
            "The document declares, or the parser was given, an encoding that\n"
            "neither Expat nor a single-byte codec of the interpreter reads.",
            bases.get(), nullptr);
    }
    if (st->unknown_encoding_error == nullptr) return nullptr;
    if (PyModule_AddObjectRef(module.get(), "UnknownEncodingError", st->unknown_encoding_error) < 0)
        return nullptr;

    if (PyModule_AddType(module.get(), &Element_Type) < 0) return nullptr;
    if (PyModule_AddType(module.get(), &TreeBuilder_Type) < 0) return nullptr;
    if (PyModule_AddType(module.get(), &XMLParser_Type) < 0) return nullptr;
    if (PyModule_AddType(module.get(), &EventBuffer_Type) < 0) return nullptr;
    if (PyModule_AddType(module.get(), &EventStream_Type) < 0) return nullptr;

    // The element operations, for the serializer (a separate shared object).
    Ref api = Ref::steal(
        PyCapsule_New(const_cast<ElementAPI *>(&element_api), ELEMENT_API_CAPSULE, nullptr));
    if (!api || PyModule_AddObjectRef(module.get(), "_element_api", api.get()) < 0) return nullptr;

    // Where the start-up hook did not run (python -S, pip install --target, a
    // zip application), importing _sylvex makes xml.sylvex importable.
    Ref path = Ref::steal(PyImport_ImportModule("_sylvex_path"));
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
        PyErr_Clear();
    }
    return module.release();
}
