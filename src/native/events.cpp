// Parse events on their way to the reader.
#include "events.h"

#include "array.h"

// ---------------------------------------------------------------------------
// Event buffer: the queue of events

// The queue: items[head:] are queued references, owned; items[:head] were
// taken. The array is compacted to its start when it fills with room in
// front, and grown otherwise, so a reader that keeps up never grows it. Of
// plain pointers, so that taking and emptying cost no per-item work.
struct EventBufferObject {
    PyObject_HEAD
    Array<PyObject *> items;  // made in place by the new, ended by the dealloc
    size_t head;
};

static inline EventBufferObject *as_buffer(PyObject *op) {
    return reinterpret_cast<EventBufferObject *>(op);
}

int eventbuffer_push(PyObject *buffer, PyObject *item) {
    EventBufferObject *self = as_buffer(buffer);
    Array<PyObject *> &items = self->items;
    if (items.size() == items.capacity() && self->head > 0 &&
        items.size() - self->head <= items.capacity() / 2) [[unlikely]] {
        items.drop_front(self->head);
        self->head = 0;
    }
    if (!items.push(item)) return -1;
    Py_INCREF(item);
    return 0;
}

// The fields are reset before any reference goes, and the events go in
// their order: a release may run code that appends to this queue again.
static void eventbuffer_release_all(EventBufferObject *self) {
    Array<PyObject *> items;
    items.swap(self->items);
    size_t head = std::exchange(self->head, 0);
    for (size_t i = head; i < items.size(); i++) Py_DECREF(items[i]);
}

static int eventbuffer_traverse(PyObject *op, visitproc visit, void *arg) {
    EventBufferObject *self = as_buffer(op);
    for (size_t i = self->head; i < self->items.size(); i++) Py_VISIT(self->items[i]);
    return 0;
}

static int eventbuffer_gc_clear(PyObject *op) {
    eventbuffer_release_all(as_buffer(op));
    return 0;
}

static void eventbuffer_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    eventbuffer_release_all(as_buffer(op));
    as_buffer(op)->items.~Array();
    Py_TYPE(op)->tp_free(op);
}

// The oldest event, new reference; null (no exception) when none is queued.
static PyObject *eventbuffer_take(EventBufferObject *self) {
    Array<PyObject *> &items = self->items;
    if (self->head == items.size()) return nullptr;
    PyObject *item = items[self->head++];
    if (self->head == items.size()) {
        items.clear();
        self->head = 0;
    }
    return item;
}

static PyObject *eventbuffer_append(PyObject *self, PyObject *item) {
    if (eventbuffer_push(self, item) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *eventbuffer_popleft(PyObject *self, PyObject *) {
    PyObject *item = eventbuffer_take(as_buffer(self));
    if (item == nullptr) PyErr_SetString(PyExc_IndexError, "pop from an empty event queue");
    return item;
}

static PyObject *eventbuffer_clear(PyObject *self, PyObject *) {
    eventbuffer_release_all(as_buffer(self));
    Py_RETURN_NONE;
}

static Py_ssize_t eventbuffer_length(PyObject *self) {
    EventBufferObject *buffer = as_buffer(self);
    return static_cast<Py_ssize_t>(buffer->items.size() - buffer->head);
}

static PyObject *eventbuffer_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, ":_EventBuffer", const_cast<char **>(kwlist)))
        return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (self != nullptr) new (&as_buffer(self)->items) Array<PyObject *>();
    return self;
}

static PyMethodDef eventbuffer_methods[] = {
    {"append", cfunc(eventbuffer_append), METH_O, "Queues an event."},
    {"popleft", cfunc(eventbuffer_popleft), METH_NOARGS, "Takes the oldest queued event."},
    {"clear", cfunc(eventbuffer_clear), METH_NOARGS, "Drops every queued event."},
    {nullptr, nullptr, 0, nullptr},
};

static PySequenceMethods eventbuffer_as_sequence = [] {
    PySequenceMethods m{};
    m.sq_length = eventbuffer_length;
    return m;
}();

static PyTypeObject make_eventbuffer_type() {
    PyTypeObject t =
        gc_type("xml.sylvex.Sylvex._EventBuffer", sizeof(EventBufferObject), eventbuffer_dealloc,
                eventbuffer_traverse, eventbuffer_gc_clear, false);
    t.tp_doc = "First-in, first-out queue of parse events.";
    t.tp_methods = eventbuffer_methods;
    t.tp_as_sequence = &eventbuffer_as_sequence;
    t.tp_new = eventbuffer_new;
    return t;
}

PyTypeObject EventBuffer_Type = make_eventbuffer_type();

// ---------------------------------------------------------------------------
// Event stream: the base of the iterparse iterator

// Hands out queued events without a Python frame per event, and from an
// event buffer without a call at all. Only when the
// queue runs dry does it call the subclass's _refill(), once per piece of
// input: false there ends the iteration. A queued exception goes to the
// subclass's _raise(exc), which cleans up and raises it.
struct EventStreamObject {
    PyObject_HEAD
    PyObject *queue;
    PyObject *popleft;
};

static int eventstream_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<EventStreamObject *>(op);
    Py_VISIT(self->queue);
    Py_VISIT(self->popleft);
    return 0;
}

static int eventstream_clear(PyObject *op) {
    auto *self = reinterpret_cast<EventStreamObject *>(op);
    Py_CLEAR(self->queue);
    Py_CLEAR(self->popleft);
    return 0;
}

// A subclass's own dealloc releases its type; this one only frees.
static void eventstream_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    eventstream_clear(op);
    Py_TYPE(op)->tp_free(op);
}

static int eventstream_init(PyObject *op, PyObject *args, PyObject *kwds) {
    auto *self = reinterpret_cast<EventStreamObject *>(op);
    PyObject *queue = nullptr;
    static const char *kwlist[] = {"queue", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:_EventStream", const_cast<char **>(kwlist),
                                     &queue))
        return -1;
    Ref popleft = Ref::steal(PyObject_GetAttrString(queue, "popleft"));
    if (!popleft) return -1;
    // Both stored before either old value goes: a release may run code.
    Ref old_queue = exchange_field(self->queue, new_ref(queue));
    Ref old_popleft = exchange_field(self->popleft, popleft.release());
    return 0;
}

static InternedName name_refill("_refill");
static InternedName name_raise("_raise");

static PyObject *eventstream_next(PyObject *op) {
    auto *self = reinterpret_cast<EventStreamObject *>(op);
    for (;;) {
        // Re-read on every round: _refill runs Python code.
        if (self->queue == nullptr) {
            PyErr_SetString(PyExc_ValueError, "_EventStream.__init__() wasn't called");
            return nullptr;
        }
        Ref queue = Ref::borrow(self->queue);
        Ref event;
        if (EventBuffer_CheckExact(queue.get())) {
            event = Ref::steal(eventbuffer_take(as_buffer(queue.get())));
        } else {
            Py_ssize_t queued = PyObject_Size(queue.get());
            if (queued < 0) return nullptr;
            if (queued > 0) {
                Ref popleft = Ref::borrow(self->popleft);
                event = Ref::steal(PyObject_CallNoArgs(popleft.get()));
                if (!event) return nullptr;
            }
        }
        if (event) {
            if (!PyExceptionInstance_Check(event.get())) return event.release();
            Ref raised = Ref::steal(call_named(op, name_raise, event.get()));
            if (raised) PyErr_SetString(PyExc_RuntimeError, "_raise() returned");
            return nullptr;
        }
        Ref more = Ref::steal(call_named(op, name_refill));
        if (!more) return nullptr;
        int go = PyObject_IsTrue(more.get());
        if (go <= 0) return nullptr;
    }
}

static PyTypeObject make_eventstream_type() {
    PyTypeObject t = gc_type("xml.sylvex.Sylvex._EventStream", sizeof(EventStreamObject),
                             eventstream_dealloc, eventstream_traverse, eventstream_clear);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = eventstream_next;
    t.tp_init = eventstream_init;
    t.tp_new = PyType_GenericNew;
    return t;
}

PyTypeObject EventStream_Type = make_eventstream_type();
