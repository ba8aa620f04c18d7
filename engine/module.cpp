// quellmar._engine: the array engine behind quellmar.fast.
#include "engine/engine.hpp"
#include "exports.hpp"

namespace qm {
namespace {

Signature sig_prepare = simulate_signature("prepare");
Signature sig_run{"run", {"basin", "quantities", "hru_overrides", "chan_overrides", "report"},
                  {Default::none(), Default::none(), Default::integer(0)}};
Signature sig_sum{"py_sum", {"values"}};

PyObject* py_prepare(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[13];
        sig_prepare.bind(args, kwargs, a);
        SimulateArgs s{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
        return engine_prepare(s).release();
    });
}

PyObject* py_run(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[5];
        sig_run.bind(args, kwargs, a);
        const bool report = check_rc(PyObject_IsTrue(a[4])) != 0;
        return engine_run(a[0], a[1], a[2], a[3], report).release();
    });
}

PyObject* py_sum_values(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        sig_sum.bind(args, kwargs, a);
        std::vector<Num> v;
        Ref it = Ref::steal(PyObject_GetIter(a[0]));
        while (PyObject* raw = PyIter_Next(it.get())) {
            v.push_back(Num::from(raw));
            Py_DECREF(raw);
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
        return py_sum(v.data(), v.size()).to_py().release();
    });
}

PyMethodDef g_methods[] = {
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_prepare)),
     METH_VARARGS | METH_KEYWORDS,
     "prepare(g, chan_db, topo_order, precip, timestamps=None, ...)\n--\n\n"
     "Prepare a basin from the arguments of quellmar.core.simulate; returns\n"
     "(basin, info)."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_run)), METH_VARARGS | METH_KEYWORDS,
     "run(basin, quantities, hru_overrides=None, chan_overrides=None, report=0)\n--\n\n"
     "Run a prepared basin; returns ({quantity: bytearray of float64}, [HRU states])."},
    {"py_sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_sum_values)),
     METH_VARARGS | METH_KEYWORDS,
     "py_sum(values)\n--\n\nsum(values) as the computations form it (for tests)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "quellmar._engine",
                     "The array engine behind quellmar.fast.", -1, g_methods,
                     nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
    num_init();
    // Computations look their module-level names up in quellmar.core, and
    // the set-up warns through its `warnings` attribute, exactly as simulate.
    Ref core = Ref::steal(PyImport_ImportModule("quellmar.core"));
    set_module_dict(PyModule_GetDict(core.get()));
    Py_INCREF(core.get());  // kept for the process with its namespace
    Ref m = Ref::steal(PyModule_Create(&g_def));
    g_fast_path_error = check(PyErr_NewException("quellmar._engine.FastPathError", PyExc_ValueError, nullptr));
    Py_INCREF(g_fast_path_error);
    check_rc(PyModule_AddObject(m.get(), "FastPathError", g_fast_path_error));
    Ref names = Ref::steal(PyTuple_New(kNumQuantities));
    for (int k = 0; k < kNumQuantities; ++k)
        PyTuple_SetItem(names.get(), k, check(PyUnicode_FromString(kQuantities[k])));
    check_rc(PyModule_AddObject(m.get(), "QUANTITIES", names.release()));
    return m.release();
}

}  // namespace
}  // namespace qm

PyMODINIT_FUNC PyInit__engine(void) {
    return qm::guard([] { return qm::init(); });
}
