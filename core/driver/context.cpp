#include "driver/context.hpp"

#include "py/callee.hpp"

QM_BEGIN_NAMESPACE

namespace {

// The name field of the reach's record, or None when it cannot be read.
PyObject* name_or_none(PyObject* chan_db, PyObject* reach) noexcept {
    PyObject* v = nullptr;
    if (chan_db && reach) {
        if (PyObject* chan = PyObject_GetItem(chan_db, reach)) {
            v = PyMapping_GetItemString(chan, "name");
            Py_DECREF(chan);
        }
    }
    if (!v) {
        PyErr_Clear();
        Py_INCREF(Py_None);
        return Py_None;
    }
    return v;
}

PyObject* or_none(PyObject* o) noexcept {
    PyObject* v = o ? o : Py_None;
    Py_INCREF(v);
    return v;
}

}  // namespace

void attach_run_context(PyObject* reach, PyObject* chan_db, Py_ssize_t step, PyObject* time) noexcept {
    // The name is read with the run's error put aside, then the error restored.
    PyObject* name;
    {
        HeldError held;
        if (!held) return;
        name = name_or_none(chan_db, reach);
    }
    attach_run_context_named(reach, name, step, time);
    Py_DECREF(name);
}

void attach_run_context_named(PyObject* reach, PyObject* name, Py_ssize_t step, PyObject* time) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    // An attribute already there (an inner place of the run set it) is kept;
    // a lookup that fails for another reason than its absence leaves the
    // exception alone.
    // The attribute's name and the dict's keys, interned once by the module
    // that runs (made here outside the run of a module).
    const char* names[4] = {"reach", "name", "step", "time"};
    ModuleState* m = current_module();
    const bool held_names = m && m->context_attr;
    Ref attr = held_names ? Ref::borrow(m->context_attr)
                          : Ref::steal(PyUnicode_InternFromString("quellmar_context"));
    bool absent = false;
    if (value && attr) {
        PyObject* have = PyObject_GetAttr(value, attr.get());
        if (have) {
            Py_DECREF(have);
        } else {
            absent = PyErr_ExceptionMatches(PyExc_AttributeError) != 0;
            PyErr_Clear();
        }
    }
    if (absent) {
        PyObject* ctx = PyDict_New();
        PyObject* items[4] = {or_none(reach), or_none(name), PyLong_FromSsize_t(step),
                              or_none(time)};
        bool ok = ctx != nullptr;
        for (int k = 0; k < 4; ++k) {
            Ref key = held_names ? Ref::borrow(m->context_keys[k]) : Ref::steal(PyUnicode_FromString(names[k]));
            ok = ok && items[k] && key && PyDict_SetItem(ctx, key.get(), items[k]) == 0;
            Py_XDECREF(items[k]);
        }
        if (!ok || PyObject_SetAttr(value, attr.get(), ctx) != 0) PyErr_Clear();
        Py_XDECREF(ctx);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
}

QM_END_NAMESPACE
