// The serializer (module xml.sylvex._writer): writes element trees as XML,
// HTML or plain text into one growing UTF-8 buffer and encodes it once.
//
// This module is a separate shared object: it cannot link against symbols of
// _sylvex, so it takes the Element type from the _sylvex module at import and
// reads exact Element records through the layout in element.h. Anything else
// (subclasses, foreign element-like objects) is read through attributes.
#include "element.h"

#include <array>
#include <cstdio>

namespace {

// References the module owns, one set per loaded module. PyInit__writer fills element_type and
// context_key; writer_setup fills the other four, so between import and setup those are null.
// writer_serialize refuses to run without element_type and comment_tag, while qname_type and
// namespace_map are tested for null where they are used. A new field must also be added to
// writer_traverse and writer_clear.
struct WriterState {
    PyObject *element_type;   // _sylvex.Element
    PyObject *comment_tag;    // tag of comment nodes (Sylvex.Comment)
    PyObject *pi_tag;         // tag of processing instructions (Sylvex.ProcessingInstruction)
    PyObject *qname_type;     // Sylvex.QName
    PyObject *namespace_map;  // dict: uri -> preferred prefix
    PyObject *context_key;    // thread-state dict key of the active encode context
};

PyModuleDef writer_module_def_make();
// Stands this early because writer_state() needs its address. It is filled at load time, before
// the method table further down has been initialised, which works because the definition stores
// just the table's address and nothing reads the entries until the module is created.
PyModuleDef writer_module_def = writer_module_def_make();

// Borrowed state of the loaded module, or null with an exception set. It looks the module up by
// definition rather than through a self argument because the codec error handler is a free
// function with no module bound to it.
WriterState *writer_state() {
    PyObject *module = PyState_FindModule(&writer_module_def);
    if (module == nullptr) {
        // The lookup itself returns null without raising, so an exception has to be supplied here
        // for the callers, which simply pass null on.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "module xml.sylvex._writer is not loaded");
        return nullptr;
    }
    return static_cast<WriterState *>(PyModule_GetState(module));
}

// Name of the codec error handler that turns unencodable characters of text
// and attribute values into character references (registered at import).
constexpr const char *CHARREF_ERRORS = "xml.sylvex.charref";

// Output goes to the caller's write function once the buffer holds this much.
constexpr size_t FLUSH_AT = size_t(1) << 20;

// Each of these defines a static PyId_ object whose interned string is made on first use, so the
// attribute and method lookups below do not build a new str per node.
_Py_IDENTIFIER(tag);
_Py_IDENTIFIER(text);
_Py_IDENTIFIER(tail);
_Py_IDENTIFIER(items);
_Py_IDENTIFIER(encode);

// A growable array of plain records in PyMem memory; failures set MemoryError.
template <class T>
class PodArray {
  public:
    // Copying is disabled because the destructor frees data_; two arrays sharing it would free it
    // twice. Elements are copied as raw memory and get no destructor call, so owned references
    // inside a record, as in Frame, must be released by the user of the array.
    PodArray() = default;
    PodArray(const PodArray &) = delete;
    PodArray &operator=(const PodArray &) = delete;
    ~PodArray() { PyMem_Free(data_); }

    bool push(const T &value) {
        if (len_ == cap_ && !grow(len_ + 1)) return false;
        data_[len_++] = value;
        return true;
    }
    // Needs a non-empty array. It just shortens the length, so the popped record's references stay
    // alive and belong to whoever copied the record out beforehand.
    void pop() { --len_; }
    void clear() { len_ = 0; }
    T &back() { return data_[len_ - 1]; }
    T &operator[](size_t i) { return data_[i]; }
    const T *data() const { return data_; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }

  private:
    // Doubles from 16 until need fits: need 17 with capacity 16 gives 32. The test before doubling
    // keeps cap * sizeof(T) within PY_SSIZE_T_MAX. On failure the old block and its contents stay
    // valid, since data_ is replaced after a successful realloc.
    bool grow(size_t need) {
        size_t cap = cap_ ? cap_ : 16;
        while (cap < need) {
            if (cap > PY_SSIZE_T_MAX / 2 / sizeof(T)) {
                PyErr_NoMemory();
                return false;
            }
            cap *= 2;
        }
        void *p = PyMem_Realloc(data_, cap * sizeof(T));
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<T *>(p);
        cap_ = cap;
        return true;
    }

    T *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

// Growing byte array that receives the output as UTF-8 whatever the target encoding is. There is
// no terminating NUL, and data() may be null while nothing has been written. Any call that grows
// it can move the block, so pointers from end() or data() must be fetched again afterwards.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { PyMem_Free(data_); }

    // Room for n more bytes.
    bool ensure(size_t n) {
        // Written as a subtraction so that a huge n cannot overflow len_ + n; len_ never exceeds
        // cap_. Growth doubles from 4096, so an empty buffer asked for 5000 bytes gets 8192.
        if (cap_ - len_ >= n) return true;
        size_t cap = cap_ ? cap_ : 4096;
        while (cap - len_ < n) {
            if (cap > PY_SSIZE_T_MAX / 2) {
                PyErr_NoMemory();
                return false;
            }
            cap *= 2;
        }
        void *p = PyMem_Realloc(data_, cap);
        if (p == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        data_ = static_cast<char *>(p);
        cap_ = cap;
        return true;
    }
    bool put(const char *s, size_t n) {
        if (!ensure(n)) return false;
        memcpy(data_ + len_, s, n);
        len_ += n;
        return true;
    }
    // For string literals: N counts the terminating NUL, which is left out, so put("</") adds two
    // bytes. A char array that is not NUL-terminated would lose its last byte here.
    template <size_t N>
    bool put(const char (&s)[N]) {
        return put(s, N - 1);
    }
    // Write position for callers that fill the buffer directly. They must reserve room with
    // ensure() first and report the bytes actually written through advance(), which does no check
    // of its own.
    char *end() { return data_ + len_; }
    void advance(size_t n) { len_ += n; }
    const char *data() const { return data_; }
    size_t size() const { return len_; }
    void clear() { len_ = 0; }

  private:
    char *data_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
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
        // Keeps the table at most half full, counting the member about to be added: with 64 slots
        // the 33rd insert grows it to 128. Free slots are what ends the probe loops here and in
        // erase(). Capacity stays a power of two, as the masks with cap_ - 1 require.
        if ((count_ + 1) * 2 > cap_ && !rehash(cap_ ? cap_ * 2 : 64)) return -1;
        uintptr_t key = reinterpret_cast<uintptr_t>(p);
        for (size_t i = slot_of(key);; i = (i + 1) & (cap_ - 1)) {
            if (slots_[i] == key) return 0;
            // Zero marks a free slot, so a null pointer cannot be a member.
            if (slots_[i] == 0) {
                slots_[i] = key;
                count_++;
                return 1;
            }
        }
    }
    // Removes p if present; an absent key ends at the first free slot and changes nothing. No
    // tombstones are left, so the many insert and erase pairs of a long walk do not slow later
    // probes.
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
            // A member may fill the hole unless its home slot lies after the hole and up to its
            // present place, going round the end of the table. With a hole at 5, a member at 7
            // whose home is 6 stays, because a probe from 6 does not pass 5; one whose home is 4
            // moves, or a lookup from 4 would stop at the hole.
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
        // The low four address bits are dropped because they barely differ between aligned
        // objects, and the multiplication spreads the rest. The final mask relies on cap_ being a
        // power of two and not zero.
        return static_cast<size_t>((key >> 4) * UINT64_C(0x9E3779B97F4A7C15) >> 7) & (cap_ - 1);
    }
    // Places the members anew, since their slots depend on the capacity. No duplicate check is
    // needed because the old table held distinct keys. If the allocation fails the old table is
    // left as it was.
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
// Xml and Html share the markup walk and differ in how elements are closed and which content is
// raw; Text writes character data alone and skips the namespace pass.
enum class Method { Xml, Html, Text };
// Text and Attr are escaped; Strict (names, comments, PIs, raw content) is
// written as it is and must be representable in the output encoding.
enum class Ctx { Text, Attr, Strict };
// Selects the namespace rules in qualify(): a Tag may use the default namespace and is refused
// without a namespace when one is set, an Attr must carry a prefix for any namespace, and a Value
// may use the default namespace but may also be unqualified.
enum class NameKind { Tag, Attr, Value };

// Indexed by the codes that make_escape_table() assigns, with ESCAPE_LEN giving the lengths in the
// same order. All three must change together. Code 0 means the character is copied as it is.
constexpr const char *ESCAPES[] = {"",       "&amp;", "&lt;",  "&gt;",
                                   "&quot;", "&#10;", "&#13;", "&#09;"};
constexpr uint8_t ESCAPE_LEN[] = {0, 5, 4, 4, 6, 5, 5, 5};

// Builds the code table for one context at compile time. Line breaks and tabs are escaped in
// attribute values because an XML parser normalises them to spaces there, while a character
// reference survives.
constexpr std::array<uint8_t, 128> make_escape_table(bool attr) {
    std::array<uint8_t, 128> t{};
    t['&'] = 1;
    t['<'] = 2;
    t['>'] = 3;
    if (attr) {
        t['"'] = 4;
        t['\n'] = 5;
        t['\r'] = 6;
        t['\t'] = 7;
    }
    return t;
}
constexpr std::array<uint8_t, 128> TEXT_ESCAPES = make_escape_table(false);
constexpr std::array<uint8_t, 128> ATTR_ESCAPES = make_escape_table(true);
constexpr std::array<uint8_t, 128> NO_ESCAPES{};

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

// One node whose children are being visited. It is a plain record without a destructor so that
// PodArray can copy it, which makes ownership a matter of care: exactly one copy counts as the
// owner, and that copy ends in release_frame(), either directly or through the Serializer
// destructor.
struct Frame {
    PyObject *elem;     // owned
    PyObject *iter;     // owned; child iterator of a non-exact element, else null
    PyObject *pending;  // owned; first child taken from iter, else null
    PyObject *name;     // owned; name for the end tag, null when none is written
    Py_ssize_t index;   // next child of an exact element
    bool raw;           // content is written unescaped (html script/style)
    bool tail_raw;      // the element's tail is part of raw content
    bool element;       // a written element: declarations go on the outermost
};

// Drops what the frame owns and blanks it, so releasing the same variable a second time does
// nothing.
void release_frame(Frame &f) {
    Py_XDECREF(f.elem);
    Py_XDECREF(f.iter);
    Py_XDECREF(f.pending);
    Py_XDECREF(f.name);
    f = Frame{};
}

// Sets the TypeError and returns false, so callers that return bool can write it as their return
// value.
bool cannot_serialize(PyObject *value) {
    PyErr_Format(PyExc_TypeError, "cannot serialize %R (type %s)", value,
                 _PyType_Name(Py_TYPE(value)));
    return false;
}

// Case-insensitive equality of an ASCII str with a lower-case C string.
bool ascii_equal_ci(const char *s, size_t n, const char *lower) {
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower[i] == '\0' || lower[i] != c) return false;
    }
    return lower[n] == '\0';
}

// Writes c, which must be at least 0x80, and returns the byte count; the caller has reserved the
// room. U+20AC becomes E2 82 AC. Lone surrogates get the three-byte form too, which is why the
// buffer is later decoded with "surrogatepass".
size_t put_utf8(char *w, Py_UCS4 c) {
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

// Carries one serialize call. The order is configure(), write_declaration(), run(), and then
// result() if there is no sink. For markup, run() walks the tree twice: first to choose a prefix
// for each namespace, then to write, because the declarations go on the outermost element ahead of
// the names that need them. Both walks share frames_ and path_, which are empty again after a
// successful walk. Methods returning bool or a Ref signal failure by false or null with an
// exception set.
class Serializer {
  public:
    Serializer(WriterState *st) : st_(st) {}
    Serializer(const Serializer &) = delete;
    Serializer &operator=(const Serializer &) = delete;
    // A failed walk leaves its frames on the stack, and this is where their references are
    // dropped.
    ~Serializer() {
        for (size_t i = 0; i < frames_.size(); i++) release_frame(frames_[i]);
    }

    bool configure(PyObject *encoding, PyObject *method, PyObject *default_ns,
                   PyObject *short_empty, PyObject *sink);
    bool write_declaration(PyObject *declaration);
    bool run(PyObject *root);
    // The whole output (no sink given).
    PyObject *result() { return make_piece(true).release(); }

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
    Ref prefix_for(PyObject *uri);
    bool collect_namespaces(PyObject *root);
    bool prepare_declarations();
    bool write_declarations();

    // ---- output ----
    bool representable(Py_UCS4 c) const {
        if (mode_ == Mode::Ascii) return c < 0x80;
        if (mode_ == Mode::Utf8) return c < 0xD800 || c > 0xDFFF;
        return true;
    }
    bool emit(PyObject *s, Ctx ctx);
    bool emit_ascii(const char *p, size_t n, Ctx ctx);
    template <class CharT>
    bool emit_wide(PyObject *s, const CharT *p, Py_ssize_t n, Ctx ctx);
    bool strict_error(PyObject *s);
    bool maybe_flush();
    Ref make_piece(bool final);
    Ref encode_general(PyObject *text, bool final);

    // ---- walks ----
    template <class Enter, class Leave>
    bool walk(PyObject *root, Enter &&enter, Leave &&leave);
    bool push(Frame &f);
    bool enter_markup(PyObject *elem, bool raw);
    bool leave_markup(Frame &f);
    bool enter_text(PyObject *elem);
    bool write_tail(PyObject *elem, bool raw);
    bool write_attribute(PyObject *key, PyObject *value);

    // Borrowed; the module that owns the state has to outlive the call.
    WriterState *st_;
    Mode mode_ = Mode::Unicode;
    Method method_ = Method::Xml;
    Ref encoding_;
    Ref default_ns_;
    bool short_empty_ = true;
    PyObject *sink_ = nullptr;  // borrowed from the call
    Ref encoder_;               // incremental encoder (General mode with a sink)
    Buffer out_;
    PodArray<Region> regions_;
    PodArray<Frame> frames_;
    PathSet path_;                              // sampled elements held by frames_
    Ref tag_names_, attr_names_, value_names_;  // caches: universal name -> written name
    Ref used_;                                  // uri -> prefix used in this output
    Ref declarations_;                          // sorted list of (prefix, uri)
    // Number of the next generated prefix; the first namespace without a registered prefix gets
    // ns0. It advances just when a prefix is generated.
    long counter_ = 0;
    // Written elements whose end is still pending. Zero means the next element is outermost and
    // carries the declarations. Frames of nodes whose tag is None do not count, so several
    // elements below such a root each get the declarations.
    Py_ssize_t open_elements_ = 0;
};

// ---------------------------------------------------------------- reading

Ref Serializer::get_tag(PyObject *elem) {
    if (exact(elem)) {
        PyObject *tag = reinterpret_cast<ElementObject *>(elem)->tag;
        return Ref::borrow(tag ? tag : Py_None);
    }
    return Ref::steal(_PyObject_GetAttrId(elem, &PyId_tag));
}

Ref Serializer::get_text(PyObject *elem) {
    if (exact(elem)) {
        PyObject *text = reinterpret_cast<ElementObject *>(elem)->text;
        if (text == nullptr) return Ref::borrow(Py_None);
        // A join-flagged list is joined (and stored back) by the property.
        if (JOIN_GET(text)) return Ref::steal(_PyObject_GetAttrId(elem, &PyId_text));
        return Ref::borrow(text);
    }
    return Ref::steal(_PyObject_GetAttrId(elem, &PyId_text));
}

Ref Serializer::get_tail(PyObject *elem) {
    if (exact(elem)) {
        PyObject *tail = reinterpret_cast<ElementObject *>(elem)->tail;
        if (tail == nullptr) return Ref::borrow(Py_None);
        if (JOIN_GET(tail)) return Ref::steal(_PyObject_GetAttrId(elem, &PyId_tail));
        return Ref::borrow(tail);
    }
    return Ref::steal(_PyObject_GetAttrId(elem, &PyId_tail));
}

// Prepares the child walk of elem in f: 1 when it has children, 0 when it has
// none, -1 on error. The frame owns what it holds; it is not yet pushed.
int Serializer::open_children(PyObject *elem, Frame &f) {
    // Starts from a blank frame, so on results 0 and -1 there is nothing for the caller to
    // release.
    f = Frame{};
    if (exact(elem)) {
        ElementExtra *extra = reinterpret_cast<ElementObject *>(elem)->extra;
        if (extra == nullptr || extra->length == 0) return 0;
        f.elem = Ref::borrow(elem).release();
        return 1;
    }
    Ref it = Ref::steal(PyObject_GetIter(elem));
    if (!it) return -1;
    // An iterator does not tell whether it is empty, yet the caller has to know before choosing
    // between an empty element and a start tag. The first child is therefore taken now and kept in
    // pending for next_child().
    PyObject *first = PyIter_Next(it.get());
    if (first == nullptr) return PyErr_Occurred() ? -1 : 0;
    f.elem = Ref::borrow(elem).release();
    f.iter = it.release();
    f.pending = first;
    return 1;
}

// 1 with child set, 0 when the children are done, -1 on error. The child list
// of an exact element is read afresh each time: Python code run since the
// last step may have changed it.
int Serializer::next_child(Frame &f, Ref &child) {
    // A null iter marks an exact element. The index is compared with the current length, so a list
    // that shrank in the meantime simply ends the loop.
    if (f.iter == nullptr) {
        ElementExtra *extra = reinterpret_cast<ElementObject *>(f.elem)->extra;
        if (extra == nullptr || f.index >= extra->length) return 0;
        child = Ref::borrow(extra->children[f.index++]);
        return 1;
    }
    // Hands over the child that open_children() took in advance; ownership moves from the frame to
    // child, and clearing the field keeps release_frame() from dropping it again.
    if (f.pending != nullptr) {
        child = Ref::steal(f.pending);
        f.pending = nullptr;
        return 1;
    }
    PyObject *next = PyIter_Next(f.iter);
    if (next == nullptr) return PyErr_Occurred() ? -1 : 0;
    child = Ref::steal(next);
    return 1;
}

// Calls f(key, value) for each attribute in stored order.
template <class F>
bool Serializer::for_each_attribute(PyObject *elem, F &&f) {
    Ref items;
    if (exact(elem)) {
        ElementExtra *extra = reinterpret_cast<ElementObject *>(elem)->extra;
        if (extra == nullptr || extra->attrib == nullptr) return true;
        Ref attrib = Ref::borrow(extra->attrib);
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
        items = Ref::steal(_PyObject_CallMethodIdNoArgs(attrib.get(), &PyId_items));
    } else {
        items = Ref::steal(_PyObject_CallMethodIdNoArgs(elem, &PyId_items));
    }
    if (!items) return false;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return false;
    // The loop ends on a null item, which means either exhaustion or an error raised by the
    // iterator; the PyErr_Occurred() test after the loop tells them apart.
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
        text = Ref::steal(_PyObject_GetAttrId(value, &PyId_text));
        if (!text) return false;
        if (!PyUnicode_Check(text.get())) return cannot_serialize(text.get());
    } else {
        return cannot_serialize(value);
    }
    if (PyUnicode_READY(text.get()) < 0) return false;
    if (PyUnicode_GET_LENGTH(text.get()) > 0) out = std::move(text);
    return true;
}

// ---------------------------------------------------------------- names

// The written form of a tag, attribute name or QName attribute value: a bare
// name as it is, "{uri}local" as prefix:local (or local for the default
// namespace, which attribute names never use).
Ref Serializer::qualify(PyObject *name, NameKind kind) {
    Ref text;
    if (PyUnicode_Check(name)) {
        text = Ref::borrow(name);
    } else if (is_qname(name)) {
        text = Ref::steal(_PyObject_GetAttrId(name, &PyId_text));
        if (!text) return {};
        if (!PyUnicode_Check(text.get())) {
            cannot_serialize(text.get());
            return {};
        }
    } else {
        cannot_serialize(name);
        return {};
    }
    // Legacy str objects have to be made ready before their length and characters can be read
    // through the macros below.
    if (PyUnicode_READY(text.get()) < 0) return {};
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
    if (n == 0 || PyUnicode_READ_CHAR(text.get(), 0) != '{') {
        // With a default namespace declared, an unprefixed tag would be read back as belonging to
        // it, so a tag without a namespace has no correct written form.
        if (kind == NameKind::Tag && default_ns_) {
            PyErr_SetString(PyExc_ValueError,
                            "cannot use non-qualified names with default_namespace option");
            return {};
        }
        return text;
    }
    // One cache per kind because the same universal name can be written differently. With u as
    // default namespace "{u}a" is "a" as a tag but "ns0:a" as an attribute, and "{}a" is accepted
    // as a value while it must raise as a tag.
    PyObject *cache = kind == NameKind::Tag    ? tag_names_.get()
                      : kind == NameKind::Attr ? attr_names_.get()
                                               : value_names_.get();
    if (PyObject *hit = PyDict_GetItemWithError(cache, text.get())) return Ref::borrow(hit);
    if (PyErr_Occurred()) return {};
    // The search starts after the opening brace; -2 is an error with an exception set, -1 means
    // there is no closing brace. For "{u}a" close is 2, the uri is characters 1 to 2 and the local
    // name starts at 3.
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
        // Attribute names are left out because an unprefixed attribute is in no namespace,
        // whatever default is declared.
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

// First walk: qualifies names without writing them. It must look at the same names as
// enter_markup(), so comments and processing instructions are skipped, and a node whose tag is
// None contributes its children but not its attributes. Plain str values need no prefix; QName
// values do.
bool Serializer::collect_namespaces(PyObject *root) {
    auto enter = [this](PyObject *elem, bool) -> bool {
        Ref tag = get_tag(elem);
        if (!tag) return false;
        if (tag.get() == st_->comment_tag || tag.get() == st_->pi_tag) return true;
        if (tag.get() != Py_None) {
            if (!qualify(tag.get(), NameKind::Tag)) return false;
            bool ok = for_each_attribute(elem, [this](PyObject *key, PyObject *value) {
                if (!qualify(key, NameKind::Attr)) return false;
                return !is_qname(value) || bool(qualify(value, NameKind::Value));
            });
            if (!ok) return false;
        }
        Frame f;
        int r = open_children(elem, f);
        // No children counts as success, an error as failure; there is no frame to leave in either
        // case.
        if (r <= 0) return r == 0;
        return push(f);
    };
    auto leave = [](Frame &) { return true; };
    return walk(root, enter, leave);
}

// Turns used_ into (prefix, uri) pairs sorted by prefix, so the order of declarations does not
// depend on where a namespace was first met. The default namespace enters with the prefix "" and
// therefore sorts first.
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

// Called inside an open start tag, after the element name. A pair ("ns0", "u") gives xmlns:ns0="u"
// and ("", "u") gives xmlns="u". The uri is escaped as an attribute value, while the prefix is a
// name and so Strict.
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

// ---------------------------------------------------------------- output

bool Serializer::emit(PyObject *s, Ctx ctx) {
    if (PyUnicode_READY(s) < 0) return false;
    size_t begin = out_.size();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const void *data = PyUnicode_DATA(s);
    bool ok;
    if (PyUnicode_IS_ASCII(s)) {
        ok = emit_ascii(static_cast<const char *>(data), static_cast<size_t>(n), ctx);
    } else {
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                ok = emit_wide(s, static_cast<const Py_UCS1 *>(data), n, ctx);
                break;
            case PyUnicode_2BYTE_KIND:
                ok = emit_wide(s, static_cast<const Py_UCS2 *>(data), n, ctx);
                break;
            default:
                ok = emit_wide(s, static_cast<const Py_UCS4 *>(data), n, ctx);
                break;
        }
    }
    if (!ok) return false;
    if (ctx == Ctx::Strict && mode_ == Mode::General && out_.size() > begin) {
        // Output that directly continues the last region extends it, which keeps the list short
        // and the regions apart from each other.
        if (!regions_.empty() && regions_.back().end == begin) {
            regions_.back().end = out_.size();
            return true;
        }
        return regions_.push(Region{begin, out_.size()});
    }
    return true;
}

// Copies unescaped runs in one piece. For "a<b" in text, the hit at index 1 writes "a" and "&lt;"
// and moves run to 2; the rest, "b", follows after the loop. ASCII needs no representability test
// in any mode.
bool Serializer::emit_ascii(const char *p, size_t n, Ctx ctx) {
    if (ctx == Ctx::Strict) return out_.put(p, n);
    const uint8_t *table = ctx == Ctx::Text ? TEXT_ESCAPES.data() : ATTR_ESCAPES.data();
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t e = table[static_cast<uint8_t>(p[i])];
        if (e == 0) continue;
        if (!out_.put(p + run, i - run) || !out_.put(ESCAPES[e], ESCAPE_LEN[e])) return false;
        run = i + 1;
    }
    return out_.put(p + run, n - run);
}

template <class CharT>
bool Serializer::emit_wide(PyObject *s, const CharT *p, Py_ssize_t n, Ctx ctx) {
    const uint8_t *table = ctx == Ctx::Text   ? TEXT_ESCAPES.data()
                           : ctx == Ctx::Attr ? ATTR_ESCAPES.data()
                                              : NO_ESCAPES.data();
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = p[i];
        // Enough for the longest single item: the reference "&#1114111;" takes 10 bytes plus the
        // NUL that snprintf adds, an escape at most 6 and a UTF-8 sequence 4. The check must come
        // before end() is read, since growing can move the block.
        if (!out_.ensure(16)) return false;
        char *w = out_.end();
        if (c < 0x80) {
            uint8_t e = table[c];
            if (e != 0) {
                memcpy(w, ESCAPES[e], ESCAPE_LEN[e]);
                out_.advance(ESCAPE_LEN[e]);
            } else {
                *w = static_cast<char>(c);
                out_.advance(1);
            }
        } else if (representable(c)) {
            out_.advance(put_utf8(w, c));
        } else if (ctx == Ctx::Strict) {
            return strict_error(s);
        } else {
            // The return value of snprintf leaves out the NUL, so the next write starts on top of
            // it.
            out_.advance(static_cast<size_t>(snprintf(w, 16, "&#%u;", static_cast<unsigned>(c))));
        }
    }
    return true;
}

// A name, comment or PI holds a character the output encoding lacks: the
// codec itself reports it.
bool Serializer::strict_error(PyObject *s) {
    Ref encoded =
        Ref::steal(PyUnicode_AsEncodedString(s, PyUnicode_AsUTF8(encoding_.get()), "strict"));
    if (!encoded && PyErr_Occurred()) return false;
    PyErr_Format(PyExc_ValueError, "cannot encode %R", s);
    return false;
}

// Called between steps of a walk, when the last item is complete. Without a sink it does nothing
// and the whole output stays in the buffer. One large step can exceed FLUSH_AT, so that is a
// threshold and not a limit on the size of a piece.
bool Serializer::maybe_flush() {
    if (sink_ == nullptr || out_.size() < FLUSH_AT) return true;
    Ref piece = make_piece(false);
    if (!piece) return false;
    // An incremental encoder may hold characters back and return nothing yet, so the sink is not
    // called with an empty piece.
    if ((PyBytes_Check(piece.get()) && PyBytes_GET_SIZE(piece.get()) == 0) ||
        (PyUnicode_Check(piece.get()) && PyUnicode_GET_LENGTH(piece.get()) == 0))
        return true;
    return Ref::steal(PyObject_CallOneArg(sink_, piece.get())).get() != nullptr;
}

// Turns the buffer into one output piece and empties it.
Ref Serializer::make_piece(bool final) {
    Ref piece;
    switch (mode_) {
        case Mode::Unicode:
            piece = Ref::steal(PyUnicode_DecodeUTF8(
                out_.data(), static_cast<Py_ssize_t>(out_.size()), "surrogatepass"));
            break;
        case Mode::Utf8:
        case Mode::Ascii:
            piece = Ref::steal(
                PyBytes_FromStringAndSize(out_.data(), static_cast<Py_ssize_t>(out_.size())));
            break;
        case Mode::General: {
            Ref text = Ref::steal(PyUnicode_DecodeUTF8(
                out_.data(), static_cast<Py_ssize_t>(out_.size()), "surrogatepass"));
            if (!text) break;
            // Regions hold byte offsets of the buffer; the codec reports char
            // offsets of the decoded text.
            size_t byte = 0, chars = 0;
            const char *b = out_.data();
            for (size_t i = 0; i < regions_.size(); i++) {
                // One pass serves all edges because they ascend. A byte of the form 10xxxxxx
                // continues a character and is not counted. If the buffer is é, <, ü, the region
                // of ü is bytes 3 to 5 and becomes characters 2 to 3.
                for (size_t *edge : {&regions_[i].begin, &regions_[i].end}) {
                    for (; byte < *edge; byte++)
                        if ((static_cast<uint8_t>(b[byte]) & 0xC0) != 0x80) chars++;
                    *edge = chars;
                }
            }
            piece = encode_general(text.get(), final);
            break;
        }
    }
    out_.clear();
    regions_.clear();
    return piece;
}

// Encodes text with the codec while the charref handler can see the regions.
Ref Serializer::encode_general(PyObject *text, bool final) {
    PyObject *dict = PyThreadState_GetDict();
    if (dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no thread state for encoding");
        return {};
    }
    // Both ctx and the text it points to must outlive the encoding call; the dict entry that leads
    // to them is taken out or replaced below, before this function returns.
    EncodeContext ctx{text, regions_.data(), regions_.size()};
    Ref capsule = Ref::steal(PyCapsule_New(&ctx, "xml.sylvex._writer.context", nullptr));
    if (!capsule) return {};
    // Contexts nest (a codec written in Python may serialize again): keep the
    // outer one and put it back afterwards.
    Ref key = Ref::borrow(st_->context_key);
    Ref previous = Ref::borrow(PyDict_GetItemWithError(dict, key.get()));
    if (!previous && PyErr_Occurred()) return {};
    if (PyDict_SetItem(dict, key.get(), capsule.get()) < 0) return {};
    Ref result;
    // The incremental encoder keeps its state between pieces, so a codec such as utf-16 writes its
    // byte order mark once and not for each piece. Without a sink the text is encoded in one go.
    if (encoder_) {
        result = Ref::steal(
            _PyObject_CallMethodId(encoder_.get(), &PyId_encode, "Oi", text, final ? 1 : 0));
    } else {
        result = Ref::steal(
            PyUnicode_AsEncodedString(text, PyUnicode_AsUTF8(encoding_.get()), CHARREF_ERRORS));
    }
    PyObject *type, *value, *tb;
    // A failed encoding leaves an exception set. It is put aside while the dict is changed, since
    // those calls should not run with one pending, and an error of the cleanup must not replace
    // it.
    PyErr_Fetch(&type, &value, &tb);
    int restored = previous ? PyDict_SetItem(dict, key.get(), previous.get())
                            : PyDict_DelItem(dict, key.get());
    if (restored < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    // A codec can return another type, and make_piece() hands the result on as bytes, so this is
    // checked here.
    if (result && !PyBytes_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "encoder did not return bytes (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
        return {};
    }
    return result;
}

// ---------------------------------------------------------------- walks

// Only every PATH_SAMPLE-th level of the path joins path_: a cycle of L
// elements repeats the same element at two sampled levels PATH_SAMPLE * L
// apart, so it is still caught, while deep trees skip most of the set work.
constexpr size_t PATH_SAMPLE = 64;

// Takes ownership of f in all cases: on success the stack holds it and f is blanked, on failure it
// is released. The frame's reference to elem also keeps the address in path_ from being reused for
// another object.
bool Serializer::push(Frame &f) {
    bool sampled = frames_.size() % PATH_SAMPLE == 0;
    // A sampled element that is already in the set is its own ancestor. For a cycle of 3 elements
    // starting at the root, levels 64 and 128 hold the other two, and level 192, a multiple of
    // both 64 and 3, meets the root again and raises. The same element used twice side by side is
    // fine, because its entry is erased when its frame is popped.
    int added = sampled ? path_.insert(f.elem) : 1;
    if (added <= 0) {
        if (added == 0)
            PyErr_SetString(PyExc_ValueError, "cannot serialize an element that contains itself");
        release_frame(f);
        return false;
    }
    if (!frames_.push(f)) {
        if (sampled) path_.erase(f.elem);
        release_frame(f);
        return false;
    }
    f = Frame{};
    return true;
}

// Visits root and its subtree in document order without recursion: enter
// runs for each node and pushes a frame when it wants the node's children;
// leave runs when a pushed node's children are done.
template <class Enter, class Leave>
bool Serializer::walk(PyObject *root, Enter &&enter, Leave &&leave) {
    // The root's enter gets raw = false. If it pushes no frame, the node has been dealt with
    // completely, tail included in the writing walks, and the loop does not run.
    if (!enter(root, false)) return false;
    while (!frames_.empty()) {
        Ref child;
        int r = next_child(frames_.back(), child);
        if (r < 0) return false;
        if (r == 0) {
            // Copies the record out and pops it, which makes f the owner. The size is then what it
            // was when push() tested it, so the same modulus decides whether the element is in
            // path_: a frame pushed at size 64 is popped back to size 64.
            Frame f = frames_.back();
            frames_.pop();
            if (frames_.size() % PATH_SAMPLE == 0) path_.erase(f.elem);
            bool ok = leave(f);
            release_frame(f);
            if (!ok) return false;
        } else if (!enter(child.get(), frames_.back().raw)) {
            // child keeps the node alive until the end of this round, which matters for nodes made
            // by an iterator. The raw flag is passed by value, since enter may push and move the
            // frame array.
            return false;
        }
        if (!maybe_flush()) return false;
    }
    return true;
}

// Tails follow the end tag and so belong to the parent's content; raw is therefore the parent's
// state. Below a script element in html, even the tail of a child is written unescaped.
bool Serializer::write_tail(PyObject *elem, bool raw) {
    Ref tail = get_tail(elem);
    if (!tail) return false;
    Ref value;
    if (!text_value(tail.get(), value)) return false;
    return !value || emit(value.get(), raw ? Ctx::Strict : Ctx::Text);
}

// Writes one attribute with a leading space. Values do not go through text_value(), so an empty
// str still gives a="" and None is refused with a TypeError.
bool Serializer::write_attribute(PyObject *key, PyObject *value) {
    Ref name = qualify(key, NameKind::Attr);
    if (!name) return false;
    Ref written;
    if (is_qname(value)) {
        written = qualify(value, NameKind::Value);
        if (!written) return false;
    } else if (PyUnicode_Check(value)) {
        written = Ref::borrow(value);
    } else {
        return cannot_serialize(value);
    }
    return out_.put(" ") && emit(name.get(), Ctx::Strict) && out_.put("=\"") &&
           emit(written.get(), Ctx::Attr) && out_.put("\"");
}

// Void elements and raw-text elements of the html method, by written name.
void html_kind(PyObject *name, bool &is_void, bool &is_raw) {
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

// Writes a node up to the point where its children begin. A node without children is finished
// here, including end tag and tail; otherwise a frame is pushed and leave_markup() does the rest.
// raw tells whether the surrounding content is unescaped.
bool Serializer::enter_markup(PyObject *elem, bool raw) {
    Ref tag = get_tag(elem);
    if (!tag) return false;
    Ref text;
    // Comments and processing instructions are recognised by identity with the tag objects given
    // to writer_setup(). Their content is written without escapes, and their children are not
    // visited.
    if (tag.get() == st_->comment_tag || tag.get() == st_->pi_tag) {
        bool comment = tag.get() == st_->comment_tag;
        Ref t = get_text(elem);
        if (!t || !text_value(t.get(), text)) return false;
        if (!out_.put(comment ? "<!--" : "<?", comment ? 4 : 2)) return false;
        if (text && !emit(text.get(), Ctx::Strict)) return false;
        if (!out_.put(comment ? "-->" : "?>", comment ? 3 : 2)) return false;
        return write_tail(elem, raw);
    }
    Frame f;
    if (tag.get() == Py_None) {
        // Transparent: only its text and children (and its tail).
        Ref t = get_text(elem);
        if (!t || !text_value(t.get(), text)) return false;
        if (text && !emit(text.get(), raw ? Ctx::Strict : Ctx::Text)) return false;
        int r = open_children(elem, f);
        if (r < 0) return false;
        if (r > 0) {
            f.raw = f.tail_raw = raw;
            return push(f);
        }
        return write_tail(elem, raw);
    }
    Ref name = qualify(tag.get(), NameKind::Tag);
    if (!name) return false;
    bool html = method_ == Method::Html, is_void = false, is_raw = false;
    if (html) html_kind(name.get(), is_void, is_raw);
    if (!out_.put("<") || !emit(name.get(), Ctx::Strict)) return false;
    // The declarations have to come inside the start tag, before ">" is written, and
    // open_elements_ must still be zero, which is why it is raised at the end of this function.
    if (open_elements_ == 0 && !write_declarations()) return false;
    if (!for_each_attribute(elem,
                            [this](PyObject *k, PyObject *v) { return write_attribute(k, v); }))
        return false;
    // Text and children are read before the start tag is closed, because whether there are any
    // decides between ">" and " />".
    Ref t = get_text(elem);
    if (!t || !text_value(t.get(), text)) return false;
    bool inner_raw = raw || is_raw;
    Ctx text_ctx = inner_raw ? Ctx::Strict : Ctx::Text;
    int r = open_children(elem, f);
    if (r < 0) return false;
    if (r > 0) {
        if (!out_.put(">") || (text && !emit(text.get(), text_ctx))) {
            // The frame is not on the stack yet and Frame has no destructor, so its references
            // must be dropped by hand on this path.
            release_frame(f);
            return false;
        }
        // A null name tells leave_markup() to write no end tag, as for an html void element that
        // has children all the same.
        if (!is_void) f.name = name.release();
        f.raw = inner_raw;
        // Children see inner_raw and the tail sees raw: for a script element in ordinary content,
        // what is inside is unescaped while the text after its end tag is escaped again.
        f.tail_raw = raw;
        f.element = true;
        if (!push(f)) return false;
        open_elements_++;
        return true;
    }
    bool ok;
    // In html an empty element that is not void still gets a separate end tag, and short_empty_ is
    // not consulted. In xml, text forces the long form, and without text short_empty_ chooses
    // between " />" and "></name>".
    if (html) {
        ok = out_.put(">") && (!text || emit(text.get(), text_ctx)) &&
             (is_void || (out_.put("</") && emit(name.get(), Ctx::Strict) && out_.put(">")));
    } else if (text) {
        ok = out_.put(">") && emit(text.get(), text_ctx) && out_.put("</") &&
             emit(name.get(), Ctx::Strict) && out_.put(">");
    } else if (short_empty_) {
        ok = out_.put(" />");
    } else {
        ok = out_.put("></") && emit(name.get(), Ctx::Strict) && out_.put(">");
    }
    return ok && write_tail(elem, raw);
}

// Counterpart of enter_markup() for a pushed frame. The count drops before the tail is written, so
// below a root whose tag is None the next sibling element is outermost again and gets its
// declarations.
bool Serializer::leave_markup(Frame &f) {
    if (f.element) open_elements_--;
    if (f.name && (!out_.put("</") || !emit(f.name, Ctx::Strict) || !out_.put(">"))) return false;
    return write_tail(f.elem, f.tail_raw);
}

// Text method: writes text, then children, then tail, without escapes. Being Strict, a character
// the encoding lacks raises here instead of turning into a reference, which would be meaningless
// in plain text.
bool Serializer::enter_text(PyObject *elem) {
    Ref t = get_text(elem);
    Ref text;
    if (!t || !text_value(t.get(), text)) return false;
    if (text && !emit(text.get(), Ctx::Strict)) return false;
    Frame f;
    int r = open_children(elem, f);
    if (r < 0) return false;
    if (r > 0) return push(f);
    return write_tail(elem, true);
}

// Checks the options and sets up the caches; it has to succeed before any output. The argument
// sink is kept as a borrowed pointer, so the caller must hold it for as long as the Serializer
// exists.
bool Serializer::configure(PyObject *encoding, PyObject *method, PyObject *default_ns,
                           PyObject *short_empty, PyObject *sink) {
    if (!PyUnicode_Check(encoding)) return cannot_serialize(encoding);
    encoding_ = Ref::borrow(encoding);
    const char *enc = PyUnicode_AsUTF8(encoding);
    if (enc == nullptr) return false;
    if (PyOS_stricmp(enc, "unicode") == 0) {
        mode_ = Mode::Unicode;
    } else {
        // The codec registry is asked for its canonical name, so that spellings such as "UTF8" or
        // "us-ascii" also take the native path. An unknown encoding fails here, before the sink
        // has been called.
        Ref info = Ref::steal(_PyCodec_Lookup(enc));
        if (!info) return false;
        Ref name = Ref::steal(PyObject_GetAttrString(info.get(), "name"));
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
        // An empty string counts as no default namespace, leaving default_ns_ null.
        if (PyUnicode_GetLength(default_ns) > 0) default_ns_ = Ref::borrow(default_ns);
    }
    int se = PyObject_IsTrue(short_empty);
    if (se < 0) return false;
    short_empty_ = se != 0;
    if (sink != Py_None) {
        sink_ = sink;
        // Just General needs an encoder object: in the other modes pieces are independent of each
        // other and can be joined as they are.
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

// Runs before the first walk, so the text lands at the start of the output. It is written
// unescaped, and the caller supplies any line break it wants after it.
bool Serializer::write_declaration(PyObject *declaration) {
    if (declaration == Py_None) return true;
    if (!PyUnicode_Check(declaration)) return cannot_serialize(declaration);
    return emit(declaration, Ctx::Strict);
}

// Without a sink the output is left in the buffer for result(). With one, the last piece is made
// even when the buffer is empty, since an incremental encoder may still have to finish; an empty
// result is not passed on.
bool Serializer::run(PyObject *root) {
    bool ok;
    if (method_ == Method::Text) {
        ok = walk(
            root, [this](PyObject *elem, bool) { return enter_text(elem); },
            [this](Frame &f) { return write_tail(f.elem, true); });
    } else {
        // The declarations must be complete before the writing walk starts, because they go into
        // its first start tag.
        if (!collect_namespaces(root) || !prepare_declarations()) return false;
        ok = walk(
            root, [this](PyObject *elem, bool raw) { return enter_markup(elem, raw); },
            [this](Frame &f) { return leave_markup(f); });
    }
    if (!ok || sink_ == nullptr) return ok;
    Ref piece = make_piece(true);
    if (!piece) return false;
    if ((PyBytes_Check(piece.get()) && PyBytes_GET_SIZE(piece.get()) == 0) ||
        (PyUnicode_Check(piece.get()) && PyUnicode_GET_LENGTH(piece.get()) == 0))
        return true;
    return Ref::steal(PyObject_CallOneArg(sink_, piece.get())).get() != nullptr;
}

// ---------------------------------------------------------------- module

PyObject *writer_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("serialize", nargs, 7, 7)) return nullptr;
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

// Checks its arguments before storing any, so a refused call leaves the earlier setup in place. It
// may be called again, and replace_field() then drops the old objects. The namespace map is kept
// as the same dict and not copied, so later registrations are seen by later calls.
PyObject *writer_setup(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (!_PyArg_CheckPositional("_setup", nargs, 4, 4)) return nullptr;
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

// Codec error handler: characters of text and attribute values become
// decimal character references; inside a Strict region the codec's own
// error stands.
PyObject *writer_charref_errors(PyObject *, PyObject *exc) {
    auto reraise = [exc]() -> PyObject * {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        return nullptr;
    };
    if (!PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject *>(PyExc_UnicodeEncodeError))) {
        if (PyExceptionInstance_Check(exc)) return reraise();
        PyErr_Format(PyExc_TypeError, "don't know how to handle %.200s in error callback",
                     Py_TYPE(exc)->tp_name);
        return nullptr;
    }
    Py_ssize_t start, end;
    if (PyUnicodeEncodeError_GetStart(exc, &start) < 0 ||
        PyUnicodeEncodeError_GetEnd(exc, &end) < 0)
        return nullptr;
    Ref object = Ref::steal(PyUnicodeEncodeError_GetObject(exc));
    if (!object) return nullptr;
    WriterState *st = writer_state();
    if (st == nullptr) return nullptr;
    PyObject *dict = PyThreadState_GetDict();
    PyObject *capsule = dict ? PyDict_GetItemWithError(dict, st->context_key) : nullptr;
    // No context in this thread means that someone else used the handler by its name; there are no
    // regions to consult, so the original error stands.
    if (capsule == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        return reraise();
    }
    auto *ctx =
        static_cast<EncodeContext *>(PyCapsule_GetPointer(capsule, "xml.sylvex._writer.context"));
    if (ctx == nullptr) return nullptr;
    if (object.get() != ctx->text) {
        // Offsets are only meaningful in the text being encoded.
        int same = PyObject_RichCompareBool(object.get(), ctx->text, Py_EQ);
        if (same < 0) return nullptr;
        if (!same) return reraise();
    }
    if (start < 0 || end > PyUnicode_GET_LENGTH(object.get()) || start >= end) return reraise();
    // First region that ends after start.
    size_t lo = 0, hi = ctx->count;
    // Binary search over the ascending ends. If lo reaches count, no Strict output follows start
    // and the whole range may be replaced.
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (ctx->regions[mid].end <= static_cast<size_t>(start))
            lo = mid + 1;
        else
            hi = mid;
    }
    Py_ssize_t stop = end;
    if (lo < ctx->count) {
        const Region &r = ctx->regions[lo];
        // The region found ends after start, so beginning at or before it means that the character
        // at start is inside: a name, comment or raw content, where a reference would not be
        // understood as one.
        if (r.begin <= static_cast<size_t>(start)) return reraise();
        // Replaces just the part before the region. For an error range 3 to 8 and a region
        // beginning at 6, characters 3, 4 and 5 become references and the codec resumes at 6; if
        // that character fails too, the next call finds it inside the region and raises.
        if (r.begin < static_cast<size_t>(stop)) stop = static_cast<Py_ssize_t>(r.begin);
    }
    Buffer refs;
    for (Py_ssize_t i = start; i < stop; i++) {
        if (!refs.ensure(16)) return nullptr;
        unsigned c = PyUnicode_READ_CHAR(object.get(), i);
        refs.advance(static_cast<size_t>(snprintf(refs.end(), 16, "&#%u;", c)));
    }
    // The replacement is returned as str, so the codec encodes the reference itself in the target
    // encoding.
    Ref replacement =
        Ref::steal(PyUnicode_FromStringAndSize(refs.data(), static_cast<Py_ssize_t>(refs.size())));
    if (!replacement) return nullptr;
    // The O format takes its own reference, so the Ref may release its one on return.
    return Py_BuildValue("(On)", replacement.get(), stop);
}

// Must stay static: the function object made from it in PyInit__writer keeps a pointer to this
// record.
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

// Shows the collector the references held in the state, which may lead back to the module through
// the QName class or the namespace dict. The list must match the one in writer_clear().
int writer_traverse(PyObject *module, visitproc visit, void *arg) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    Py_VISIT(st->element_type);
    Py_VISIT(st->comment_tag);
    Py_VISIT(st->pi_tag);
    Py_VISIT(st->qname_type);
    Py_VISIT(st->namespace_map);
    Py_VISIT(st->context_key);
    return 0;
}

// Leaves the fields null, so running it a second time, from the collector and then from
// writer_free(), does nothing more.
int writer_clear(PyObject *module) {
    auto *st = static_cast<WriterState *>(PyModule_GetState(module));
    if (st == nullptr) return 0;
    Py_CLEAR(st->element_type);
    Py_CLEAR(st->comment_tag);
    Py_CLEAR(st->pi_tag);
    Py_CLEAR(st->qname_type);
    Py_CLEAR(st->namespace_map);
    Py_CLEAR(st->context_key);
    return 0;
}

void writer_free(void *module) {
    writer_clear(static_cast<PyObject *>(module));
}

// Fills the fields by name from a zeroed record. m_size makes the interpreter allocate a
// WriterState with each module, and its fields start out null, which the clear function and the
// setup checks rely on.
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

}  // namespace

PyMODINIT_FUNC PyInit__writer(void) {
    // A second initialisation returns the module already registered with the interpreter, with a
    // new reference because the caller takes ownership of the result.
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
        // The new reference goes straight into the state, so on the error returns below it is
        // released along with the module by writer_free(). The _sylvex module itself is needed
        // just inside this block.
        st->element_type = PyObject_GetAttrString(sylvex.get(), "Element");
        if (st->element_type == nullptr) return nullptr;
        if (!PyType_Check(st->element_type)) {
            PyErr_SetString(PyExc_ImportError, "_sylvex.Element is not a type");
            return nullptr;
        }
    }
    st->context_key = PyUnicode_InternFromString("xml.sylvex._writer.context");
    if (st->context_key == nullptr) return nullptr;
    Ref handler = Ref::steal(PyCFunction_NewEx(&charref_def, nullptr, nullptr));
    // Registration comes before the module is returned because configure() and encode_general()
    // name this handler to the codecs. The registry holds its own reference, so the local one can
    // go.
    if (!handler || PyCodec_RegisterError(CHARREF_ERRORS, handler.get()) < 0) return nullptr;
    return module.release();
}
