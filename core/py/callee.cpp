#include "py/callee.hpp"

#include <string>

QM_BEGIN_NAMESPACE

#ifndef QM_PLAIN_NUM
thread_local bool Callee::direct_ = false;

namespace {
thread_local ModuleState* t_module = nullptr;
}

ModuleState* current_module() noexcept { return t_module; }
ModuleScope::ModuleScope(ModuleState* s) noexcept : saved_(t_module) { t_module = s; }
ModuleScope::~ModuleScope() { t_module = saved_; }

Ref Callee::lookup() {
    ModuleState* m = t_module;
    if (!m || !m->dict || slot_ < 0 || slot_ >= kMaxCallees || !m->own[slot_]) {
        // Called outside a module's entry point, or a module initialisation
        // that did not bind this name: a fault of the build, reported
        // instead of reading a namespace that is not there.
        PyErr_Format(PyExc_SystemError, "quellmar: the module-level name '%s' is not bound", key_.c_str());
        throw PyErrorSet{};
    }
    PyObject* fn = PyDict_GetItemWithError(m->dict, key_.get());
    if (!fn) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", key_.c_str());
        throw PyErrorSet{};
    }
    if (fn == m->own[slot_]) return Ref();
    return Ref::borrow(fn);
}

bool Callee::is_own() noexcept {
    if (direct_) return true;
    ModuleState* m = t_module;
    if (!m || !m->dict || slot_ < 0 || slot_ >= kMaxCallees || !m->own[slot_]) return false;
    try {
        PyObject* fn = PyDict_GetItemWithError(m->dict, key_.get());
        if (!fn) PyErr_Clear();
        return fn && fn == m->own[slot_];
    } catch (const PyErrorSet&) {
        PyErr_Clear();
        return false;
    }
}
#endif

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

// The name of an object's type as the interpreter writes it in its messages
// (its tp_name, at most 200 characters): `Foo` for a class defined in Python,
// `decimal.Decimal` or `datetime.date` for a type defined in C. The stable
// ABI does not show tp_name, so it is taken from the interpreter's own
// "'<name>' object is not iterable" that a failed iter() has just raised.
static Ref interpreter_type_name(PyObject* value, PyObject* iter_error) {
    if (iter_error && PyUnicode_Check(iter_error)) {
        Ref bytes = Ref::steal_or_null(PyUnicode_AsUTF8String(iter_error));
        PyErr_Clear();
        const std::string text = bytes ? std::string(PyBytes_AsString(bytes.get()), static_cast<size_t>(
                                                         PyBytes_Size(bytes.get())))
                                       : std::string();
        const std::string tail = "' object is not iterable";
        if (text.size() > tail.size() + 1 && text[0] == '\'' &&
            text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            return Ref::steal(PyUnicode_FromStringAndSize(text.data() + 1,
                                                          static_cast<Py_ssize_t>(text.size() - tail.size() - 1)));
    }
    Ref tp = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    return Ref::steal(PyObject_GetAttrString(tp.get(), "__name__"));
}

static Ref iter_for_unpack(PyObject* value) {
    PyObject* it = PyObject_GetIter(value);
    if (it) return Ref::steal(it);
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(value)) {
        PyObject *type, *exc, *tb;
        PyErr_Fetch(&type, &exc, &tb);
        Ref msg = exc ? Ref::steal_or_null(PyObject_Str(exc)) : Ref();
        PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(exc);
        Py_XDECREF(tb);
        Ref name = interpreter_type_name(value, msg.get());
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

QM_END_NAMESPACE
