// The module-level names through which computations call one another, and
// the namespace of quellmar.core in which they are looked up.
#include "callees.hpp"

#include <cstring>
#include <string>
#include <vector>

// Defines one Callee per entry of QM_CALLEES and ties these to the functions of a module
// namespace. An entry's position is its enum slot, its index in `all` and its index in a state's
// `own`, so the list's order holds the three together. bind_module_state fills a state and
// clear_module_state releases it; placement_fault compares names alone and touches no state.
QM_BEGIN_NAMESPACE

namespace callees {
#define QM_CALLEE_DEF(var, name) Callee var{name, slot_##var};
QM_CALLEES(QM_CALLEE_DEF)
#undef QM_CALLEE_DEF

#define QM_CALLEE_PTR(var, name) &var,
Callee* const all[kCount] = {QM_CALLEES(QM_CALLEE_PTR)};
#undef QM_CALLEE_PTR
}  // namespace callees

#ifndef QM_PLAIN_NUM
PyObject* module_dict() {
    ModuleState* m = current_module();
    if (!m || !m->dict) {
        PyErr_SetString(PyExc_SystemError, "quellmar: no module namespace for this call");
        throw PyErrorSet{};
    }
    return m->dict;
}

const char* unbound_callee(PyObject* dict) {
    for (int k = 0; k < callees::kCount; ++k)
        if (!PyDict_GetItemString(dict, callees::all[k]->name())) return callees::all[k]->name();
    return nullptr;
}

std::string placement_fault(const char* module, const std::vector<const char*>& order,
                            const std::vector<const char*>& registered) {
    auto count = [](const std::vector<const char*>& names, const char* name) {
        size_t n = 0;
        for (const char* x : names) n += std::strcmp(x, name) == 0;
        return n;
    };
    for (const char* name : order) {
        const size_t n = count(registered, name);
        if (n == 0) return std::string(module) + ": the function '" + name + "' has no export (it was not placed)";
        if (n > 1) return std::string(module) + ": the function '" + name + "' is exported " + std::to_string(n) + " times";
        if (count(order, name) > 1) return std::string(module) + ": the function '" + name + "' is listed twice in the order";
    }
    // The first loop has left every listed name with exactly one export, so only unlisted exports
    // can remain: order {a, b} with exports {a, b, c} fails here on c.
    for (const char* name : registered)
        if (count(order, name) == 0)
            return std::string(module) + ": the export '" + name + "' has no place in the module's order";
    return {};
}

void bind_module_state(ModuleState* s, PyObject* dict) {
    // No reference is taken, which is why clear_module_state only nulls it.
    s->dict = dict;
    // context_attr is interned last, so when it is set the four keys are too;
    // attach_run_context_named relies on that.
    if (!s->context_attr) {
        const char* keys[4] = {"reach", "name", "step", "time"};
        for (int k = 0; k < 4; ++k)
            if (!(s->context_keys[k] = PyUnicode_InternFromString(keys[k]))) throw PyErrorSet{};
        if (!(s->context_attr = PyUnicode_InternFromString("quellmar_context"))) throw PyErrorSet{};
    }
    // Checked before any slot changes, so a missing name leaves the earlier functions bound.
    if (const char* missing = unbound_callee(dict)) {
        PyErr_Format(PyExc_SystemError, "quellmar.core: the callee '%s' has no function", missing);
        throw PyErrorSet{};
    }
    for (int k = 0; k < callees::kCount; ++k) {
        PyObject* fn = PyDict_GetItemString(dict, callees::all[k]->name());  // borrowed
        Py_INCREF(fn);
        // The slot holds the new function before the old one is released, because a release can
        // run Python code.
        PyObject* old = s->own[k];
        s->own[k] = fn;
        Py_XDECREF(old);
    }
}

void clear_module_state(ModuleState* s) noexcept {
    for (int k = 0; k < kMaxCallees; ++k) Py_CLEAR(s->own[k]);
    Py_CLEAR(s->context_attr);
    for (PyObject*& key : s->context_keys) Py_CLEAR(key);
    s->dict = nullptr;
}
#endif

QM_END_NAMESPACE
