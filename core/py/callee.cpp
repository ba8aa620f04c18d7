#include "py/callee.hpp"

namespace qm {

bool Callee::direct_ = false;

Ref Callee::lookup() {
    PyObject* fn = PyDict_GetItemWithError(dict_, key_.get());
    if (fn == own_) return Ref();
    if (!fn) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", key_.c_str());
        throw PyErrorSet{};
    }
    return Ref::borrow(fn);
}

Ref call(PyObject* fn, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : args) {
        Py_INCREF(a);
        PyTuple_SetItem(t.get(), i++, a);
    }
    Ref kw;
    if (kwargs.size()) {
        kw = Ref::steal(PyDict_New());
        for (const auto& kv : kwargs) check_rc(PyDict_SetItemString(kw.get(), kv.first, kv.second));
    }
    return Ref::steal(PyObject_Call(fn, t.get(), kw.get()));
}

static Ref iter_for_unpack(PyObject* value) {
    PyObject* it = PyObject_GetIter(value);
    if (it) return Ref::steal(it);
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(value)) {
        PyErr_Clear();
        Ref tp = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
        Ref name = Ref::steal(PyObject_GetAttrString(tp.get(), "__name__"));
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %U object", name.get());
    }
    throw PyErrorSet{};
}

static std::vector<Ref> take(PyObject* value, size_t n, bool at_least) {
    Ref it = iter_for_unpack(value);
    std::vector<Ref> out;
    out.reserve(n);
    while (out.size() < n) {
        PyObject* item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %s%zd, got %zd)",
                         at_least ? "at least " : "", static_cast<Py_ssize_t>(n),
                         static_cast<Py_ssize_t>(out.size()));
            throw PyErrorSet{};
        }
        out.push_back(Ref::steal(item));
    }
    if (at_least) {
        // The starred target drains the rest of the iterable.
        while (PyObject* item = PyIter_Next(it.get())) Py_DECREF(item);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return out;
    }
    PyObject* extra = PyIter_Next(it.get());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(n));
        throw PyErrorSet{};
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return out;
}

std::vector<Ref> unpack(PyObject* value, size_t n) { return take(value, n, false); }
std::vector<Ref> unpack_at_least(PyObject* value, size_t n) { return take(value, n, true); }

}  // namespace qm
