// Namespaces of a faithful tree: declarations written on the element that
// carried them, each name resolved against the declarations in scope where
// it is written, and a declaration added where an edit left a URI without one.
#include "writer.h"

namespace writer {

static const char XML_URI[] = "http://www.w3.org/XML/1998/namespace";
static constexpr size_t URI_SEARCHED = 64;

// The element's nsinfo (borrowed; the element holds it), or null.
PyObject *Serializer::nsinfo_of(PyObject *elem) {
    if (!exact(elem)) return nullptr;
    ElementAnnex *annex = element_annex(as_element(elem));
    PyObject *info = annex != nullptr ? annex->nsinfo : nullptr;
    // Made by the parser: (declarations, tag prefix, attribute prefixes, positions).
    return info != nullptr && PyTuple_CheckExact(info) && PyTuple_GET_SIZE(info) == 4 ? info
                                                                                      : nullptr;
}

static bool same_str(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_Check(a) && PyUnicode_Check(b) && PyUnicode_Compare(a, b) == 0);
}

// Prefixes and URIs are held as exact str, whose hashing and comparison
// run no Python code.
static Ref exact_str(PyObject *s) {
    return PyUnicode_CheckExact(s) ? Ref::borrow(s) : Ref::steal(PyUnicode_FromObject(s));
}

// The index of the innermost binding of prefix in scope, or -1.
Py_ssize_t Serializer::innermost(PyObject *prefix) {
    if (bindings_.empty()) return -1;
    Ref key = exact_str(prefix);
    if (!key) {
        PyErr_Clear();
        return -1;
    }
    size_t hash = static_cast<size_t>(PyObject_Hash(key.get()));
    size_t at = scope_index_.get(
        hash, [&](size_t k) { return same_str(bindings_[k].prefix.get(), key.get()); });
    return static_cast<Py_ssize_t>(at) - 1;
}

bool Serializer::bind(PyObject *prefix_arg, PyObject *uri_arg) {
    Ref prefix = exact_str(prefix_arg), uri = exact_str(uri_arg);
    if (!prefix || !uri) return false;
    size_t hash = static_cast<size_t>(PyObject_Hash(prefix.get()));
    size_t at = bindings_.size() + 1;
    size_t shadowed = scope_index_.put(
        hash, at, [&](size_t k) { return same_str(bindings_[k].prefix.get(), prefix.get()); });
    if (shadowed == SIZE_MAX) return false;
    if (!bindings_.push(Binding{std::move(prefix), std::move(uri), hash, shadowed})) {
        scope_index_.undo(hash, at, shadowed);
        return false;
    }
    return true;
}

void Serializer::unbind_to(size_t mark) {
    while (bindings_.size() > mark) {
        const Binding &b = bindings_.back();
        scope_index_.undo(b.hash, bindings_.size(), b.shadowed);
        bindings_.pop();
    }
}

// Whether prefix names uri where the element at hand is written.
bool Serializer::names_uri(PyObject *prefix, PyObject *uri) {
    Py_ssize_t i = innermost(prefix);
    return i >= 0 && same_str(bindings_[static_cast<size_t>(i)].uri.get(), uri);
}

// A prefix for uri, which no binding in scope gives: the document's own
// (the call's map, else the registry) unless in use for another URI here,
// else the next generated one that is free. Declared on the element at hand.
Ref Serializer::declare_for(PyObject *uri, bool allow_default) {
    if (allow_default && default_ns_ && same_str(default_ns_.get(), uri)) {
        Py_ssize_t d = innermost(empty_.get());
        if (d < 0 || PyUnicode_GET_LENGTH(bindings_[static_cast<size_t>(d)].uri.get()) == 0)
            return bind(empty_.get(), uri) ? Ref::borrow(empty_.get()) : Ref();
    }
    Ref prefix;
    PyObject *source = prefix_map_ ? prefix_map_.get() : st_->namespace_map;
    if (source != nullptr) {
        Ref map = Ref::borrow(source);
        PyObject *preferred = PyDict_GetItemWithError(map.get(), uri);
        if (preferred == nullptr && PyErr_Occurred()) return {};
        if (preferred != nullptr && PyUnicode_Check(preferred) &&
            PyUnicode_GET_LENGTH(preferred) > 0 && innermost(preferred) < 0)
            prefix = Ref::borrow(preferred);
    }
    while (!prefix) {
        prefix = Ref::steal(PyUnicode_FromFormat("ns%ld", counter_++));
        if (!prefix) return {};
        int taken = innermost(prefix.get()) >= 0;
        if (!taken && reserved_) taken = PySet_Contains(reserved_.get(), prefix.get());
        if (taken < 0) return {};
        if (taken) prefix.reset();
    }
    if (!bind(prefix.get(), uri)) return {};
    return prefix;
}

// The prefix to write uri with: the one the name was written with while it
// names uri here; else the innermost one that does (never the default
// namespace for an attribute), unless the kept one is free to declare;
// else a new declaration, of the kept prefix where there is one.
Ref Serializer::resolve_prefix(PyObject *uri, PyObject *kept, bool attr) {
    if (PyUnicode_CompareWithASCIIString(uri, XML_URI) == 0)
        return Ref::steal(PyUnicode_FromString("xml"));
    if (kept != nullptr && (!PyUnicode_Check(kept) || (attr && PyUnicode_GET_LENGTH(kept) == 0)))
        kept = nullptr;
    if (kept != nullptr) {
        Py_ssize_t k = innermost(kept);
        if (k >= 0 && same_str(bindings_[static_cast<size_t>(k)].uri.get(), uri))
            return Ref::borrow(kept);
        // Free (or the default namespace, empty here): declared as written.
        if (k < 0 || PyUnicode_GET_LENGTH(bindings_[static_cast<size_t>(k)].uri.get()) == 0)
            return bind(kept, uri) ? Ref::borrow(kept) : Ref();
    }
    // A few bindings are searched: past them, a declaration is added (which
    // is always sound) rather than time spent in proportion to the depth.
    for (size_t i = bindings_.size(), seen = 0; i-- > 0 && seen < URI_SEARCHED; seen++) {
        const Binding &b = bindings_[i];
        if (!same_str(b.uri.get(), uri) || (attr && PyUnicode_GET_LENGTH(b.prefix.get()) == 0))
            continue;
        if (innermost(b.prefix.get()) == static_cast<Py_ssize_t>(i))
            return Ref::borrow(b.prefix.get());
    }
    if (kept != nullptr) return bind(kept, uri) ? Ref::borrow(kept) : Ref();
    return declare_for(uri, !attr);
}

// The prefix kept for an attribute's universal name in nsinfo, or null.
PyObject *kept_attr_prefix(PyObject *nsinfo, PyObject *key) {
    if (nsinfo == nullptr) return nullptr;
    PyObject *pairs = PyTuple_GET_ITEM(nsinfo, 2);
    if (!PyTuple_CheckExact(pairs)) return nullptr;
    for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(pairs); i += 2)
        if (same_str(PyTuple_GET_ITEM(pairs, i), key)) return PyTuple_GET_ITEM(pairs, i + 1);
    return nullptr;
}

// The written form of a tag, attribute name or QName value in a faithful
// tree, declaring on the element at hand what it needs.
Ref Serializer::qualify_scoped(PyObject *name, NameKind kind, PyObject *kept) {
    Ref text = name_text_of(name);
    if (!text) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    Py_ssize_t close = -1;
    if (n > 0 && PyUnicode_READ_CHAR(text.get(), 0) == '{') {
        close = universal_close(text.get());
        if (close < 0) {
            PyErr_Format(PyExc_ValueError, "malformed universal name %R", text.get());
            return {};
        }
    }
    bool universal = close > 1;
    if (!check_name(text.get(), close + 1, !universal && close < 0, kind, text.get())) return {};
    Ref local =
        close < 0 ? std::move(text) : Ref::steal(PyUnicode_Substring(text.get(), close + 1, n));
    if (!local) return {};
    if (!universal) {
        // A tag in no namespace: a default namespace in scope is undeclared here.
        if (kind != NameKind::Tag) return local;
        Py_ssize_t d = innermost(empty_.get());
        if (d >= 0 && PyUnicode_GET_LENGTH(bindings_[static_cast<size_t>(d)].uri.get()) > 0 &&
            !bind(empty_.get(), empty_.get()))
            return {};
        return local;
    }
    Ref uri = Ref::steal(PyUnicode_Substring(text.get(), 1, close));
    if (!uri) return {};
    Ref prefix = resolve_prefix(uri.get(), kept, kind == NameKind::Attr);
    if (!prefix) return {};
    if (PyUnicode_GET_LENGTH(prefix.get()) == 0) return local;
    return Ref::steal(PyUnicode_FromFormat("%U:%U", prefix.get(), local.get()));
}

}  // namespace writer
