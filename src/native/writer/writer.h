// The serializer (module xml.sylvex._writer): writes element trees as XML,
// HTML or plain text into one growing UTF-8 buffer and encodes it once.
//
// This module is a separate shared object: it cannot link against symbols of
// _sylvex, so it imports the element operations at load from the capsule
// _sylvex publishes, and reads exact Element records through the layout in
// element_record.h. Anything else (subclasses, foreign element-like objects) is
// read through attributes.
//
// The sources: module.cpp (the module and one write call's setup), markup.cpp
// (the walk over the tree), names.cpp (names, prefixes and declarations),
// output.cpp (escaping and encoding).
#pragma once

#include "../args.h"
#include "../element_record.h"
#include "../scope_index.h"
#include "../universal_name.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace writer {

struct WriterState {
    const ElementAPI *element;  // the element operations of _sylvex
    PyObject *element_type;     // element->type
    PyObject *comment_tag;      // tag of comment nodes (Sylvex.Comment)
    PyObject *pi_tag;           // tag of processing instructions (Sylvex.ProcessingInstruction)
    PyObject *qname_type;       // Sylvex.QName
    PyObject *namespace_map;    // dict: uri -> preferred prefix
    PyObject *context_key;      // thread-state dict key of the active encode context
    PyObject *codec_lookup;     // codecs.lookup
};

// The state of the loaded module (null with an exception when it is gone).
WriterState *writer_state();

// Whether s[start:end] is an XML name (names.cpp).
bool is_name(PyObject *s, Py_ssize_t start, Py_ssize_t end, bool colons);

// The stream_piece entry of XMLWriter (stream.cpp).
PyObject *writer_stream_piece(PyObject *, PyObject *const *args, Py_ssize_t nargs);
// The prefix a faithful tree's nsinfo keeps for an attribute name, or null
// (scope.cpp).
PyObject *kept_attr_prefix(PyObject *nsinfo, PyObject *key);

// Codec error handler CHARREF_ERRORS (output.cpp).
PyObject *writer_charref_errors(PyObject *, PyObject *exc);

// Name of the codec error handler that turns unencodable characters of text
// and attribute values into character references (registered at import).
constexpr const char *CHARREF_ERRORS = "xml.sylvex.charref";

// Output goes to the caller's write function once the buffer holds this much.
constexpr size_t FLUSH_AT = size_t(1) << 20;

inline InternedName name_tag("tag");
inline InternedName name_text("text");
inline InternedName name_tail("tail");
inline InternedName name_items("items");
inline InternedName name_encode("encode");
inline InternedName name_name("name");

// obj.<name>, a new reference; null with an exception set.
inline PyObject *get_named(PyObject *obj, InternedName &name) {
    PyObject *attr = name.get();
    return attr != nullptr ? PyObject_GetAttr(obj, attr) : nullptr;
}

// The unqualified name of a type, as the interpreter prints it in messages.
inline const char *short_type_name(PyTypeObject *type) {
    const char *dot = strrchr(type->tp_name, '.');
    return dot != nullptr ? dot + 1 : type->tp_name;
}

// The output bytes; failures set MemoryError.
class Buffer {
  public:
    // Room for n more bytes.
    bool ensure(size_t n) { return bytes_.room(n); }
    bool put(const char *s, size_t n) { return bytes_.append(s, n); }
    template <size_t N>
    bool put(const char (&s)[N]) {
        return put(s, N - 1);
    }
    char *end() { return bytes_.end(); }
    void advance(size_t n) { bytes_.advance(n); }
    const char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    void clear() { bytes_.clear(); }

  private:
    Array<char> bytes_;
};

// The elements on the current path of a walk, by address: a tree that
// contains itself (the element type allows it) would otherwise be walked
// forever. Open addressing with linear probing and backward-shift deletion.
class PathSet {
  public:
    PathSet() = default;
    PathSet(const PathSet &) = delete;
    PathSet &operator=(const PathSet &) = delete;
    ~PathSet() { PyMem_Free(slots_); }

    // 1 when added, 0 when already present, -1 with MemoryError.
    int insert(const void *p) {
        if ((count_ + 1) * 2 > cap_ && !rehash(cap_ ? cap_ * 2 : 64)) return -1;
        uintptr_t key = reinterpret_cast<uintptr_t>(p);
        for (size_t i = slot_of(key);; i = (i + 1) & (cap_ - 1)) {
            if (slots_[i] == key) return 0;
            if (slots_[i] == 0) {
                slots_[i] = key;
                count_++;
                return 1;
            }
        }
    }
    void clear() {
        if (cap_ > 0) memset(slots_, 0, cap_ * sizeof(uintptr_t));
        count_ = 0;
    }
    void erase(const void *p) {
        uintptr_t key = reinterpret_cast<uintptr_t>(p);
        if (cap_ == 0) return;
        size_t mask = cap_ - 1, i = slot_of(key);
        while (slots_[i] != key) {
            if (slots_[i] == 0) return;
            i = (i + 1) & mask;
        }
        // Move later members of the probe run back into the hole.
        for (size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
            size_t home = slot_of(slots_[j]);
            bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!between) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i] = 0;
        count_--;
    }

  private:
    size_t slot_of(uintptr_t key) const {
        return static_cast<size_t>((key >> 4) * UINT64_C(0x9E3779B97F4A7C15) >> 7) & (cap_ - 1);
    }
    bool rehash(size_t cap) {
        auto *fresh = static_cast<uintptr_t *>(PyMem_Calloc(cap, sizeof(uintptr_t)));
        if (fresh == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        uintptr_t *old = slots_;
        size_t old_cap = cap_;
        slots_ = fresh;
        cap_ = cap;
        for (size_t i = 0; i < old_cap; i++) {
            if (old[i] == 0) continue;
            size_t j = slot_of(old[i]);
            while (slots_[j] != 0) j = (j + 1) & (cap_ - 1);
            slots_[j] = old[i];
        }
        PyMem_Free(old);
        return true;
    }

    uintptr_t *slots_ = nullptr;
    size_t cap_ = 0;
    size_t count_ = 0;
};

// How characters reach the output.
//   Unicode: str result; every character passes (lone surrogates too).
//   Utf8, Ascii: bytes written natively; characters outside the repertoire
//     become references in text and values, and fail in names.
//   General: any other codec; the buffer is decoded and encoded once through
//     the codec with CHARREF_ERRORS, which consults the recorded regions.
enum class Mode { Unicode, Utf8, Ascii, General };
enum class Method { Xml, Html, Text };
// Text and Attr are escaped; Strict (comments, PIs, raw content) is written
// as it is and must be representable in the output encoding; Name is Strict
// for what was checked already (names, prefixes, the declaration).
enum class Ctx { Text, Attr, Strict, Name };
enum class NameKind { Tag, Attr, Value };
// What is being written, for error messages.
enum class Place { Other, Text, Tail, Attr, Comment, Pi, Uri };

// Byte range of Strict output in the buffer; after decoding, a char range.
struct Region {
    size_t begin;
    size_t end;
};

// What the charref error handler needs while one piece is being encoded.
struct EncodeContext {
    PyObject *text;  // the str being encoded
    const Region *regions;
    size_t count;
};

// One open node of a walk. Its references go in the reverse of their
// order here: the element first, as they always have.
struct Frame {
    static constexpr bool RELOCATABLE = relocatable<Ref>() && relocatable<ChildCursor<Ref>>();

    Ref name;     // name for the end tag, null when none is written
    Ref pending;  // first child taken from iter, else null
    Ref iter;     // child iterator of a non-exact element, else null
    // The element; the next of its children where it is exact.
    ChildCursor<Ref> children;
    bool raw = false;       // content is written unescaped (html script/style)
    bool tail_raw = false;  // the element's tail is part of raw content
    bool element = false;   // a written element: declarations go on the outermost
    bool indent = false;    // its children are written indented
    bool preserve = false;  // under xml:space="preserve"
    bool mixed = false;     // in mixed content: the element's or an ancestor's

    PyObject *elem() const { return children.parent().get(); }
};

// A namespace binding in scope in a faithful tree: owned strs, "" for the
// default namespace and for the URI of xmlns="".
struct Binding {
    static constexpr bool RELOCATABLE = relocatable<Ref>();

    Ref prefix;
    Ref uri;
    size_t hash;      // of the prefix
    size_t shadowed;  // index + 1 of the binding of the prefix it hides, or 0
};

// An exact Element (Serializer::exact) as its record.
inline ElementObject *as_element(PyObject *op) {
    return reinterpret_cast<ElementObject *>(op);
}

inline bool cannot_serialize(PyObject *value) {
    PyErr_Format(PyExc_TypeError, "cannot serialize %R (type %s)", value,
                 short_type_name(Py_TYPE(value)));
    return false;
}

// Case-insensitive equality of an ASCII str with a lower-case C string.
inline bool ascii_equal_ci(const char *s, size_t n, const char *lower) {
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower[i] == '\0' || lower[i] != c) return false;
    }
    return lower[n] == '\0';
}

inline size_t put_utf8(char *w, Py_UCS4 c) {
    if (c < 0x800) {
        w[0] = static_cast<char>(0xC0 | (c >> 6));
        w[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        w[0] = static_cast<char>(0xE0 | (c >> 12));
        w[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        w[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    w[0] = static_cast<char>(0xF0 | (c >> 18));
    w[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    w[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    w[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

class Serializer {
  public:
    Serializer(WriterState *st) : st_(st) {}
    Serializer(const Serializer &) = delete;
    Serializer &operator=(const Serializer &) = delete;
    ~Serializer() {
        for (; used_name_sets_ != 0; used_name_sets_ &= used_name_sets_ - 1) {
            PyObject **set = &checked_[__builtin_ctz(used_name_sets_) * NAME_WAYS];
            for (size_t i = 0; i < NAME_WAYS; i++) Py_CLEAR(set[i]);
        }
        unbind_to(0);
    }

    bool configure(PyObject *encoding, PyObject *method, PyObject *default_ns,
                   PyObject *short_empty, PyObject *sink, PyObject *prefix_map,
                   PyObject *map_default, PyObject *indent, PyObject *indent_depth,
                   PyObject *faithful);
    bool write_declaration(PyObject *declaration);
    bool run(PyObject *root);
    // The whole output (no sink given).
    PyObject *result() { return make_piece(true).release(); }

    // Streaming (stream.cpp): pieces of one document that XMLWriter writes.
    bool set_scope(PyObject *scope, PyObject *scope_default, PyObject *seed, size_t depth);
    PyObject *run_start(PyObject *elem);
    PyObject *run_content(PyObject *elem);
    PyObject *run_text(PyObject *text);

  private:
    // ---- reading element records ----
    bool exact(PyObject *obj) const {
        return reinterpret_cast<PyObject *>(Py_TYPE(obj)) == st_->element_type;
    }
    Ref get_tag(PyObject *elem);
    Ref get_text(PyObject *elem);
    Ref get_tail(PyObject *elem);
    int open_children(PyObject *elem, Frame &f);
    int next_child(Frame &f, Ref &child);
    template <class F>
    bool for_each_attribute(PyObject *elem, F &&f);
    bool is_qname(PyObject *obj) const {
        return st_->qname_type != nullptr &&
               PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(st_->qname_type));
    }
    bool text_value(PyObject *value, Ref &out);

    // ---- names ----
    Ref qualify(PyObject *name, NameKind kind);
    // The text of a name, ready: a str as it is, or a QName's text.
    Ref name_text_of(PyObject *name) {
        Ref text;
        if (PyUnicode_Check(name)) {
            text = Ref::borrow(name);
        } else if (is_qname(name)) {
            text = Ref::steal(get_named(name, name_text));
            if (!text) return {};
            if (!PyUnicode_Check(text.get())) return cannot_serialize(text.get()), Ref();
        } else {
            return cannot_serialize(name), Ref();
        }
        if (PyUnicode_READY(text.get()) < 0) return {};
        return text;
    }
    bool check_name(PyObject *name, Py_ssize_t start, bool colons, NameKind kind, PyObject *full);
    bool no_namespace_tag(PyObject *name);
    // Bare names already checked, by address (names repeat, mostly as the
    // same objects), in sets of four: with one slot a set, a document's cost
    // hung on whether two of its names fell on the same slot. The slots hold
    // references, so an address is not reused.
    static constexpr size_t NAME_WAYS = 4;  // 32 sets: one bit each in used_name_sets_
    size_t name_set(PyObject *name) const {
        uintptr_t a = reinterpret_cast<uintptr_t>(name) >> 4;
        return (a ^ (a >> 7)) % (checked_.size() / NAME_WAYS) * NAME_WAYS;
    }
    bool seen_name(PyObject *name) const {
        const PyObject *const *set = &checked_[name_set(name)];
        return set[0] == name || set[1] == name || set[2] == name || set[3] == name;
    }
    // The newest name takes the set's first slot; its oldest goes.
    void remember_name(PyObject *name) {
        size_t first = name_set(name);
        used_name_sets_ |= uint32_t{1} << (first / NAME_WAYS);
        PyObject **set = &checked_[first];
        Ref oldest = Ref::steal(set[NAME_WAYS - 1]);
        memmove(set + 1, set, (NAME_WAYS - 1) * sizeof *set);
        set[0] = new_ref(name);
    }
    Ref prefix_for(PyObject *uri);
    bool collect_namespaces(PyObject *root);
    bool prepare_declarations();
    bool write_declarations();
    bool seed_names();
    bool choose_names(PyObject *root);

    // ---- namespaces of a faithful tree (scope.cpp) ----
    PyObject *nsinfo_of(PyObject *elem);
    Py_ssize_t innermost(PyObject *prefix);
    bool bind(PyObject *prefix, PyObject *uri);
    void unbind_to(size_t mark);
    bool names_uri(PyObject *prefix, PyObject *uri);
    Ref declare_for(PyObject *uri, bool allow_default);
    Ref resolve_prefix(PyObject *uri, PyObject *kept, bool attr);
    Ref qualify_scoped(PyObject *name, NameKind kind, PyObject *kept);
    bool start_scoped(PyObject *elem, PyObject *tag, Ref &name, size_t &mark);
    bool write_binding(const Binding &b);

    // ---- output ----
    bool representable(Py_UCS4 c) const {
        if (mode_ == Mode::Ascii) return c < 0x80;
        if (mode_ == Mode::Utf8) return c < 0xD800 || c > 0xDFFF;
        return true;
    }
    bool emit(PyObject *s, Ctx ctx);
    // Names what the next emit writes, for its errors; node and key are
    // borrowed and outlive the emit.
    void at(Place place, PyObject *node, PyObject *key = nullptr) {
        place_ = place;
        place_node_ = node;
        place_key_ = key;
    }
    const uint8_t *table_for(Ctx ctx) const;
    bool bad_char(Py_UCS4 c);
    bool bad_value(PyObject *value);
    Ref describe_place();
    bool emit_ascii(const char *p, size_t n, Ctx ctx);
    template <class CharT>
    bool emit_wide(PyObject *s, const CharT *p, Py_ssize_t n, Ctx ctx);
    bool strict_error(PyObject *s);
    bool maybe_flush();
    bool send_piece(bool final);
    Ref make_piece(bool final);
    Ref encode_general(PyObject *text, bool final);

    // ---- walks ----
    template <class Enter, class Leave>
    bool walk(PyObject *root, Enter &&enter, Leave &&leave);
    bool push(Frame &f);
    void reset_walk();
    bool reset_names();
    template <bool Faithful>
    bool enter_markup(PyObject *elem, bool raw);
    template <bool Faithful>
    bool leave_markup(Frame &f);
    bool enter_text(PyObject *elem);
    bool write_tail(PyObject *elem, bool raw);
    bool write_attribute(PyObject *elem, PyObject *key, PyObject *value);
    bool write_comment_or_pi(PyObject *elem, PyObject *text, bool comment);
    bool indents_children(PyObject *elem, PyObject *text, size_t depth, Frame &f);
    int xml_space(PyObject *elem);
    int text_among_children(PyObject *elem);
    bool write_attributes(PyObject *elem);
    bool write_markup(PyObject *root);
    bool put_indent(size_t depth);
    bool flush_indent();

    WriterState *st_;
    Mode mode_ = Mode::Unicode;
    Method method_ = Method::Xml;
    Ref encoding_;
    Ref default_ns_;
    bool short_empty_ = true;
    bool check_ = true;  // markup methods refuse what XML cannot carry
    Place place_ = Place::Other;
    PyObject *place_node_ = nullptr;
    PyObject *place_key_ = nullptr;
    Ref indent_;                    // the string for one level, or null
    Py_ssize_t indent_depth_ = -1;  // the deepest level indented; -1: every level
    bool pending_indent_ = false;   // a blank tail to be written as indentation
    PyObject *sink_ = nullptr;      // borrowed from the call
    Ref encoder_;                   // incremental encoder (General mode with a sink)
    Buffer out_;
    Array<Region> regions_;
    Array<Frame> frames_;
    PathSet path_;                              // sampled elements held by frames_
    Ref tag_names_, attr_names_, value_names_;  // caches: universal name -> written name
    Ref used_;                                  // uri -> prefix used in this output
    Ref taken_;                                 // the prefixes in used_
    Ref reserved_;                              // the prefixes of prefix_map_
    std::array<PyObject *, 128> checked_{};     // owned
    uint32_t used_name_sets_ = 0;               // a bit for each set holding a name
    Ref prefix_map_;  // uri -> preferred prefix for this call, or null: the registry
    bool default_tentative_ = false;  // default_ns_ came from the map and may be dropped
    bool default_failed_ = false;     // ... and a tag in no namespace was met
    Ref declarations_;                // sorted list of (prefix, uri)
    bool names_fixed_ = false;        // declarations chosen: the write pass adds none
    long counter_ = 0;
    Py_ssize_t open_elements_ = 0;
    // Streaming: the bindings in scope around the piece (declared already),
    // those to declare on its element, its depth; the root's tail is left
    // to the caller.
    Ref scope_, scope_default_, seed_;
    size_t base_depth_ = 0;
    bool inner_ = false;
    // Faithful trees: declarations where the elements carry them, names
    // resolved against bindings_ (see scope.cpp); 0 off, 1 on, -1 when the
    // output root's own record decides.
    int faithful_ = 0;
    Array<Binding> bindings_;
    Array<size_t> scope_marks_;  // bindings_'s size outside each open element
    ScopeIndex scope_index_;     // prefix -> its innermost binding in bindings_
    Ref empty_;                  // ""
};

}  // namespace writer
