// Escaping, the output buffer and its encoding.
#include "writer.h"

namespace writer {

// Turns strings into escaped UTF-8 in one buffer, and that buffer into the pieces handed to the
// sink. emit picks an escape table by context and copies the string; a character the output cannot
// hold becomes a decimal reference, or an error where markup allows no reference. In General mode
// the codec runs only when make_piece empties the buffer, so emit records the stretches that must
// stay free of references, and the codec error handler finds them through the thread's dict.
// Callers set the current place before emitting, because error messages are built from it.
constexpr const char *ESCAPES[] = {"",       "&amp;", "&lt;",  "&gt;",
                                   "&quot;", "&#10;", "&#13;", "&#09;"};
// Runs parallel to ESCAPES and gives each length without the terminator: entry 4, "&quot;", is 6
// bytes. Both arrays must change together, and a new entry must not take the index used by
// NOT_XML.
constexpr uint8_t ESCAPE_LEN[] = {0, 5, 4, 4, 6, 5, 5, 5};
// Table mark of a character that XML 1.0 cannot carry, even as a reference.
constexpr uint8_t NOT_XML = 8;

// A carriage return is escaped in text as well: read back raw, it would
// become a line feed.
constexpr std::array<uint8_t, 128> make_escape_table(bool escape, bool attr, bool check) {
    std::array<uint8_t, 128> t{};
    // Tab, line feed and carriage return stay unmarked here because XML allows them; the steps
    // below may still give them an escape.
    if (check)
        for (uint8_t c = 0; c < 0x20; c++)
            if (c != '\t' && c != '\n' && c != '\r') t[c] = NOT_XML;
    if (escape) {
        t['&'] = 1;
        t['<'] = 2;
        t['>'] = 3;
        t['\r'] = 6;
    }
    if (attr) {
        t['"'] = 4;
        t['\n'] = 5;
        t['\t'] = 7;
    }
    return t;
}
constexpr std::array<uint8_t, 128> TEXT_ESCAPES = make_escape_table(true, false, true);
constexpr std::array<uint8_t, 128> ATTR_ESCAPES = make_escape_table(true, true, true);
constexpr std::array<uint8_t, 128> STRICT_CHECKS = make_escape_table(false, false, true);
constexpr std::array<uint8_t, 128> NO_ESCAPES{};

// Characters outside XML 1.0's Char production.
inline bool not_xml_char(Py_UCS4 c) {
    // The table has only 128 entries, so it is indexed just for control characters; larger values
    // are compared by range.
    return c < 0x20 ? STRICT_CHECKS[c] != 0
                    : (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF;
}

const uint8_t *Serializer::table_for(Ctx ctx) const {
    // The all-zero table means that every ASCII character is copied as it stands. Names take this
    // path because qualify has already checked them.
    if (!check_ || ctx == Ctx::Name) return NO_ESCAPES.data();
    return ctx == Ctx::Text   ? TEXT_ESCAPES.data()
           : ctx == Ctx::Attr ? ATTR_ESCAPES.data()
                              : STRICT_CHECKS.data();
}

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
    // Text and attribute values get no region, since the error handler may replace their
    // characters with references.
    if ((ctx == Ctx::Strict || ctx == Ctx::Name) && mode_ == Mode::General && out_.size() > begin) {
        // A region that starts where the last one ended extends it: [5, 8) followed by [8, 10)
        // becomes [5, 10). Regions thus stay sorted and disjoint, which both the offset conversion
        // in make_piece and the binary search in the error handler rely on.
        if (!regions_.empty() && regions_.back().end == begin) {
            regions_.back().end = out_.size();
            return true;
        }
        return regions_.push(Region{begin, out_.size()});
    }
    return true;
}

bool Serializer::emit_ascii(const char *p, size_t n, Ctx ctx) {
    if (ctx == Ctx::Name || (!check_ && ctx == Ctx::Strict)) return out_.put(p, n);
    const uint8_t *table = table_for(ctx);
    // run marks the first byte not yet written, so plain stretches are copied in one call. For
    // "a<b" in text, the "<" at index 1 writes "a" and "&lt;" and sets run to 2; the last put
    // writes "b".
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t e = table[static_cast<uint8_t>(p[i])];
        if (e == 0) continue;
        if (e == NOT_XML) return bad_char(static_cast<Py_UCS4>(p[i]));
        if (!out_.put(p + run, i - run) || !out_.put(ESCAPES[e], ESCAPE_LEN[e])) return false;
        run = i + 1;
    }
    return out_.put(p + run, n - run);
}

// Characters are written in blocks with room for the longest form of each
// (a character reference: 16 bytes), so that the loop asks for room once a
// block. Below U+D800 a character beyond ASCII is always XML and, unless
// the output is ASCII, written as it is.
constexpr Py_ssize_t WIDE_BLOCK = 1024;

template <class CharT>
bool Serializer::emit_wide(PyObject *s, const CharT *p, Py_ssize_t n, Ctx ctx) {
    const uint8_t *table = table_for(ctx);
    const Py_UCS4 direct = mode_ == Mode::Ascii ? 0x80 : 0xD800;
    for (Py_ssize_t i = 0; i < n;) {
        Py_ssize_t stop = n - i > WIDE_BLOCK ? i + WIDE_BLOCK : n;
        if (!out_.ensure(static_cast<size_t>(stop - i) * 16)) return false;
        char *const start = out_.end();
        char *w = start;
        bool ok = true;
        for (; i < stop; i++) {
            Py_UCS4 c = p[i];
            if (c < 0x80) {
                uint8_t e = table[c];
                if (e == 0) {
                    *w++ = static_cast<char>(c);
                    continue;
                }
                if (e == NOT_XML) {
                    ok = bad_char(c);
                    break;
                }
                memcpy(w, ESCAPES[e], ESCAPE_LEN[e]);
                w += ESCAPE_LEN[e];
            } else if (c < direct) {
                w += put_utf8(w, c);
            } else if (check_ && ctx != Ctx::Name && not_xml_char(c)) {
                ok = bad_char(c);
                break;
            } else if (representable(c)) {
                w += put_utf8(w, c);
            } else if (ctx == Ctx::Strict || ctx == Ctx::Name) {
                ok = strict_error(s);
                break;
            } else {
                w += snprintf(w, 16, "&#%u;", static_cast<unsigned>(c));
            }
        }
        out_.advance(static_cast<size_t>(w - start));
        if (!ok) return false;
    }
    return true;
}

// A character XML cannot carry: the error names it and where it was met.
bool Serializer::bad_char(Py_UCS4 c) {
    // Reading the tag or text for the message can itself fail; that error is then the one
    // reported.
    Ref where = describe_place();
    if (!where) return false;
    char code[16];
    snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    PyErr_Format(PyExc_ValueError, "character %s is not allowed in XML (in %U)", code, where.get());
    return false;
}

// A value that is not text: the error names it and where it was met.
bool Serializer::bad_value(PyObject *value) {
    Ref where = describe_place();
    if (!where) return false;
    PyErr_Format(PyExc_TypeError, "cannot serialize %R (type %s) in %U", value,
                 short_type_name(Py_TYPE(value)), where.get());
    return false;
}

// Where the output is, for error messages: "text of element 'a'" and the like.
Ref Serializer::describe_place() {
    if (place_ == Place::Other || place_node_ == nullptr)
        return Ref::steal(PyUnicode_FromString("the output"));
    if (place_ == Place::Uri)
        return Ref::steal(PyUnicode_FromFormat("namespace URI %R", place_node_));
    Ref tag = get_tag(place_node_);
    if (!tag) return {};
    // A comment or PI is named by its text, for its tail too: its tag is a function.
    bool comment = tag.get() == st_->comment_tag;
    bool markup = comment || tag.get() == st_->pi_tag;
    if (place_ == Place::Text && markup)
        return Ref::steal(PyUnicode_FromString(comment ? "a comment" : "a processing instruction"));
    if (place_ == Place::Comment || place_ == Place::Pi || (place_ == Place::Tail && markup)) {
        Ref text = get_text(place_node_);
        if (!text) return {};
        return Ref::steal(PyUnicode_FromFormat("%s%s %R", place_ == Place::Tail ? "tail of " : "",
                                               comment ? "comment" : "processing instruction",
                                               text.get()));
    }
    if (place_ == Place::Attr)
        return Ref::steal(
            PyUnicode_FromFormat("attribute %R of element %R", place_key_, tag.get()));
    return Ref::steal(PyUnicode_FromFormat("%s of element %R",
                                           place_ == Place::Tail ? "tail" : "text", tag.get()));
}

// A name, comment or PI holds a character the output encoding lacks: the
// codec itself reports it.
bool Serializer::strict_error(PyObject *s) {
    Ref encoded =
        Ref::steal(PyUnicode_AsEncodedString(s, PyUnicode_AsUTF8(encoding_.get()), "strict"));
    if (!encoded && PyErr_Occurred()) return false;
    // If the codec accepts the string after all, no exception is pending, yet the caller is told
    // of failure; this sets one.
    PyErr_Format(PyExc_ValueError, "cannot encode %R", s);
    return false;
}

bool Serializer::maybe_flush() {
    return sink_ == nullptr || out_.size() < FLUSH_AT || send_piece(false);
}

// Hands the buffer to the sink as one piece; an empty piece is not written.
bool Serializer::send_piece(bool final) {
    Ref piece = make_piece(final);
    if (!piece) return false;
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
            // byte and chars only move forward, so all regions are converted in one pass, in
            // place. Continuation bytes are not counted: in "<é>" the region of bytes [1, 3)
            // becomes characters [1, 2).
            for (size_t i = 0; i < regions_.size(); i++) {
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
    // The buffer and its regions are cleared together, even after a failure, because the offsets
    // have no meaning without those bytes.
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
    // The context lives on this stack frame and the capsule only points to it, so the dict entry
    // must be replaced or removed before returning.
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
    if (encoder_) {
        Ref flag = Ref::steal(PyLong_FromLong(final ? 1 : 0));
        // If the flag could not be created, result stays empty and the code still goes on to the
        // cleanup below.
        if (flag) result = Ref::steal(call_named(encoder_.get(), name_encode, text, flag.get()));
    } else {
        result = Ref::steal(
            PyUnicode_AsEncodedString(text, PyUnicode_AsUTF8(encoding_.get()), CHARREF_ERRORS));
    }
    PyObject *type, *value, *tb;
    // The codec's exception is set aside while the dict is changed, then put back, so that a
    // failure in the cleanup cannot hide it.
    PyErr_Fetch(&type, &value, &tb);
    int restored = previous ? PyDict_SetItem(dict, key.get(), previous.get())
                            : PyDict_DelItem(dict, key.get());
    if (restored < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (result && !PyBytes_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "encoder did not return bytes (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
        return {};
    }
    return result;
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
    // Without a context, the handler was called outside encode_general on this thread, so nothing
    // tells which characters may be replaced.
    if (capsule == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        return reraise();
    }
    auto *ctx =
        static_cast<EncodeContext *>(PyCapsule_GetPointer(capsule, "xml.sylvex._writer.context"));
    if (ctx == nullptr) return nullptr;
    // A codec may pass on an equal copy of the text; its character offsets are the same, so it is
    // accepted.
    if (object.get() != ctx->text) {
        // Offsets are only meaningful in the text being encoded.
        int same = PyObject_RichCompareBool(object.get(), ctx->text, Py_EQ);
        if (same < 0) return nullptr;
        if (!same) return reraise();
    }
    if (start < 0 || end > PyUnicode_GET_LENGTH(object.get()) || start >= end) return reraise();
    // First region that ends after start.
    size_t lo = 0, hi = ctx->count;
    // With regions [2, 5) and [9, 12) and start 5, the search gives the second, as the end is
    // exclusive. An error range of 5 to 10 is then cut to stop at 9.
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
        // The failing character lies inside the region, where a reference would be read as literal
        // text or break the markup.
        if (r.begin <= static_cast<size_t>(start)) return reraise();
        if (r.begin < static_cast<size_t>(stop)) stop = static_cast<Py_ssize_t>(r.begin);
    }
    Buffer refs;
    for (Py_ssize_t i = start; i < stop; i++) {
        if (!refs.ensure(16)) return nullptr;
        unsigned c = PyUnicode_READ_CHAR(object.get(), i);
        refs.advance(static_cast<size_t>(snprintf(refs.end(), 16, "&#%u;", c)));
    }
    Ref replacement =
        Ref::steal(PyUnicode_FromStringAndSize(refs.data(), static_cast<Py_ssize_t>(refs.size())));
    if (!replacement) return nullptr;
    // The codec resumes at stop, which may lie before end. If the character there fails too, the
    // handler is called again with a start inside the region and raises the error.
    return Py_BuildValue("(On)", replacement.get(), stop);
}

}  // namespace writer
