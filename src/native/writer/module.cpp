// The module xml.sylvex._writer: its state, the serialize entry and setup.
#include "writer.h"

namespace writer {

PyModuleDef writer_module_def_make();
PyModuleDef writer_module_def = writer_module_def_make();

WriterState *writer_state() {
    PyObject *module = PyState_FindModule(&writer_module_def);
    if (module == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "module xml.sylvex._writer is not loaded");
        return nullptr;
    }
    return static_cast<WriterState *>(PyModule_GetState(module));
}

bool Serializer::configure(PyObject *encoding, PyObject *method, PyObject *default_ns,
                           PyObject *short_empty, PyObject *sink) {
    if (!PyUnicode_Check(encoding)) return cannot_serialize(encoding);
    encoding_ = Ref::borrow(encoding);
    const char *enc = PyUnicode_AsUTF8(encoding);
    if (enc == nullptr) return false;
    if (PyOS_stricmp(enc, "unicode") == 0) {
        mode_ = Mode::Unicode;
    } else {
        // By the C string, as the encoder later names the codec.
        Ref name_text = Ref::steal(PyUnicode_FromString(enc));
        if (!name_text) return false;
        Ref lookup = Ref::borrow(st_->codec_lookup);
        Ref info = Ref::steal(PyObject_CallOneArg(lookup.get(), name_text.get()));
        if (!info) return false;
        Ref name = Ref::steal(get_named(info.get(), name_name));
        if (!name) return false;
        if (PyUnicode_Check(name.get()) &&
            PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0)
            mode_ = Mode::Utf8;
        else if (PyUnicode_Check(name.get()) &&
                 PyUnicode_CompareWithASCIIString(name.get(), "ascii") == 0)
            mode_ = Mode::Ascii;
        else
            mode_ = Mode::General;
    }
    if (!PyUnicode_Check(method)) return cannot_serialize(method);
    if (PyUnicode_CompareWithASCIIString(method, "xml") == 0) {
        method_ = Method::Xml;
    } else if (PyUnicode_CompareWithASCIIString(method, "html") == 0) {
        method_ = Method::Html;
    } else if (PyUnicode_CompareWithASCIIString(method, "text") == 0) {
        method_ = Method::Text;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown method %R", method);
        return false;
    }
    if (default_ns != Py_None) {
        if (!PyUnicode_Check(default_ns)) return cannot_serialize(default_ns);
        if (PyUnicode_GetLength(default_ns) > 0) default_ns_ = Ref::borrow(default_ns);
    }
    int se = PyObject_IsTrue(short_empty);
    if (se < 0) return false;
    short_empty_ = se != 0;
    if (sink != Py_None) {
        sink_ = sink;
        if (mode_ == Mode::General) {
            encoder_ = Ref::steal(PyCodec_IncrementalEncoder(enc, CHARREF_ERRORS));
            if (!encoder_) return false;
        }
    }
    tag_names_ = Ref::steal(PyDict_New());
    attr_names_ = Ref::steal(PyDict_New());
    value_names_ = Ref::steal(PyDict_New());
    used_ = Ref::steal(PyDict_New());
    return tag_names_ && attr_names_ && value_names_ && used_;
}

bool Serializer::write_declaration(PyObject *declaration) {
    if (declaration == Py_None) return true;
    if (!PyUnicode_Check(declaration)) return cannot_serialize(declaration);
    return emit(declaration, Ctx::Strict);
}

PyObject *writer_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("serialize", nargs, 7, 7)) return nullptr;
    WriterState *st = writer_state();
    if (st == nullptr) return nullptr;
    if (st->element_type == nullptr || st->comment_tag == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the serializer is not set up");
        return nullptr;
    }
    PyObject *sink = args[6];
    if (sink != Py_None && !PyCallable_Check(sink)) {
        PyErr_Format(PyExc_TypeError, "write must be callable, not %.100s", Py_TYPE(sink)->tp_name);
        return nullptr;
    }
    Serializer s(st);
    if (!s.configure(args[1], args[2], args[4], args[5], sink)) return nullptr;
    if (!s.write_declaration(args[3]) || !s.run(args[0])) return nullptr;
    if (sink != Py_None) Py_RETURN_NONE;
    return s.result();
}

PyObject *writer_setup(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("_setup", nargs, 4, 4)) return nullptr;
    if (!PyType_Check(args[2])) {
        PyErr_Format(PyExc_TypeError, "QName must be a type, not %.100s",
                     Py_TYPE(args[2])->tp_name);
        return nullptr;
    }
    if (!PyDict_Check(args[3])) {
        PyErr_Format(PyExc_TypeError, "namespace map must be a dict, not %.100s",
                     Py_TYPE(args[3])->tp_name);
        return nullptr;
    }
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    replace_field(st->comment_tag, Ref::borrow(args[0]).release());
    replace_field(st->pi_tag, Ref::borrow(args[1]).release());
    replace_field(st->qname_type, Ref::borrow(args[2]).release());
    replace_field(st->namespace_map, Ref::borrow(args[3]).release());
    Py_RETURN_NONE;
}

PyMethodDef charref_def = {"charref_errors", cfunc(writer_charref_errors), METH_O, nullptr};

PyMethodDef writer_methods[] = {
    {"serialize", cfunc(writer_serialize), METH_FASTCALL,
     "serialize($module, element, encoding, method, declaration, default_namespace,\n"
     "          short_empty_elements, write, /)\n--\n\n"
     "Serialize an element tree.\n\n"
     "encoding is \"unicode\" (str output) or a codec name (bytes output); method is\n"
     "\"xml\", \"html\" or \"text\"; declaration is a str written first, or None. With\n"
     "write None the whole output is returned; otherwise write is called with\n"
     "pieces of it and None is returned."},
    {"_setup", cfunc(writer_setup), METH_FASTCALL,
     "_setup($module, comment, pi, qname, namespace_map, /)\n--\n\n"
     "Install the comment and processing-instruction tags, the QName class and the\n"
     "namespace registry that the serializer uses.\n\n"
     "For internal use only."},
    {nullptr, nullptr, 0, nullptr},
};

int writer_traverse(PyObject *module, visitproc visit, void *arg) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    Py_VISIT(st->element_type);
    Py_VISIT(st->comment_tag);
    Py_VISIT(st->pi_tag);
    Py_VISIT(st->qname_type);
    Py_VISIT(st->namespace_map);
    Py_VISIT(st->context_key);
    Py_VISIT(st->codec_lookup);
    return 0;
}

int writer_clear(PyObject *module) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    Py_CLEAR(st->element_type);
    Py_CLEAR(st->comment_tag);
    Py_CLEAR(st->pi_tag);
    Py_CLEAR(st->qname_type);
    Py_CLEAR(st->namespace_map);
    Py_CLEAR(st->context_key);
    Py_CLEAR(st->codec_lookup);
    return 0;
}

void writer_free(void *module) {
    writer_clear(static_cast<PyObject *>(module));
}

PyModuleDef writer_module_def_make() {
    PyModuleDef def{};
    def.m_base = PyModuleDef_HEAD_INIT;
    def.m_name = "xml.sylvex._writer";
    def.m_doc = nullptr;
    def.m_size = sizeof(WriterState);
    def.m_methods = writer_methods;
    def.m_traverse = writer_traverse;
    def.m_clear = writer_clear;
    def.m_free = writer_free;
    return def;
}

}  // namespace writer

using namespace writer;

PyMODINIT_FUNC PyInit__writer(void) {
    if (PyObject *existing = PyState_FindModule(&writer_module_def)) {
        Py_INCREF(existing);
        return existing;
    }
    Ref module = Ref::steal(PyModule_Create2(&writer_module_def, 1013));
    if (!module) return nullptr;
    auto *st = static_cast<WriterState *>(PyModule_GetState(module.get()));
    {
        Ref sylvex = Ref::steal(PyImport_ImportModule("_sylvex"));
        if (!sylvex) return nullptr;
        st->element_type = PyObject_GetAttrString(sylvex.get(), "Element");
        if (st->element_type == nullptr) return nullptr;
        if (!PyType_Check(st->element_type)) {
            PyErr_SetString(PyExc_ImportError, "_sylvex.Element is not a type");
            return nullptr;
        }
    }
    st->context_key = PyUnicode_InternFromString("xml.sylvex._writer.context");
    if (st->context_key == nullptr) return nullptr;
    {
        Ref codecs = Ref::steal(PyImport_ImportModule("codecs"));
        if (!codecs) return nullptr;
        st->codec_lookup = PyObject_GetAttrString(codecs.get(), "lookup");
        if (st->codec_lookup == nullptr) return nullptr;
    }
    Ref handler = Ref::steal(PyCFunction_NewEx(&charref_def, nullptr, nullptr));
    if (!handler || PyCodec_RegisterError(CHARREF_ERRORS, handler.get()) < 0) return nullptr;
    return module.release();
}
