// The interpreter versions differ here, and only here: one shim per call,
// each saying which versions need it, so the other sources read as written
// for the newest interpreter. Included through ref.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdint>

// PyLong_AsInt: public from 3.13; older versions keep it private.
#if PY_VERSION_HEX < 0x030D0000
inline int PyLong_AsInt(PyObject *obj) {
    long value = PyLong_AsLong(obj);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < INT_MIN || value > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return -1;
    }
    return static_cast<int>(value);
}
#endif

// PyObject_GetOptionalAttr: public from 3.13; 3.9 to 3.12 have the same call
// under a private name.
#if PY_VERSION_HEX < 0x030D0000
inline int PyObject_GetOptionalAttr(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(obj, name, result);
}
#endif

// PyModule_AddObjectRef: from 3.10; 3.9 has only the stealing form, which
// keeps the reference when it fails.
#if PY_VERSION_HEX < 0x030A0000
inline int PyModule_AddObjectRef(PyObject *module, const char *name, PyObject *value) {
    Py_XINCREF(value);
    int rc = PyModule_AddObject(module, name, value);
    if (rc < 0) Py_XDECREF(value);
    return rc;
}
#endif

// A dictionary with room for n entries: no public call presizes one; the
// private call is there, unchanged, from 3.9 to 3.13.
inline PyObject *dict_new_presized(Py_ssize_t n) {
    return _PyDict_NewPresized(n);
}

// Drops the cached hash of a bytes object whose contents changed in place.
// 3.11 deprecates the field but its hash still caches there.
inline void bytes_forget_hash(PyBytesObject *bytes) {
#if PY_VERSION_HEX >= 0x030B0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    bytes->ob_shash = -1;
#if PY_VERSION_HEX >= 0x030B0000
#pragma GCC diagnostic pop
#endif
}

// The interpreter's 24-byte hash secret; its last 8 bytes are the salt word
// meant for Expat. 3.13 still exports it but no longer declares it.
#if PY_VERSION_HEX >= 0x030D0000
union HashSecretLayout {
    unsigned char uc[24];
    struct {
        unsigned char padding[16];
        Py_hash_t hashsalt;
    } expat;
};
extern "C" {
PyAPI_DATA(HashSecretLayout) _Py_HashSecret;
}
#endif
inline const uint8_t *hash_secret_bytes() {
    return reinterpret_cast<const uint8_t *>(&_Py_HashSecret);
}
inline unsigned long hash_secret_salt() {
    return static_cast<unsigned long>(_Py_HashSecret.expat.hashsalt);
}

// TypeError for a keyword a function does not take, worded as the running
// interpreter's own argument parsers word it: 3.13 changed the wording.
inline void unexpected_keyword(const char *fname, PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", fname,
                 keyword);
#else
    PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %.200s()", keyword,
                 fname);
#endif
}
