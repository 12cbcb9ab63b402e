// Expat access through the interpreter's pyexpat capsule, and the parser type.
#pragma once

#include "array.h"

#include <cstddef>
#include <expat.h>

#include "module.h"
#include "name_cache.h"

// The capsule table, laid out entry by entry as pyexpat publishes it. Only
// the entries covered by the table's declared size may be read: older
// interpreters end the table early (see expat_capi_has).
struct ExpatCAPI {
    char *magic;
    int size;
    int MAJOR_VERSION;
    int MINOR_VERSION;
    int MICRO_VERSION;
    const XML_LChar *(*ErrorString)(enum XML_Error code);
    enum XML_Error (*GetErrorCode)(XML_Parser parser);
    XML_Size (*GetErrorColumnNumber)(XML_Parser parser);
    XML_Size (*GetErrorLineNumber)(XML_Parser parser);
    enum XML_Status (*Parse)(XML_Parser parser, const char *s, int len, int isFinal);
    XML_Parser (*ParserCreate_MM)(const XML_Char *encoding,
                                  const XML_Memory_Handling_Suite *memsuite,
                                  const XML_Char *namespaceSeparator);
    void (*ParserFree)(XML_Parser parser);
    void (*SetCharacterDataHandler)(XML_Parser parser, XML_CharacterDataHandler handler);
    void (*SetCommentHandler)(XML_Parser parser, XML_CommentHandler handler);
    void (*SetDefaultHandlerExpand)(XML_Parser parser, XML_DefaultHandler handler);
    void (*SetElementHandler)(XML_Parser parser, XML_StartElementHandler start,
                              XML_EndElementHandler end);
    void (*SetNamespaceDeclHandler)(XML_Parser parser, XML_StartNamespaceDeclHandler start,
                                    XML_EndNamespaceDeclHandler end);
    void (*SetProcessingInstructionHandler)(XML_Parser parser,
                                            XML_ProcessingInstructionHandler handler);
    void (*SetUnknownEncodingHandler)(XML_Parser parser, XML_UnknownEncodingHandler handler,
                                      void *encodingHandlerData);
    void (*SetUserData)(XML_Parser parser, void *userData);
    void (*SetStartDoctypeDeclHandler)(XML_Parser parser, XML_StartDoctypeDeclHandler start);
    enum XML_Status (*SetEncoding)(XML_Parser parser, const XML_Char *encoding);
    int (*DefaultUnknownEncodingHandler)(void *encodingHandlerData, const XML_Char *name,
                                         XML_Encoding *info);
    // Entries that later interpreters add; absent when the size does not cover them.
    int (*SetHashSalt)(XML_Parser parser, unsigned long hash_salt);
    XML_Bool (*SetReparseDeferralEnabled)(XML_Parser parser, XML_Bool enabled);
    XML_Bool (*SetHashSaltBytes)(XML_Parser parser, const uint8_t *entropy);
};

// Set by start-up; never cleared.
extern ExpatCAPI *expat_capi;

// The table must cover at least every entry up to this one.
constexpr size_t EXPAT_CAPI_MIN_SIZE =
    offsetof(ExpatCAPI, DefaultUnknownEncodingHandler) + sizeof(void *);

// True when the declared size covers the entry at `offset` and it is set.
inline bool expat_capi_has(size_t offset) {
    if (static_cast<size_t>(static_cast<unsigned int>(expat_capi->size)) < offset + sizeof(void *))
        return false;
    void *entry;
    memcpy(&entry, reinterpret_cast<const char *>(expat_capi) + offset, sizeof entry);
    return entry != nullptr;
}
#define EXPAT_HAS(entry) expat_capi_has(offsetof(ExpatCAPI, entry))

// Per-parser tables of the fast path: the name cache with the shared short
// strings (name_cache.h) and the character data gathered for an exact
// TreeBuilder (parser.cpp). Holds only str references, so the collector need
// not see it.
struct ParserTables {
    NameCache cache;
    Array<char> text;  // made in place by tables_new, ended by tables_free
};
// What a faithful parse keeps while it runs (faithful.cpp); null otherwise.
struct FaithfulState;

struct XMLParserObject {
    PyObject_HEAD
    XML_Parser expat_parser;
    PyObject *target;
    PyObject *entity;
    ParserTables *tables;
    PyObject *start_ns_method;
    PyObject *end_ns_method;
    PyObject *prefixes;  // dict: prefix -> first URI declared for it, or null
    PyObject *start_method;
    PyObject *data_method;
    PyObject *end_method;
    PyObject *comment_method;
    PyObject *pi_method;
    PyObject *doctype_method;
    PyObject *close_method;
    // Nonzero while XML_Parse runs on expat_parser: re-entering Expat from a
    // handler, or freeing the parser under it, is refused.
    int in_parse;
    // Set when a handler of the running XML_Parse call fails, its exception
    // left set. Expat cannot be stopped from a handler, so every later one
    // returns at once; reading this is cheaper than asking the interpreter
    // (a thread-local lookup on some builds) on every event.
    bool failed;
    // Set by XMLParser(positions=True): elements the builder makes get the
    // line and column of their start tag.
    bool positions;

    // Input amplification: attribute and text bytes handed out may pass
    // delivered_limit, max(threshold, factor * input_bytes), only once.
    unsigned long long input_bytes;
    unsigned long long delivered;
    unsigned long long delivered_limit;
    unsigned long long amplification_threshold;
    double max_amplification;
    // Set by the refusal, which then repeats for every later parse call.
    bool amplification_breached;
    XML_Size breach_line;
    XML_Size breach_column;

    // Feeding: the kind of the first non-empty piece (0 until one came);
    // for bytes input, whether Expat reads it as UTF-8 (-1 while unknown),
    // the constructor's encoding in the same form, and the input's first
    // bytes, from which the answer is read when no encoding was given.
    char input_kind;
    signed char bytes_utf8;
    signed char explicit_utf8;
    unsigned short head_len;
    char head[256];

    FaithfulState *faithful;
    PyObject *faithful_info;  // list: what a faithful parse keeps outside the tree
};

extern PyTypeObject XMLParser_Type;

// The universal name of a raw Expat name: "uri}local" becomes "{uri}local".
inline PyObject *makeuniversal(XMLParserObject *self, const char *name) {
    return name_cache_universal(&self->tables->cache, name);
}

// ---------------------------------------------------------------------------
// What the faithful mode's handlers (faithful.cpp) share with the plain ones

struct TreeBuilderObject;

inline XMLParserObject *parser_of(void *user_data) {
    return static_cast<XMLParserObject *>(user_data);
}

inline TreeBuilderObject *builder_of(PyObject *target) {
    return reinterpret_cast<TreeBuilderObject *>(target);
}

// Records a failed handler, its exception set, for the rest of the parse.
inline void fail(XMLParserObject *self) {
    self->failed = true;
}

// Sets a ParseError (or the class given) for code at the position given;
// the message defaults to Expat's own.
SYLVEX_HIDDEN void expat_set_error(enum XML_Error code, XML_Size line, XML_Size column,
                                   const char *message,
                                   PyObject *ModuleState::*cls = &ModuleState::parse_error);

// The plain parse's handlers: the faithful ones hand each event on to them.
SYLVEX_HIDDEN void expat_start_handler(void *user_data, const XML_Char *name,
                                       const XML_Char **atts);
SYLVEX_HIDDEN void expat_end_handler(void *user_data, const XML_Char *name);
SYLVEX_HIDDEN void expat_data_handler(void *user_data, const XML_Char *s, int len);
SYLVEX_HIDDEN void expat_default_handler(void *user_data, const XML_Char *s, int len);
SYLVEX_HIDDEN void expat_comment_handler(void *user_data, const XML_Char *comment);
SYLVEX_HIDDEN void expat_pi_handler(void *user_data, const XML_Char *pi_target,
                                    const XML_Char *data);
SYLVEX_HIDDEN void expat_start_ns_handler(void *user_data, const XML_Char *prefix_raw,
                                          const XML_Char *uri_raw);
SYLVEX_HIDDEN void expat_end_ns_handler(void *user_data, const XML_Char *prefix);
SYLVEX_HIDDEN void expat_start_doctype_handler(void *user_data, const XML_Char *doctype_name,
                                               const XML_Char *sysid, const XML_Char *pubid,
                                               int has_internal_subset);
