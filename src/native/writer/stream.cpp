// Pieces of a streamed document (Sylvex.XMLWriter): a start tag, a subtree,
// escaped text. Each piece is made whole before it is returned, so whatever
// it cannot carry raises before the caller writes any of it.
#include "writer.h"

namespace writer {

// scope: uri -> prefix declared around the piece; scope_default: the default
// namespace there; seed: uri -> prefix to declare on the piece's element.
bool Serializer::set_scope(PyObject *scope, PyObject *scope_default, PyObject *seed, size_t depth) {
    for (PyObject *map : {scope, seed})
        if (map != Py_None && !PyDict_Check(map)) return cannot_serialize(map);
    if (scope != Py_None) scope_ = Ref::borrow(scope);
    if (seed != Py_None) seed_ = Ref::borrow(seed);
    if (scope_default != Py_None) {
        if (!PyUnicode_Check(scope_default)) return cannot_serialize(scope_default);
        scope_default_ = Ref::borrow(scope_default);
        // Kept unless a tag in no namespace needs it undeclared.
        default_ns_ = Ref::borrow(scope_default);
        default_tentative_ = true;
    }
    base_depth_ = depth;
    inner_ = true;
    return seed_names();
}

// The bindings in scope, and those to declare, are this output's from the start.
bool Serializer::seed_names() {
    for (PyObject *source : {scope_.get(), seed_.get()}) {
        if (source == nullptr) continue;
        Ref map = Ref::borrow(source);
        Py_ssize_t pos = 0;
        PyObject *uri, *prefix;
        while (PyDict_Next(map.get(), &pos, &uri, &prefix)) {
            if (!PyUnicode_Check(uri) || !PyUnicode_Check(prefix)) return cannot_serialize(prefix);
            if (PyDict_SetItem(used_.get(), uri, prefix) < 0 || PySet_Add(taken_.get(), prefix) < 0)
                return false;
        }
    }
    return true;
}

// The names and declarations of a tree or a piece, chosen in a first walk.
bool Serializer::choose_names(PyObject *root) {
    if (!collect_namespaces(root)) {
        // A default namespace from the map cannot serve a tag in no
        // namespace: choose the names again without it.
        if (!default_failed_ || PyErr_Occurred()) return false;
        reset_walk();
        default_ns_.reset();
        default_tentative_ = false;
        if (!reset_names() || !collect_namespaces(root)) return false;
    }
    return prepare_declarations();
}

// "<name declarations attributes" of elem (its content is not read), the end
// tag, the bindings in scope inside it and its default namespace.
PyObject *Serializer::run_start(PyObject *elem) {
    if (!choose_names(elem)) return nullptr;
    Ref tag = get_tag(elem);
    if (!tag) return nullptr;
    Ref name = qualify(tag.get(), NameKind::Tag);
    if (!name || !out_.put("<") || !emit(name.get(), Ctx::Name) || !write_declarations())
        return nullptr;
    if (!write_attributes(elem)) return nullptr;
    Ref start = make_piece(true);
    if (!start || !out_.put("</") || !emit(name.get(), Ctx::Name) || !out_.put(">")) return nullptr;
    Ref end = make_piece(true);
    if (!end) return nullptr;
    PyObject *default_ns = default_ns_ ? default_ns_.get() : Py_None;
    return PyTuple_Pack(4, start.get(), end.get(), used_.get(), default_ns);
}

// elem and its subtree, without its tail.
PyObject *Serializer::run_content(PyObject *elem) {
    if (!choose_names(elem)) return nullptr;
    return write_markup(elem) ? make_piece(true).release() : nullptr;
}

PyObject *Serializer::run_text(PyObject *text) {
    if (!PyUnicode_Check(text)) {
        cannot_serialize(text);
        return nullptr;
    }
    at(Place::Text, nullptr);
    return emit(text, Ctx::Text) ? make_piece(true).release() : nullptr;
}

// stream_piece(kind, item, encoding, short_empty_elements, prefix_map,
//              map_default, indent, indent_depth, scope, scope_default, seed, depth)
PyObject *writer_stream_piece(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("stream_piece", nargs, 12, 12)) return nullptr;
    WriterState *st = writer_state();
    if (st == nullptr) return nullptr;
    if (st->element_type == nullptr || st->comment_tag == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the serializer is not set up");
        return nullptr;
    }
    long kind = PyLong_AsLong(args[0]);
    Py_ssize_t depth = PyLong_AsSsize_t(args[11]);
    if (PyErr_Occurred()) return nullptr;
    if (kind < 0 || kind > 2 || depth < 0) {
        PyErr_SetString(PyExc_ValueError, "stream_piece: bad kind or depth");
        return nullptr;
    }
    Ref xml = Ref::steal(PyUnicode_FromString("xml"));
    if (!xml) return nullptr;
    Serializer s(st);
    if (!s.configure(args[2], xml.get(), Py_None, args[3], Py_None, args[4], args[5], args[6],
                     args[7], Py_False) ||
        !s.set_scope(args[8], args[9], args[10], static_cast<size_t>(depth)))
        return nullptr;
    if (kind == 0) return s.run_start(args[1]);
    if (kind == 1) return s.run_content(args[1]);
    return s.run_text(args[1]);
}

}  // namespace writer
