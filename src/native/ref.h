// Owned references and the small helpers every native source shares: the
// reference type, interned names, the casts method tables need, type set-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "compat.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

// A function that another source of the same module calls: hidden, it is
// called directly, not through the procedure linkage table, as a function
// of the caller's own file is.
#define SYLVEX_HIDDEN [[gnu::visibility("hidden")]]

// Owns exactly one reference (or none). Made from a raw pointer only through
// steal() (take over a new reference) or borrow() (add one); moves, never
// copies. Plain PyObject * everywhere else means borrowed.
class Ref {
  public:
    // Moves as its bytes (array.h): it is one owning pointer.
    static constexpr bool RELOCATABLE = true;

    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        // The new value is in place before the old one is released, so a
        // finaliser run by the release sees a consistent holder.
        PyObject *old = ptr_;
        ptr_ = other.ptr_;
        other.ptr_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    static Ref steal(PyObject *obj) noexcept {
        Ref r;
        r.ptr_ = obj;
        return r;
    }
    static Ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject *get() const noexcept { return ptr_; }
    // Hands the reference to the caller (usually the interpreter).
    PyObject *release() noexcept {
        PyObject *obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    void reset() noexcept { Py_CLEAR(ptr_); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    PyObject *ptr_ = nullptr;
};

// A name the sources look attributes up or call methods by: made and interned
// on first use, then kept for the life of the process. get() is null, with an
// exception set, only when that first making fails.
class InternedName {
  public:
    explicit constexpr InternedName(const char *text) noexcept : text_(text) {}
    PyObject *get() noexcept {
        if (obj_ == nullptr) obj_ = PyUnicode_InternFromString(text_);
        return obj_;
    }

  private:
    const char *text_;
    PyObject *obj_ = nullptr;
};

// obj.<name>(args...), a new reference; null with an exception set.
template <class... Args>
PyObject *call_named(PyObject *obj, InternedName &name, Args... args) {
    PyObject *method = name.get();
    if (method == nullptr) return nullptr;
    PyObject *argv[] = {obj, args...};
    return PyObject_VectorcallMethod(method, argv, sizeof...(Args) + 1, nullptr);
}

// A new reference to obj (null stays null), for a field or a result.
inline PyObject *new_ref(PyObject *obj) noexcept {
    Py_XINCREF(obj);
    return obj;
}

// Stores a new owned value (or null) into a raw field and hands back the old
// one. Releasing it may run Python code, so the caller lets it go once the
// record is consistent again.
[[nodiscard]] inline Ref exchange_field(PyObject *&field, PyObject *owned) noexcept {
    PyObject *old = field;
    field = owned;
    return Ref::steal(old);
}

// Stores a new owned value into a raw field, then releases the old one.
inline void replace_field(PyObject *&field, PyObject *owned) noexcept {
    Ref old = exchange_field(field, owned);
}

// Method tables hold every function as PyCFunction; the detour through a
// generic function pointer keeps -Wcast-function-type quiet.
template <class F>
inline PyCFunction cfunc(F f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

template <class F>
inline getter cgetter(F f) noexcept {
    return reinterpret_cast<getter>(reinterpret_cast<void (*)()>(f));
}

template <class F>
inline setter csetter(F f) noexcept {
    return reinterpret_cast<setter>(reinterpret_cast<void (*)()>(f));
}

// A zeroed static type object with the header a static type needs.
inline PyTypeObject blank_type() noexcept {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    return t;
}

// A static type whose objects the collector tracks, with the fields every
// such type of the project sets; each adds its own methods and slots.
inline PyTypeObject gc_type(const char *name, Py_ssize_t basicsize, destructor dealloc,
                            traverseproc traverse, inquiry clear,
                            bool subclassable = true) noexcept {
    PyTypeObject t = blank_type();
    t.tp_name = name;
    t.tp_basicsize = basicsize;
    t.tp_dealloc = dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    if (subclassable) t.tp_flags |= Py_TPFLAGS_BASETYPE;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_GC_Del;
    return t;
}

// The definition of a module with per-module state and no slots.
inline PyModuleDef module_def(const char *name, Py_ssize_t size, PyMethodDef *methods,
                              traverseproc traverse, inquiry clear, freefunc free) noexcept {
    return PyModuleDef{
        PyModuleDef_HEAD_INIT, name, nullptr, size, methods, nullptr, traverse, clear, free};
}
