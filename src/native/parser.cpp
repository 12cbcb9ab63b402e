// XML parser: Expat access, the parser record, the callbacks, initialisation,
// feeding and error reporting.
#include "parser.h"

#include <climits>
#include <cmath>
#include <structmember.h>

#include "args.h"
#include "builder.h"
#include "element.h"
#include "faithful.h"
#include "module.h"

// Input reaches Expat in pieces of this size: _parse_whole reads a file in
// pieces of this many units, and a longer buffer is handed over in pieces of
// this many bytes. Expat copies what it is given into a buffer of its own,
// and the amplification budget grows with each piece read.
static constexpr int INPUT_PIECE = 64 * 1024;

static const char NOT_INITIALISED[] = "XMLParser.__init__() wasn't called";
static const char ALREADY_PARSING[] = "XMLParser is already parsing";
static const char STR_AFTER_BYTES[] =
    "a str piece may follow bytes only where the bytes are read as UTF-8";

// Kinds of input, fixed by the first non-empty piece.
enum : char { INPUT_NONE, INPUT_BYTES, INPUT_STR };

static PyObject *call1(PyObject *func, PyObject *a) {
    return PyObject_CallOneArg(func, a);
}

static PyObject *call2(PyObject *func, PyObject *a, PyObject *b) {
    PyObject *args[2] = {a, b};
    return PyObject_Vectorcall(func, args, 2, nullptr);
}

static PyObject *call3(PyObject *func, PyObject *a, PyObject *b, PyObject *c) {
    PyObject *args[3] = {a, b, c};
    return PyObject_Vectorcall(func, args, 3, nullptr);
}

// ---------------------------------------------------------------------------
// Parse error reporting

void expat_set_error(enum XML_Error code, XML_Size line, XML_Size column, const char *message,
                     PyObject *ModuleState::*cls) {
    ModuleState *st = sylvex_get_state();
    if (st == nullptr) return;
    if (message == nullptr) message = expat_capi->ErrorString(code);
    Ref text = Ref::steal(PyUnicode_FromFormat("%s: line %zd, column %zd", message,
                                               static_cast<Py_ssize_t>(line),
                                               static_cast<Py_ssize_t>(column)));
    if (!text) return;
    Ref error = Ref::steal(PyObject_CallOneArg(st->*cls, text.get()));
    text.reset();
    if (!error) return;
    {
        Ref value = Ref::steal(PyLong_FromLong(static_cast<long>(code)));
        if (!value || PyObject_SetAttrString(error.get(), "code", value.get()) < 0) return;
    }
    {
        Ref value = Ref::steal(
            Py_BuildValue("(nn)", static_cast<Py_ssize_t>(line), static_cast<Py_ssize_t>(column)));
        if (!value || PyObject_SetAttrString(error.get(), "position", value.get()) < 0) return;
    }
    // The class is re-read: the calls above may have run arbitrary code.
    st = sylvex_get_state();
    if (st == nullptr) return;
    PyErr_SetObject(st->*cls, error.get());
}

// pyexpat's unknown-encoding handler raises the codec's LookupError, and
// Expat stops with its own error: reported as a parse error with the
// position, under the codec's message, caused by the LookupError.
[[gnu::cold]] static void unknown_encoding_error(XML_Parser parser) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref cause = Ref::steal(value);
    Ref type_ref = Ref::steal(type), traceback_ref = Ref::steal(traceback);
    if (traceback != nullptr) (void)PyException_SetTraceback(value, traceback);
    Ref text = Ref::steal(PyObject_Str(cause.get()));
    const char *message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (message == nullptr) return;
    expat_set_error(XML_ERROR_UNKNOWN_ENCODING, expat_capi->GetErrorLineNumber(parser),
                    expat_capi->GetErrorColumnNumber(parser), message,
                    &ModuleState::unknown_encoding_error);
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr) PyException_SetCause(value, cause.release());
    PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------
// Input amplification

static const char AMPLIFICATION_MESSAGE[] =
    "limit on input amplification factor (from DTD and entities) breached";

// After input_bytes grew: the most that may be delivered before a refusal.
static void amplification_update_limit(XMLParserObject *self) {
    double allowed = self->max_amplification * static_cast<double>(self->input_bytes);
    // Also catches the NaN of an infinite factor over no input.
    unsigned long long limit = allowed < static_cast<double>(ULLONG_MAX)
                                   ? static_cast<unsigned long long>(allowed)
                                   : ULLONG_MAX;
    self->delivered_limit =
        limit > self->amplification_threshold ? limit : self->amplification_threshold;
}

[[gnu::cold, gnu::noinline]] static bool amplification_refuse(XMLParserObject *self) {
    XML_Parser parser = self->expat_parser;
    self->amplification_breached = true;
    self->breach_line = expat_capi->GetErrorLineNumber(parser);
    self->breach_column = expat_capi->GetErrorColumnNumber(parser);
    expat_set_error(XML_ERROR_AMPLIFICATION_LIMIT_BREACH, self->breach_line, self->breach_column,
                    AMPLIFICATION_MESSAGE);
    return false;
}

// Counts `size` bytes about to be delivered; true once past the limit.
static inline bool amplification_passed(XMLParserObject *self, size_t size) {
    self->delivered += size;
    return self->delivered > self->delivered_limit;
}

// Counts `size` bytes (UTF-8) of attribute value or text about to be
// delivered. Default attributes come here too: Expat's own guard sees only
// entity expansion. False, with ParseError set, once past the limit.
static inline bool amplification_count(XMLParserObject *self, size_t size) {
    if (!amplification_passed(self, size)) [[likely]]
        return true;
    return amplification_refuse(self);
}

// ---------------------------------------------------------------------------
// Expat callbacks

// Per-parser tables of the fast path: the name cache (name_cache.h) and,
// with an exact TreeBuilder, the character data of one run, gathered here
// as UTF-8 and handed over as one str when the run ends, rather than one
// decoded piece per Expat call.

// A gathered run longer than this gives its buffer back once handed over.
constexpr size_t TEXT_KEEP = 1 << 20;

static ParserTables *tables_new() {
    auto *t = static_cast<ParserTables *>(PyMem_Calloc(1, sizeof(ParserTables)));
    if (t == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!name_cache_init(&t->cache)) {
        PyMem_Free(t);
        return nullptr;
    }
    new (&t->text) Array<char>();
    return t;
}

static void tables_free(ParserTables *t) {
    if (t == nullptr) return;
    name_cache_clear(&t->cache);
    t->text.~Array();
    PyMem_Free(t);
}

// A str for UTF-8 text; short ASCII strings seen before come back shared.
static inline PyObject *shared_str(XMLParserObject *self, const char *s, Py_ssize_t n) {
    return name_cache_shared_str(&self->tables->cache, s, n);
}

// Hands the gathered character data to the exact TreeBuilder target as one
// str. Called before every other delivery, so the order of events holds.
static int flush_text(XMLParserObject *self) {
    Array<char> &text = self->tables->text;
    if (text.empty()) return 0;
    auto len = static_cast<Py_ssize_t>(text.size());
    text.clear();
    Ref data = Ref::steal(shared_str(self, text.data(), len));
    // Re-read: no Python code ran, but a long run gives its buffer back.
    if (text.capacity() > TEXT_KEEP) text.release_block();
    if (!data) return -1;
    if (!TreeBuilder_CheckExact(self->target)) return 0;
    Ref builder = Ref::borrow(self->target);
    Ref result = Ref::steal(treebuilder_handle_data(builder_of(builder.get()), data.get()));
    return result ? 0 : -1;
}

// Copies up to 16 bytes with fixed-size moves, overlapping where n is not
// a power of two: most pieces of text are a line break or an indentation.
constexpr int SHORT_COPY = 16;

static inline void copy_short(char *to, const char *from, size_t n) {
    if (n < 4) {
        if (n == 0) return;
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    } else if (n < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + n - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + n - 4, &tail, 4);
    } else {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + n - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + n - 8, &tail, 8);
    }
}

// The entry of every handler that ends a run of text: false once the parse
// failed, or when the gathered text cannot be handed over.
static inline bool handler_ready(XMLParserObject *self) {
    if (self->failed) return false;
    if (flush_text(self) == 0) return true;
    fail(self);
    return false;
}

// Drops what a receiver returned; true unless it failed.
static inline bool done(PyObject *result) {
    Ref dropped = Ref::steal(result);
    return result != nullptr;
}

// The one dispatch of every event: an exact TreeBuilder is driven directly
// (its record is ours), any other target through its bound method, where it
// has one. Each receiver makes only the arguments it takes; a failure holds
// for the rest of the parse.
template <class ToBuilder, class ToMethod>
static inline void deliver(XMLParserObject *self, PyObject *method, ToBuilder to_builder,
                           ToMethod to_method) {
    bool ok = true;
    if (TreeBuilder_CheckExact(self->target))
        ok = to_builder(builder_of(self->target));
    else if (method != nullptr)
        ok = to_method(method);
    if (!ok) fail(self);
}

// Gives an element the builder made the position of its start tag, as Expat
// reports it in the start handler (columns from 1 as the command-line tool
// prints them); a position past what the annex holds is left out rather
// than cut. False with MemoryError set.
[[gnu::noinline]] static bool record_position(XMLParserObject *self, PyObject *node) {
    if (!Element_Check(node)) return true;
    XML_Size line = expat_capi->GetErrorLineNumber(self->expat_parser);
    XML_Size column = expat_capi->GetErrorColumnNumber(self->expat_parser) + 1;
    if (line > UINT32_MAX || column > UINT32_MAX) return true;
    ElementAnnex *annex = element_ensure_annex(reinterpret_cast<ElementObject *>(node));
    if (annex == nullptr) return false;
    annex->line = static_cast<uint32_t>(line);
    annex->column = static_cast<uint32_t>(column);
    return true;
}

void expat_start_handler(void *user_data, const XML_Char *name, const XML_Char **atts) {
    XMLParserObject *self = parser_of(user_data);
    if (!handler_ready(self)) return;
    Ref tag = Ref::steal(makeuniversal(self, name));
    if (!tag) return fail(self);

    // An exact builder that makes the elements itself gets the attributes
    // as packed pairs, which its elements keep until a dictionary is asked
    // for. Expat has refused duplicate names, so the pairs hold none.
    Ref attrib;
    PairsRef pairs;
    Py_ssize_t n = 0;
    while (atts[n] != nullptr && atts[n + 1] != nullptr) n += 2;
    if (n > 0) {
        bool packed = TreeBuilder_CheckExact(self->target) &&
                      treebuilder_takes_packed_pairs(builder_of(self->target));
        if (packed ? !(pairs = PairsRef::make(n)) : !(attrib = Ref::steal(PyDict_New())))
            return fail(self);
        for (Py_ssize_t i = 0; i < n; i += 2) {
            size_t size = strlen(atts[i + 1]);
            if (!amplification_count(self, size)) return fail(self);
            Ref key = Ref::steal(makeuniversal(self, atts[i]));
            Ref value = Ref::steal(shared_str(self, atts[i + 1], static_cast<Py_ssize_t>(size)));
            if (!key || !value) return fail(self);
            if (pairs) {
                pairs.get()->items()[i] = key.release();
                pairs.get()->items()[i + 1] = value.release();
            } else if (PyDict_SetItem(attrib.get(), key.get(), value.get()) < 0) {
                return fail(self);
            }
        }
    }

    deliver(
        self, self->start_method,
        // No dict for a bare element.
        [&](TreeBuilderObject *b) {
            Ref node =
                Ref::steal(treebuilder_handle_start(b, tag.get(), attrib.get(), pairs.get()));
            return node && (!self->positions || record_position(self, node.get()));
        },
        [&](PyObject *method) {
            // Code run by the collector may have replaced the target meanwhile.
            if (pairs && !(attrib = Ref::steal(pairs_to_dict(pairs.get())))) return false;
            if (!attrib && !(attrib = Ref::steal(PyDict_New()))) return false;
            return done(call2(method, tag.get(), attrib.get()));
        });
}

void expat_end_handler(void *user_data, const XML_Char *name) {
    XMLParserObject *self = parser_of(user_data);
    if (!handler_ready(self)) return;
    deliver(
        self, self->end_method,
        // The builder closes whatever is open; the name is not needed.
        [](TreeBuilderObject *b) { return done(treebuilder_handle_end(b)); },
        [&](PyObject *method) {
            Ref tag = Ref::steal(makeuniversal(self, name));
            return tag && done(call1(method, tag.get()));
        });
}

// A piece of text too long for copy_short, or one the buffer must grow for.
[[gnu::noinline]] static void gather_long(XMLParserObject *self, const char *s, int len) {
    if (!self->tables->text.append(s, static_cast<size_t>(len))) return fail(self);
}

[[gnu::cold, gnu::noinline]] static void refuse_data(XMLParserObject *self) {
    amplification_refuse(self);
    fail(self);
}

// Character data for any target but an exact TreeBuilder: one str per piece.
[[gnu::noinline]] static void data_to_method(XMLParserObject *self, const XML_Char *s, int len) {
    if (self->data_method == nullptr) return;
    Ref data = Ref::steal(decode_utf8(s, len));
    if (!data || !done(call1(self->data_method, data.get()))) fail(self);
}

void expat_data_handler(void *user_data, const XML_Char *s, int len) {
    XMLParserObject *self = parser_of(user_data);
    if (self->failed) return;
    // Every call below is a tail call, so the common path saves no registers.
    if (amplification_passed(self, static_cast<size_t>(len))) [[unlikely]]
        return refuse_data(self);
    // An exact builder's data is gathered: one str per run (flush_text).
    if (!TreeBuilder_CheckExact(self->target)) return data_to_method(self, s, len);
    Array<char> &text = self->tables->text;
    size_t n = static_cast<size_t>(len);
    if (len > SHORT_COPY || text.size() + n > text.capacity()) return gather_long(self, s, len);
    copy_short(text.end(), s, n);
    text.advance(n);
}

// The bytes a caller's entity text counts for, as the UTF-8 that an
// expansion by Expat would deliver; read without running code. Other objects
// are the caller's own and count for nothing.
static int caller_entity_size(PyObject *value, size_t *size) {
    *size = 0;
    if (PyBytes_Check(value)) {
        *size = static_cast<size_t>(PyBytes_GET_SIZE(value));
        return 0;
    }
    if (!PyUnicode_Check(value)) return 0;
    if (PyUnicode_READY(value) < 0) return -1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    *size = static_cast<size_t>(n);
    if (PyUnicode_IS_ASCII(value)) return 0;
    int kind = PyUnicode_KIND(value);
    const void *data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        *size += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
    return 0;
}

// Receives the source text of entity references Expat could not expand
// (besides other markup without a handler of its own).
void expat_default_handler(void *user_data, const XML_Char *s, int len) {
    XMLParserObject *self = parser_of(user_data);
    if (len < 2 || s[0] != '&') return;
    if (!handler_ready(self)) return;
    Ref key = Ref::steal(decode_utf8(s + 1, len - 2));
    if (!key) return fail(self);
    PyObject *value = PyDict_GetItemWithError(self->entity, key.get());
    if (value != nullptr) {
        // Held across the delivery: the receiver may change the dictionary.
        Ref held = Ref::borrow(value);
        // Counted as Expat's own expansions are: one reference may bring any
        // amount of text.
        size_t size;
        if (caller_entity_size(held.get(), &size) < 0 || !amplification_count(self, size))
            return fail(self);
        deliver(
            self, self->data_method,
            [&](TreeBuilderObject *b) { return done(treebuilder_handle_data(b, held.get())); },
            [&](PyObject *method) { return done(call1(method, held.get())); });
        return;
    }
    if (PyErr_Occurred()) return fail(self);

    // Fixed buffer: the prefix, then at most 100 bytes of the reference.
    static const char prefix[] = "undefined entity ";
    char message[128];
    size_t used = sizeof prefix - 1;
    memcpy(message, prefix, used);
    size_t limit = len < 100 ? static_cast<size_t>(len) : 100;
    for (size_t i = 0; i < limit && s[i] != '\0'; i++) message[used++] = s[i];
    message[used] = '\0';
    XML_Parser parser = self->expat_parser;
    expat_set_error(XML_ERROR_UNDEFINED_ENTITY, expat_capi->GetErrorLineNumber(parser),
                    expat_capi->GetErrorColumnNumber(parser), message);
    fail(self);
}

// A comment or PI an exact builder target has no use for is dropped before
// the run of text around it ends, which gathers on as if it were not there.
void expat_comment_handler(void *user_data, const XML_Char *comment) {
    XMLParserObject *self = parser_of(user_data);
    if (TreeBuilder_CheckExact(self->target) &&
        !treebuilder_wants_comment(builder_of(self->target)))
        return;
    if (!handler_ready(self)) return;
    deliver(
        self, self->comment_method,
        [&](TreeBuilderObject *b) {
            Ref text = Ref::steal(decode_utf8(comment));
            return text && done(treebuilder_handle_comment(b, text.get()));
        },
        [&](PyObject *method) {
            Ref text = Ref::steal(decode_utf8(comment));
            return text && done(call1(method, text.get()));
        });
}

void expat_pi_handler(void *user_data, const XML_Char *pi_target, const XML_Char *data) {
    XMLParserObject *self = parser_of(user_data);
    if (TreeBuilder_CheckExact(self->target) && !treebuilder_wants_pi(builder_of(self->target)))
        return;
    if (!handler_ready(self)) return;
    // Both parts, or false with nothing made.
    Ref t, d;
    auto decoded = [&] {
        t = Ref::steal(decode_utf8(pi_target));
        if (t) d = Ref::steal(decode_utf8(data));
        return static_cast<bool>(d);
    };
    deliver(
        self, self->pi_method,
        [&](TreeBuilderObject *b) {
            // Flushing the text may have run code that changed the settings.
            if (!treebuilder_wants_pi(b)) return true;
            return decoded() && done(treebuilder_handle_pi(b, t.get(), d.get()));
        },
        [&](PyObject *method) { return decoded() && done(call2(method, t.get(), d.get())); });
}

void expat_start_ns_handler(void *user_data, const XML_Char *prefix_raw, const XML_Char *uri_raw) {
    XMLParserObject *self = parser_of(user_data);
    if (!handler_ready(self)) return;
    // Decoded once, on first need: the kept prefixes and the target share them.
    Ref prefix, uri;
    auto decoded = [&] {
        if (!prefix) prefix = Ref::steal(decode_utf8(prefix_raw ? prefix_raw : ""));
        if (prefix && !uri) uri = Ref::steal(decode_utf8(uri_raw ? uri_raw : ""));
        return static_cast<bool>(uri);
    };
    if (self->prefixes != nullptr) {
        Ref prefixes = Ref::borrow(self->prefixes);
        if (!decoded() || PyDict_SetDefault(prefixes.get(), prefix.get(), uri.get()) == nullptr)
            return fail(self);
    }
    deliver(
        self, self->start_ns_method,
        [&](TreeBuilderObject *b) {
            if (!treebuilder_wants_start_ns(b)) return true;
            return decoded() && treebuilder_start_ns_event(b, prefix.get(), uri.get()) == 0;
        },
        [&](PyObject *method) {
            return decoded() && done(call2(method, prefix.get(), uri.get()));
        });
}

void expat_end_ns_handler(void *user_data, const XML_Char *prefix) {
    XMLParserObject *self = parser_of(user_data);
    if (!handler_ready(self)) return;
    deliver(
        self, self->end_ns_method,
        [](TreeBuilderObject *b) { return treebuilder_end_ns_event(b) == 0; },
        [&](PyObject *method) {
            Ref p = Ref::steal(decode_utf8(prefix ? prefix : ""));
            return p && done(call1(method, p.get()));
        });
}

void expat_start_doctype_handler(void *user_data, const XML_Char *doctype_name,
                                 const XML_Char *sysid, const XML_Char *pubid,
                                 int /*has_internal_subset*/) {
    static InternedName doctype_name_str("doctype");
    XMLParserObject *self = parser_of(user_data);
    if (!handler_ready(self)) return;
    Ref name = Ref::steal(makeuniversal(self, doctype_name));
    if (!name) return fail(self);
    Ref system = sysid ? Ref::steal(makeuniversal(self, sysid)) : Ref::borrow(Py_None);
    if (!system) return fail(self);
    Ref public_id = pubid ? Ref::steal(makeuniversal(self, pubid)) : Ref::borrow(Py_None);
    if (!public_id) return fail(self);

    if (self->doctype_method != nullptr) {
        Ref result =
            Ref::steal(call3(self->doctype_method, name.get(), public_id.get(), system.get()));
        if (!result) fail(self);
        return;
    }
    // Only a subclass of XMLParser can supply this; it is never called.
    PyObject *found = nullptr;
    PyObject *attr = doctype_name_str.get();
    if (attr == nullptr) return fail(self);
    int status = PyObject_GetOptionalAttr(reinterpret_cast<PyObject *>(self), attr, &found);
    if (status < 0) return fail(self);
    if (status == 0) return;
    Ref held = Ref::steal(found);
    // An error-mode warning fails the parse.
    if (PyErr_WarnEx(PyExc_RuntimeWarning,
                     "The doctype() method of XMLParser is ignored.  "
                     "Define doctype() method on the TreeBuilder target.",
                     1) < 0)
        fail(self);
}

// ---------------------------------------------------------------------------
// Record, creation and garbage collection

static PyObject *xmlparser_new(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/) {
    // The generic allocator zero-fills the record: every field starts null.
    return type->tp_alloc(type, 0);
}

// Every object field of the record: traverse and clear walk this one list.
static PyObject *XMLParserObject::*const object_fields[] = {
    &XMLParserObject::close_method,    &XMLParserObject::pi_method,
    &XMLParserObject::comment_method,  &XMLParserObject::end_method,
    &XMLParserObject::data_method,     &XMLParserObject::start_method,
    &XMLParserObject::start_ns_method, &XMLParserObject::end_ns_method,
    &XMLParserObject::doctype_method,  &XMLParserObject::target,
    &XMLParserObject::entity,          &XMLParserObject::prefixes,
    &XMLParserObject::faithful_info,
};

static int xmlparser_gc_traverse(PyObject *op, visitproc visit, void *arg) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    for (PyObject *XMLParserObject::*field : object_fields) Py_VISIT(self->*field);
    return 0;
}

static int xmlparser_gc_clear(PyObject *op) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    // A running parse holds a reference to the object (expat_parse), so the
    // collector never reaches a parser that Expat is using.
    if (XML_Parser parser = self->expat_parser) {
        self->expat_parser = nullptr;
        expat_capi->ParserFree(parser);
    }
    for (PyObject *XMLParserObject::*field : object_fields) Py_CLEAR(self->*field);
    tables_free(std::exchange(self->tables, nullptr));
    faithful_free(std::exchange(self->faithful, nullptr));
    return 0;
}

static void xmlparser_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    xmlparser_gc_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static PyObject *xmlparser_version_getter(PyObject * /*self*/, void * /*closure*/) {
    // The Expat that runs: the capsule's, whatever headers this was built with.
    return PyUnicode_FromFormat("Expat %d.%d.%d", expat_capi->MAJOR_VERSION,
                                expat_capi->MINOR_VERSION, expat_capi->MICRO_VERSION);
}

// ---------------------------------------------------------------------------
// Initialisation

static int ignore_attribute_error(PyObject *value) {
    if (value != nullptr) return 0;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// Frees a local Expat parser that never became the object's own.
struct ExpatHandle {
    XML_Parser parser = nullptr;
    ExpatHandle() = default;
    ExpatHandle(const ExpatHandle &) = delete;
    ExpatHandle &operator=(const ExpatHandle &) = delete;
    ~ExpatHandle() {
        if (parser != nullptr) expat_capi->ParserFree(parser);
    }
    XML_Parser release() {
        XML_Parser p = parser;
        parser = nullptr;
        return p;
    }
};

// The target's methods, in the order they are looked up.
enum TargetMethod {
    TARGET_START_NS,
    TARGET_END_NS,
    TARGET_START,
    TARGET_DATA,
    TARGET_END,
    TARGET_COMMENT,
    TARGET_PI,
    TARGET_CLOSE,
    TARGET_DOCTYPE,
    TARGET_COUNT
};
// Interned once: a fresh name string per lookup would also leave a copy in
// each type-cache slot it lands in on interpreters that key that cache by
// address (3.10 and later).
static InternedName target_method_names[TARGET_COUNT] = {
    InternedName("start_ns"), InternedName("end_ns"), InternedName("start"),
    InternedName("data"),     InternedName("end"),    InternedName("comment"),
    InternedName("pi"),       InternedName("close"),  InternedName("doctype")};

// Reads the amplification limits; a null argument keeps its default.
static int amplification_args(PyObject *factor, PyObject *threshold, double *factor_out,
                              unsigned long long *threshold_out) {
    // Read without running code: no __float__ or __index__ of a subclass.
    int overflow = 0;
    if (factor != nullptr) {
        double value = -1.0;
        if (PyFloat_Check(factor)) {
            value = PyFloat_AS_DOUBLE(factor);
        } else if (PyLong_Check(factor) && !PyBool_Check(factor)) {
            long long whole = PyLong_AsLongLongAndOverflow(factor, &overflow);
            value = overflow ? overflow * HUGE_VAL : static_cast<double>(whole);
        }
        if (!(value >= 1.0)) {  // NaN fails too
            PyErr_SetString(PyExc_ValueError, "max_amplification must be a number >= 1.0");
            return -1;
        }
        *factor_out = value;
    }
    if (threshold != nullptr) {
        long long value = -1;
        if (PyLong_Check(threshold) && !PyBool_Check(threshold))
            value = PyLong_AsLongLongAndOverflow(threshold, &overflow);
        if (overflow < 0 || (overflow == 0 && value < 0)) {
            PyErr_SetString(PyExc_ValueError, "amplification_threshold must be an int >= 0");
            return -1;
        }
        *threshold_out = overflow > 0 ? ULLONG_MAX : static_cast<unsigned long long>(value);
    }
    return 0;
}

// True for the one name under which Expat reads bytes as UTF-8.
static bool names_utf8(const char *name, size_t size) {
    static const char utf8[] = "utf-8";
    if (size != sizeof utf8 - 1) return false;
    for (size_t i = 0; i < size; i++) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != utf8[i]) return false;
    }
    return true;
}

// The whole new state is built aside and stored in one step at the end, so
// a failed call leaves the object as it was (uninitialised when it was
// new), and an Expat parser is never freed while it runs or set up half.
// The constructor's arguments (borrowed objects), defaults filled in.
struct ParserArgs {
    PyObject *target = Py_None;
    PyObject *encoding = Py_None;
    double max_amplification = 100.0;
    unsigned long long amplification_threshold = 8388608;  // Expat's own defaults
    bool positions = false;
};

static int read_parser_args(PyObject *args, PyObject *kwds, ParserArgs *out) {
    if (PyTuple_GET_SIZE(args) == 0 && (kwds == nullptr || PyDict_GET_SIZE(kwds) == 0)) return 0;
    static const char *const keywords[] = {
        "target", "encoding", "max_amplification", "amplification_threshold", "positions", nullptr};
    static const KeywordList arg_parser = {"XMLParser", keywords};
    // Unnamed ones stay unset.
    PyObject *argsbuf[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    PyObject *const *fast = unpack_keywords(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                            kwds, nullptr, arg_parser, 0, 0, argsbuf);
    if (fast == nullptr) return -1;
    if (fast[0] != nullptr) out->target = fast[0];
    if (fast[1] != nullptr) out->encoding = fast[1];
    if (fast[4] != nullptr) {
        int positions = PyObject_IsTrue(fast[4]);
        if (positions < 0) return -1;
        out->positions = positions != 0;
    }
    return amplification_args(fast[2], fast[3], &out->max_amplification,
                              &out->amplification_threshold);
}

// The encoding argument as Expat takes it: null for None, else the str's
// UTF-8 buffer (valid while the str lives); *explicit_utf8 as names_utf8
// answers, -1 for None.
static int read_encoding(PyObject *encoding_obj, const char **encoding,
                         signed char *explicit_utf8) {
    *encoding = nullptr;
    *explicit_utf8 = -1;
    if (encoding_obj == Py_None) return 0;
    if (!PyUnicode_Check(encoding_obj)) {
        bad_argument("XMLParser", "argument 'encoding'", "str or None", encoding_obj);
        return -1;
    }
    Py_ssize_t size;
    *encoding = PyUnicode_AsUTF8AndSize(encoding_obj, &size);
    if (*encoding == nullptr) return -1;
    if (static_cast<Py_ssize_t>(strlen(*encoding)) != size) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return -1;
    }
    *explicit_utf8 = names_utf8(*encoding, static_cast<size_t>(size));
    return 0;
}

// A new Expat parser reading the given encoding (null: as the document
// declares), its hash salted with the interpreter's secret.
// A faithful parse asks for no namespace processing (separator null).
static XML_Parser new_expat_parser(const char *encoding, const XML_Char *separator = "}") {
    XML_Memory_Handling_Suite memsuite = {PyObject_Malloc, PyObject_Realloc, PyObject_Free};
    XML_Parser p = expat_capi->ParserCreate_MM(encoding, &memsuite, separator);
    if (p == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (EXPAT_HAS(SetHashSaltBytes))
        expat_capi->SetHashSaltBytes(p, hash_secret_bytes());
    else if (EXPAT_HAS(SetHashSalt))
        expat_capi->SetHashSalt(p, hash_secret_salt());
    return p;
}

// The target's handler methods, null where it has none. The lookups may run
// any code, a parse on this very object included.
static int read_target_methods(PyObject *target, Ref *methods) {
    for (int i = 0; i < TARGET_COUNT; i++) {
        PyObject *name = target_method_names[i].get();
        if (name == nullptr) return -1;
        methods[i] = Ref::steal(PyObject_GetAttr(target, name));
        if (ignore_attribute_error(methods[i].get()) < 0) return -1;
    }
    return 0;
}

// Points a new Expat parser at self, with the handlers every target gets and
// those the target's methods ask for.
static void install_handlers(XML_Parser p, XMLParserObject *self, const Ref *methods) {
    expat_capi->SetUserData(p, self);
    if (methods[TARGET_START_NS] || methods[TARGET_END_NS])
        expat_capi->SetNamespaceDeclHandler(p, expat_start_ns_handler, expat_end_ns_handler);
    expat_capi->SetElementHandler(p, expat_start_handler, expat_end_handler);
    expat_capi->SetDefaultHandlerExpand(p, expat_default_handler);
    expat_capi->SetCharacterDataHandler(p, expat_data_handler);
    if (methods[TARGET_COMMENT]) expat_capi->SetCommentHandler(p, expat_comment_handler);
    if (methods[TARGET_PI]) expat_capi->SetProcessingInstructionHandler(p, expat_pi_handler);
    expat_capi->SetStartDoctypeDeclHandler(p, expat_start_doctype_handler);
    expat_capi->SetUnknownEncodingHandler(p, expat_capi->DefaultUnknownEncodingHandler, nullptr);
}

static int xmlparser_init(PyObject *op, PyObject *args, PyObject *kwds) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    ParserArgs a;
    if (read_parser_args(args, kwds, &a) < 0) return -1;
    Ref target_arg = Ref::borrow(a.target);
    // Holds the str whose buffer encoding points into until Expat copied it.
    Ref encoding_ref = Ref::borrow(a.encoding);
    const char *encoding;
    signed char explicit_utf8;
    if (read_encoding(a.encoding, &encoding, &explicit_utf8) < 0) return -1;

    if (self->in_parse) {
        PyErr_SetString(PyExc_RuntimeError, ALREADY_PARSING);
        return -1;
    }

    Ref entity = Ref::steal(PyDict_New());
    if (!entity) return -1;
    ParserTables *tables = tables_new();
    if (tables == nullptr) return -1;
    // Owns the tables until they are stored.
    struct TablesHandle {
        ParserTables *t;
        ~TablesHandle() { tables_free(t); }
    } tables_handle{tables};

    ExpatHandle parser;
    parser.parser = new_expat_parser(encoding);
    if (parser.parser == nullptr) return -1;
    encoding_ref.reset();

    Ref new_target;
    if (target_arg.get() == Py_None) {
        new_target = Ref::steal(treebuilder_new(&TreeBuilder_Type, nullptr, nullptr));
        if (!new_target) return -1;
    } else {
        new_target = std::move(target_arg);
    }
    Ref methods[TARGET_COUNT];
    if (read_target_methods(new_target.get(), methods) < 0) return -1;

    install_handlers(parser.parser, self, methods);

    // Any parse that the target lookups ran on this object has ended, so the
    // old Expat parser is idle. Every new value is stored first; the old ones
    // are released on return, when the code they run sees a complete parser.
    ExpatHandle old_parser;
    old_parser.parser = self->expat_parser;
    self->expat_parser = parser.release();
    Ref old_target = exchange_field(self->target, new_target.release());
    Ref old_entity = exchange_field(self->entity, entity.release());
    tables_handle.t = std::exchange(self->tables, tables);
    // A new Expat parser is a plain one.
    faithful_free(std::exchange(self->faithful, nullptr));
    Ref old_info = exchange_field(self->faithful_info, nullptr);
    self->max_amplification = a.max_amplification;
    self->amplification_threshold = a.amplification_threshold;
    self->positions = a.positions;
    self->input_bytes = 0;
    self->delivered = 0;
    amplification_update_limit(self);
    self->amplification_breached = false;
    self->input_kind = INPUT_NONE;
    self->bytes_utf8 = -1;
    self->explicit_utf8 = explicit_utf8;
    self->head_len = 0;
    PyObject **fields[TARGET_COUNT] = {
        &self->start_ns_method, &self->end_ns_method, &self->start_method,
        &self->data_method,     &self->end_method,    &self->comment_method,
        &self->pi_method,       &self->close_method,  &self->doctype_method};
    Ref old_methods[TARGET_COUNT];
    for (int i = 0; i < TARGET_COUNT; i++)
        old_methods[i] = exchange_field(*fields[i], methods[i].release());
    return 0;
}

// ---------------------------------------------------------------------------
// Feeding and closing

// Refuses an uninitialised object, and a call from inside the object's own
// handlers: Expat must not be re-entered on the parser it is running.
static int xmlparser_ready(XMLParserObject *self) {
    if (self->target == nullptr || self->expat_parser == nullptr) {
        PyErr_SetString(PyExc_ValueError, NOT_INITIALISED);
        return -1;
    }
    if (self->in_parse) {
        PyErr_SetString(PyExc_RuntimeError, ALREADY_PARSING);
        return -1;
    }
    return 0;
}

// A refusal forgets the tree being built: none of it is handed out.
static void amplification_drop_tree(XMLParserObject *self) {
    if (!TreeBuilder_CheckExact(self->target)) return;
    Ref builder = Ref::borrow(self->target);
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    treebuilder_drop_tree(builder_of(builder.get()));
    PyErr_Restore(type, value, traceback);
}

// Hands data to Expat piece by piece (INPUT_PIECE), counting each piece into
// the amplification budget before Expat reads it. Stops at the first piece
// that Expat refuses or a handler fails in.
static enum XML_Status expat_parse_pieces(XMLParserObject *self, const char *data, Py_ssize_t len,
                                          int final) {
    Py_ssize_t size = INPUT_PIECE;
    for (;;) {
        int piece = static_cast<int>(len < size ? len : size);
        if (piece > 0) {
            self->input_bytes += static_cast<unsigned>(piece);
            amplification_update_limit(self);
        }
        unsigned long long delivered = self->delivered;
        bool last = piece == len;
        enum XML_Status status = expat_capi->Parse(self->expat_parser, data, piece, final && last);
        if (last || status != XML_STATUS_OK || PyErr_Occurred()) return status;
        data += piece;
        len -= piece;
        // A piece that delivered nothing may have ended inside one long token
        // (a name, an attribute value, a comment), which Expat before 2.6
        // scans again from its start with every piece: doubling the next one
        // keeps that linear, and lets the budget run ahead of what was read
        // by at most as much again.
        size = self->delivered != delivered ? INPUT_PIECE : size < (INT_MAX >> 1) ? size * 2 : size;
    }
}

static PyObject *expat_parse(XMLParserObject *self, const char *data, Py_ssize_t data_len,
                             int final) {
    if (xmlparser_ready(self) < 0) return nullptr;
    if (self->amplification_breached) {
        // Expat would read on: the refusal stands for the rest of the document.
        expat_set_error(XML_ERROR_AMPLIFICATION_LIMIT_BREACH, self->breach_line,
                        self->breach_column, AMPLIFICATION_MESSAGE);
        return nullptr;
    }
    XML_Parser parser = self->expat_parser;
    // Keeps the object, and with it the Expat parser, alive during the parse.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(self));
    self->in_parse = 1;
    // Cleared per call; a handler that fails sets it (see failed).
    self->failed = PyErr_Occurred() != nullptr;
    enum XML_Status status = expat_parse_pieces(self, data, data_len, final);
    // Text still gathered at the end of a piece goes to the builder now, so
    // the builder holds everything this call read when it returns. Still
    // inside the parse: code run meanwhile may not re-enter or re-initialise.
    if (!PyErr_Occurred()) (void)flush_text(self);
    self->in_parse = 0;
    if (PyErr_Occurred()) {
        self->tables->text.clear();
        if (self->amplification_breached) amplification_drop_tree(self);
        if (status == XML_STATUS_ERROR &&
            expat_capi->GetErrorCode(parser) == XML_ERROR_UNKNOWN_ENCODING &&
            PyErr_ExceptionMatches(PyExc_LookupError))
            unknown_encoding_error(parser);
        return nullptr;
    }
    if (status == XML_STATUS_ERROR) {
        enum XML_Error code = expat_capi->GetErrorCode(parser);
        expat_set_error(code, expat_capi->GetErrorLineNumber(parser),
                        expat_capi->GetErrorColumnNumber(parser), nullptr,
                        code == XML_ERROR_UNKNOWN_ENCODING ? &ModuleState::unknown_encoding_error
                                                           : &ModuleState::parse_error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Whether Expat reads bytes starting with `data` as UTF-8, absent an encoding
// from the caller: 1 or 0, or -1 while the declaration is cut short.
static int head_reads_utf8(const char *data, size_t size) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = s + size;
    if (size < 2) return -1;
    if ((s[0] == 0xFE && s[1] == 0xFF) || (s[0] == 0xFF && s[1] == 0xFE) ||
        (s[0] == 0x00 && s[1] == 0x3C) || (s[0] == 0x3C && s[1] == 0x00))
        return 0;  // UTF-16
    if (s[0] == 0xEF && s[1] == 0xBB) {
        if (size < 3) return -1;
        if (s[2] != 0xBF) return 0;
        s += 3;
    }
    static const char open[] = "<?xml";
    for (size_t i = 0; i < sizeof open - 1; i++) {
        if (s + i == end) return -1;
        if (s[i] != static_cast<unsigned char>(open[i])) return 1;  // no declaration
    }
    s += sizeof open - 1;
    if (s == end) return -1;
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return 1;  // a PI, not the declaration
    const unsigned char *close = s;
    while (close + 1 < end && !(close[0] == '?' && close[1] == '>')) close++;
    if (close + 1 >= end) return -1;
    static const char key[] = "encoding";
    const size_t key_size = sizeof key - 1;
    for (const unsigned char *p = s; p + key_size <= close; p++) {
        if (memcmp(p, key, key_size) != 0) continue;
        p += key_size;
        while (p < close && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '=')) p++;
        if (p == close || (*p != '"' && *p != '\'')) return 0;
        const unsigned char *value = p + 1;
        const unsigned char *stop = value;
        while (stop < close && *stop != *p) stop++;
        return names_utf8(reinterpret_cast<const char *>(value), static_cast<size_t>(stop - value));
    }
    return 1;
}

// Applies the feeding rules to a non-empty piece: the first one fixes the
// kind of input; a str document is read as UTF-8 whatever it declares, since
// it is decoded already; a str piece after bytes goes on only where the bytes
// are read as UTF-8, never decoded wrongly. -1 with ValueError otherwise.
static int xmlparser_take_kind(XMLParserObject *self, bool is_str, const char *data, size_t size) {
    if (self->input_kind == INPUT_NONE) {
        self->input_kind = is_str ? INPUT_STR : INPUT_BYTES;
        // Takes effect: Expat has seen no piece yet (empty ones are skipped).
        if (is_str) (void)expat_capi->SetEncoding(self->expat_parser, "utf-8");
    }
    if (self->input_kind != INPUT_BYTES) return 0;
    if (!is_str) {
        size_t room = sizeof self->head - self->head_len;
        size_t n = size < room ? size : room;
        memcpy(self->head + self->head_len, data, n);
        self->head_len = static_cast<unsigned short>(self->head_len + n);
        return 0;
    }
    if (self->bytes_utf8 < 0) self->bytes_utf8 = self->explicit_utf8;
    if (self->bytes_utf8 < 0) {
        // The str piece follows the bytes read so far: Expat sees both.
        char buffer[sizeof self->head];
        size_t n = self->head_len;
        memcpy(buffer, self->head, n);
        size_t more = size < sizeof buffer - n ? size : sizeof buffer - n;
        memcpy(buffer + n, data, more);
        int verdict = head_reads_utf8(buffer, n + more);
        if (verdict >= 0) self->bytes_utf8 = static_cast<signed char>(verdict);
    }
    if (self->bytes_utf8 == 1) return 0;
    PyErr_SetString(PyExc_ValueError, STR_AFTER_BYTES);
    return -1;
}

// One piece of `feed` or `_parse_whole`, not final.
static PyObject *xmlparser_parse_piece(XMLParserObject *self, bool is_str, const char *data,
                                       Py_ssize_t size) {
    // An empty piece fixes nothing, so the first non-empty one decides.
    if (size == 0 && self->input_kind == INPUT_NONE) Py_RETURN_NONE;
    if (size > 0 && xmlparser_take_kind(self, is_str, data, static_cast<size_t>(size)) < 0)
        return nullptr;
    return expat_parse(self, data, size, 0);
}

static PyObject *xmlparser_feed(PyObject *op, PyObject *data) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (xmlparser_ready(self) < 0) return nullptr;
    if (PyUnicode_Check(data)) {
        Ref keep = Ref::borrow(data);
        Py_ssize_t size;
        const char *utf8 = PyUnicode_AsUTF8AndSize(data, &size);
        if (utf8 == nullptr) return nullptr;
        return xmlparser_parse_piece(self, true, utf8, size);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *result =
        xmlparser_parse_piece(self, false, static_cast<const char *>(view.buf), view.len);
    PyBuffer_Release(&view);
    return result;
}

static PyObject *xmlparser_close(PyObject *op, PyObject * /*unused*/) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (xmlparser_ready(self) < 0) return nullptr;
    Ref result = Ref::steal(expat_parse(self, "", 0, 1));
    if (!result) return nullptr;
    if (TreeBuilder_CheckExact(self->target))
        return treebuilder_handle_close(builder_of(self->target));
    if (self->close_method != nullptr) {
        Ref method = Ref::borrow(self->close_method);
        return PyObject_CallNoArgs(method.get());
    }
    return result.release();
}

static PyObject *xmlparser_flush(PyObject *op, PyObject * /*unused*/) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (xmlparser_ready(self) < 0) return nullptr;
    // Before any input there is nothing to process, and Expat must not start.
    if (!EXPAT_HAS(SetReparseDeferralEnabled) || self->input_kind == INPUT_NONE) Py_RETURN_NONE;
    // Handlers cannot replace the Expat parser: __init__ is refused during a parse.
    XML_Parser parser = self->expat_parser;
    expat_capi->SetReparseDeferralEnabled(parser, XML_FALSE);
    PyObject *result = expat_parse(self, "", 0, 0);
    expat_capi->SetReparseDeferralEnabled(parser, XML_TRUE);
    return result;
}

static PyObject *xmlparser_parse_whole(PyObject *op, PyObject *file) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (xmlparser_ready(self) < 0) return nullptr;
    static InternedName read_name("read");
    PyObject *name = read_name.get();
    if (name == nullptr) return nullptr;
    Ref reader = Ref::steal(PyObject_GetAttr(file, name));
    if (!reader) return nullptr;
    for (;;) {
        Ref chunk = Ref::steal(PyObject_CallFunction(reader.get(), "i", INPUT_PIECE));
        if (!chunk) return nullptr;
        bool is_str = PyUnicode_CheckExact(chunk.get());
        if (is_str) {
            if (PyUnicode_GET_LENGTH(chunk.get()) == 0) break;
            chunk = Ref::steal(PyUnicode_AsEncodedString(chunk.get(), "utf-8", "surrogatepass"));
            if (!chunk) return nullptr;
        }
        // Anything but a non-empty bytes object (None, bytearray, str subclass) ends the input.
        if (!PyBytes_CheckExact(chunk.get()) || PyBytes_GET_SIZE(chunk.get()) == 0) break;
        Ref result = Ref::steal(xmlparser_parse_piece(self, is_str, PyBytes_AS_STRING(chunk.get()),
                                                      PyBytes_GET_SIZE(chunk.get())));
        if (!result) return nullptr;
    }
    reader.reset();
    Ref result = Ref::steal(expat_parse(self, "", 0, 1));
    if (!result) return nullptr;
    if (TreeBuilder_CheckExact(self->target))
        return treebuilder_handle_close(builder_of(self->target));
    return result.release();
}

// ---------------------------------------------------------------------------
// Parse events

// Records in prefixes (a dict) the first URI declared for each prefix: what
// writing needs to keep a document's prefixes, without events, whose queue
// would hand every element to the collector.
static PyObject *xmlparser_keep_prefixes(PyObject *op, PyObject *prefixes) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (!PyDict_Check(prefixes)) {
        PyErr_Format(PyExc_TypeError, "prefixes must be a dict, not %.100s",
                     Py_TYPE(prefixes)->tp_name);
        return nullptr;
    }
    if (self->target == nullptr || self->expat_parser == nullptr) {
        PyErr_SetString(PyExc_ValueError, NOT_INITIALISED);
        return nullptr;
    }
    replace_field(self->prefixes, new_ref(prefixes));
    expat_capi->SetNamespaceDeclHandler(self->expat_parser, expat_start_ns_handler,
                                        expat_end_ns_handler);
    Py_RETURN_NONE;
}

static PyObject *xmlparser_setevents(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (!check_positional("_setevents", nargs, 1, 2)) return nullptr;
    PyObject *events_queue = args[0];
    PyObject *events_to_report = nargs > 1 ? args[1] : Py_None;
    if (self->target == nullptr || self->expat_parser == nullptr) {
        PyErr_SetString(PyExc_ValueError, NOT_INITIALISED);
        return nullptr;
    }
    if (!TreeBuilder_CheckExact(self->target)) {
        PyErr_SetString(PyExc_TypeError,
                        "event handling only supported for Sylvex.TreeBuilder targets");
        return nullptr;
    }
    // Held: reading the queue or the names may run code that re-initialises us.
    Ref builder = Ref::borrow(self->target);
    unsigned handlers = 0;
    int status = treebuilder_set_events(builder_of(builder.get()), events_queue, events_to_report,
                                        &handlers);
    // Re-read for the same reason; a parser that has one has its user data.
    if (XML_Parser parser = self->expat_parser) {
        if (handlers & SYLVEX_EVENTS_NS)
            expat_capi->SetNamespaceDeclHandler(parser, expat_start_ns_handler,
                                                expat_end_ns_handler);
        if (handlers & SYLVEX_EVENTS_COMMENT)
            expat_capi->SetCommentHandler(parser, expat_comment_handler);
        if (handlers & SYLVEX_EVENTS_PI)
            expat_capi->SetProcessingInstructionHandler(parser, expat_pi_handler);
    }
    if (status < 0) return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Faithful mode (faithful.cpp holds its state and handlers)

// Turns a parser that has read nothing yet into a faithful one: a new Expat
// parser without namespace processing, the handlers above, and info, the
// list that takes what lies outside the tree. The target must be an exact
// TreeBuilder (the caller makes it insert comments and PIs).
static PyObject *xmlparser_faithful(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    XMLParserObject *self = reinterpret_cast<XMLParserObject *>(op);
    if (!check_positional("_faithful", nargs, 1, 2)) return nullptr;
    if (xmlparser_ready(self) < 0) return nullptr;
    PyObject *info = args[0];
    if (!PyList_CheckExact(info)) {
        PyErr_Format(PyExc_TypeError, "info must be a list, not %.100s", Py_TYPE(info)->tp_name);
        return nullptr;
    }
    if (!TreeBuilder_CheckExact(self->target) || self->input_kind != INPUT_NONE ||
        self->faithful != nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "a faithful parse needs a new parser with a TreeBuilder target");
        return nullptr;
    }
    Ref encoding_ref = Ref::borrow(nargs > 1 ? args[1] : Py_None);
    const char *encoding;
    signed char explicit_utf8;
    if (read_encoding(encoding_ref.get(), &encoding, &explicit_utf8) < 0) return nullptr;
    FaithfulState *state = faithful_new();
    if (state == nullptr) return nullptr;
    ExpatHandle parser;
    parser.parser = new_expat_parser(encoding, nullptr);
    if (parser.parser == nullptr) {
        faithful_free(state);
        return nullptr;
    }
    faithful_install_handlers(parser.parser, self);
    ExpatHandle old_parser;
    old_parser.parser = std::exchange(self->expat_parser, parser.release());
    self->faithful = state;
    self->explicit_utf8 = explicit_utf8;
    replace_field(self->faithful_info, new_ref(info));
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Tables and type object

static PyMemberDef xmlparser_members[] = {
    {"entity", T_OBJECT, offsetof(XMLParserObject, entity), READONLY, nullptr},
    {"target", T_OBJECT, offsetof(XMLParserObject, target), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef xmlparser_getsets[] = {
    {"version", cgetter(xmlparser_version_getter), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef xmlparser_methods[] = {
    {"feed", cfunc(xmlparser_feed), METH_O, "feed($self, data, /)\n--\n\n"},
    {"close", cfunc(xmlparser_close), METH_NOARGS, "close($self, /)\n--\n\n"},
    {"flush", cfunc(xmlparser_flush), METH_NOARGS, "flush($self, /)\n--\n\n"},
    {"_parse_whole", cfunc(xmlparser_parse_whole), METH_O, "_parse_whole($self, file, /)\n--\n\n"},
    {"_keep_prefixes", cfunc(xmlparser_keep_prefixes), METH_O,
     "_keep_prefixes($self, prefixes, /)\n--\n\n"},
    {"_faithful", cfunc(xmlparser_faithful), METH_FASTCALL,
     "_faithful($self, info, encoding=None, /)\n--\n\n"},
    {"_setevents", cfunc(xmlparser_setevents), METH_FASTCALL,
     "_setevents($self, events_queue, events_to_report=None, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static const char xmlparser_doc[] =
    "XMLParser(*, target=None, encoding=None, max_amplification=100.0,\n"
    "          amplification_threshold=8388608, positions=False)\n--\n\n"
    "Parses XML through Expat and reports it to target, a new TreeBuilder by\n"
    "default. encoding applies to bytes input; str input is decoded already,\n"
    "and may follow bytes only where they are read as UTF-8.\n"
    "Once more than amplification_threshold bytes of attribute values and text\n"
    "have been delivered, delivering more than max_amplification times the\n"
    "input read so far is refused with ParseError (code 43), and the tree\n"
    "being built is dropped.\n"
    "With positions true, each element the TreeBuilder target makes records\n"
    "the line and column of its start tag (sourceline, sourcecolumn).";

static PyTypeObject make_xmlparser_type() {
    PyTypeObject t = gc_type("xml.sylvex.Sylvex.XMLParser", sizeof(XMLParserObject),
                             xmlparser_dealloc, xmlparser_gc_traverse, xmlparser_gc_clear);
    t.tp_doc = xmlparser_doc;
    t.tp_methods = xmlparser_methods;
    t.tp_members = xmlparser_members;
    t.tp_getset = xmlparser_getsets;
    t.tp_init = xmlparser_init;
    t.tp_new = xmlparser_new;
    return t;
}

PyTypeObject XMLParser_Type = make_xmlparser_type();
