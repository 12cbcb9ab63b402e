// Search and iteration: path search with a native fast path, and the tree
// iterator.
#include "search.h"

#include <cstring>

#include "args.h"
#include "element.h"
#include "module.h"
#include "universal_name.h"

// ---------------------------------------------------------------------------
// Shared helpers

// Optional argument i of an unpacked call, or None when it was not given.
// Without keywords the arguments are the caller's own array of nargs items;
// with keywords they are the unpacking buffer, where absent ones are null.
static PyObject *optional_arg(PyObject *const *a, Py_ssize_t available, Py_ssize_t i) {
    return i < available && a[i] != nullptr ? a[i] : Py_None;
}

// Compares an element's tag with a key, the tag being the left operand. The
// tag is held for the duration: the comparison may replace it.
static int tag_equals(PyObject *element, PyObject *key) {
    PyObject *tag = reinterpret_cast<ElementObject *>(element)->tag;
    // A tag is absent only in an element the collector has cleared.
    if (tag == nullptr) return 0;
    Ref held = Ref::borrow(tag);
    return PyObject_RichCompareBool(held.get(), key, Py_EQ);
}

// ---------------------------------------------------------------------------
// Path search

// Whether c may stand in a local name as the path-query module reads one:
// no path or operator syntax, no whitespace (as the interpreter knows it),
// no colon, and not first a character no XML name starts with.
static bool local_name_unit(Py_UCS4 c, bool first) {
    static const char syntax[] = "/[]{}@*=!():'\",|<>+$";
    static const char not_first[] = ".-0123456789";
    if (c < 128) {
        if (std::memchr(syntax, static_cast<int>(c), sizeof syntax - 1) != nullptr) return false;
        if (first && std::memchr(not_first, static_cast<int>(c), sizeof not_first - 1) != nullptr)
            return false;
    }
    return !Py_UNICODE_ISSPACE(c);
}

// Whether the units make a plain tag: a local name, or "{uri}local" with a
// uri other than "" and "*". Whatever else the path-query module reads
// differently (a prefix, a wildcard, an expression) or refuses.
template <class Unit>
static bool plain_tag_units(const Unit *s, Py_ssize_t n) {
    Py_ssize_t i = 0;
    if (n > 0 && s[0] == '{') {
        Py_ssize_t k = universal_close(s, n);
        if (k < 0 || k == 1 || (k == 2 && s[1] == '*')) return false;
        // The path-query module refuses a URI holding '}': its error to give.
        for (Py_ssize_t j = 1; j < k; j++)
            if (s[j] == '}') return false;
        i = k + 1;
    }
    if (i == n) return false;
    for (Py_ssize_t j = i; j < n; j++)
        if (!local_name_unit(s[j], j == i)) return false;
    return true;
}

// 1 with *key set to the exact str to compare tags with when path is a
// plain tag (a bytes path is read as ASCII, as the path-query module reads
// it), 0 when the path-query module is to answer, -1 on error.
static int plain_tag(PyObject *path, Ref *key) {
    if (PyUnicode_Check(path)) {
        if (PyUnicode_READY(path) < 0) return -1;
        Py_ssize_t n = PyUnicode_GET_LENGTH(path);
        bool plain;
        switch (PyUnicode_KIND(path)) {
            case PyUnicode_1BYTE_KIND:
                plain = plain_tag_units(PyUnicode_1BYTE_DATA(path), n);
                break;
            case PyUnicode_2BYTE_KIND:
                plain = plain_tag_units(PyUnicode_2BYTE_DATA(path), n);
                break;
            default:
                plain = plain_tag_units(PyUnicode_4BYTE_DATA(path), n);
                break;
        }
        if (!plain) return 0;
        // A subclass is compared as the exact str it holds: its own
        // comparison must not decide, as it does not in the module.
        *key = Ref::steal(PyUnicode_CheckExact(path) ? new_ref(path) : PyUnicode_FromObject(path));
        return *key ? 1 : -1;
    }
    if (PyBytes_Check(path)) {
        const auto *s = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(path));
        Py_ssize_t n = PyBytes_GET_SIZE(path);
        for (Py_ssize_t i = 0; i < n; i++)
            if (s[i] >= 128) return 0;
        if (!plain_tag_units(s, n)) return 0;
        *key = Ref::steal(PyUnicode_DecodeASCII(reinterpret_cast<const char *>(s), n, nullptr));
        return *key ? 1 : -1;
    }
    return 0;
}

// Borrowed path-query module, imported by the first search that needs it
// (so that importing _sylvex stays cheap); null with an exception set.
static PyObject *path_module() {
    ModuleState *st = sylvex_get_state();
    if (st == nullptr) return nullptr;
    if (st->path_module != nullptr) return st->path_module;
    Ref module = Ref::steal(PyImport_ImportModule("xml.sylvex.Siftwork"));
    if (!module) return nullptr;
    // The import ran Python code: another thread may have set it, or the module may be gone.
    st = sylvex_get_state();
    if (st == nullptr) return nullptr;
    if (st->path_module == nullptr) st->path_module = module.release();
    return st->path_module;
}

// Calls the path-query module's function of that name with positional
// arguments only; the result goes back to the caller unchanged.
template <class... Args>
static PyObject *delegate(InternedName &name, Args... args) {
    PyObject *module = path_module();
    if (module == nullptr) return nullptr;
    PyObject *method = name.get();
    if (method == nullptr) return nullptr;
    Ref held = Ref::borrow(module);
    PyObject *argv[] = {held.get(), args...};
    return PyObject_VectorcallMethod(method, argv, sizeof...(Args) + 1, nullptr);
}

static InternedName name_find("find");
static InternedName name_findtext("findtext");
static InternedName name_findall("findall");
static InternedName name_iterfind("iterfind");

// Unpacks the "path, namespaces" signature of find, findall and iterfind.
static bool unpack_path_args(const KeywordList &parser, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, PyObject **path, PyObject **namespaces) {
    PyObject *buf[2] = {nullptr, nullptr};
    PyObject *const *a = unpack_keywords(args, nargs, nullptr, kwnames, parser, 1, 2, buf);
    if (a == nullptr) return false;
    *path = a[0];
    *namespaces = optional_arg(a, kwnames ? 2 : nargs, 1);
    return true;
}

// Finds the next direct child of the cursor whose tag equals path: 1 with
// the child held in *match, 0 when there is none, -1 on error. A tag's
// equality method may change the element: the cursor reads it afresh.
static int next_match(ChildCursor<const ElementObject *> &children, PyObject *path, Ref *match) {
    while (PyObject *next = children.next()) {
        Ref child = Ref::borrow(next);
        int eq = tag_equals(child.get(), path);
        if (eq > 0) *match = std::move(child);
        if (eq != 0) return eq;
    }
    return 0;
}

// A cursor over the children of self, which the caller holds.
static ChildCursor<const ElementObject *> children_of(PyObject *self) {
    return ChildCursor<const ElementObject *>(reinterpret_cast<const ElementObject *>(self));
}

// The first steps of find and findall: for a plain tag without namespaces,
// true with the tag in key, for the walk here; otherwise false, with
// *answer the path module's answer (null on error).
static bool plain_search(const KeywordList &parser, InternedName &name, PyObject *self,
                         PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Ref &key,
                         PyObject **answer) {
    *answer = nullptr;
    PyObject *path, *namespaces;
    if (!unpack_path_args(parser, args, nargs, kwnames, &path, &namespaces)) return false;
    int plain = namespaces == Py_None ? plain_tag(path, &key) : 0;
    if (plain == 0) *answer = delegate(name, self, path, namespaces);
    return plain > 0;
}

PyObject *element_find(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const keywords[] = {"path", "namespaces", nullptr};
    static const KeywordList parser = {"find", keywords};
    Ref key;
    PyObject *answer;
    if (!plain_search(parser, name_find, self, args, nargs, kwnames, key, &answer)) return answer;
    auto children = children_of(self);
    Ref child;
    int found = next_match(children, key.get(), &child);
    if (found < 0) return nullptr;
    if (found == 0) Py_RETURN_NONE;
    return child.release();
}

PyObject *element_findtext(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const char *const keywords[] = {"path", "default", "namespaces", nullptr};
    static const KeywordList parser = {"findtext", keywords};
    PyObject *buf[3] = {nullptr, nullptr, nullptr};
    PyObject *const *a = unpack_keywords(args, nargs, nullptr, kwnames, parser, 1, 3, buf);
    if (a == nullptr) return nullptr;
    PyObject *path = a[0];
    PyObject *default_value = optional_arg(a, kwnames ? 3 : nargs, 1);
    PyObject *namespaces = optional_arg(a, kwnames ? 3 : nargs, 2);
    Ref key;
    int plain = namespaces == Py_None ? plain_tag(path, &key) : 0;
    if (plain < 0) return nullptr;
    if (plain == 0) return delegate(name_findtext, self, path, default_value, namespaces);

    auto children = children_of(self);
    Ref child;
    int found = next_match(children, key.get(), &child);
    if (found < 0) return nullptr;
    if (found == 0) return new_ref(default_value);
    Ref text = Ref::steal(element_get_text(reinterpret_cast<ElementObject *>(child.get())));
    if (!text) return nullptr;
    if (text.get() == Py_None) return PyUnicode_New(0, 0);
    return text.release();
}

PyObject *element_findall(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) {
    static const char *const keywords[] = {"path", "namespaces", nullptr};
    static const KeywordList parser = {"findall", keywords};
    Ref key;
    PyObject *answer;
    if (!plain_search(parser, name_findall, self, args, nargs, kwnames, key, &answer))
        return answer;
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    auto children = children_of(self);
    for (;;) {
        Ref child;
        int found = next_match(children, key.get(), &child);
        if (found < 0) return nullptr;
        if (found == 0) return result.release();
        if (PyList_Append(result.get(), child.get()) < 0) return nullptr;
    }
}

PyObject *element_iterfind(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) {
    static const char *const keywords[] = {"path", "namespaces", nullptr};
    static const KeywordList parser = {"iterfind", keywords};
    PyObject *path, *namespaces;
    if (!unpack_path_args(parser, args, nargs, kwnames, &path, &namespaces)) return nullptr;
    return delegate(name_iterfind, self, path, namespaces);
}

// ---------------------------------------------------------------------------
// Simple searches: one step by tag with at most one simple predicate, which
// the path-query module compiles and hands here (Siftwork._answer_natively).
// The walk reads only exact elements whose tags, attributes and texts are
// exact str, so no Python code runs until it ends and it reads the tree
// without holding it; wherever only Python code could decide, it gives up
// and the module evaluates the path as it always has.

// The predicate kinds, as the module numbers them.
enum class Test {
    none,
    has_attribute,
    attribute_eq,
    attribute_ne,
    has_child,
    text_eq,
    text_ne,
    position
};

static bool exact_str(PyObject *op) {
    return PyUnicode_CheckExact(op) && PyUnicode_IS_READY(op);
}

// Both exact, ready str: equal strings have one representation.
static bool str_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// 1 when the tag is key, 0 when not, -1 when only Python code could tell.
static int tag_is(PyObject *tag, PyObject *key) {
    if (tag == nullptr) return -1;
    if (PyUnicode_CheckExact(tag)) return PyUnicode_IS_READY(tag) ? str_equal(tag, key) : -1;
    // A tag that compares by identity alone (the factory of comments or
    // processing instructions) equals no str.
    if (PyUnicode_Check(tag) || Py_TYPE(tag)->tp_richcompare != PyBaseObject_Type.tp_richcompare)
        return -1;
    return 0;
}

static Py_ssize_t child_count(const ElementObject *e) {
    ElementExtra *extra = element_extra(e);
    return extra == nullptr ? 0 : extra->length;
}
static PyObject *child_at(const ElementObject *e, Py_ssize_t i) {
    return element_extra(e)->children[i];
}

// The value of attribute key: 1 with *value borrowed, 0 when absent, -1
// when a lookup could run Python code (a key that is not an exact str, an
// attribute object that is not a dictionary).
static int attribute_of(const ElementObject *e, PyObject *key, PyObject **value) {
    if (const PackedPairs *pairs = element_pairs(e)) {
        PyObject *const *items = pairs->items();
        for (Py_ssize_t i = 0; i + 1 < pairs->size; i += 2) {
            if (str_equal(items[i], key)) {
                *value = items[i + 1];
                return 1;
            }
        }
        return 0;
    }
    PyObject *attrib = element_attrib(e);
    if (attrib == nullptr) return 0;
    if (!PyDict_CheckExact(attrib)) return -1;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    int found = 0;
    while (PyDict_Next(attrib, &pos, &k, &v)) {
        if (!exact_str(k)) return -1;
        if (found == 0 && str_equal(k, key)) {
            *value = v;
            found = 1;
        }
    }
    return found;
}

struct SimpleQuery {
    PyObject *tag;  // all borrowed, exact str where present
    Test test;
    PyObject *name;
    PyObject *literal;
    Py_ssize_t index;  // for position, from 0
};

// Whether the text content of e (an element without children: its text)
// is the literal: 1, 0, or -1 to give up.
static int leaf_text_is(const ElementObject *e, PyObject *literal) {
    if (child_count(e) != 0) return -1;
    PyObject *text = e->text;
    if (text == Py_None || text == nullptr) return PyUnicode_GET_LENGTH(literal) == 0;
    if (JOIN_GET(text) || !exact_str(text)) return -1;
    return str_equal(text, literal);
}

// Whether a candidate (an exact element of the step's tag) passes the
// filter predicate: 1, 0, or -1 to give up.
static int passes(const ElementObject *e, const SimpleQuery &q) {
    PyObject *value = nullptr;
    switch (q.test) {
        case Test::has_attribute:
            return attribute_of(e, q.name, &value);
        case Test::attribute_eq:
        case Test::attribute_ne: {
            int found = attribute_of(e, q.name, &value);
            if (found <= 0) return found;
            if (!exact_str(value)) return -1;
            return str_equal(value, q.literal) == (q.test == Test::attribute_eq);
        }
        case Test::has_child:
        case Test::text_eq:
        case Test::text_ne: {
            // The children are read up to the first that passes, as the
            // module reads them.
            for (Py_ssize_t i = 0; i < child_count(e); i++) {
                PyObject *c = child_at(e, i);
                if (!Element_CheckExact(c)) return -1;
                int is = tag_is(reinterpret_cast<ElementObject *>(c)->tag, q.name);
                if (is <= 0) {
                    if (is < 0) return -1;
                    continue;
                }
                if (q.test == Test::has_child) return 1;
                int same = leaf_text_is(reinterpret_cast<ElementObject *>(c), q.literal);
                if (same < 0) return -1;
                if (same == (q.test == Test::text_eq)) return 1;
            }
            return 0;
        }
        default:
            return 1;
    }
}

// A frame of the descendant walk. No Python code runs during the walk
// (appending to a list cannot run any), so the tree stays as it is and each
// element's child array is read once, when its frame is made: one load a
// child, where a cursor re-reads the record for each.
struct WalkFrame {
    PyObject *const *child;
    PyObject *const *end;
    Py_ssize_t matched;  // children of the step's tag seen so far
};

static WalkFrame frame_of(const ElementObject *e) {
    const ElementExtra *extra = element_extra(e);
    if (extra == nullptr) return {nullptr, nullptr, 0};
    return {extra->children, extra->children + extra->length, 0};
}

// Appends the matches under root to found in document order (only the
// first with first): 1 when done, 0 when it gave up, -1 on error.
static int walk_simple(const ElementObject *root, const SimpleQuery &q, bool descendant, bool first,
                       PyObject *found) {
    Array<WalkFrame> stack;
    if (!stack.push(frame_of(root))) return -1;
    while (!stack.empty()) {
        WalkFrame &f = stack.back();
        if (f.child == f.end) {
            stack.pop();
            continue;
        }
        PyObject *c = *f.child++;
        // The walk waits on memory, not on work: ask for the next sibling
        // while this one is read.
        if (f.child != f.end) __builtin_prefetch(*f.child);
        if (!Element_CheckExact(c)) return 0;
        auto *e = reinterpret_cast<const ElementObject *>(c);
        int is = tag_is(e->tag, q.tag);
        if (is < 0) return 0;
        if (is > 0) {
            int pass = q.test == Test::position ? f.matched++ == q.index : passes(e, q);
            if (pass < 0) return 0;
            // Lists grow with PyMem_Realloc: no Python code runs here either.
            if (pass > 0 && PyList_Append(found, c) < 0) return -1;
            if (pass > 0 && first) return 1;
        }
        if (descendant && child_count(e) > 0 && !stack.push(frame_of(e))) return -1;
    }
    return 1;
}

PyObject *select_simple(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 7) {
        PyErr_SetString(PyExc_TypeError,
                        "_select_simple(element, first, tag, descendant, kind, name, literal)");
        return nullptr;
    }
    PyObject *elem = args[0];
    int first = PyObject_IsTrue(args[1]);
    int descendant = PyObject_IsTrue(args[3]);
    long kind = PyLong_AsLong(args[4]);
    if (first < 0 || descendant < 0 || (kind == -1 && PyErr_Occurred())) return nullptr;
    SimpleQuery q{args[2], Test::none, args[5], args[6], 0};
    // Whatever this walk cannot read without running code is the module's.
    bool usable = Element_CheckExact(elem) && exact_str(q.tag) && kind >= 0 &&
                  kind <= static_cast<long>(Test::position);
    if (usable) {
        q.test = static_cast<Test>(kind);
        if (q.test == Test::position) {
            q.index = PyLong_AsSsize_t(q.name);
            if (q.index == -1 && PyErr_Occurred()) return nullptr;
            usable = q.index >= 0;
        } else if (q.test != Test::none) {
            usable = exact_str(q.name) && (q.test == Test::has_attribute ||
                                           q.test == Test::has_child || exact_str(q.literal));
        }
    }
    if (!usable) Py_RETURN_NONE;
    Ref found = Ref::steal(PyList_New(0));
    if (!found) return nullptr;
    int done =
        walk_simple(reinterpret_cast<ElementObject *>(elem), q, descendant, first, found.get());
    if (done < 0) return nullptr;
    if (done == 0) Py_RETURN_NONE;
    return found.release();
}

// ---------------------------------------------------------------------------
// Element iterator

struct ElementIterObject {
    PyObject_HEAD
    // The path from the first element: each holds its element. Made in
    // place at creation; the dealloc ends it.
    Array<ChildCursor<Ref>> path;
    PyObject *pending_root;  // owned until the first step
    PyObject *tag_filter;    // owned; None matches every element
    int text_mode;
};

static PyObject *create_elementiter(PyObject *element, PyObject *tag, int text_mode) {
    ElementIterObject *it = PyObject_GC_New(ElementIterObject, &ElementIter_Type);
    if (it == nullptr) return nullptr;
    new (&it->path) Array<ChildCursor<Ref>>();
    it->tag_filter = new_ref(tag);
    it->text_mode = text_mode;
    it->pending_root = new_ref(element);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

// Text step: the text or tail of an element, which is handed over. 1 with
// a new reference in *out when the value is to be produced, 0 when it is
// None or false, -1 with an exception set.
static int elementiter_text_value(Ref owner, bool tail, PyObject **out) {
    auto *element = reinterpret_cast<ElementObject *>(owner.get());
    Ref text = Ref::steal(tail ? element_get_tail(element) : element_get_text(element));
    if (!text) return -1;
    if (text.get() == Py_None) return 0;
    owner.reset();
    int truth = PyObject_IsTrue(text.get());
    if (truth > 0) *out = text.release();
    return truth;
}

static PyObject *elementiter_next(PyObject *op) {
    auto *it = reinterpret_cast<ElementIterObject *>(op);
    for (;;) {
        Ref candidate;
        if (it->path.empty()) {
            if (it->pending_root == nullptr) {
                PyErr_SetNone(PyExc_StopIteration);
                return nullptr;
            }
            candidate = Ref::steal(it->pending_root);
            it->pending_root = nullptr;
        } else {
            PyObject *child = it->path.back().next();
            if (child == nullptr) {
                // The popped element's reference now belongs to this step.
                Ref finished = it->path.pop().take_parent();
                if (!it->text_mode || it->path.empty()) continue;
                PyObject *result = nullptr;
                if (elementiter_text_value(std::move(finished), true, &result) != 0) return result;
                continue;
            }
            candidate = Ref::borrow(child);
        }

        // The candidate stays on the stack whatever happens below, so its
        // children are walked next even after a failed comparison.
        if (!it->path.push(ChildCursor<Ref>(Ref::borrow(candidate.get())))) return nullptr;

        if (it->text_mode) {
            PyObject *result = nullptr;
            if (elementiter_text_value(std::move(candidate), false, &result) != 0) return result;
            continue;
        }
        if (it->tag_filter == Py_None) return candidate.release();
        int eq = tag_equals(candidate.get(), it->tag_filter);
        if (eq > 0) return candidate.release();
        if (eq < 0) return nullptr;
    }
}

static void elementiter_dealloc(PyObject *op) {
    auto *it = reinterpret_cast<ElementIterObject *>(op);
    PyObject_GC_UnTrack(op);
    // Deepest first: an element's parent outlives it.
    it->path.~Array();
    Py_XDECREF(it->tag_filter);
    Py_XDECREF(it->pending_root);
    PyObject_GC_Del(op);
}

static int elementiter_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *it = reinterpret_cast<ElementIterObject *>(op);
    for (size_t i = it->path.size(); i > 0; i--) Py_VISIT(it->path[i - 1].parent().get());
    Py_VISIT(it->pending_root);
    Py_VISIT(it->tag_filter);
    return 0;
}

PyObject *element_iter(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const keywords[] = {"tag", nullptr};
    static const KeywordList parser = {"iter", keywords};
    PyObject *buf[1] = {nullptr};
    PyObject *const *a = unpack_keywords(args, nargs, nullptr, kwnames, parser, 0, 1, buf);
    if (a == nullptr) return nullptr;
    PyObject *tag = optional_arg(a, kwnames ? 1 : nargs, 0);

    // "*" means every element; turning it into None here spares the walk
    // one comparison per element.
    if (PyUnicode_Check(tag)) {
        if (PyUnicode_READY(tag) < 0) return nullptr;
        if (PyUnicode_GET_LENGTH(tag) == 1 && PyUnicode_READ_CHAR(tag, 0) == '*') tag = Py_None;
    } else if (PyBytes_Check(tag)) {
        if (PyBytes_GET_SIZE(tag) == 1 && PyBytes_AS_STRING(tag)[0] == '*') tag = Py_None;
    }
    return create_elementiter(self, tag, 0);
}

PyObject *element_itertext(PyObject *self, PyObject *) {
    return create_elementiter(self, Py_None, 1);
}

static PyTypeObject make_elementiter_type() {
    PyTypeObject t = gc_type("_sylvex._element_iterator", sizeof(ElementIterObject),
                             elementiter_dealloc, elementiter_traverse, nullptr, false);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = elementiter_next;
    return t;
}

PyTypeObject ElementIter_Type = make_elementiter_type();
