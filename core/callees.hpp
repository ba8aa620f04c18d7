// The module-level names through which the computations call one another
// (and which callers may rebind), and the namespace of quellmar.core in
// which they are looked up. This is all a kernel needs of the module: the
// export layer (exports.hpp) is the module's own.
#pragma once

#include "py/callee.hpp"

#include <string>
#include <vector>

QM_BEGIN_NAMESPACE

// Module-level names through which computations call one another (and
// which callers may rebind): the one list of them, as (variable, name).
#define QM_CALLEES(X)                                             \
    X(compute_epan_pet, "compute_epan_pet")                       \
    X(compute_hamon_pet, "compute_hamon_pet")                     \
    X(green_ampt_infil, "_green_ampt_infil")                      \
    X(interflow_recession, "_interflow_recession")                \
    X(calculate_hru_runoff, "calculate_hru_runoff")               \
    X(route_muskingum, "route_muskingum")                         \
    X(route_kinematic_wave, "route_kinematic_wave")               \
    X(route_overland_wave, "route_overland_wave")                 \
    X(compute_muskingum_cunge_params, "compute_muskingum_cunge_params") \
    X(kinematic_wave_params, "kinematic_wave_params")             \
    X(route_lag, "route_lag")

namespace callees {
enum Slot : int {
#define QM_CALLEE_SLOT(var, name) slot_##var,
    QM_CALLEES(QM_CALLEE_SLOT)
#undef QM_CALLEE_SLOT
    kCount
};
static_assert(kCount <= kMaxCallees, "more callees than module-state slots");
#define QM_CALLEE_DECL(var, name) extern Callee var;
QM_CALLEES(QM_CALLEE_DECL)
#undef QM_CALLEE_DECL

// Every callee, in slot order.
extern Callee* const all[kCount];
}  // namespace callees

// The namespace of the module whose entry point is running (for its
// `warnings` attribute, looked up at each use so that callers can patch it).
PyObject* module_dict();

// Fills a module state: the namespace `dict` and, for every callee, the
// function now bound to its name there (a new reference). Fails with
// SystemError naming a callee whose name is missing.
void bind_module_state(ModuleState* s, PyObject* dict);
// The first callee whose name `dict` does not hold, or nullptr.
const char* unbound_callee(PyObject* dict);
// Why the exports registered do not fill the module's `order` one to one
// (a function without an export, an export twice, a name listed twice, an
// export without a place), naming the function; empty when they do.
std::string placement_fault(const char* module, const std::vector<const char*>& order,
                            const std::vector<const char*>& registered);
void clear_module_state(ModuleState* s) noexcept;

QM_END_NAMESPACE
