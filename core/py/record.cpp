#include "py/record.hpp"

namespace qm {

namespace {
Key k_get{"get"};
}

Ref Record::need_obj(Key& k) const {
    if (exact_) {
        PyObject* v = PyDict_GetItemWithError(o_, k.get());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        raise_obj(PyExc_KeyError, k.get());
    }
    return Ref::steal(PyObject_GetItem(o_, k.get()));
}

Ref Record::get_obj(Key& k, PyObject* dflt) const {
    if (!dflt) dflt = Py_None;
    if (exact_) {
        PyObject* v = PyDict_GetItemWithError(o_, k.get());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(dflt);
    }
    return Ref::steal(PyObject_CallMethodObjArgs(o_, k_get.get(), k.get(), dflt, nullptr));
}

Num Record::get(Key& k, const Num& dflt) const {
    if (exact_) {
        PyObject* v = PyDict_GetItemWithError(o_, k.get());
        if (v) return Num::from(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return dflt;
    }
    Ref d = dflt.to_py();
    return Num::steal(get_obj(k, d.get()).release());
}

bool Record::has(Key& k) const {
    return check_rc(PySequence_Contains(o_, k.get())) != 0;
}

void Record::put_obj(Key& k, PyObject* v) const {
    if (exact_) check_rc(PyDict_SetItem(o_, k.get(), v));
    else check_rc(PyObject_SetItem(o_, k.get(), v));
}

}  // namespace qm
