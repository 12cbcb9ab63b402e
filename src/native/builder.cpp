// Tree builder: the TreeBuilder record, building the tree, parse events.
#include "builder.h"

#include "args.h"
#include "element.h"
#include "events.h"
#include "module.h"

static InternedName name_append("append");
static InternedName name_text("text");
static InternedName name_tail("tail");

static TreeBuilderObject *as_builder(PyObject *op) {
    return reinterpret_cast<TreeBuilderObject *>(op);
}

// ---------------------------------------------------------------------------
// Construction, release and collector support

PyObject *treebuilder_new(PyTypeObject *type, PyObject *, PyObject *) {
    Ref builder = Ref::steal(type->tp_alloc(type, 0));
    if (!builder) return nullptr;
    TreeBuilderObject *self = as_builder(builder.get());
    // The allocator zero-filled the record: every optional field is absent,
    // stack_depth is 0 and both flags are clear. The dealloc ends fresh.
    new (&self->fresh) FreshElements();
    self->current = new_ref(Py_None);
    self->last_touched = new_ref(Py_None);
    // The slots hold None rather than nothing, so the list stays a valid
    // list even when the collector hands it to Python code.
    PyObject *stack = PyList_New(20);
    if (stack == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < 20; i++) PyList_SET_ITEM(stack, i, new_ref(Py_None));
    self->element_stack = stack;
    return builder.release();
}

static int treebuilder_init(PyObject *op, PyObject *args, PyObject *kwds) {
    TreeBuilderObject *self = as_builder(op);
    static const char *kwlist[] = {"element_factory", "comment_factory", "pi_factory",
                                   "insert_comments", "insert_pis",      nullptr};
    PyObject *element_factory = nullptr;
    PyObject *comment_factory = nullptr;
    PyObject *pi_factory = nullptr;
    PyObject *insert_comments_arg = nullptr;
    PyObject *insert_pis_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O$OOOO:TreeBuilder", const_cast<char **>(kwlist),
                                     &element_factory, &comment_factory, &pi_factory,
                                     &insert_comments_arg, &insert_pis_arg))
        return -1;
    int insert_comments = 0;
    int insert_pis = 0;
    if (insert_comments_arg != nullptr &&
        (insert_comments = PyObject_IsTrue(insert_comments_arg)) < 0)
        return -1;
    if (insert_pis_arg != nullptr && (insert_pis = PyObject_IsTrue(insert_pis_arg)) < 0) return -1;

    if (element_factory == Py_None) element_factory = nullptr;
    if (comment_factory == Py_None) comment_factory = nullptr;
    if (pi_factory == Py_None) pi_factory = nullptr;
    // A missing comment or PI factory falls back to the module default in
    // force now; later _set_factories calls do not reach this builder.
    if (comment_factory == nullptr || pi_factory == nullptr) {
        ModuleState *st = sylvex_get_state();
        if (st == nullptr) return -1;
        if (comment_factory == nullptr) comment_factory = st->comment_factory;
        if (pi_factory == nullptr) pi_factory = st->pi_factory;
    }

    // Everything is stored before anything is released: releasing an old
    // factory may run code that looks at this builder.
    Ref old_element = exchange_field(self->element_factory, new_ref(element_factory));
    Ref old_comment = exchange_field(self->comment_factory, new_ref(comment_factory));
    Ref old_pi = exchange_field(self->pi_factory, new_ref(pi_factory));
    // An insert flag holds only where there is a factory to make the nodes.
    self->insert_comments = comment_factory != nullptr && insert_comments;
    self->insert_pis = pi_factory != nullptr && insert_pis;
    return 0;
}

// Every object field of the record, in the order clear empties them (the
// root last): traverse and clear walk this one list.
static PyObject *TreeBuilderObject::*const object_fields[] = {
    &TreeBuilderObject::pi_event_name,     &TreeBuilderObject::comment_event_name,
    &TreeBuilderObject::end_ns_event_name, &TreeBuilderObject::start_ns_event_name,
    &TreeBuilderObject::end_event_name,    &TreeBuilderObject::start_event_name,
    &TreeBuilderObject::event_sink,        &TreeBuilderObject::element_stack,
    &TreeBuilderObject::pending_data,      &TreeBuilderObject::last_touched,
    &TreeBuilderObject::tail_target,       &TreeBuilderObject::current,
    &TreeBuilderObject::pi_factory,        &TreeBuilderObject::comment_factory,
    &TreeBuilderObject::element_factory,   &TreeBuilderObject::root,
};

static int treebuilder_gc_traverse(PyObject *op, visitproc visit, void *arg) {
    TreeBuilderObject *self = as_builder(op);
    for (PyObject *TreeBuilderObject::*field : object_fields) Py_VISIT(self->*field);
    return 0;
}

static int treebuilder_gc_clear(PyObject *op) {
    TreeBuilderObject *self = as_builder(op);
    treebuilder_track_fresh(self);
    for (PyObject *TreeBuilderObject::*field : object_fields) Py_CLEAR(self->*field);
    return 0;
}

static void treebuilder_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    treebuilder_gc_clear(op);
    as_builder(op)->fresh.~FreshElements();
    Py_TYPE(op)->tp_free(op);
}

// ---------------------------------------------------------------------------
// Building the tree

void treebuilder_track_fresh(TreeBuilderObject *self) {
    self->fresh.track();
}

int treebuilder_append_event(TreeBuilderObject *self, PyObject *name, PyObject *payload) {
    if (name == nullptr || self->event_sink == nullptr) return 0;
    // The event hands an element to Python code.
    treebuilder_track_fresh(self);
    // Making the tuple may run the collector, and with it code that
    // reconfigures the events and releases the name.
    Ref held = Ref::borrow(name);
    PyObject *tuple = PyTuple_New(2);
    if (tuple == nullptr) return -1;
    Ref event = Ref::steal(tuple);
    PyTuple_SET_ITEM(tuple, 0, held.release());
    PyTuple_SET_ITEM(tuple, 1, new_ref(payload));
    // Read after the tuple: that code may have replaced the queue, and the
    // queue may replace itself (_setevents) while its append runs.
    Ref sink = Ref::borrow(self->event_sink);
    if (EventBuffer_CheckExact(sink.get())) return eventbuffer_push(sink.get(), tuple);
    Ref result = Ref::steal(PyObject_CallOneArg(sink.get(), tuple));
    return result ? 0 : -1;
}

int treebuilder_start_ns_event(TreeBuilderObject *self, PyObject *prefix, PyObject *uri) {
    Ref pair = Ref::steal(PyTuple_Pack(2, prefix, uri));
    return pair ? treebuilder_append_event(self, self->start_ns_event_name, pair.get()) : -1;
}

int treebuilder_end_ns_event(TreeBuilderObject *self) {
    return treebuilder_append_event(self, self->end_ns_event_name, Py_None);
}

PyObject *treebuilder_handle_close(TreeBuilderObject *self) {
    treebuilder_track_fresh(self);
    PyObject *root = self->root;
    return new_ref(root != nullptr ? root : Py_None);
}

void treebuilder_drop_tree(TreeBuilderObject *self) {
    treebuilder_track_fresh(self);
    // Every field is reset before anything is released: releasing the tree
    // may run code that calls back into the builder.
    Ref root = exchange_field(self->root, nullptr);
    Ref current = exchange_field(self->current, new_ref(Py_None));
    Ref last = exchange_field(self->last_touched, new_ref(Py_None));
    Ref tail = exchange_field(self->tail_target, nullptr);
    Ref pending = exchange_field(self->pending_data, nullptr);
    self->stack_depth = 0;
    Ref stack = Ref::borrow(self->element_stack);
    for (Py_ssize_t i = 0; stack && i < PyList_GET_SIZE(stack.get()); i++) {
        Ref old = Ref::steal(PyList_GET_ITEM(stack.get(), i));
        PyList_SET_ITEM(stack.get(), i, new_ref(Py_None));
    }
}

// A chunk list made untracked (treebuilder_handle_data) goes back to the
// collector as soon as an item from `from` on could take part in a cycle.
static void track_if_needed(PyObject *list, Py_ssize_t from) {
    if (PyObject_GC_IsTracked(list)) return;
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(list); i++) {
        if (PyObject_IS_GC(PyList_GET_ITEM(list, i))) {
            PyObject_GC_Track(list);
            return;
        }
    }
}

// Puts data taken out of the builder back after a failed store, ahead of
// any that arrived during the store.
static void restore_pending(PyObject *&slot, Ref data) {
    if (slot == nullptr) {
        slot = data.release();
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref run = PyList_CheckExact(data.get()) ? std::move(data) : Ref::steal(PyList_New(1));
    if (run && data) PyList_SET_ITEM(run.get(), 0, data.release());
    Ref arrived = Ref::borrow(slot);
    int rc = !run ? -1
             : PyList_CheckExact(arrived.get())
                 ? PyList_SetSlice(run.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, arrived.get())
                 : PyList_Append(run.get(), arrived.get());
    if (rc == 0) {
        track_if_needed(run.get(), 0);
        replace_field(slot, run.release());
    }
    PyErr_Restore(type, value, traceback);
}

// Moves the pending data into a node's text or tail. `field` is the matching
// field of an exact Element, `name` the attribute every other node offers.
// On failure the data stays pending.
static int treebuilder_extend_element_text_or_tail(PyObject *node_arg, PyObject *&slot,
                                                   PyObject *ElementObject::*field,
                                                   PyObject *name) {
    // Attribute access, the list extension and additions may run code that
    // calls back into the builder: the data leaves the builder first, and
    // what arrives meanwhile starts a new run.
    // An exact Element whose field is still None took the pending reference
    // in treebuilder_flush_data.
    Ref node = Ref::borrow(node_arg);
    Ref data = exchange_field(slot, nullptr);
    if (Element_CheckExact(node.get())) {
        PyObject *stored = reinterpret_cast<ElementObject *>(node.get())->*field;
        if (JOIN_GET(stored)) {
            Ref list = Ref::borrow(JOIN_OBJ(stored));
            Py_ssize_t before = PyList_GET_SIZE(list.get());
            // A run gathered into one str joins as one piece, not as its
            // characters.
            int rc = PyUnicode_CheckExact(data.get())
                         ? PyList_Append(list.get(), data.get())
                         : PyList_SetSlice(list.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, data.get());
            if (rc < 0) return restore_pending(slot, std::move(data)), -1;
            track_if_needed(list.get(), before);
            return 0;
        }
    }
    if (name == nullptr) return restore_pending(slot, std::move(data)), -1;
    Ref value = Ref::steal(PyObject_GetAttr(node.get(), name));
    Ref joined = !value                             ? Ref()
                 : PyUnicode_CheckExact(data.get()) ? Ref::borrow(data.get())
                                                    : Ref::steal(list_join(data.get()));
    Ref updated;
    if (!joined || value.get() == Py_None)
        updated = std::move(joined);
    else
        updated = Ref::steal(PyNumber_Add(value.get(), joined.get()));
    if (!updated || PyObject_SetAttr(node.get(), name, updated.get()) < 0)
        return restore_pending(slot, std::move(data)), -1;
    return 0;
}

static int treebuilder_flush_data(TreeBuilderObject *self) {
    PyObject *pending = self->pending_data;
    if (pending == nullptr) return 0;
    // The common case, an exact Element whose text or tail is still None,
    // runs no code (None is never freed): the pending reference moves in.
    PyObject *node = self->tail_target != nullptr ? self->tail_target : self->last_touched;
    if (Element_CheckExact(node)) {
        auto *elem = reinterpret_cast<ElementObject *>(node);
        PyObject *&field = self->tail_target != nullptr ? elem->tail : elem->text;
        if (field == Py_None) {
            // A list stays unjoined until the field is first read.
            Ref none = exchange_joinable(field, std::exchange(self->pending_data, nullptr),
                                         PyList_CheckExact(pending));
            return 0;
        }
    }
    if (self->tail_target != nullptr)
        return treebuilder_extend_element_text_or_tail(self->tail_target, self->pending_data,
                                                       &ElementObject::tail, name_tail.get());
    return treebuilder_extend_element_text_or_tail(self->last_touched, self->pending_data,
                                                   &ElementObject::text, name_text.get());
}

static int treebuilder_add_subelement(PyObject *parent_arg, PyObject *child) {
    // An exact Element takes the child directly; everything else through
    // its own append, which may run any code.
    if (Element_CheckExact(parent_arg)) {
        auto *parent = reinterpret_cast<ElementObject *>(parent_arg);
        return Element_CheckExact(child) ? element_append_element(parent, child)
                                         : element_add_subelement(parent, child);
    }
    PyObject *name = name_append.get();
    if (name == nullptr) return -1;
    Ref parent = Ref::borrow(parent_arg);
    // The leading slot is scratch space that the offset flag lets the call use.
    PyObject *args[] = {nullptr, parent.get(), child};
    Ref result = Ref::steal(
        PyObject_VectorcallMethod(name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return result ? 0 : -1;
}

// Makes an inserted comment or PI node the holder of the data that follows.
static void set_tail_target(TreeBuilderObject *self, PyObject *node) {
    replace_field(self->tail_target, new_ref(node));
}

PyObject *treebuilder_handle_start(TreeBuilderObject *self, PyObject *tag, PyObject *attrib,
                                   PackedPairs *pairs) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    Ref node;
    if (self->element_factory != nullptr) {
        Ref factory = Ref::borrow(self->element_factory);
        // A factory is given a dictionary, whatever the parser made.
        Ref attrs = pairs != nullptr    ? Ref::steal(pairs_to_dict(pairs))
                    : attrib != nullptr ? Ref::borrow(attrib)
                                        : Ref::steal(PyDict_New());
        if (!attrs) return nullptr;
        PyObject *args[] = {tag, attrs.get()};
        node = Ref::steal(PyObject_Vectorcall(factory.get(), args, 2, nullptr));
    } else {
        node = Ref::steal(create_untracked_element(tag, attrib, pairs));
        if (node) self->fresh.keep(node.get());
    }
    if (!node) return nullptr;

    replace_field(self->tail_target, nullptr);
    if (self->current == Py_None) {
        if (self->root != nullptr) {
            ModuleState *st = sylvex_get_state();
            if (st != nullptr) PyErr_SetString(st->parse_error, "multiple elements on top level");
            return nullptr;
        }
        self->root = new_ref(node.get());
    } else {
        Ref parent = Ref::borrow(self->current);
        if (treebuilder_add_subelement(parent.get(), node.get()) < 0) return nullptr;
    }

    // Push the current element (re-read: an append may have called back
    // into the builder). Every store happens before any release, since a
    // released leftover slot or node may run code.
    {
        PyObject *stack = self->element_stack;
        PyObject *parent = self->current;
        Ref old_slot;
        if (self->stack_depth < PyList_GET_SIZE(stack)) {
            old_slot = Ref::steal(PyList_GET_ITEM(stack, self->stack_depth));
            PyList_SET_ITEM(stack, self->stack_depth, new_ref(parent));
        } else if (PyList_Append(stack, parent) < 0) {
            return nullptr;
        }
        self->stack_depth++;
        Ref old_current = exchange_field(self->current, new_ref(node.get()));
        Ref old_last = exchange_field(self->last_touched, new_ref(node.get()));
    }

    // Checked here: mostly there is no event to report, and no call is made.
    if (self->start_event_name != nullptr &&
        treebuilder_append_event(self, self->start_event_name, node.get()) < 0)
        return nullptr;
    return node.release();
}

PyObject *treebuilder_handle_end(TreeBuilderObject *self) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    Py_ssize_t depth = self->stack_depth - 1;
    if (depth < 0 || depth >= PyList_GET_SIZE(self->element_stack)) {
        PyErr_SetString(PyExc_IndexError, "pop from empty stack");
        return nullptr;
    }
    // The reference that current held moves to last_touched; every store
    // happens before any release.
    PyObject *closed = self->current;
    Ref result = Ref::borrow(closed);
    {
        Ref old_last = exchange_field(self->last_touched, closed);
        Ref old_tail = exchange_field(self->tail_target, new_ref(closed));
        self->stack_depth = depth;
        self->current = new_ref(PyList_GET_ITEM(self->element_stack, depth));
    }

    if (self->end_event_name != nullptr &&
        treebuilder_append_event(self, self->end_event_name, result.get()) < 0)
        return nullptr;
    return result.release();
}

// Grows a bytes object that the builder alone holds by one byte, in place
// where the allocator can. The interpreter's own resize frees the object
// when the allocator refuses; a failed realloc keeps the old block, so here
// the gathered bytes stay pending and only the new byte is refused.
static int grow_pending_bytes(PyObject *&slot, char byte) {
    Py_ssize_t size = PyBytes_GET_SIZE(slot);
    const size_t header = offsetof(PyBytesObject, ob_sval);
    if (static_cast<size_t>(size) > PY_SSIZE_T_MAX - header - 2) {
        PyErr_NoMemory();
        return -1;
    }
#ifdef Py_TRACE_REFS
    // Objects are linked into a list in this build: copy instead of moving.
    PyObject *grown = PyBytes_FromStringAndSize(nullptr, size + 1);
    if (grown == nullptr) return -1;
    memcpy(PyBytes_AS_STRING(grown), PyBytes_AS_STRING(slot), size);
    PyBytes_AS_STRING(grown)[size] = byte;
    replace_field(slot, grown);
#else
    auto *grown = static_cast<PyBytesObject *>(PyObject_Realloc(slot, header + size + 2));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    Py_SET_SIZE(grown, size + 1);
    grown->ob_sval[size] = byte;
    grown->ob_sval[size + 1] = '\0';
    bytes_forget_hash(grown);
    slot = reinterpret_cast<PyObject *>(grown);
#endif
    return 0;
}

PyObject *treebuilder_handle_data(TreeBuilderObject *self, PyObject *data) {
    PyObject *pending = self->pending_data;
    if (pending == nullptr) {
        // Data before the first start has nowhere to go.
        if (self->last_touched != Py_None) self->pending_data = new_ref(data);
    } else if (PyBytes_CheckExact(pending) && Py_REFCNT(pending) == 1 && PyBytes_CheckExact(data) &&
               PyBytes_GET_SIZE(data) == 1) {
        if (grow_pending_bytes(self->pending_data, PyBytes_AS_STRING(data)[0]) < 0) return nullptr;
    } else if (PyList_CheckExact(pending)) {
        if (PyList_Append(pending, data) < 0) return nullptr;
        track_if_needed(pending, PyList_GET_SIZE(pending) - 1);
    } else {
        // Making the list may run the collector, and with it code that moves
        // the pending data away: held, it cannot be freed and its address
        // reused, so a change shows and the chunk is placed afresh.
        Ref held = Ref::borrow(pending);
        Ref list = Ref::steal(PyList_New(2));
        if (!list) return nullptr;
        if (self->pending_data != pending) return treebuilder_handle_data(self, data);
        // A list of strings cannot be part of a cycle: keeping it away from
        // the collector halves the objects a full collection visits while a
        // text-rich document is built.
        if (!PyObject_IS_GC(pending) && !PyObject_IS_GC(data)) PyObject_GC_UnTrack(list.get());
        PyObject *chunks = list.get();
        PyList_SET_ITEM(chunks, 1, new_ref(data));
        // The field's reference moves into the list, the list's into the field.
        PyList_SET_ITEM(chunks, 0, exchange_field(self->pending_data, list.release()).release());
    }
    Py_RETURN_NONE;
}

PyObject *treebuilder_handle_comment(TreeBuilderObject *self, PyObject *text) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    Ref node;
    if (self->comment_factory != nullptr) {
        treebuilder_track_fresh(self);
        Ref factory = Ref::borrow(self->comment_factory);
        node = Ref::steal(PyObject_CallOneArg(factory.get(), text));
        if (!node) return nullptr;
        if (self->insert_comments && self->current != Py_None) {
            Ref parent = Ref::borrow(self->current);
            if (treebuilder_add_subelement(parent.get(), node.get()) < 0) return nullptr;
            set_tail_target(self, node.get());
        }
    } else {
        node = Ref::borrow(text);
    }
    if (self->comment_event_name != nullptr &&
        treebuilder_append_event(self, self->comment_event_name, node.get()) < 0)
        return nullptr;
    return node.release();
}

PyObject *treebuilder_handle_pi(TreeBuilderObject *self, PyObject *target, PyObject *text) {
    if (treebuilder_flush_data(self) < 0) return nullptr;
    Ref node;
    if (self->pi_factory != nullptr) {
        treebuilder_track_fresh(self);
        Ref factory = Ref::borrow(self->pi_factory);
        PyObject *args[] = {target, text};
        node = Ref::steal(PyObject_Vectorcall(factory.get(), args, 2, nullptr));
        if (!node) return nullptr;
        if (self->insert_pis && self->current != Py_None) {
            Ref parent = Ref::borrow(self->current);
            if (treebuilder_add_subelement(parent.get(), node.get()) < 0) return nullptr;
            set_tail_target(self, node.get());
        }
    } else {
        node = Ref::steal(PyTuple_Pack(2, target, text));
        if (!node) return nullptr;
    }
    if (self->pi_event_name != nullptr &&
        treebuilder_append_event(self, self->pi_event_name, node.get()) < 0)
        return nullptr;
    return node.release();
}

// ---------------------------------------------------------------------------
// Parse event settings

// The field that an event name selects, or null for a name outside the six.
static PyObject *TreeBuilderObject::*event_field(const char *text, Py_ssize_t len,
                                                 unsigned *handler) {
    struct Entry {
        const char *name;
        PyObject *TreeBuilderObject::*field;
        unsigned handler;
    };
    static const Entry entries[] = {
        {"start", &TreeBuilderObject::start_event_name, 0},
        {"end", &TreeBuilderObject::end_event_name, 0},
        {"start-ns", &TreeBuilderObject::start_ns_event_name, SYLVEX_EVENTS_NS},
        {"end-ns", &TreeBuilderObject::end_ns_event_name, SYLVEX_EVENTS_NS},
        {"comment", &TreeBuilderObject::comment_event_name, SYLVEX_EVENTS_COMMENT},
        {"pi", &TreeBuilderObject::pi_event_name, SYLVEX_EVENTS_PI},
    };
    for (const Entry &e : entries) {
        if (strlen(e.name) == static_cast<size_t>(len) && memcmp(e.name, text, len) == 0) {
            *handler = e.handler;
            return e.field;
        }
    }
    return nullptr;
}

// The six event name fields, in the order their old names are released.
static PyObject *TreeBuilderObject::*const event_names[] = {
    &TreeBuilderObject::start_event_name,    &TreeBuilderObject::end_event_name,
    &TreeBuilderObject::start_ns_event_name, &TreeBuilderObject::end_ns_event_name,
    &TreeBuilderObject::comment_event_name,  &TreeBuilderObject::pi_event_name,
};

int treebuilder_set_events(TreeBuilderObject *self, PyObject *events_queue,
                           PyObject *events_to_report, unsigned *handlers) {
    Ref sink;
    if (EventBuffer_CheckExact(events_queue)) {
        sink = Ref::borrow(events_queue);
    } else {
        PyObject *append_name = name_append.get();
        if (append_name == nullptr) return -1;
        sink = Ref::steal(PyObject_GetAttr(events_queue, append_name));
        if (!sink) return -1;
    }

    // Detach the old queue and all six names before releasing any of them:
    // a release may run code that configures the builder again.
    {
        Ref old_sink = exchange_field(self->event_sink, sink.release());
        Ref old_names[6];
        for (int i = 0; i < 6; i++) old_names[i] = exchange_field(self->*event_names[i], nullptr);
    }

    if (events_to_report == Py_None) {
        PyObject *end = PyUnicode_FromString("end");
        if (end == nullptr) return -1;
        replace_field(self->end_event_name, end);
        return 0;
    }

    Ref seq = Ref::steal(PySequence_Fast(events_to_report, "events must be a sequence"));
    if (!seq) return -1;
    // The size is read again on every round: a release below may run code
    // that changes a list the caller passed.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); i++) {
        Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        const char *text = nullptr;
        Py_ssize_t len = 0;
        if (PyUnicode_Check(item.get())) {
            text = PyUnicode_AsUTF8AndSize(item.get(), &len);
        } else if (PyBytes_Check(item.get())) {
            text = PyBytes_AS_STRING(item.get());
            len = PyBytes_GET_SIZE(item.get());
        }
        if (text == nullptr) {
            PyErr_SetString(PyExc_ValueError, "invalid events sequence");
            return -1;
        }
        unsigned handler = 0;
        PyObject *TreeBuilderObject::*field = event_field(text, len, &handler);
        if (field == nullptr) {
            PyErr_Format(PyExc_ValueError, "unknown event '%s'", text);
            return -1;
        }
        *handlers |= handler;
        replace_field(self->*field, new_ref(item.get()));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Python-visible methods

static PyObject *treebuilder_data(PyObject *self, PyObject *data) {
    return treebuilder_handle_data(as_builder(self), data);
}

static PyObject *treebuilder_start(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("start", nargs, 2, 2)) return nullptr;
    if (!PyDict_Check(args[1])) {
        bad_argument("start", "argument 2", "dict", args[1]);
        return nullptr;
    }
    PyObject *node = treebuilder_handle_start(as_builder(self), args[0], args[1]);
    treebuilder_track_fresh(as_builder(self));
    return node;
}

static PyObject *treebuilder_end(PyObject *self, PyObject *) {
    treebuilder_track_fresh(as_builder(self));
    return treebuilder_handle_end(as_builder(self));
}

static PyObject *treebuilder_comment(PyObject *self, PyObject *text) {
    return treebuilder_handle_comment(as_builder(self), text);
}

static PyObject *treebuilder_pi(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!check_positional("pi", nargs, 1, 2)) return nullptr;
    return treebuilder_handle_pi(as_builder(self), args[0], nargs == 2 ? args[1] : Py_None);
}

static PyObject *treebuilder_close(PyObject *self, PyObject *) {
    return treebuilder_handle_close(as_builder(self));
}

// ---------------------------------------------------------------------------
// Tables and the type object

static PyMethodDef treebuilder_methods[] = {
    {"data", cfunc(treebuilder_data), METH_O, "data($self, data, /)\n--\n\n"},
    {"start", cfunc(treebuilder_start), METH_FASTCALL, "start($self, tag, attrs, /)\n--\n\n"},
    {"end", cfunc(treebuilder_end), METH_O, "end($self, tag, /)\n--\n\n"},
    {"comment", cfunc(treebuilder_comment), METH_O, "comment($self, text, /)\n--\n\n"},
    {"pi", cfunc(treebuilder_pi), METH_FASTCALL, "pi($self, target, text=None, /)\n--\n\n"},
    {"close", cfunc(treebuilder_close), METH_NOARGS, "close($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static PyTypeObject make_treebuilder_type() {
    PyTypeObject t = gc_type("xml.sylvex.Sylvex.TreeBuilder", sizeof(TreeBuilderObject),
                             treebuilder_dealloc, treebuilder_gc_traverse, treebuilder_gc_clear);
    t.tp_methods = treebuilder_methods;
    t.tp_init = treebuilder_init;
    t.tp_new = treebuilder_new;
    return t;
}

PyTypeObject TreeBuilder_Type = make_treebuilder_type();
