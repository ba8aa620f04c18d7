// The functions of quellmar.core: each area of the module registers its
// exported callables here, and the module initialisation binds them in the
// module's fixed order.
#pragma once

#include "py/binder.hpp"
#include "py/callee.hpp"

namespace qm {

struct Export {
    const char* name;
    PyCFunctionWithKeywords fn;
    const char* doc;
};

// Registers an exported function; called from static initialisers.
struct ExportRegistrar {
    explicit ExportRegistrar(const Export& e);
};

// Module-level names through which computations call one another (and
// which callers may rebind). Bound at module initialisation.
namespace callees {
extern Callee compute_epan_pet;
extern Callee compute_hamon_pet;
extern Callee green_ampt_infil;
extern Callee interflow_recession;
extern Callee calculate_hru_runoff;
extern Callee route_muskingum;
extern Callee route_kinematic_wave;
extern Callee route_overland_wave;
extern Callee compute_muskingum_cunge_params;
extern Callee kinematic_wave_params;
extern Callee route_lag;
}  // namespace callees

// Standard-library objects that computations use, bound at module
// initialisation: the module's own `warnings` attribute is looked up at
// each use so that callers can patch it.
PyObject* module_dict();
void set_module_dict(PyObject* d);

}  // namespace qm

// Defines the Python entry point `py_<name>` of an exported function:
// binds the arguments by `sig` into `a[0..]` and runs the body (the
// remaining macro arguments, a braced block) under guard().
#define QM_EXPORT(NAME, SIG, DOC, ...)                                               \
    static PyObject* py_##NAME(PyObject*, PyObject* args, PyObject* kwargs) {        \
        return ::qm::guard([&]() -> PyObject* {                                      \
            PyObject* a[16];                                                          \
            (SIG).bind(args, kwargs, a);                                             \
            __VA_ARGS__                                                               \
        });                                                                           \
    }                                                                                 \
    static ::qm::ExportRegistrar reg_##NAME{{#NAME, py_##NAME, DOC}};
