// The module quellmar.core: binds `warnings`, then the computation
// functions in their fixed order.
#include "driver/simulate.hpp"
#include "exports.hpp"

#include <cstring>
#include <iterator>
#include <string>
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

std::vector<Export>& registry() {
    static std::vector<Export> r;
    return r;
}

// PyMethodDef records must outlive the function objects made from them;
// they are filled once and shared by every instance of the module.
PyMethodDef g_defs[sizeof(kOrder) / sizeof(kOrder[0])];
size_t g_defs_filled = 0;

void fill_defs() {
    if (g_defs_filled) return;
    // A function without its export (or an export without its place) is a
    // fault of the build: fail the import loudly, naming it, rather than run
    // without it.
    std::vector<const char*> order(std::begin(kOrder), std::end(kOrder)), registered;
    for (const Export& e : registry()) registered.push_back(e.name);
    const std::string fault = placement_fault("quellmar.core", order, registered);
    if (!fault.empty()) {
        PyErr_SetString(PyExc_SystemError, fault.c_str());
        throw PyErrorSet{};
    }
    size_t n = 0;
    for (const char* name : kOrder) {
        for (const Export& e : registry()) {
            if (std::strcmp(e.name, name) != 0) continue;
            PyMethodDef& def = g_defs[n++];
            def.ml_name = e.name;
            def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(e.fn));
            def.ml_flags = METH_VARARGS | METH_KEYWORDS;
            def.ml_doc = e.doc;
        }
    }
    g_defs_filled = n;
}

// Every import of the module (a first one, or one after it was removed from
// sys.modules) makes a new namespace with new functions, and a state whose
// callees are looked up in that namespace.
int exec_module(PyObject* m) {
    PyObject* done = guard([&]() -> PyObject* {
        num_init();
        fill_defs();
        PyObject* d = PyModule_GetDict(m);  // borrowed
        Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
        check_rc(PyDict_SetItemString(d, "warnings", warnings.get()));
        // The warning of a run in which the infiltration layer of an HRU filled.
        Ref layer_full = Ref::steal(check(PyErr_NewExceptionWithDoc(
            "quellmar.core.LayerFullWarning",
            "A run found the infiltration layer of an HRU full (no room left behind the wetting front):\n"
            "while it is full all its rain runs off and its soil takes in no water; without recovery\n"
            "(garto_recovery_h) it stays full. One warning per HRU and run, at the first step that found it\n"
            "full. Attributes: hru (the HRU's id, or None), reach (the reach whose step found it) and time\n"
            "(the step's time label, as the run report prints it).",
            PyExc_UserWarning, nullptr)));
        check_rc(PyDict_SetItemString(d, "LayerFullWarning", layer_full.get()));
        // The strftime format of a step's time in the report and the result tables.
        check_rc(PyModule_AddStringConstant(m, "TIME_LABEL_FORMAT", Simulation::kTimeLabelFormat));
        Ref modname = Ref::steal(PyUnicode_FromString("quellmar.core"));
        for (size_t k = 0; k < g_defs_filled; ++k) {
            Ref fn = Ref::steal(PyCFunction_NewEx(&g_defs[k], m, modname.get()));
            check_rc(PyDict_SetItemString(d, g_defs[k].ml_name, fn.get()));
        }
        bind_module_state(static_cast<ModuleState*>(PyModule_GetState(m)), d);
        return Py_None;
    });
    return done ? 0 : -1;
}

int traverse_module(PyObject* m, visitproc visit, void* arg) {
    ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(m));
    if (s)
        for (PyObject* fn : s->own) Py_VISIT(fn);
    return 0;
}

int clear_module(PyObject* m) {
    ModuleState* s = static_cast<ModuleState*>(PyModule_GetState(m));
    if (s) clear_module_state(s);
    return 0;
}

void free_module(void* m) { clear_module(static_cast<PyObject*>(m)); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "quellmar.core",
    "Computing core of quellmar: potential evapotranspiration, infiltration,\n"
    "interflow, the HRU water balance, channel routing and the simulation driver.",
    sizeof(ModuleState),
    nullptr, g_slots, traverse_module, clear_module, free_module,
};

}  // namespace

ExportRegistrar::ExportRegistrar(const Export& e) { registry().push_back(e); }

}  // namespace qm

PyMODINIT_FUNC PyInit_core(void) { return PyModuleDef_Init(&qm::g_moduledef); }
