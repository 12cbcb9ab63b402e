// Element subsystem: the element record and ElementExtra with their shared
// operations, the properties and attribute methods, the child sequence,
// copying and pickling.
#include "element.h"

#include "module.h"
#include "search.h"

// ---------------------------------------------------------------------------
// ElementExtra and shared operations

static ElementExtra *alloc_extra(PyObject *attrib) {
    auto *extra = static_cast<ElementExtra *>(PyObject_Malloc(sizeof(ElementExtra)));
    if (extra == nullptr) return nullptr;
    Py_XINCREF(attrib);
    extra->attrib = attrib;
    extra->length = 0;
    extra->allocated = 4;
    extra->children = extra->inline_children;
    return extra;
}

int create_extra(ElementObject *self, PyObject *attrib) {
    self->extra = alloc_extra(attrib);
    if (self->extra == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

void dealloc_extra(ElementExtra *extra) {
    if (extra == nullptr) return;
    Py_XDECREF(extra->attrib);
    for (Py_ssize_t i = 0; i < extra->length; i++) Py_DECREF(extra->children[i]);
    if (extra->children != extra->inline_children) PyObject_Free(extra->children);
    PyObject_Free(extra);
}

// Detaches the extra block before releasing it, so code run by the releases
// sees an element without attributes or children.
static void clear_extra(ElementObject *self) {
    ElementExtra *extra = self->extra;
    self->extra = nullptr;
    dealloc_extra(extra);
}

PyObject *create_new_element(PyObject *tag, PyObject *attrib) {
    ElementObject *self = PyObject_GC_New(ElementObject, &Element_Type);
    if (self == nullptr) return nullptr;
    self->extra = nullptr;
    Py_INCREF(tag);
    self->tag = tag;
    self->weakreflist = nullptr;
    Py_INCREF(Py_None);
    self->text = Py_None;
    Py_INCREF(Py_None);
    self->tail = Py_None;
    PyObject_GC_Track(self);
    if (attrib != nullptr && !(PyDict_CheckExact(attrib) && PyDict_GET_SIZE(attrib) == 0)) {
        if (create_extra(self, attrib) < 0) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject *>(self);
}

int element_resize(ElementObject *self, Py_ssize_t extra) {
    if (self->extra == nullptr && create_extra(self, nullptr) < 0) return -1;
    ElementExtra *ex = self->extra;
    Py_ssize_t needed = ex->length + extra;
    if (ex->allocated >= needed) return 0;
    Py_ssize_t size = needed + (needed >> 3) + (needed < 9 ? 3 : 6);
    if (size > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        PyErr_NoMemory();
        return -1;
    }
    PyObject **children;
    if (ex->children == ex->inline_children) {
        children = static_cast<PyObject **>(PyObject_Malloc(size * sizeof(PyObject *)));
        if (children != nullptr) memcpy(children, ex->children, ex->length * sizeof(PyObject *));
    } else {
        children =
            static_cast<PyObject **>(PyObject_Realloc(ex->children, size * sizeof(PyObject *)));
    }
    if (children == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    ex->children = children;
    ex->allocated = size;
    return 0;
}

static int expect_element(PyObject *child) {
    if (!Element_Check(child)) {
        PyErr_Format(PyExc_TypeError, "expected an Element, not \"%.200s\"",
                     Py_TYPE(child)->tp_name);
        return -1;
    }
    return 0;
}

int element_add_subelement(ElementObject *self, PyObject *child) {
    if (expect_element(child) < 0) return -1;
    if (element_resize(self, 1) < 0) return -1;
    Py_INCREF(child);
    self->extra->children[self->extra->length] = child;
    self->extra->length++;
    return 0;
}

PyObject *get_attrib_from_keywords(PyObject *kwds) {
    Ref attrib_str = Ref::steal(PyUnicode_FromString("attrib"));
    if (!attrib_str) return nullptr;
    Ref attrib;
    PyObject *given = PyDict_GetItemWithError(kwds, attrib_str.get());
    if (given != nullptr) {
        if (!PyDict_Check(given)) {
            PyErr_Format(PyExc_TypeError, "attrib must be dict, not %.100s",
                         Py_TYPE(given)->tp_name);
            return nullptr;
        }
        attrib = Ref::steal(PyDict_Copy(given));
        if (!attrib || PyDict_DelItem(kwds, attrib_str.get()) < 0) return nullptr;
    } else {
        if (PyErr_Occurred()) return nullptr;
        attrib = Ref::steal(PyDict_New());
        if (!attrib) return nullptr;
    }
    if (PyDict_Update(attrib.get(), kwds) < 0) return nullptr;
    return attrib.release();
}

// ---------------------------------------------------------------------------
// Text and tail

PyObject *list_join(PyObject *list) {
    Ref joiner = Ref::steal(PyUnicode_FromStringAndSize("", 0));
    if (!joiner) return nullptr;
    return PyUnicode_Join(joiner.get(), list);
}

static PyObject *get_joined(PyObject *&field) {
    if (!JOIN_GET(field)) return field;
    PyObject *list = JOIN_OBJ(field);
    if (!PyList_CheckExact(list)) return list;
    PyObject *joined = list_join(list);
    if (joined == nullptr) return nullptr;
    field = joined;
    Py_DECREF(list);
    return joined;
}

PyObject *element_get_text(ElementObject *self) { return get_joined(self->text); }
PyObject *element_get_tail(ElementObject *self) { return get_joined(self->tail); }

// Stores a plain (unflagged) new reference and releases the replaced object.
static void set_joinable(PyObject *&field, PyObject *value) {
    PyObject *old = JOIN_OBJ(field);
    Py_INCREF(value);
    field = value;
    Py_XDECREF(old);
}

// ---------------------------------------------------------------------------
// Type operations

static PyObject *element_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    Py_INCREF(Py_None);
    self->tag = Py_None;
    Py_INCREF(Py_None);
    self->text = Py_None;
    Py_INCREF(Py_None);
    self->tail = Py_None;
    self->extra = nullptr;
    self->weakreflist = nullptr;
    return reinterpret_cast<PyObject *>(self);
}

static int element_init(PyObject *op, PyObject *args, PyObject *kwds) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    PyObject *tag;
    PyObject *attrib_arg = nullptr;
    if (!PyArg_ParseTuple(args, "O|O!:Element", &tag, &PyDict_Type, &attrib_arg)) return -1;

    Ref attrib;
    if (attrib_arg != nullptr) {
        attrib = Ref::steal(PyDict_Copy(attrib_arg));
        if (!attrib) return -1;
        if (kwds != nullptr && PyDict_Update(attrib.get(), kwds) < 0) return -1;
    } else if (kwds != nullptr) {
        attrib = Ref::steal(get_attrib_from_keywords(kwds));
        if (!attrib) return -1;
    }

    if (attrib && !(PyDict_CheckExact(attrib.get()) && PyDict_GET_SIZE(attrib.get()) == 0)) {
        if (self->extra == nullptr) {
            if (create_extra(self, attrib.get()) < 0) return -1;
        } else {
            // A second __init__ with attributes: the children stay, the new
            // attributes replace the old ones.
            Ref old = Ref::steal(self->extra->attrib);
            self->extra->attrib = Ref::borrow(attrib.get()).release();
        }
    }

    replace_field(self->tag, Ref::borrow(tag).release());
    set_joinable(self->text, Py_None);
    set_joinable(self->tail, Py_None);
    return 0;
}

static int element_gc_traverse(PyObject *op, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_VISIT(self->tag);
    Py_VISIT(JOIN_OBJ(self->text));
    Py_VISIT(JOIN_OBJ(self->tail));
    if (self->extra != nullptr) {
        Py_VISIT(self->extra->attrib);
        for (Py_ssize_t i = 0; i < self->extra->length; i++) Py_VISIT(self->extra->children[i]);
    }
    return 0;
}

// Empties a field first, then releases what it held.
static void clear_joinable(PyObject *&field) {
    PyObject *old = JOIN_OBJ(field);
    field = nullptr;
    Py_XDECREF(old);
}

static int element_gc_clear(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_CLEAR(self->tag);
    clear_joinable(self->text);
    clear_joinable(self->tail);
    clear_extra(self);
    return 0;
}

static void element_dealloc(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    PyObject_GC_UnTrack(op);
    // The trashcan turns the release of a deep tree into a loop.
    Py_TRASHCAN_BEGIN(op, element_dealloc);
    if (self->weakreflist != nullptr) PyObject_ClearWeakRefs(op);
    Py_CLEAR(self->tag);
    clear_joinable(self->text);
    clear_joinable(self->tail);
    clear_extra(self);
    Py_TYPE(op)->tp_free(op);
    Py_TRASHCAN_END;
}

static PyObject *element_sizeof(PyObject *op, PyObject *) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    Py_ssize_t result = _PyObject_SIZE(Py_TYPE(op));
    if (self->extra != nullptr) {
        result += sizeof(ElementExtra);
        if (self->extra->children != self->extra->inline_children)
            result += sizeof(PyObject *) * self->extra->allocated;
    }
    return PyLong_FromSsize_t(result);
}

static PyObject *element_repr(PyObject *op) {
    auto *self = reinterpret_cast<ElementObject *>(op);
    if (self->tag == nullptr) return PyUnicode_FromFormat("<Element at %p>", op);
    int status = Py_ReprEnter(op);
    if (status != 0) {
        if (status > 0)
            PyErr_Format(PyExc_RuntimeError, "reentrant call inside %s.__repr__",
                         Py_TYPE(op)->tp_name);
        return nullptr;
    }
    PyObject *result = PyUnicode_FromFormat("<Element %R at %p>", self->tag, op);
    Py_ReprLeave(op);
    return result;
}

// ---------------------------------------------------------------------------
// Tables and the type object

static PyMethodDef element_methods[] = {
    {"__sizeof__", cfunc(element_sizeof), METH_NOARGS, "__sizeof__($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static PyTypeObject make_element_type() {
    PyTypeObject t = blank_type();
    t.tp_name = "xml.sylvex.Sylvex.Element";
    t.tp_basicsize = sizeof(ElementObject);
    t.tp_dealloc = element_dealloc;
    t.tp_repr = element_repr;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = element_gc_traverse;
    t.tp_clear = element_gc_clear;
    t.tp_weaklistoffset = offsetof(ElementObject, weakreflist);
    t.tp_methods = element_methods;
    t.tp_init = element_init;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = element_new;
    t.tp_free = PyObject_GC_Del;
    return t;
}

PyTypeObject Element_Type = make_element_type();
