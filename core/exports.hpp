// The functions of quellmar.core: each area of the module registers its
// exported callables here, and the module initialisation binds them in the
// module's fixed order. The computations themselves include only the
// callees (callees.hpp).
#pragma once

#include "callees.hpp"
#include "py/binder.hpp"

#include <type_traits>

QM_BEGIN_NAMESPACE

struct Export {
    const char* name;
    PyCFunctionWithKeywords fn;
    const char* doc;
};

// Registers an exported function; called from static initialisers.
struct ExportRegistrar {
    explicit ExportRegistrar(const Export& e);
};

QM_END_NAMESPACE

// Defines the Python entry point `py_<name>` of an exported function:
// binds the arguments by `sig` into `a[0..]` and runs the body (the
// remaining macro arguments, a braced block) under guard().
#define QM_EXPORT(NAME, SIG, DOC, ...)                                               \
    static PyObject* py_##NAME(PyObject* self_, PyObject* args, PyObject* kwargs) {  \
        ::qm::ModuleScope scope_{static_cast<::qm::ModuleState*>(PyModule_GetState(self_))}; \
        return ::qm::guard([&]() -> PyObject* {                                      \
            PyObject* a[std::remove_reference_t<decltype(SIG)>::kSize];               \
            (SIG).bind(args, kwargs, a);                                             \
            __VA_ARGS__                                                               \
        });                                                                           \
    }                                                                                 \
    static ::qm::ExportRegistrar reg_##NAME{{#NAME, py_##NAME, DOC}};
