// The module-level names through which computations call one another, and
// the namespace of quellmar.core in which they are looked up.
#include "exports.hpp"

namespace qm {

namespace callees {
Callee compute_epan_pet{"compute_epan_pet"};
Callee compute_hamon_pet{"compute_hamon_pet"};
Callee green_ampt_infil{"_green_ampt_infil"};
Callee interflow_recession{"_interflow_recession"};
Callee calculate_hru_runoff{"calculate_hru_runoff"};
Callee route_muskingum{"route_muskingum"};
Callee route_kinematic_wave{"route_kinematic_wave"};
Callee route_overland_wave{"route_overland_wave"};
Callee compute_muskingum_cunge_params{"compute_muskingum_cunge_params"};
Callee kinematic_wave_params{"kinematic_wave_params"};
Callee route_lag{"route_lag"};
}  // namespace callees

namespace {
PyObject* g_module_dict = nullptr;  // borrowed: the module lives for the process
}

PyObject* module_dict() { return g_module_dict; }
void set_module_dict(PyObject* d) { g_module_dict = d; }

}  // namespace qm
