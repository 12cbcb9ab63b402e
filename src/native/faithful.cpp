// The faithful mode: its state, its name resolution and its handlers, which
// wrap the plain parse's (parser.cpp).
//
// A faithful parse keeps what a tree alone loses: the prolog and epilog, the
// DOCTYPE with its internal subset, the XML declaration, each element's own
// namespace declarations and, where a writer could not tell it from the
// declarations in scope and the document's prefix map, the prefix each name
// was written with. With namespace processing on, Expat
// hands out expanded names only, and the capsule reaches nothing that would
// tell the prefixes (triplets, the current markup). So a faithful parse runs
// Expat without namespace processing and resolves the names here, with the
// checks namespace processing makes, before the common start handler sees
// them in Expat's own expanded form ("uri}local"). The XML declaration and
// the internal subset have no handler in the capsule either: the default
// handler, which gets the markup of both, collects them.
//
// What the parse keeps outside the tree goes to the caller's list as tuples:
// ("xml", text), ("doctype", name, pubid, sysid, subset or None),
// ("comment", text), ("pi", target, data), ("space", text) and ("root",)
// where the root element starts. Per element, nsinfo (the element's annex)
// is (declarations, tag prefix or None, attribute prefixes or None,
// positions or None): the declarations as prefix, uri, prefix, uri, ... (""
// for the default namespace, "" as the URI of xmlns=""), the attribute
// prefixes as universal name, prefix, ..., and for each declaration the
// number of attributes written before it. Elements with nothing to keep get
// none; the root always has one, which marks the tree as faithful.

#include "faithful.h"

#include <new>

#include "builder.h"
#include "element.h"
#include "scope_index.h"

static const char XML_NS_URI[] = "http://www.w3.org/XML/1998/namespace";
static const char XMLNS_NS_URI[] = "http://www.w3.org/2000/xmlns/";

struct FaithfulBinding {
    PyObject *prefix;  // owned str; "" for the default namespace
    PyObject *uri;     // owned str; "" for xmlns=""
    char *raw;         // prefix, NUL, uri, NUL (PyMem)
    size_t prefix_len;
    size_t uri_len;
    size_t hash;      // of the prefix
    size_t shadowed;  // index + 1 of the binding of the prefix it hides, or 0
    const char *uri_raw() const { return raw + prefix_len + 1; }
};

// The first URI declared for a prefix: what the document's prefix map holds.
struct FirstBinding {
    char *raw;  // prefix, NUL, uri, NUL (PyMem)
    size_t prefix_len;
    size_t uri_len;
};
// Past this many prefixes the map is not searched: every prefix is kept.
static constexpr size_t FIRSTS_SEARCHED = 64;

// Value-initialised when made: every member starts empty.
struct FaithfulState {
    Array<FaithfulBinding> bindings;  // in scope, innermost last
    ScopeIndex index;                 // prefix -> its innermost binding
    size_t default_top;               // index + 1 of the innermost default namespace, or 0
    Array<FirstBinding> firsts;       // in the order first declared
    Array<size_t> marks;              // bindings.size() where each open element began
    Array<char> names;                // expanded names of the start tag at hand
    Array<size_t> offsets;            // where in names each attribute's name starts
    Array<const XML_Char *> atts;     // the start tag's attributes as Expat would give them
    Array<char> subset;               // the internal subset read so far
    PyObject *doctype;                // owned ("doctype", name, pubid, sysid) until it ends
    // Owned dict: each distinct nsinfo once, shared by the elements that
    // have it (a declaration repeated in every record costs its annex only).
    PyObject *shared;
    size_t depth;
    bool root_seen;
    // Where the default handler is in a DOCTYPE: 0 outside, 1 in the internal
    // subset, 2 before it, 3 after it; and whether a declaration of the
    // subset is open (its ">" still to come).
    char in_doctype;
    bool in_declaration;
};

static void faithful_pop_binding(FaithfulState *f) {
    const FaithfulBinding &top = f->bindings.back();
    if (top.prefix_len == 0)
        f->default_top = top.shadowed;
    else
        f->index.undo(top.hash, f->bindings.size(), top.shadowed);
    FaithfulBinding b = f->bindings.pop();
    Py_XDECREF(b.prefix);
    Py_XDECREF(b.uri);
    PyMem_Free(b.raw);
}

void faithful_free(FaithfulState *f) {
    if (f == nullptr) return;
    while (!f->bindings.empty()) faithful_pop_binding(f);
    for (const FirstBinding &e : f->firsts) PyMem_Free(e.raw);
    Py_XDECREF(f->doctype);
    Py_XDECREF(f->shared);
    f->~FaithfulState();
    PyMem_Free(f);
}

static void faithful_error(XMLParserObject *self, enum XML_Error code) {
    XML_Parser parser = self->expat_parser;
    expat_set_error(code, expat_capi->GetErrorLineNumber(parser),
                    expat_capi->GetErrorColumnNumber(parser), nullptr);
    fail(self);
}

// Appends an item to the caller's list; false (the parse failed) on error.
static bool faithful_record(XMLParserObject *self, PyObject *item) {
    Ref held = Ref::steal(item);
    if (!held || PyList_Append(self->faithful_info, held.get()) < 0) {
        fail(self);
        return false;
    }
    return true;
}

static inline bool is_xmlns_name(const char *name) {
    return memcmp(name, "xmlns", 5) == 0 && (name[5] == '\0' || name[5] == ':');
}

static size_t prefix_hash(const char *prefix, size_t len) {
    return static_cast<size_t>(PyHash_GetFuncDef()->hash(prefix, static_cast<Py_ssize_t>(len)));
}

// Whether the binding at index k is one of prefix.
static auto binds(FaithfulState *f, const char *prefix, size_t len) {
    return [f, prefix, len](size_t k) {
        const FaithfulBinding &b = f->bindings[k];
        return b.prefix_len == len && memcmp(b.raw, prefix, len) == 0;
    };
}

// The innermost binding of the prefix, or null.
static FaithfulBinding *faithful_lookup(FaithfulState *f, const char *prefix, size_t len) {
    size_t at =
        len == 0 ? f->default_top : f->index.get(prefix_hash(prefix, len), binds(f, prefix, len));
    return at != 0 ? &f->bindings[at - 1] : nullptr;
}

// Takes b into scope as the innermost binding of its prefix.
static bool faithful_push_binding(FaithfulState *f, FaithfulBinding &b) {
    size_t at = f->bindings.size() + 1;
    if (b.prefix_len == 0) {
        b.shadowed = f->default_top;
    } else {
        b.hash = prefix_hash(b.raw, b.prefix_len);
        b.shadowed = f->index.put(b.hash, at, binds(f, b.raw, b.prefix_len));
        if (b.shadowed == SIZE_MAX) return false;
    }
    if (!f->bindings.push(b)) {
        if (b.prefix_len != 0) f->index.undo(b.hash, at, b.shadowed);
        return false;
    }
    if (b.prefix_len == 0) f->default_top = at;
    return true;
}

static bool faithful_default_set(FaithfulState *f) {
    const FaithfulBinding *b = faithful_lookup(f, "", 0);
    return b != nullptr && b->uri_len > 0;
}

// Past this many bindings in scope, a prefix is kept without looking further.
static constexpr size_t AMBIGUITY_SEARCHED = 64;

// Whether another prefix in scope (for a tag, the default namespace too)
// names the URI of b. The prefix written is kept where that is so, or where
// the document's prefix map would spell the URI otherwise: a moved or
// edited element keeps its spelling.
static bool faithful_ambiguous(FaithfulState *f, const FaithfulBinding *b, bool attr) {
    if (f->bindings.size() > AMBIGUITY_SEARCHED) return true;
    for (size_t i = f->bindings.size(); i-- > 0;) {
        const FaithfulBinding &c = f->bindings[i];
        if (&c == b || c.uri_len != b->uri_len || (attr && c.prefix_len == 0)) continue;
        if (memcmp(c.uri_raw(), b->uri_raw(), c.uri_len) != 0) continue;
        if (faithful_lookup(f, c.raw, c.prefix_len) == &c) return true;
    }
    return false;
}

// Records b when it is the first declaration of its prefix.
static bool faithful_note_first(FaithfulState *f, const FaithfulBinding &b) {
    if (f->firsts.size() >= FIRSTS_SEARCHED) return true;
    for (size_t i = 0; i < f->firsts.size(); i++) {
        const FirstBinding &e = f->firsts[i];
        if (e.prefix_len == b.prefix_len && memcmp(e.raw, b.raw, b.prefix_len) == 0) return true;
    }
    size_t size = b.prefix_len + b.uri_len + 2;
    FirstBinding e{static_cast<char *>(PyMem_Malloc(size)), b.prefix_len, b.uri_len};
    if (e.raw == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    memcpy(e.raw, b.raw, size);
    if (f->firsts.push(e)) return true;
    PyMem_Free(e.raw);
    return false;
}

// Whether a writer falling back on the document's prefix map would spell
// the URI of b with b's prefix: the default namespace when it was the first
// declared for "", else the earliest prefix first declared for the URI.
static bool faithful_map_spells(FaithfulState *f, const FaithfulBinding *b) {
    if (f->firsts.size() >= FIRSTS_SEARCHED) return false;
    for (size_t i = 0; i < f->firsts.size(); i++) {
        const FirstBinding &e = f->firsts[i];
        if ((b->prefix_len == 0) != (e.prefix_len == 0)) continue;
        if (e.uri_len != b->uri_len ||
            memcmp(e.raw + e.prefix_len + 1, b->uri_raw(), e.uri_len) != 0)
            continue;
        return e.prefix_len == b->prefix_len && memcmp(e.raw, b->raw, e.prefix_len) == 0;
    }
    return false;
}

// The error namespace processing reports for declaring prefix as uri.
static enum XML_Error binding_error(const char *prefix, size_t plen, bool prefixed,
                                    const char *uri) {
    bool xml_uri = strcmp(uri, XML_NS_URI) == 0;
    if (prefixed && (plen == 0 || memchr(prefix, ':', plen) != nullptr))
        return XML_ERROR_INVALID_TOKEN;
    if (plen == 5 && memcmp(prefix, "xmlns", 5) == 0) return XML_ERROR_RESERVED_PREFIX_XMLNS;
    bool is_xml = plen == 3 && memcmp(prefix, "xml", 3) == 0;
    if (is_xml && !xml_uri) return XML_ERROR_RESERVED_PREFIX_XML;
    if ((!is_xml && xml_uri) || strcmp(uri, XMLNS_NS_URI) == 0)
        return XML_ERROR_RESERVED_NAMESPACE_URI;
    if (prefixed && uri[0] == '\0') return XML_ERROR_UNDECLARING_PREFIX;
    return XML_ERROR_NONE;
}

// Takes the start tag's namespace declarations into scope in the order
// written, reporting each as namespace processing would.
static bool faithful_declare(XMLParserObject *self, const XML_Char **atts, size_t n) {
    FaithfulState *f = self->faithful;
    for (size_t i = 0; i < n; i += 2) {
        const char *name = atts[i];
        if (!is_xmlns_name(name)) continue;
        bool prefixed = name[5] == ':';
        const char *prefix = prefixed ? name + 6 : name + 5;
        const char *uri = atts[i + 1];
        size_t plen = strlen(prefix), ulen = strlen(uri);
        enum XML_Error code = binding_error(prefix, plen, prefixed, uri);
        if (code != XML_ERROR_NONE) {
            faithful_error(self, code);
            return false;
        }
        FaithfulBinding b{nullptr, nullptr, nullptr, plen, ulen, 0, 0};
        b.raw = static_cast<char *>(PyMem_Malloc(plen + ulen + 2));
        if (b.raw == nullptr) PyErr_NoMemory();
        if (b.raw != nullptr) {
            memcpy(b.raw, prefix, plen + 1);
            memcpy(b.raw + plen + 1, uri, ulen + 1);
            b.prefix = decode_utf8(prefix, static_cast<Py_ssize_t>(plen));
            if (b.prefix != nullptr) b.uri = decode_utf8(uri, static_cast<Py_ssize_t>(ulen));
        }
        if (b.uri == nullptr || !faithful_push_binding(f, b)) {
            Py_XDECREF(b.prefix);
            Py_XDECREF(b.uri);
            PyMem_Free(b.raw);
            fail(self);
            return false;
        }
        if (!faithful_note_first(f, b)) return fail(self), false;
        expat_start_ns_handler(self, plen ? prefix : nullptr, ulen ? uri : nullptr);
        if (self->failed) return false;
    }
    return true;
}

// Appends the expanded form of a qualified name to f->names, NUL ended:
// "uri}local", or the name itself in no namespace. *used is the binding
// that gave the URI (null for none or the built-in xml prefix).
static bool faithful_expand(XMLParserObject *self, const char *qname, bool attr,
                            const FaithfulBinding **used) {
    FaithfulState *f = self->faithful;
    *used = nullptr;
    const char *colon = strchr(qname, ':');
    const char *local = qname;
    const char *uri = nullptr;
    size_t ulen = 0;
    if (colon != nullptr) {
        // Namespace processing reads no other colons.
        if (colon == qname || colon[1] == '\0' || strchr(colon + 1, ':') != nullptr) {
            faithful_error(self, XML_ERROR_INVALID_TOKEN);
            return false;
        }
        size_t plen = static_cast<size_t>(colon - qname);
        const FaithfulBinding *b = faithful_lookup(f, qname, plen);
        if (b != nullptr) {
            uri = b->uri_raw();
            ulen = b->uri_len;
            *used = b;
        } else if (plen == 3 && memcmp(qname, "xml", 3) == 0) {
            uri = XML_NS_URI;
            ulen = sizeof XML_NS_URI - 1;
        } else {
            faithful_error(self, XML_ERROR_UNBOUND_PREFIX);
            return false;
        }
        local = colon + 1;
    } else if (!attr) {
        const FaithfulBinding *b = faithful_lookup(f, "", 0);
        if (b != nullptr && b->uri_len > 0) {
            uri = b->uri_raw();
            ulen = b->uri_len;
            *used = b;
        }
    }
    bool ok = true;
    if (uri != nullptr) ok = f->names.append(uri, ulen) && f->names.push('}');
    ok = ok && f->names.append(local, strlen(local) + 1);
    if (!ok) fail(self);
    return ok;
}

static int compare_names(const void *a, const void *b) {
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Two prefixed attributes of one element may not expand to one name.
static bool faithful_unique(XMLParserObject *self) {
    FaithfulState *f = self->faithful;
    Array<const char *> sorted;
    // The list ends in a null pair.
    for (size_t i = 0; i + 2 < f->atts.size(); i += 2)
        if (strchr(f->atts[i], '}') != nullptr && !sorted.push(f->atts[i])) {
            fail(self);
            return false;
        }
    bool unique = true;
    if (sorted.size() > 1) {
        qsort(sorted.begin(), sorted.size(), sizeof(const char *), compare_names);
        for (size_t i = 1; i < sorted.size() && unique; i++)
            unique = strcmp(sorted[i - 1], sorted[i]) != 0;
    }
    if (!unique) faithful_error(self, XML_ERROR_DUPLICATE_ATTRIBUTE);
    return unique;
}

// The element the builder just started, when it is an exact Element.
static ElementObject *faithful_current(XMLParserObject *self) {
    PyObject *current = treebuilder_current(builder_of(self->target));
    return current != nullptr && Element_CheckExact(current)
               ? reinterpret_cast<ElementObject *>(current)
               : nullptr;
}

// The element keeps its nsinfo in its annex.
static bool element_store_nsinfo(ElementObject *element, PyObject *nsinfo) {
    ElementAnnex *annex = element_ensure_annex(element);
    if (annex == nullptr) return false;
    replace_field(annex->nsinfo, new_ref(nsinfo));
    return true;
}

// Where the declarations stood among the attributes: for each, the number
// of attributes before it; None when they all came first, as mostly.
static PyObject *declaration_positions(const XML_Char **atts, size_t n) {
    Ref positions = Ref::steal(PyList_New(0));
    if (!positions) return nullptr;
    size_t before = 0;
    bool interleaved = false;
    for (size_t i = 0; i < n; i += 2) {
        if (!is_xmlns_name(atts[i])) {
            before++;
            continue;
        }
        interleaved = interleaved || before > 0;
        Ref at = Ref::steal(PyLong_FromSize_t(before));
        if (!at || PyList_Append(positions.get(), at.get()) < 0) return nullptr;
    }
    return interleaved ? PyList_AsTuple(positions.get()) : new_ref(Py_None);
}

// Past this many distinct records, new ones are no longer shared.
static constexpr Py_ssize_t SHARED_NSINFO = 1024;

// Replaces nsinfo by an equal one made before. The records hold only str,
// int, None and tuples: comparing and hashing them runs no Python code.
static bool faithful_share(FaithfulState *f, Ref &nsinfo) {
    if (f->shared == nullptr && !(f->shared = PyDict_New())) return false;
    PyObject *known = PyDict_GetItemWithError(f->shared, nsinfo.get());
    if (known != nullptr) {
        nsinfo = Ref::borrow(known);
        return true;
    }
    if (PyErr_Occurred()) return false;
    return PyDict_GET_SIZE(f->shared) >= SHARED_NSINFO ||
           PyDict_SetItem(f->shared, nsinfo.get(), nsinfo.get()) == 0;
}

// Gives the element just started its nsinfo: the declarations made since
// mark, the prefixes kept and where the declarations stood. Nothing where
// there is nothing to keep, except on the root.
static void faithful_attach(XMLParserObject *self, size_t mark, PyObject *tag_prefix,
                            PyObject *attr_prefixes, const XML_Char **atts, size_t n) {
    FaithfulState *f = self->faithful;
    size_t count = f->bindings.size() - mark;
    bool root = f->depth == 1;
    if (self->failed || (count == 0 && tag_prefix == nullptr && attr_prefixes == nullptr && !root))
        return;
    ElementObject *element = faithful_current(self);
    if (element == nullptr) return;
    Ref decls = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(2 * count)));
    if (!decls) return fail(self);
    for (size_t i = 0; i < count; i++) {
        const FaithfulBinding &b = f->bindings[mark + i];
        PyTuple_SET_ITEM(decls.get(), 2 * i, new_ref(b.prefix));
        PyTuple_SET_ITEM(decls.get(), 2 * i + 1, new_ref(b.uri));
    }
    Ref positions = count > 0 ? Ref::steal(declaration_positions(atts, n)) : Ref::borrow(Py_None);
    if (!positions) return fail(self);
    Ref nsinfo = Ref::steal(PyTuple_Pack(4, decls.get(), tag_prefix ? tag_prefix : Py_None,
                                         attr_prefixes ? attr_prefixes : Py_None, positions.get()));
    if (!nsinfo) return fail(self);
    if (!faithful_share(f, nsinfo) || !element_store_nsinfo(element, nsinfo.get()))
        return fail(self);
}

// Expands the names of a start tag whose names need it into f->names and
// f->atts; the prefixes to keep (new references) come back in the out
// arguments.
static bool faithful_expand_tag(XMLParserObject *self, const XML_Char *name, const XML_Char **atts,
                                size_t n, Ref &tag_prefix, Ref &attr_prefixes) {
    FaithfulState *f = self->faithful;
    f->names.clear();
    f->offsets.clear();
    f->atts.clear();
    const FaithfulBinding *used;
    if (!faithful_expand(self, name, false, &used)) return false;
    if (used != nullptr && (!faithful_map_spells(f, used) || faithful_ambiguous(f, used, false)))
        tag_prefix = Ref::borrow(used->prefix);
    bool prefixed = false;
    for (size_t i = 0; i < n; i += 2) {
        if (is_xmlns_name(atts[i])) continue;
        size_t at = f->names.size();
        if (!f->offsets.push(at) || !f->offsets.push(i)) return fail(self), false;
        if (!faithful_expand(self, atts[i], true, &used)) return false;
        prefixed = prefixed || used != nullptr || f->names[at] != atts[i][0];
        if (used == nullptr || (faithful_map_spells(f, used) && !faithful_ambiguous(f, used, true)))
            continue;
        if (!attr_prefixes && !(attr_prefixes = Ref::steal(PyList_New(0))))
            return fail(self), false;
        Ref key = Ref::steal(makeuniversal(self, f->names.begin() + at));
        if (!key || PyList_Append(attr_prefixes.get(), key.get()) < 0 ||
            PyList_Append(attr_prefixes.get(), used->prefix) < 0)
            return fail(self), false;
    }
    // The buffer is complete: now its addresses hold.
    for (size_t k = 0; k < f->offsets.size(); k += 2) {
        if (!f->atts.push(f->names.begin() + f->offsets[k]) ||
            !f->atts.push(atts[f->offsets[k + 1] + 1]))
            return fail(self), false;
    }
    if (!f->atts.push(nullptr) || !f->atts.push(nullptr)) return fail(self), false;
    if (attr_prefixes) {
        attr_prefixes = Ref::steal(PyList_AsTuple(attr_prefixes.get()));
        if (!attr_prefixes) return fail(self), false;
    }
    return !prefixed || faithful_unique(self);
}

static void faithful_start_handler(void *user_data, const XML_Char *name, const XML_Char **atts) {
    XMLParserObject *self = parser_of(user_data);
    if (self->failed) return;
    FaithfulState *f = self->faithful;
    size_t mark = f->bindings.size();
    if (!f->marks.push(mark)) return fail(self);
    f->depth++;
    if (!f->root_seen) {
        f->root_seen = true;
        if (!faithful_record(self, Py_BuildValue("(s)", "root"))) return;
    }
    size_t n = 0;
    bool declares = false, colons = strchr(name, ':') != nullptr;
    for (; atts[n] != nullptr && atts[n + 1] != nullptr; n += 2) {
        if (is_xmlns_name(atts[n]))
            declares = true;
        else if (!colons && strchr(atts[n], ':') != nullptr)
            colons = true;
    }
    // Plain names without a default namespace are their own expanded form.
    if (!declares && !colons && (mark == 0 || !faithful_default_set(f))) {
        expat_start_handler(self, name, atts);
        return faithful_attach(self, mark, nullptr, nullptr, atts, n);
    }
    if (declares && !faithful_declare(self, atts, n)) return;
    Ref tag_prefix, attr_prefixes;
    if (!faithful_expand_tag(self, name, atts, n, tag_prefix, attr_prefixes)) return;
    expat_start_handler(self, f->names.begin(), f->atts.begin());
    faithful_attach(self, mark, tag_prefix.get(), attr_prefixes.get(), atts, n);
}

static void faithful_end_handler(void *user_data, const XML_Char *name) {
    XMLParserObject *self = parser_of(user_data);
    FaithfulState *f = self->faithful;
    // The target is an exact builder, which takes no name.
    expat_end_handler(user_data, name);
    if (f->marks.size() == 0) return;
    size_t mark = f->marks.pop();
    f->depth--;
    while (f->bindings.size() > mark) {
        const FaithfulBinding &b = f->bindings[f->bindings.size() - 1];
        if (!self->failed) expat_end_ns_handler(self, b.prefix_len ? b.raw : nullptr);
        faithful_pop_binding(f);
    }
}

static bool all_space(const char *s, int len) {
    for (int i = 0; i < len; i++)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') return false;
    return true;
}

// Ends a DOCTYPE with its internal subset (or None): it joins the list.
static void faithful_end_doctype(XMLParserObject *self, bool with_subset) {
    FaithfulState *f = self->faithful;
    Ref head = Ref::steal(std::exchange(f->doctype, nullptr));
    if (!head) return;
    Ref subset = with_subset ? Ref::steal(decode_utf8(f->subset.data() ? f->subset.data() : "",
                                                      static_cast<Py_ssize_t>(f->subset.size())))
                             : Ref::borrow(Py_None);
    f->subset = Array<char>();
    if (!subset) return fail(self);
    PyObject *h = head.get();
    (void)faithful_record(
        self, PyTuple_Pack(5, PyTuple_GET_ITEM(h, 0), PyTuple_GET_ITEM(h, 1),
                           PyTuple_GET_ITEM(h, 2), PyTuple_GET_ITEM(h, 3), subset.get()));
}

// Outside the root, the markup that has no handler of its own comes here:
// the XML declaration, the DOCTYPE's keywords and internal subset, and the
// white space between the parts of the prolog and epilog.
static void faithful_default_handler(void *user_data, const XML_Char *s, int len) {
    XMLParserObject *self = parser_of(user_data);
    FaithfulState *f = self->faithful;
    if (f->depth > 0 || self->failed) return expat_default_handler(user_data, s, len);
    size_t n = static_cast<size_t>(len);
    bool close = n == 1 && s[0] == '>';
    if (f->in_doctype == 1) {
        // Expat reports the "]" that ends the subset to this handler in some
        // versions and not in others: the ">" that closes no declaration
        // of the subset ends it in both.
        if (n == 1 && s[0] == ']') {
            f->in_doctype = 3;
            return faithful_end_doctype(self, true);
        }
        if (close && !f->in_declaration) {
            f->in_doctype = 0;
            return faithful_end_doctype(self, true);
        }
        if (n >= 2 && s[0] == '<' && s[1] == '!') f->in_declaration = true;
        if (close) f->in_declaration = false;
        if (!f->subset.append(s, n)) fail(self);
        return;
    }
    if (f->in_doctype >= 2 || (n == 9 && memcmp(s, "<!DOCTYPE", 9) == 0)) {
        f->in_doctype = close ? 0 : f->in_doctype == 3 ? 3 : 2;
        return;
    }
    if (n > 5 && memcmp(s, "<?xml", 5) == 0 && !f->root_seen &&
        PyList_GET_SIZE(self->faithful_info) == 0) {
        (void)faithful_record(self, Py_BuildValue("(sN)", "xml", decode_utf8(s, len)));
        return;
    }
    if (all_space(s, len)) {
        (void)faithful_record(self, Py_BuildValue("(sN)", "space", decode_utf8(s, len)));
        return;
    }
    expat_default_handler(user_data, s, len);
}

static void faithful_comment_handler(void *user_data, const XML_Char *comment) {
    XMLParserObject *self = parser_of(user_data);
    FaithfulState *f = self->faithful;
    if (f->depth == 0 && !self->failed) {
        if (f->in_doctype == 1) {
            size_t n = strlen(comment);
            if (!f->subset.append("<!--", 4) || !f->subset.append(comment, n) ||
                !f->subset.append("-->", 3))
                return fail(self);
        } else if (!faithful_record(self, Py_BuildValue("(sN)", "comment", decode_utf8(comment)))) {
            return;
        }
    }
    expat_comment_handler(user_data, comment);
}

static void faithful_pi_handler(void *user_data, const XML_Char *target, const XML_Char *data) {
    XMLParserObject *self = parser_of(user_data);
    FaithfulState *f = self->faithful;
    if (f->depth == 0 && !self->failed) {
        if (f->in_doctype == 1) {
            size_t t = strlen(target), d = strlen(data);
            if (!f->subset.append("<?", 2) || !f->subset.append(target, t) ||
                (d > 0 && (!f->subset.push(' ') || !f->subset.append(data, d))) ||
                !f->subset.append("?>", 2))
                return fail(self);
        } else if (!faithful_record(self, Py_BuildValue("(sNN)", "pi", decode_utf8(target),
                                                        decode_utf8(data)))) {
            return;
        }
    }
    expat_pi_handler(user_data, target, data);
}

static void faithful_doctype_handler(void *user_data, const XML_Char *name, const XML_Char *sysid,
                                     const XML_Char *pubid, int has_internal_subset) {
    XMLParserObject *self = parser_of(user_data);
    FaithfulState *f = self->faithful;
    if (!self->failed) {
        Ref head = Ref::steal(Py_BuildValue("(sNNN)", "doctype", decode_utf8(name),
                                            pubid ? decode_utf8(pubid) : new_ref(Py_None),
                                            sysid ? decode_utf8(sysid) : new_ref(Py_None)));
        if (!head) return fail(self);
        replace_field(f->doctype, head.release());
        f->subset.clear();
        f->in_declaration = false;
        if (has_internal_subset)
            f->in_doctype = 1;
        else
            faithful_end_doctype(self, false);
    }
    expat_start_doctype_handler(user_data, name, sysid, pubid, has_internal_subset);
}

FaithfulState *faithful_new() {
    void *memory = PyMem_Malloc(sizeof(FaithfulState));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    return new (memory) FaithfulState();
}

void faithful_install_handlers(XML_Parser p, XMLParserObject *self) {
    expat_capi->SetUserData(p, self);
    expat_capi->SetElementHandler(p, faithful_start_handler, faithful_end_handler);
    expat_capi->SetDefaultHandlerExpand(p, faithful_default_handler);
    expat_capi->SetCharacterDataHandler(p, expat_data_handler);
    expat_capi->SetCommentHandler(p, faithful_comment_handler);
    expat_capi->SetProcessingInstructionHandler(p, faithful_pi_handler);
    expat_capi->SetStartDoctypeDeclHandler(p, faithful_doctype_handler);
    expat_capi->SetUnknownEncodingHandler(p, expat_capi->DefaultUnknownEncodingHandler, nullptr);
}
