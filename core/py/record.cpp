/*
 * Reads and writes record fields as Python objects, by a path that depends on where the record
 * lives. Slots are tried first, then an exact dict through the dict API. Any other mapping, dict
 * subclasses included, goes through the general object protocol, so its overridden methods still
 * run.
 */
#include "py/record.hpp"

QM_BEGIN_NAMESPACE

namespace {
Key k_get{"get"};
}  // namespace

void Record::missing(Key& k) {
    Ref args = Ref::steal(PyTuple_Pack(1, k.get()));
    raise_obj(PyExc_KeyError, args.get());
}

Ref Record::need_obj(Key& k) const {
    if (slots_) {
        // missing() does not return, so at(), which checks no bounds, sees only present fields.
        if (!slots_->has(k.id())) missing(k);
        return slots_->at(k.id()).to_py();
    }
    if (exact_) {
        // NULL means either an absent key or a failed hash or comparison; only PyErr_Occurred
        // tells them apart.
        PyObject* v = PyDict_GetItemWithError(o_, k.get());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        missing(k);
    }
    return Ref::steal(PyObject_GetItem(o_, k.get()));
}

// mapping.get(key, dflt), read from an exact dict directly.
static Ref mapping_get_as(PyObject* obj, bool exact_dict, PyObject* key, PyObject* dflt) {
    if (!dflt) dflt = Py_None;
    if (exact_dict) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(dflt);
    }
    return Ref::steal(PyObject_CallMethodObjArgs(obj, k_get.get(), key, dflt, nullptr));
}

Ref mapping_get(PyObject* obj, PyObject* key, PyObject* dflt) {
    return mapping_get_as(obj, PyDict_CheckExact(obj), key, dflt);
}

Ref Record::get_obj(Key& k, PyObject* dflt) const {
    if (slots_) return slots_->has(k.id()) ? slots_->at(k.id()).to_py() : Ref::borrow(dflt ? dflt : Py_None);
    return mapping_get_as(o_, exact_, k.get(), dflt);
}

Num Record::mapping_get(Key& k, const Num& dflt) const {
    if (exact_) {
        PyObject* v = PyDict_GetItemWithError(o_, k.get());
        if (v) return Num::from(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return dflt;
    }
    // Slots never get this far, because get() answers them first.
    Ref d = dflt.to_py();
    return Num::steal(get_obj(k, d.get()).release());
}

bool Record::truth(Key& k, bool dflt) const {
    // The default covers only an absent key: a stored None gives false even when dflt is true.
    Ref v = get_obj(k, dflt ? Py_True : nullptr);
    return check_rc(PyObject_IsTrue(v.get())) != 0;
}

bool Record::has(Key& k) const {
    if (slots_) return slots_->has(k.id());
    return check_rc(PySequence_Contains(o_, k.get())) != 0;
}

void Record::put_obj(Key& k, PyObject* v) const {
    if (slots_) {
        slots_->set(k.id(), Num::from(v));
        return;
    }
    if (exact_) check_rc(PyDict_SetItem(o_, k.get(), v));
    else check_rc(PyObject_SetItem(o_, k.get(), v));
}

QM_END_NAMESPACE
