// Python container operations used by the driver, with the interpreter's
// own semantics and errors (indexing, len, `in`, mapping get).
#pragma once

#include "py/pyobj.hpp"

QM_BEGIN_NAMESPACE

// hasattr(obj, name): false only when the lookup raises AttributeError; any
// other error of the lookup propagates, as with the built-in.
inline bool py_hasattr(PyObject* obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw PyErrorSet{};
}

// obj[i] for an int index.
inline Ref item_at(PyObject* seq, Py_ssize_t i) {
    if (i >= 0 && PyList_CheckExact(seq)) {
        PyObject* v = PyList_GetItem(seq, i);  // IndexError "list index out of range"
        return Ref::borrow(check(v));
    }
    Ref idx = Ref::steal(PyLong_FromSsize_t(i));
    return Ref::steal(PyObject_GetItem(seq, idx.get()));
}

// obj[key]
inline Ref item(PyObject* obj, PyObject* key) {
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        Ref args = Ref::steal(PyTuple_Pack(1, key));
        raise_obj(PyExc_KeyError, args.get());
    }
    return Ref::steal(PyObject_GetItem(obj, key));
}


// len(obj)
inline Py_ssize_t length(PyObject* obj) {
    Py_ssize_t n = PyObject_Size(obj);
    if (n < 0) throw PyErrorSet{};
    return n;
}

// key in obj
inline bool contains(PyObject* obj, PyObject* key) { return check_rc(PySequence_Contains(obj, key)) != 0; }

// a == b and a != b as Python expressions.
inline bool py_eq(PyObject* a, PyObject* b) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    return check_rc(PyObject_IsTrue(r.get())) != 0;
}
inline bool py_ne(PyObject* a, PyObject* b) {
    Ref r = Ref::steal(PyObject_RichCompare(a, b, Py_NE));
    return check_rc(PyObject_IsTrue(r.get())) != 0;
}

inline bool truthy(PyObject* o) { return check_rc(PyObject_IsTrue(o)) != 0; }

QM_END_NAMESPACE
