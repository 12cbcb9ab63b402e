// The module xml.sylvex._writer: its state, the serialize entry and setup.
#include "writer.h"

namespace writer {

// Turns a Python call to serialize into one configured Serializer run, and builds the module that
// offers it. Importing the module finds the element API and the codec lookup; _setup must then
// store the comment and processing-instruction tags, the QName type and the namespace map, and
// serialize refuses to run before that. A call unpacks its arguments, configures a Serializer of
// its own, writes the declaration, runs the element and returns the result, or None when a sink
// was given. What outlasts a call sits in the module state, whose owned references are visited and
// cleared through one shared list.
PyModuleDef writer_module_def_make();
// The functions below need this object's address, while its builder needs the method table that
// names those functions. Declaring the builder first and defining it last breaks the circle.
PyModuleDef writer_module_def = writer_module_def_make();

// Returns a pointer into the module's own state, or null with an exception set. PyState_FindModule
// reports a missing module without raising, so the RuntimeError is added here unless another
// exception is already pending.
WriterState *writer_state() {
    PyObject *module = PyState_FindModule(&writer_module_def);
    if (module == nullptr) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "module xml.sylvex._writer is not loaded");
        return nullptr;
    }
    return static_cast<WriterState *>(PyModule_GetState(module));
}

constexpr const char *XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";
constexpr const char *XMLNS_NAMESPACE = "http://www.w3.org/2000/xmlns/";

// A prefix that may be declared for uri: an XML name without colons; "xml"
// only for its own namespace, which no other prefix takes; never "xmlns".
bool valid_binding(PyObject *prefix, PyObject *uri) {
    // The ASCII comparisons and length calls below require str objects, so the types are settled
    // first.
    if (!PyUnicode_Check(prefix) || !PyUnicode_Check(uri)) {
        PyErr_Format(PyExc_TypeError, "prefix and URI must be str, not %.100s and %.100s",
                     Py_TYPE(prefix)->tp_name, Py_TYPE(uri)->tp_name);
        return false;
    }
    if (PyUnicode_READY(prefix) < 0) return false;
    const char *problem = nullptr;
    // The two flags must agree. "xml" with "urn:a" gives true and false and is refused as bound to
    // its own namespace only; "p" with the xml namespace gives false and true and is refused too;
    // "xml" with its own URI goes on to the last test and passes.
    bool is_xml = PyUnicode_CompareWithASCIIString(prefix, "xml") == 0;
    bool xml_uri = PyUnicode_CompareWithASCIIString(uri, XML_NAMESPACE) == 0;
    // The first failing test supplies the message, so "xmlns" is reported as reserved whatever its
    // URI is. The last test refuses an empty URI, since a prefix cannot be bound to no namespace
    // here.
    if (!is_name(prefix, 0, PyUnicode_GET_LENGTH(prefix), false))
        problem = "is not an XML name without colons";
    else if (PyUnicode_CompareWithASCIIString(prefix, "xmlns") == 0)
        problem = "is reserved";
    else if (is_xml != xml_uri)
        problem = is_xml ? "is bound to its own namespace only" : "cannot take the xml namespace";
    else if (PyUnicode_GetLength(uri) == 0 ||
             PyUnicode_CompareWithASCIIString(uri, XMLNS_NAMESPACE) == 0)
        problem = "cannot be bound to this URI";
    if (problem == nullptr) return true;
    PyErr_Format(PyExc_ValueError, "prefix %R %s (URI %R)", prefix, problem, uri);
    return false;
}

// Returns false with an exception set at the first bad setting. The encoding mode and the method
// are settled first because the indent, faithful and sink steps depend on them; the name tables
// are made last, once the settings are in place.
bool Serializer::configure(PyObject *encoding, PyObject *method, PyObject *default_ns,
                           PyObject *short_empty, PyObject *sink, PyObject *prefix_map,
                           PyObject *map_default, PyObject *indent, PyObject *indent_depth,
                           PyObject *faithful) {
    if (!PyUnicode_Check(encoding)) return cannot_serialize(encoding);
    encoding_ = Ref::borrow(encoding);
    // The UTF-8 buffer belongs to the encoding object, so enc stays valid for the whole call and
    // is used again to make the encoder near the end.
    const char *enc = PyUnicode_AsUTF8(encoding);
    if (enc == nullptr) return false;
    // The match ignores case, and this name never reaches the codec lookup: "Unicode" also selects
    // str output.
    if (PyOS_stricmp(enc, "unicode") == 0) {
        mode_ = Mode::Unicode;
    } else {
        // By the C string, as the encoder later names the codec.
        Ref name_text = Ref::steal(PyUnicode_FromString(enc));
        if (!name_text) return false;
        Ref lookup = Ref::borrow(st_->codec_lookup);
        Ref info = Ref::steal(PyObject_CallOneArg(lookup.get(), name_text.get()));
        if (!info) return false;
        // The codec's own name is compared rather than the caller's spelling, so aliases get the
        // fast modes: "UTF8" and "utf_8" both resolve to "utf-8". A name such as "latin-1" falls
        // through to General.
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
        // Sylvex._options, the one check of the method, refused it earlier.
        return cannot_serialize(method);
    }
    check_ = method_ != Method::Text;
    if (default_ns != Py_None) {
        if (!PyUnicode_Check(default_ns)) return cannot_serialize(default_ns);
        // An empty string counts as no default namespace, which leaves map_default free to apply
        // below.
        if (PyUnicode_GetLength(default_ns) > 0) default_ns_ = Ref::borrow(default_ns);
    }
    if (prefix_map != Py_None) {
        if (!PyDict_Check(prefix_map)) return cannot_serialize(prefix_map);
        // A private copy keeps the bindings fixed for the run, even if the caller's dict changes
        // while Python code such as the sink is running.
        prefix_map_ = Ref::steal(PyDict_Copy(prefix_map));
        if (!prefix_map_) return false;
        // The map is keyed by URI, so this set answers the opposite question, whether a prefix is
        // already spoken for. {"urn:a": "a"} puts "a" in it.
        reserved_ = Ref::steal(PySet_New(nullptr));
        if (!reserved_) return false;
        Py_ssize_t pos = 0;
        PyObject *uri, *prefix;
        // Sylvex._prefix_map checked every prefix given (check_prefix).
        while (PyDict_Next(prefix_map_.get(), &pos, &uri, &prefix)) {
            if (!PyUnicode_Check(uri) || !PyUnicode_Check(prefix)) return cannot_serialize(prefix);
            if (PySet_Add(reserved_.get(), prefix) < 0) return false;
        }
    }
    // An explicit default_namespace wins over map_default. One taken from map_default is marked
    // tentative, as it holds only if no tag turns out to be in no namespace.
    if (map_default != Py_None && !default_ns_) {
        if (!PyUnicode_Check(map_default)) return cannot_serialize(map_default);
        if (PyUnicode_GetLength(map_default) > 0) {
            default_ns_ = Ref::borrow(map_default);
            default_tentative_ = true;
        }
    }
    if (indent != Py_None) {
        if (!PyUnicode_Check(indent)) return cannot_serialize(indent);
        if (method_ == Method::Text) {
            PyErr_SetString(PyExc_ValueError, "indent applies to the xml and html methods");
            return false;
        }
        // Spaces and tabs only: anything else would be read back as content.
        if (PyUnicode_READY(indent) < 0) return false;
        // An empty string passes this loop and is stored, so it stays distinct from None, which
        // leaves indent_ unset.
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(indent); i++) {
            Py_UCS4 c = PyUnicode_READ_CHAR(indent, i);
            if (c != ' ' && c != '\t') {
                PyErr_Format(PyExc_ValueError, "indent must hold spaces and tabs only, not %R",
                             indent);
                return false;
            }
        }
        indent_ = Ref::borrow(indent);
    }
    if (indent_depth != Py_None) {
        if (!PyLong_Check(indent_depth)) return cannot_serialize(indent_depth);
        // -1 is both the error result and a possible value, so the pending exception tells them
        // apart. A given -1 goes on to the range test and raises ValueError; an integer too large
        // for Py_ssize_t raises OverflowError here.
        indent_depth_ = PyLong_AsSsize_t(indent_depth);
        if (indent_depth_ == -1 && PyErr_Occurred()) return false;
        if (indent_depth_ < 0) {
            PyErr_Format(PyExc_ValueError, "indent_depth must be 0 or more, or None, not %R",
                         indent_depth);
            return false;
        }
    }
    // Three states: 1 for on, 0 for off, and -1 for undecided, where the element given settles it.
    if (faithful != Py_None) {
        int on = PyObject_IsTrue(faithful);
        if (on < 0) return false;
        faithful_ = on;
    } else {
        faithful_ = -1;
    }
    // Comes after the argument is read, so html and text end with 0 even when faithful=True was
    // passed.
    if (method_ != Method::Xml) faithful_ = 0;
    // The undecided -1 also counts as true, so the empty string is ready if the tree turns out to
    // need it.
    if (faithful_ && !(empty_ = Ref::steal(PyUnicode_FromStringAndSize("", 0)))) return false;
    int se = PyObject_IsTrue(short_empty);
    if (se < 0) return false;
    short_empty_ = se != 0;
    if (sink != Py_None) {
        // The caller's argument array keeps the sink alive for the length of the call.
        sink_ = sink;
        if (mode_ == Mode::General) {
            // Output goes out in pieces, so one encoder carries its state across them. With
            // "utf-16", encoding each piece separately would repeat the byte order mark. The error
            // handler named here is registered when the module is imported.
            encoder_ = Ref::steal(PyCodec_IncrementalEncoder(enc, CHARREF_ERRORS));
            if (!encoder_) return false;
        }
    }
    return reset_names();
}

// Forgets every name and prefix chosen so far.
bool Serializer::reset_names() {
    tag_names_ = Ref::steal(PyDict_New());
    attr_names_ = Ref::steal(PyDict_New());
    value_names_ = Ref::steal(PyDict_New());
    used_ = Ref::steal(PyDict_New());
    taken_ = Ref::steal(PySet_New(nullptr));
    counter_ = 0;
    // The allocations are tested together, and seed_names runs only when all five containers
    // exist.
    return tag_names_ && attr_names_ && value_names_ && used_ && taken_ && seed_names();
}

// Must be called after configure and before run, so that the text comes ahead of the tree. Only
// its type is checked here, not whether it reads as an XML declaration.
bool Serializer::write_declaration(PyObject *declaration) {
    if (declaration == Py_None) return true;
    if (!PyUnicode_Check(declaration)) return cannot_serialize(declaration);
    return emit(declaration, Ctx::Name);
}

// serialize's arguments: the element by position or by name, the rest by name.
enum SerializeArg {
    ARG_ELEMENT,
    ARG_ENCODING,
    ARG_METHOD,
    ARG_DECLARATION,
    ARG_DEFAULT_NAMESPACE,
    ARG_SHORT_EMPTY,
    ARG_WRITE,
    ARG_PREFIX_MAP,
    ARG_MAP_DEFAULT,
    ARG_INDENT,
    ARG_INDENT_DEPTH,
    ARG_FAITHFUL,
    // Equals 12, the number of arguments, and sizes both the name table and the unpacked array.
    // New arguments must go before it.
    SERIALIZE_ARGS
};
// Indexed by SerializeArg, so both lists must keep the same order: ARG_WRITE is 6 and entry 6 is
// "write". The extra slot holds the closing null.
const char *const serialize_names[SERIALIZE_ARGS + 1] = {
    "element",     "encoding",          "method",
    "declaration", "default_namespace", "short_empty_elements",
    "write",       "prefix_map",        "map_default",
    "indent",      "indent_depth",      "faithful",
    nullptr};
const KeywordList serialize_keywords = {"serialize", serialize_names};

PyObject *writer_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Always unpacked into arg, absent ones null: only the element comes by position.
    PyObject *arg[SERIALIZE_ARGS];
    if (!unpack_keywords_slow(args, nargs, nullptr, kwnames, serialize_keywords, 1, 1, arg))
        return nullptr;
    // These two are passed by keyword yet have no default, so their absence is caught here, before
    // configure uses them unguarded.
    for (SerializeArg required : {ARG_ENCODING, ARG_METHOD}) {
        if (arg[required] == nullptr) {
            PyErr_Format(PyExc_TypeError, "serialize() missing required argument '%s'",
                         serialize_names[required]);
            return nullptr;
        }
    }
    // Gives a borrowed pointer, with None for an absent argument unless the call names another
    // default, as short_empty_elements does with True.
    auto given = [&](SerializeArg i, PyObject *absent = Py_None) {
        return arg[i] != nullptr ? arg[i] : absent;
    };
    WriterState *st = writer_state();
    if (st == nullptr) return nullptr;
    // _setup stores its four objects together once its checks pass, so a set comment_tag stands
    // for all of them.
    if (st->element_type == nullptr || st->comment_tag == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the serializer is not set up");
        return nullptr;
    }
    PyObject *sink = given(ARG_WRITE);
    if (sink != Py_None && !PyCallable_Check(sink)) {
        PyErr_Format(PyExc_TypeError, "write must be callable, not %.100s", Py_TYPE(sink)->tp_name);
        return nullptr;
    }
    // Lives on the stack for this call alone, so the names and prefixes chosen in one call do not
    // carry into the next.
    Serializer s(st);
    if (!s.configure(arg[ARG_ENCODING], arg[ARG_METHOD], given(ARG_DEFAULT_NAMESPACE),
                     given(ARG_SHORT_EMPTY, Py_True), sink, given(ARG_PREFIX_MAP),
                     given(ARG_MAP_DEFAULT), given(ARG_INDENT), given(ARG_INDENT_DEPTH),
                     given(ARG_FAITHFUL)))
        return nullptr;
    if (!s.write_declaration(given(ARG_DECLARATION)) || !s.run(arg[ARG_ELEMENT])) return nullptr;
    if (sink != Py_None) Py_RETURN_NONE;
    return s.result();
}

// Both type checks come before the first store, so a refused call leaves the earlier setup intact.
// A later successful call replaces all four objects.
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
    replace_field(st->comment_tag, new_ref(args[0]));
    replace_field(st->pi_tag, new_ref(args[1]));
    replace_field(st->qname_type, new_ref(args[2]));
    // Keeps the caller's dict itself, not a copy, so later additions to the registry are visible
    // through the state.
    replace_field(st->namespace_map, new_ref(args[3]));
    Py_RETURN_NONE;
}

// Gives Python code the same test as valid_binding, which sets the exception. The prefix comes
// first here, whereas a prefix map runs from URI to prefix.
PyObject *writer_check_prefix(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("check_prefix", nargs, 2, 2)) return nullptr;
    if (!valid_binding(args[0], args[1])) return nullptr;
    Py_RETURN_NONE;
}

// Must have static lifetime, because the function object made from it at import keeps a pointer to
// it.
PyMethodDef charref_def = {"charref_errors", cfunc(writer_charref_errors), METH_O, nullptr};

// The "($module, ...)" line followed by "--" in each docstring is the form from which Python
// derives the function's text signature, so it must stay in step with the arguments the function
// really takes.
PyMethodDef writer_methods[] = {
    {"serialize", cfunc(writer_serialize), METH_FASTCALL | METH_KEYWORDS,
     "serialize($module, element, *, encoding, method, declaration=None,\n"
     "          default_namespace=None, short_empty_elements=True, write=None,\n"
     "          prefix_map=None, map_default=None, indent=None, indent_depth=None,\n"
     "          faithful=None)\n--\n\n"
     "Serialize an element tree.\n\n"
     "encoding is \"unicode\" (str output) or a codec name (bytes output); method is\n"
     "\"xml\", \"html\" or \"text\"; declaration is a str written first, or None. With\n"
     "write None the whole output is returned; otherwise write is called with\n"
     "pieces of it and None is returned. prefix_map (uri -> prefix) replaces the\n"
     "registry for this call; map_default is a default namespace used unless some\n"
     "tag is in no namespace; indent is the string for one level of indentation,\n"
     "and indent_depth the deepest level indented (None: every level).\n"
     "faithful writes the namespace declarations of a faithful tree where its\n"
     "elements carry them (None: when the element given has them)."},
    {"stream_piece", cfunc(writer_stream_piece), METH_FASTCALL,
     "stream_piece($module, kind, item, encoding, short_empty_elements, prefix_map,\n"
     "             map_default, indent, indent_depth, scope, scope_default, seed, depth,\n"
     "             /)\n--\n\n"
     "One piece of a streamed document, made whole before it is returned.\n\n"
     "kind 0: item is an element; returns (start, end, bindings, default): its start\n"
     "tag without the closing \">\", its end tag, the uri -> prefix bindings in\n"
     "scope inside it and its default namespace. kind 1: item and its subtree, not\n"
     "its tail. kind 2: item is text, escaped. scope (uri -> prefix) and\n"
     "scope_default are declared around the piece already; seed (uri -> prefix) is\n"
     "declared on its element; depth is its level of indentation. indent and\n"
     "indent_depth are as for serialize, relative to the piece.\n\n"
     "For internal use only (Sylvex.XMLWriter)."},
    {"check_prefix", cfunc(writer_check_prefix), METH_FASTCALL,
     "check_prefix($module, prefix, uri, /)\n--\n\n"
     "Raise ValueError unless prefix may be declared for uri."},
    {"_setup", cfunc(writer_setup), METH_FASTCALL,
     "_setup($module, comment, pi, qname, namespace_map, /)\n--\n\n"
     "Install the comment and processing-instruction tags, the QName class and the\n"
     "namespace registry that the serializer uses.\n\n"
     "For internal use only."},
    {nullptr, nullptr, 0, nullptr},
};

// Every object the state holds: traverse and clear walk this one list.
static PyObject *WriterState::*const state_fields[] = {
    &WriterState::element_type, &WriterState::comment_tag,   &WriterState::pi_tag,
    &WriterState::qname_type,   &WriterState::namespace_map, &WriterState::context_key,
    &WriterState::codec_lookup,
};

int writer_traverse(PyObject *module, visitproc visit, void *arg) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    // Py_VISIT skips null fields and leaves the function early if visit returns nonzero. A new
    // owned field in WriterState must join state_fields, or cycles through it cannot be found and
    // its reference is not dropped.
    for (PyObject *WriterState::*field : state_fields) Py_VISIT(st->*field);
    return 0;
}

// May run twice, from the collector and again from writer_free; Py_CLEAR nulls each field, so the
// second pass does nothing. The state can be null if the module was never given any.
int writer_clear(PyObject *module) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    // This points at the API struct from the capsule and is not a counted reference, so it is
    // reset without a decrement.
    st->element = nullptr;
    for (PyObject *WriterState::*field : state_fields) Py_CLEAR(st->*field);
    return 0;
}

void writer_free(void *module) {
    writer_clear(static_cast<PyObject *>(module));
}

PyModuleDef writer_module_def_make() {
    return module_def("xml.sylvex._writer", sizeof(WriterState), writer_methods, writer_traverse,
                      writer_clear, writer_free);
}

}  // namespace writer

using namespace writer;

PyMODINIT_FUNC PyInit__writer(void) {
    // A repeated initialisation hands back the module already registered, with a new reference, so
    // its state and earlier setup survive.
    if (PyObject *existing = PyState_FindModule(&writer_module_def)) return new_ref(existing);
    Ref module = Ref::steal(PyModule_Create2(&writer_module_def, 1013));
    if (!module) return nullptr;
    // The state is taken from the new module directly, since writer_state finds it only after the
    // import machinery has registered it. From here on, an early return drops the module, and
    // writer_free releases whatever fields were filled.
    auto *st = static_cast<WriterState *>(PyModule_GetState(module.get()));
    st->element = static_cast<const ElementAPI *>(PyCapsule_Import(ELEMENT_API_CAPSULE, 0));
    if (st->element == nullptr) return nullptr;
    // The version is checked before any other member of the struct is read, since their layout can
    // be relied on only when both sides agree.
    if (st->element->version != ELEMENT_API_VERSION) {
        st->element = nullptr;
        PyErr_SetString(PyExc_ImportError, "_sylvex is from another build");
        return nullptr;
    }
    // The struct merely lends its type pointer, so the state takes its own reference, which
    // writer_clear later drops.
    st->element_type = new_ref(reinterpret_cast<PyObject *>(st->element->type));
    st->context_key = PyUnicode_InternFromString("xml.sylvex._writer.context");
    if (st->context_key == nullptr) return nullptr;
    {
        // The lookup function is kept in the state so that configure need not import codecs on
        // each call; the module reference itself ends with this block.
        Ref codecs = Ref::steal(PyImport_ImportModule("codecs"));
        if (!codecs) return nullptr;
        st->codec_lookup = PyObject_GetAttrString(codecs.get(), "lookup");
        if (st->codec_lookup == nullptr) return nullptr;
    }
    Ref handler = Ref::steal(PyCFunction_NewEx(&charref_def, nullptr, nullptr));
    // The codec registry takes its own reference to the handler, so the local one may go.
    // Registration is by name, and configure passes the same name when it makes an encoder.
    if (!handler || PyCodec_RegisterError(CHARREF_ERRORS, handler.get()) < 0) return nullptr;
    // Hands the only local reference to the interpreter; without the release, Ref would drop the
    // finished module on return.
    return module.release();
}
