// The module quellmar.core: binds `warnings`, then the computation
// functions in their fixed order.
#include "exports.hpp"

#include <cstring>
#include <vector>

namespace qm {


namespace {

// The order in which the functions appear in the module namespace.
const char* const kOrder[] = {
    "compute_epan_pet",   "compute_hamon_pet",    "_green_ampt_infil",
    "_interflow_recession", "calculate_hru_runoff", "basin_runoff",
    "route_muskingum",    "route_kinematic_wave", "route_overland_wave",
    "compute_muskingum_cunge_params", "kinematic_wave_params", "route_lag",
    "simulate",
};

struct Slot {
    const char* name;
    Callee* callee;
};
Slot kCallees[] = {
    {"compute_epan_pet", &callees::compute_epan_pet},
    {"compute_hamon_pet", &callees::compute_hamon_pet},
    {"_green_ampt_infil", &callees::green_ampt_infil},
    {"_interflow_recession", &callees::interflow_recession},
    {"calculate_hru_runoff", &callees::calculate_hru_runoff},
    {"route_muskingum", &callees::route_muskingum},
    {"route_kinematic_wave", &callees::route_kinematic_wave},
    {"route_overland_wave", &callees::route_overland_wave},
    {"compute_muskingum_cunge_params", &callees::compute_muskingum_cunge_params},
    {"kinematic_wave_params", &callees::kinematic_wave_params},
    {"route_lag", &callees::route_lag},
};

std::vector<Export>& registry() {
    static std::vector<Export> r;
    return r;
}

// PyMethodDef records must outlive the function objects made from them.
PyMethodDef g_defs[sizeof(kOrder) / sizeof(kOrder[0])];

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "quellmar.core",
    "Computing core of quellmar: potential evapotranspiration, infiltration,\n"
    "interflow, the HRU water balance, channel routing and the simulation driver.",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
    num_init();
    Ref m = Ref::steal(PyModule_Create(&g_moduledef));
    PyObject* d = PyModule_GetDict(m.get());  // borrowed
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    check_rc(PyDict_SetItemString(d, "warnings", warnings.get()));
    Ref modname = Ref::steal(PyUnicode_FromString("quellmar.core"));
    for (Slot& s : kCallees) s.callee->bind_own(d, nullptr);
    size_t n = 0;
    for (const char* name : kOrder) {
        for (const Export& e : registry()) {
            if (std::strcmp(e.name, name) != 0) continue;
            PyMethodDef& def = g_defs[n++];
            def.ml_name = e.name;
            def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(e.fn));
            def.ml_flags = METH_VARARGS | METH_KEYWORDS;
            def.ml_doc = e.doc;
            Ref fn = Ref::steal(PyCFunction_NewEx(&def, nullptr, modname.get()));
            check_rc(PyDict_SetItemString(d, e.name, fn.get()));
            for (Slot& s : kCallees)
                if (std::strcmp(s.name, e.name) == 0) {
                    // The module keeps its own function alive for the process, so
                    // the identity test of a callee can never see a reused address.
                    Py_INCREF(fn.get());
                    s.callee->bind_own(d, fn.get());
                }
        }
    }
    set_module_dict(d);
    return m.release();
}

}  // namespace

ExportRegistrar::ExportRegistrar(const Export& e) { registry().push_back(e); }

}  // namespace qm

PyMODINIT_FUNC PyInit_core(void) {
    return qm::guard([] { return qm::init_module(); });
}
