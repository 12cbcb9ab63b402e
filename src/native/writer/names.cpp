// Names, namespace prefixes and the declarations of one output.
#include "writer.h"

namespace writer {

// The written form of a tag, attribute name or QName attribute value: a bare
// name as it is, "{uri}local" as prefix:local (or local for the default
// namespace, which attribute names never use).
Ref Serializer::qualify(PyObject *name, NameKind kind) {
    Ref text;
    if (PyUnicode_Check(name)) {
        text = Ref::borrow(name);
    } else if (is_qname(name)) {
        text = Ref::steal(get_named(name, name_text));
        if (!text) return {};
        if (!PyUnicode_Check(text.get())) {
            cannot_serialize(text.get());
            return {};
        }
    } else {
        cannot_serialize(name);
        return {};
    }
    if (PyUnicode_READY(text.get()) < 0) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0 || PyUnicode_READ_CHAR(text.get(), 0) != '{') {
        if (kind == NameKind::Tag && default_ns_) {
            PyErr_SetString(PyExc_ValueError,
                            "cannot use non-qualified names with default_namespace option");
            return {};
        }
        return text;
    }
    PyObject *cache = kind == NameKind::Tag    ? tag_names_.get()
                      : kind == NameKind::Attr ? attr_names_.get()
                                               : value_names_.get();
    if (PyObject *hit = PyDict_GetItemWithError(cache, text.get())) return Ref::borrow(hit);
    if (PyErr_Occurred()) return {};
    Py_ssize_t close = PyUnicode_FindChar(text.get(), '}', 1, n, 1);
    if (close == -2) return {};
    if (close < 0) {
        PyErr_Format(PyExc_ValueError, "malformed universal name %R", text.get());
        return {};
    }
    Ref local = Ref::steal(PyUnicode_Substring(text.get(), close + 1, n));
    if (!local) return {};
    Ref written;
    if (close == 1) {
        // "{}local": explicitly in no namespace.
        if (kind == NameKind::Tag && default_ns_) {
            PyErr_SetString(PyExc_ValueError,
                            "cannot use non-qualified names with default_namespace option");
            return {};
        }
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

// The prefix of uri in this output: the one already chosen, the registered
// one, or the next generated "nsN".
Ref Serializer::prefix_for(PyObject *uri) {
    if (PyObject *p = PyDict_GetItemWithError(used_.get(), uri)) return Ref::borrow(p);
    if (PyErr_Occurred()) return {};
    Ref prefix;
    if (st_->namespace_map != nullptr) {
        Ref map = Ref::borrow(st_->namespace_map);
        PyObject *registered = PyDict_GetItemWithError(map.get(), uri);
        if (registered == nullptr && PyErr_Occurred()) return {};
        if (registered != nullptr && PyUnicode_Check(registered) &&
            PyUnicode_GetLength(registered) > 0)
            prefix = Ref::borrow(registered);
    }
    if (!prefix) {
        prefix = Ref::steal(PyUnicode_FromFormat("ns%ld", counter_++));
        if (!prefix) return {};
    }
    if (PyDict_SetItem(used_.get(), uri, prefix.get()) < 0) return {};
    return prefix;
}

bool Serializer::prepare_declarations() {
    declarations_ = Ref::steal(PyList_New(0));
    if (!declarations_) return false;
    if (default_ns_) {
        Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
        if (!empty) return false;
        Ref pair = Ref::steal(PyTuple_Pack(2, empty.get(), default_ns_.get()));
        if (!pair || PyList_Append(declarations_.get(), pair.get()) < 0) return false;
    }
    Py_ssize_t pos = 0;
    PyObject *uri, *prefix;
    while (PyDict_Next(used_.get(), &pos, &uri, &prefix)) {
        // The xml prefix is bound by definition and never declared.
        if (PyUnicode_CompareWithASCIIString(prefix, "xml") == 0) continue;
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
        if (!out_.put(" xmlns")) return false;
        if (PyUnicode_GET_LENGTH(prefix) > 0 && (!out_.put(":") || !emit(prefix, Ctx::Strict)))
            return false;
        if (!out_.put("=\"") || !emit(uri, Ctx::Attr) || !out_.put("\"")) return false;
    }
    return true;
}

}  // namespace writer
