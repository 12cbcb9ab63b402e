// Names, namespace prefixes and the declarations of one output.
#include "writer.h"

namespace writer {

// XML 1.0 (fifth edition) name characters.
bool name_start_char(Py_UCS4 c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || c == 0x200C ||
           c == 0x200D || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(Py_UCS4 c) {
    if (c < 0x80) return name_start_char(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    return name_start_char(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || c == 0x203F ||
           c == 0x2040;
}

// With colons, a name may hold one colon between a prefix and a local part:
// a namespace-aware parser (this library's own) reads no other form back.
bool is_name(PyObject *s, Py_ssize_t start, Py_ssize_t end, bool colons) {
    if (start >= end) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    bool colon_seen = false;
    for (Py_ssize_t i = start; i < end; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == ':') {
            if (!colons || colon_seen || i == start || i == end - 1) return false;
            colon_seen = true;
            continue;
        }
        if (!(i == start ? name_start_char(c) : name_char(c))) return false;
    }
    return true;
}

// The name part of a tag or attribute name (from start on) must be an XML
// name; a namespace's local part holds no colon.
bool Serializer::check_name(PyObject *name, Py_ssize_t start, bool colons, NameKind kind,
                            PyObject *full) {
    if (kind == NameKind::Value || is_name(name, start, PyUnicode_GET_LENGTH(name), colons))
        return true;
    if (kind == NameKind::Tag) {
        PyErr_Format(PyExc_ValueError, "tag %R is not an XML name", full);
    } else {
        Ref tag = place_node_ ? get_tag(place_node_) : Ref::borrow(Py_None);
        if (!tag) return false;
        PyErr_Format(PyExc_ValueError, "attribute name %R of element %R is not an XML name", full,
                     tag.get());
    }
    return false;
}

// The declarations are chosen by a first pass over the tree and written on
// its outermost element; Python code run while writing (a sink, a QName's
// text) can change the tree so that a name needs one they lack.
static const char CHANGED[] = "the tree changed while it was written: ";

// A tag in no namespace beside a default namespace: an error for an explicit
// default_namespace; a mapped default is dropped instead (run() retries).
bool Serializer::no_namespace_tag(PyObject *name) {
    if (names_fixed_) {
        PyErr_Format(PyExc_ValueError,
                     "%stag %R in no namespace appeared beside the default namespace %R", CHANGED,
                     name, default_ns_.get());
        return false;
    }
    if (default_tentative_) {
        default_failed_ = true;
        return false;
    }
    PyErr_SetString(PyExc_ValueError,
                    "cannot use non-qualified names with default_namespace option");
    return false;
}

// The written form of a tag, attribute name or QName attribute value: a bare
// name as it is, "{uri}local" as prefix:local (or local for the default
// namespace, which attribute names never use). Results are remembered, so a
// name is checked once per output.
Ref Serializer::qualify(PyObject *name, NameKind kind) {
    Ref text = name_text_of(name);
    if (!text) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    bool universal = n > 0 && PyUnicode_READ_CHAR(text.get(), 0) == '{';
    if (!universal) {
        if (kind == NameKind::Tag && default_ns_ && !no_namespace_tag(text.get())) return {};
        if (kind == NameKind::Value || seen_name(text.get())) return text;
        if (!check_name(text.get(), 0, true, kind, text.get())) return {};
        remember_name(text.get());
        return text;
    }
    PyObject *cache = kind == NameKind::Tag    ? tag_names_.get()
                      : kind == NameKind::Attr ? attr_names_.get()
                                               : value_names_.get();
    if (PyObject *hit = PyDict_GetItemWithError(cache, text.get())) return Ref::borrow(hit);
    if (PyErr_Occurred()) return {};
    Py_ssize_t close = universal_close(text.get());
    if (close < 0) {
        PyErr_Format(PyExc_ValueError, "malformed universal name %R", text.get());
        return {};
    }
    if (!check_name(text.get(), close + 1, false, kind, text.get())) return {};
    Ref local = Ref::steal(PyUnicode_Substring(text.get(), close + 1, n));
    if (!local) return {};
    Ref written;
    if (close == 1) {
        // "{}local": explicitly in no namespace.
        if (kind == NameKind::Tag && default_ns_ && !no_namespace_tag(text.get())) return {};
        written = std::move(local);
    } else {
        Ref uri = Ref::steal(PyUnicode_Substring(text.get(), 1, close));
        if (!uri) return {};
        int is_default = 0;
        if (kind != NameKind::Attr && default_ns_) {
            is_default = PyObject_RichCompareBool(uri.get(), default_ns_.get(), Py_EQ);
            if (is_default < 0) return {};
        }
        if (is_default) {
            written = std::move(local);
        } else {
            Ref prefix = prefix_for(uri.get());
            if (!prefix) return {};
            written = Ref::steal(PyUnicode_FromFormat("%U:%U", prefix.get(), local.get()));
            if (!written) return {};
        }
    }
    if (PyDict_SetItem(cache, text.get(), written.get()) < 0) return {};
    return written;
}

// The prefix of uri in this output: the one already chosen, the preferred
// one (from the call's map, or the registry) unless another URI took it, or
// the next free generated "nsN".
Ref Serializer::prefix_for(PyObject *uri) {
    if (PyObject *p = PyDict_GetItemWithError(used_.get(), uri)) return Ref::borrow(p);
    if (PyErr_Occurred()) return {};
    if (names_fixed_) {
        PyErr_Format(PyExc_ValueError,
                     "%snamespace %R appeared after the declarations were written", CHANGED, uri);
        return {};
    }
    Ref prefix;
    PyObject *source = prefix_map_ ? prefix_map_.get() : st_->namespace_map;
    if (source != nullptr) {
        Ref map = Ref::borrow(source);
        Ref preferred = Ref::borrow(PyDict_GetItemWithError(map.get(), uri));
        if (!preferred && PyErr_Occurred()) return {};
        if (preferred && PyUnicode_Check(preferred.get()) &&
            PyUnicode_GetLength(preferred.get()) > 0) {
            int taken = PySet_Contains(taken_.get(), preferred.get());
            if (taken < 0) return {};
            if (!taken) prefix = std::move(preferred);
        }
    }
    while (!prefix) {
        prefix = Ref::steal(PyUnicode_FromFormat("ns%ld", counter_++));
        if (!prefix) return {};
        // Generated prefixes pass over those in use and those of the map.
        int taken = PySet_Contains(taken_.get(), prefix.get());
        if (taken == 0 && reserved_) taken = PySet_Contains(reserved_.get(), prefix.get());
        if (taken < 0) return {};
        if (taken) prefix.reset();
    }
    if (PyDict_SetItem(used_.get(), uri, prefix.get()) < 0 ||
        PySet_Add(taken_.get(), prefix.get()) < 0)
        return {};
    return prefix;
}

bool Serializer::prepare_declarations() {
    declarations_ = Ref::steal(PyList_New(0));
    if (!declarations_) return false;
    // A streamed piece declares what its scope lacks, and undeclares a
    // default in scope that its tags in no namespace cannot use.
    PyObject *declared_default = scope_default_ ? scope_default_.get() : nullptr;
    if (default_ns_ ? default_ns_.get() != declared_default : declared_default != nullptr) {
        Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
        if (!empty) return false;
        Ref pair =
            Ref::steal(PyTuple_Pack(2, empty.get(), default_ns_ ? default_ns_.get() : empty.get()));
        if (!pair || PyList_Append(declarations_.get(), pair.get()) < 0) return false;
    }
    Py_ssize_t pos = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(used_.get(), &pos, &uri, &prefix)) {
        // The xml prefix is bound by definition and never declared.
        if (PyUnicode_CompareWithASCIIString(prefix, "xml") == 0) continue;
        if (scope_ && PyDict_GetItemWithError(scope_.get(), uri) == prefix) continue;
        if (PyErr_Occurred()) return false;
        Ref pair = Ref::steal(PyTuple_Pack(2, prefix, uri));
        if (!pair || PyList_Append(declarations_.get(), pair.get()) < 0) return false;
    }
    return PyList_Sort(declarations_.get()) == 0;
}

bool Serializer::write_declarations() {
    if (!declarations_) return true;
    Ref list = Ref::borrow(declarations_.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); i++) {
        PyObject *pair = PyList_GET_ITEM(list.get(), i);
        PyObject *prefix = PyTuple_GET_ITEM(pair, 0);
        PyObject *uri = PyTuple_GET_ITEM(pair, 1);
        at(Place::Uri, uri);
        if (!out_.put(" xmlns")) return false;
        if (PyUnicode_GET_LENGTH(prefix) > 0 && (!out_.put(":") || !emit(prefix, Ctx::Name)))
            return false;
        if (!out_.put("=\"") || !emit(uri, Ctx::Attr) || !out_.put("\"")) return false;
    }
    return true;
}

}  // namespace writer
