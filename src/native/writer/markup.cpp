// The walk over the tree: reading element records and writing markup.
#include "writer.h"

namespace writer {

Ref Serializer::get_tag(PyObject *elem) {
    if (exact(elem)) {
        PyObject *tag = as_element(elem)->tag;
        return Ref::borrow(tag ? tag : Py_None);
    }
    return Ref::steal(get_named(elem, name_tag));
}

Ref Serializer::get_text(PyObject *elem) {
    if (exact(elem)) return Ref::steal(st_->element->get_text(as_element(elem)));
    return Ref::steal(get_named(elem, name_text));
}

Ref Serializer::get_tail(PyObject *elem) {
    if (exact(elem)) return Ref::steal(st_->element->get_tail(as_element(elem)));
    return Ref::steal(get_named(elem, name_tail));
}

// Prepares the child walk of elem in f, a new frame: 1 when it has
// children, 0 when it has none, -1 on error. It is not yet pushed.
int Serializer::open_children(PyObject *elem, Frame &f) {
    if (exact(elem)) {
        ElementExtra *extra = element_extra(as_element(elem));
        if (extra == nullptr || extra->length == 0) return 0;
        f.children = ChildCursor<Ref>(Ref::borrow(elem));
        return 1;
    }
    Ref it = Ref::steal(PyObject_GetIter(elem));
    if (!it) return -1;
    Ref first = Ref::steal(PyIter_Next(it.get()));
    if (!first) return PyErr_Occurred() ? -1 : 0;
    f.children = ChildCursor<Ref>(Ref::borrow(elem));
    f.iter = std::move(it);
    f.pending = std::move(first);
    return 1;
}

// 1 with child set, 0 when the children are done, -1 on error.
int Serializer::next_child(Frame &f, Ref &child) {
    if (!f.iter) {
        PyObject *next = f.children.next();
        if (next == nullptr) return 0;
        child = Ref::borrow(next);
        return 1;
    }
    if (f.pending) {
        child = std::move(f.pending);
        return 1;
    }
    PyObject *next = PyIter_Next(f.iter.get());
    if (next == nullptr) return PyErr_Occurred() ? -1 : 0;
    child = Ref::steal(next);
    return 1;
}

// Calls f(key, value) for each attribute in stored order.
template <class F>
bool Serializer::for_each_attribute(PyObject *elem, F &&f) {
    Ref items;
    if (exact(elem)) {
        ElementObject *element = as_element(elem);
        if (PackedPairs *pairs_arg = element_pairs(element)) {
            // Immutable, and held while f may run Python code.
            PairsRef pairs = PairsRef::borrow(pairs_arg);
            Py_ssize_t n = pairs.get()->size;
            PyObject *const *items = pairs.get()->items();
            for (Py_ssize_t i = 0; i + 1 < n; i += 2)
                if (!f(items[i], items[i + 1])) return false;
            return true;
        }
        if (element_attrib(element) == nullptr) return true;
        Ref attrib = Ref::borrow(element_attrib(element));
        if (PyDict_Check(attrib.get())) {
            // The dict is held, and each pair too, while f may run Python code.
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(attrib.get(), &pos, &key, &value)) {
                Ref k = Ref::borrow(key), v = Ref::borrow(value);
                if (!f(k.get(), v.get())) return false;
            }
            return true;
        }
        items = Ref::steal(call_named(attrib.get(), name_items));
    } else {
        items = Ref::steal(call_named(elem, name_items));
    }
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    while (Ref pair = Ref::steal(PyIter_Next(it.get()))) {
        Ref seq = Ref::steal(PySequence_Fast(pair.get(), "attribute items must be pairs"));
        if (!seq) return false;
        if (PySequence_Fast_GET_SIZE(seq.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "attribute items must be pairs");
            return false;
        }
        Ref k = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0));
        Ref v = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
        if (!f(k.get(), v.get())) return false;
    }
    return !PyErr_Occurred();
}

// Text, tail and attribute values: a str or a QName (its text); None and the
// empty string leave out empty. Anything else cannot be written.
bool Serializer::text_value(PyObject *value, Ref &out) {
    out.reset();
    if (value == Py_None) return true;
    Ref text;
    if (PyUnicode_Check(value)) {
        text = Ref::borrow(value);
    } else if (is_qname(value)) {
        text = Ref::steal(get_named(value, name_text));
        if (!text) return false;
        if (!PyUnicode_Check(text.get())) return bad_value(text.get());
    } else {
        return bad_value(value);
    }
    if (PyUnicode_READY(text.get()) < 0) return false;
    if (PyUnicode_GET_LENGTH(text.get()) > 0) out = std::move(text);
    return true;
}

bool Serializer::collect_namespaces(PyObject *root) {
    auto enter = [this](PyObject *elem, bool) -> bool {
        Ref tag = get_tag(elem);
        if (!tag) return false;
        if (tag.get() == st_->comment_tag || tag.get() == st_->pi_tag) return true;
        if (tag.get() != Py_None) {
            if (!qualify(tag.get(), NameKind::Tag)) return false;
            bool ok = for_each_attribute(elem, [this, elem](PyObject *key, PyObject *value) {
                at(Place::Attr, elem, key);
                if (!qualify(key, NameKind::Attr)) return false;
                return !is_qname(value) || bool(qualify(value, NameKind::Value));
            });
            if (!ok) return false;
        }
        Frame f;
        int r = open_children(elem, f);
        if (r <= 0) return r == 0;
        return push(f);
    };
    auto leave = [](Frame &) { return true; };
    return walk(root, enter, leave);
}

// Only every PATH_SAMPLE-th level of the path joins path_: a cycle of L
// elements repeats the same element at two sampled levels PATH_SAMPLE * L
// apart, so it is still caught, while deep trees skip most of the set work.
constexpr size_t PATH_SAMPLE = 64;

// Drops the frames of a walk that stopped early.
void Serializer::reset_walk() {
    frames_.clear();
    path_.clear();
}

bool Serializer::push(Frame &f) {
    bool sampled = frames_.size() % PATH_SAMPLE == 0;
    int added = sampled ? path_.insert(f.elem()) : 1;
    if (added <= 0) {
        if (added == 0)
            PyErr_SetString(PyExc_ValueError, "cannot serialize an element that contains itself");
        return false;
    }
    // A frame that cannot be pushed stays the caller's, to release.
    if (!frames_.push(std::move(f))) {
        if (sampled) path_.erase(f.elem());
        return false;
    }
    return true;
}

// Visits root and its subtree in document order without recursion: enter
// runs for each node and pushes a frame when it wants the node's children;
// leave runs when a pushed node's children are done.
template <class Enter, class Leave>
bool Serializer::walk(PyObject *root, Enter &&enter, Leave &&leave) {
    if (!enter(root, false)) return false;
    while (!frames_.empty()) {
        Ref child;
        int r = next_child(frames_.back(), child);
        if (r < 0) return false;
        if (r == 0) {
            Frame f = frames_.pop();
            if (frames_.size() % PATH_SAMPLE == 0) path_.erase(f.elem());
            if (!leave(f)) return false;
        } else if (!enter(child.get(), frames_.back().raw)) {
            return false;
        }
        if (!maybe_flush()) return false;
    }
    return true;
}

// Whether text is missing or only whitespace: indentation replaces it.
bool blank(PyObject *text) {
    if (text == nullptr) return true;
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; i++)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// 1 for xml:space="preserve" on elem, 2 for "default", 0 for neither, -1 on error.
int Serializer::xml_space(PyObject *elem) {
    int found = 0;
    bool ok = for_each_attribute(elem, [this, &found](PyObject *key, PyObject *value) {
        Ref name = is_qname(key) ? Ref::steal(get_named(key, name_text)) : Ref::borrow(key);
        if (!name) return false;
        if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(value) ||
            PyUnicode_CompareWithASCIIString(name.get(),
                                             "{http://www.w3.org/XML/1998/namespace}space") != 0)
            return true;
        if (PyUnicode_CompareWithASCIIString(value, "preserve") == 0) found = 1;
        if (PyUnicode_CompareWithASCIIString(value, "default") == 0) found = 2;
        return true;
    });
    return ok ? found : -1;
}

// 1 when a child of elem has a tail with more than whitespace, 0 when none,
// -1 on error. An exact element's children are read afresh for each, as a
// tail may run Python code.
int Serializer::text_among_children(PyObject *elem) {
    Ref it;
    if (!exact(elem)) {
        it = Ref::steal(PyObject_GetIter(elem));
        if (!it) return -1;
    }
    ChildCursor<const ElementObject *> children(as_element(elem));  // the caller holds elem
    for (;;) {
        Ref child;
        if (it) {
            child = Ref::steal(PyIter_Next(it.get()));
            if (!child) return PyErr_Occurred() ? -1 : 0;
        } else {
            child = Ref::borrow(children.next());
            if (!child) return 0;
        }
        Ref tail = get_tail(child.get());
        Ref value;
        if (!tail || !text_value(tail.get(), value)) return -1;
        if (!blank(value.get())) return 1;
    }
}

// Decides, for f about to be pushed for elem at depth, whether its children
// are written indented. Whitespace is significant under xml:space="preserve"
// (until "default") and in mixed content (text beside child elements, here
// and in every descendant), and is kept there. Below indent_depth_ the tree
// is written as it is: indentation adds depth units per line, quadratic in
// the depth of a chain of elements.
bool Serializer::indents_children(PyObject *elem, PyObject *text, size_t depth, Frame &f) {
    f.indent = false;
    if (!indent_) return true;
    if (!frames_.empty()) {
        f.preserve = frames_.back().preserve;
        f.mixed = frames_.back().mixed;
    }
    if (f.mixed || (indent_depth_ >= 0 && depth >= static_cast<size_t>(indent_depth_))) return true;
    int space = xml_space(elem);
    if (space < 0) return false;
    if (space != 0) f.preserve = space == 1;
    int mixed = blank(text) ? text_among_children(elem) : 1;
    if (mixed < 0) return false;
    f.mixed = mixed == 1;
    f.indent = !f.mixed && !f.preserve;
    return true;
}

// A line break and depth levels of indentation. The unit is spaces and
// tabs, the same bytes in every accepted encoding: copied, not escaped.
bool Serializer::put_indent(size_t depth) {
    Py_ssize_t len;
    const char *unit = PyUnicode_AsUTF8AndSize(indent_.get(), &len);
    if (unit == nullptr) return false;
    depth += base_depth_;
    size_t step = static_cast<size_t>(len);
    if (step != 0 && depth > (PY_SSIZE_T_MAX - 1) / step) {
        PyErr_NoMemory();
        return false;
    }
    size_t n = step * depth;
    if (!out_.ensure(n + 1)) return false;
    char *w = out_.end();
    *w = '\n';
    if (n > 0) {
        memcpy(w + 1, unit, step);
        for (size_t done = step; done < n; done *= 2)
            memcpy(w + 1 + done, w + 1, std::min(done, n - done));
    }
    out_.advance(n + 1);
    return true;
}

// With indentation, a blank tail waits: before a next sibling it becomes the
// sibling's indentation, before the parent's end tag the parent's.
bool Serializer::flush_indent() {
    if (!pending_indent_) return true;
    pending_indent_ = false;
    return put_indent(frames_.size());
}

bool Serializer::write_tail(PyObject *elem, bool raw) {
    if (inner_ && frames_.empty()) return true;
    Ref tail = get_tail(elem);
    if (!tail) return false;
    Ref value;
    at(Place::Tail, elem);
    if (!text_value(tail.get(), value)) return false;
    // The root's tail is written as it is.
    if (indent_ && !frames_.empty() && frames_.back().indent && blank(value.get())) {
        pending_indent_ = true;
        return true;
    }
    at(Place::Tail, elem);
    return !value || emit(value.get(), raw ? Ctx::Strict : Ctx::Text);
}

bool Serializer::write_attribute(PyObject *elem, PyObject *key, PyObject *value) {
    at(Place::Attr, elem, key);
    Ref name = qualify(key, NameKind::Attr);
    if (!name) return false;
    Ref written;
    if (is_qname(value)) {
        written = qualify(value, NameKind::Value);
        if (!written) return false;
    } else if (PyUnicode_Check(value)) {
        written = Ref::borrow(value);
    } else {
        return bad_value(value);
    }
    return out_.put(" ") && emit(name.get(), Ctx::Name) && out_.put("=\"") &&
           emit(written.get(), Ctx::Attr) && out_.put("\"");
}

// Void elements and raw-text elements of the html method, by written name.
static void html_kind(PyObject *name, bool &is_void, bool &is_raw) {
    static const char *const VOID[] = {"area",  "base",  "basefont", "br",    "col",     "embed",
                                       "frame", "hr",    "img",      "input", "isindex", "link",
                                       "meta",  "param", "source",   "track", "wbr"};
    is_void = is_raw = false;
    if (!PyUnicode_IS_ASCII(name)) return;
    const char *s = static_cast<const char *>(PyUnicode_DATA(name));
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
    if (n > 8) return;
    for (const char *v : VOID)
        if (ascii_equal_ci(s, n, v)) {
            is_void = true;
            return;
        }
    is_raw = ascii_equal_ci(s, n, "script") || ascii_equal_ci(s, n, "style");
}

// Comments and processing instructions that a parser could not read back
// are refused: "--" in a comment or "-" at its end; a PI target that is not
// a name or is "xml" in any case, "?>" in the PI.
bool valid_comment(PyObject *text) {
    if (text == nullptr) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Ref two = Ref::steal(PyUnicode_FromString("--"));
    if (!two) return false;
    Py_ssize_t dashes = PyUnicode_Find(text, two.get(), 0, n, 1);
    if (dashes == -2) return false;
    if (dashes < 0 && (n == 0 || PyUnicode_READ_CHAR(text, n - 1) != '-')) return true;
    PyErr_Format(PyExc_ValueError, "comment %R holds \"--\" or ends in \"-\"", text);
    return false;
}

bool valid_pi(PyObject *text) {
    Py_ssize_t n = text ? PyUnicode_GET_LENGTH(text) : 0, target = 0;
    while (target < n) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, target);
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
        target++;
    }
    const char *problem = nullptr;
    if (!is_name(text, 0, target, false))
        problem = "its target is not an XML name without colons";
    else if (target == 3) {
        char head[3];
        for (int i = 0; i < 3; i++) {
            Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
            head[i] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        if (ascii_equal_ci(head, 3, "xml")) problem = "its target is reserved";
    }
    if (problem == nullptr) {
        Ref end = Ref::steal(PyUnicode_FromString("?>"));
        if (!end) return false;
        Py_ssize_t at = PyUnicode_Find(text, end.get(), 0, n, 1);
        if (at == -2) return false;
        if (at >= 0) problem = "it holds \"?>\"";
    }
    if (problem == nullptr) return true;
    PyErr_Format(PyExc_ValueError, "processing instruction %R cannot be written: %s",
                 text ? text : Py_None, problem);
    return false;
}

bool Serializer::write_comment_or_pi(PyObject *elem, PyObject *text, bool comment) {
    if (comment ? !valid_comment(text) : !valid_pi(text)) return false;
    at(comment ? Place::Comment : Place::Pi, elem);
    if (!out_.put(comment ? "<!--" : "<?", comment ? 4 : 2)) return false;
    if (text && !emit(text, Ctx::Strict)) return false;
    return out_.put(comment ? "-->" : "?>", comment ? 3 : 2);
}

// Writes "<name", the element's declarations and attributes of a faithful
// tree; name is the tag as written. The declarations of the element (its
// own, then those its names needed) stay in scope until unbind_to(mark).
bool Serializer::write_binding(const Binding &b) {
    PyObject *prefix = b.prefix.get(), *uri = b.uri.get();
    at(Place::Uri, uri);
    return out_.put(" xmlns") &&
           (PyUnicode_GET_LENGTH(prefix) == 0 || (out_.put(":") && emit(prefix, Ctx::Name))) &&
           out_.put("=\"") && emit(uri, Ctx::Attr) && out_.put("\"");
}

bool Serializer::start_scoped(PyObject *elem, PyObject *tag, Ref &name, size_t &mark) {
    mark = bindings_.size();
    Ref info = Ref::borrow(nsinfo_of(elem));
    if (info) {
        PyObject *decls = PyTuple_GET_ITEM(info.get(), 0);
        if (PyTuple_CheckExact(decls))
            for (Py_ssize_t i = 0; i + 1 < PyTuple_GET_SIZE(decls); i += 2)
                if (!bind(PyTuple_GET_ITEM(decls, i), PyTuple_GET_ITEM(decls, i + 1))) return false;
    }
    size_t own = bindings_.size() - mark;
    name = qualify_scoped(tag, NameKind::Tag, info ? PyTuple_GET_ITEM(info.get(), 1) : nullptr);
    if (!name) return false;
    // Names first (they may declare), then the start tag in one go.
    Array<Ref> attrs;  // written name, value, ...
    bool ok = for_each_attribute(elem, [&](PyObject *key, PyObject *value) {
        at(Place::Attr, elem, key);
        Ref written = qualify_scoped(key, NameKind::Attr, kept_attr_prefix(info.get(), key));
        if (!written) return false;
        Ref shown;
        if (is_qname(value)) {
            shown = qualify_scoped(value, NameKind::Value, nullptr);
            if (!shown) return false;
        } else if (PyUnicode_Check(value)) {
            shown = Ref::borrow(value);
        } else {
            return cannot_serialize(value);
        }
        return attrs.push(std::move(written)) && attrs.push(std::move(shown));
    });
    ok = ok && out_.put("<") && emit(name.get(), Ctx::Name);
    // The element's own declarations stand where they were among the
    // attributes; those its names needed follow them.
    PyObject *positions = info ? PyTuple_GET_ITEM(info.get(), 3) : Py_None;
    size_t count = attrs.size() / 2, next = mark, own_end = mark + own;
    auto due = [&](size_t a) -> bool {
        if (a == count || !PyTuple_CheckExact(positions)) return true;
        Py_ssize_t k = static_cast<Py_ssize_t>(next - mark);
        if (k >= PyTuple_GET_SIZE(positions)) return true;
        size_t at = PyLong_AsSize_t(PyTuple_GET_ITEM(positions, k));
        return at <= a || PyErr_Occurred();
    };
    bool added = false;
    for (size_t a = 0; ok && a <= count; a++) {
        while (ok && next < own_end && due(a))
            ok = !PyErr_Occurred() && write_binding(bindings_[next++]);
        for (size_t k = own_end; ok && next == own_end && !added && k < bindings_.size(); k++)
            ok = write_binding(bindings_[k]);
        added = added || next == own_end;
        if (ok && a < count) {
            at(Place::Attr, elem, attrs[2 * a].get());
            ok = out_.put(" ") && emit(attrs[2 * a].get(), Ctx::Name) && out_.put("=\"") &&
                 emit(attrs[2 * a + 1].get(), Ctx::Attr) && out_.put("\"");
        }
    }
    return ok;
}

// Faithful is the mode of a faithful tree (scope.cpp); the plain mode is
// compiled without any of it.
template <bool Faithful>
bool Serializer::enter_markup(PyObject *elem, bool raw) {
    if (!flush_indent()) return false;
    Ref tag = get_tag(elem);
    if (!tag) return false;
    Ref text;
    if (tag.get() == st_->comment_tag || tag.get() == st_->pi_tag) {
        bool comment = tag.get() == st_->comment_tag;
        Ref t = get_text(elem);
        at(Place::Text, elem);
        if (!t || !text_value(t.get(), text)) return false;
        if (!write_comment_or_pi(elem, text.get(), comment)) return false;
        return write_tail(elem, raw);
    }
    // With indentation, the blank text of an element with children becomes
    // the first child's indentation.
    size_t depth = frames_.size();
    Frame f;
    if (tag.get() == Py_None) {
        // Transparent: only its text and children (and its tail).
        Ref t = get_text(elem);
        at(Place::Text, elem);
        if (!t || !text_value(t.get(), text)) return false;
        int r = open_children(elem, f);
        if (r < 0) return false;
        if (r > 0 && !indents_children(elem, text.get(), depth, f)) return false;
        bool indented = r > 0 && f.indent;
        at(Place::Text, elem);
        if (indented ? !put_indent(depth + 1)
                     : text && !emit(text.get(), raw ? Ctx::Strict : Ctx::Text))
            return false;
        if (r > 0) {
            f.raw = f.tail_raw = raw;
            return push(f);
        }
        return write_tail(elem, raw);
    }
    Ref name;
    size_t mark = 0;
    if constexpr (Faithful) {
        if (!start_scoped(elem, tag.get(), name, mark)) return false;
    } else {
        name = qualify(tag.get(), NameKind::Tag);
        if (!name) return false;
    }
    bool html = method_ == Method::Html, is_void = false, is_raw = false;
    if (html) html_kind(name.get(), is_void, is_raw);
    if constexpr (!Faithful) {
        if (!out_.put("<") || !emit(name.get(), Ctx::Name)) return false;
        if (open_elements_ == 0 && !write_declarations()) return false;
        if (!for_each_attribute(elem, [this, elem](PyObject *k, PyObject *v) {
                return write_attribute(elem, k, v);
            }))
            return false;
    }
    Ref t = get_text(elem);
    at(Place::Text, elem);
    if (!t || !text_value(t.get(), text)) return false;
    bool inner_raw = raw || is_raw;
    Ctx text_ctx = inner_raw ? Ctx::Strict : Ctx::Text;
    at(Place::Text, elem);
    int r = open_children(elem, f);
    if (r < 0) return false;
    if (r > 0) {
        if (!indents_children(elem, text.get(), depth, f)) return false;
        if (!out_.put(">") ||
            (f.indent ? !put_indent(depth + 1) : text && !emit(text.get(), text_ctx)))
            return false;
        if (!is_void) f.name = std::move(name);
        f.raw = inner_raw;
        f.tail_raw = raw;
        f.element = true;
        if constexpr (Faithful) {
            if (!scope_marks_.push(mark)) return false;
        }
        if (!push(f)) {
            if constexpr (Faithful) scope_marks_.pop();
            return false;
        }
        open_elements_++;
        return true;
    }
    bool ok;
    if (html) {
        ok = out_.put(">") && (!text || emit(text.get(), text_ctx)) &&
             (is_void || (out_.put("</") && emit(name.get(), Ctx::Name) && out_.put(">")));
    } else if (text) {
        ok = out_.put(">") && emit(text.get(), text_ctx) && out_.put("</") &&
             emit(name.get(), Ctx::Name) && out_.put(">");
    } else if (short_empty_) {
        ok = out_.put(" />");
    } else {
        ok = out_.put("></") && emit(name.get(), Ctx::Name) && out_.put(">");
    }
    if constexpr (Faithful) unbind_to(mark);
    return ok && write_tail(elem, raw);
}

template <bool Faithful>
bool Serializer::leave_markup(Frame &f) {
    if (f.element) open_elements_--;
    if constexpr (Faithful) {
        if (f.element) {
            unbind_to(scope_marks_.back());
            scope_marks_.pop();
        }
    }
    if (!flush_indent()) return false;
    if (f.name && (!out_.put("</") || !emit(f.name.get(), Ctx::Name) || !out_.put(">")))
        return false;
    return write_tail(f.elem(), f.tail_raw);
}

bool Serializer::enter_text(PyObject *elem) {
    Ref t = get_text(elem);
    Ref text;
    at(Place::Text, elem);
    if (!t || !text_value(t.get(), text)) return false;
    if (text && !emit(text.get(), Ctx::Strict)) return false;
    Frame f;
    int r = open_children(elem, f);
    if (r < 0) return false;
    if (r > 0) return push(f);
    return write_tail(elem, true);
}

bool Serializer::run(PyObject *root) {
    bool ok;
    if (method_ == Method::Text) {
        ok = walk(
            root, [this](PyObject *elem, bool) { return enter_text(elem); },
            [this](Frame &f) { return write_tail(f.elem(), true); });
    } else if (faithful_ && (faithful_ > 0 || nsinfo_of(root) != nullptr)) {
        faithful_ = 1;
        ok = walk(
            root, [this](PyObject *elem, bool raw) { return enter_markup<true>(elem, raw); },
            [this](Frame &f) { return leave_markup<true>(f); });
    } else {
        faithful_ = 0;
        if (!choose_names(root)) return false;
        names_fixed_ = true;
        ok = walk(
            root, [this](PyObject *elem, bool raw) { return enter_markup<false>(elem, raw); },
            [this](Frame &f) { return leave_markup<false>(f); });
    }
    return ok && (sink_ == nullptr || send_piece(true));
}

// The templates above, for stream.cpp.
bool Serializer::write_attributes(PyObject *elem) {
    return for_each_attribute(
        elem, [this, elem](PyObject *k, PyObject *v) { return write_attribute(elem, k, v); });
}

bool Serializer::write_markup(PyObject *root) {
    return walk(
        root, [this](PyObject *elem, bool raw) { return enter_markup<false>(elem, raw); },
        [this](Frame &f) { return leave_markup<false>(f); });
}

}  // namespace writer
