// The module quellmar.quellmar_model. Loading it binds, in this order:
// `os`; `load_params` and `load_precip` from the sibling quellmar.dataio;
// `simulate` from quellmar.core; `write_outlet_csv` and `write_qj_csv` from
// quellmar.writers; the class `QuellmarModel`; and `__all__`.
//
// The module uses multi-phase initialisation, so that its namespace already
// carries `__package__` and `__spec__` when the relative imports run, and so
// that every fresh import runs them again.
#include "facade.hpp"

#include <initializer_list>

namespace qm {
namespace {

// Is the module being executed right now (an import cycle)?
bool initializing(PyObject* module) {
    Ref modspec = Ref::steal_or_null(PyObject_GetAttrString(module, "__spec__"));
    if (!modspec) {
        PyErr_Clear();
        return false;
    }
    Ref flag = Ref::steal_or_null(PyObject_GetAttrString(modspec.get(), "_initializing"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    const int t = PyObject_IsTrue(flag.get());
    if (t < 0) PyErr_Clear();
    return t > 0;
}

// The ImportError of `from module import name` when `name` is missing,
// worded as the interpreter words it.
[[noreturn]] void raise_cannot_import(PyObject* module, PyObject* pkgname, PyObject* name) {
    Ref unknown;
    PyObject* shown = pkgname;
    if (!shown) {
        unknown = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        shown = unknown.get();
    }
    Ref pkgpath = Ref::steal_or_null(PyModule_GetFilenameObject(module));
    Ref msg;
    if (!pkgpath || !PyUnicode_Check(pkgpath.get())) {
        PyErr_Clear();
        pkgpath = Ref();
        msg = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                              name, shown));
    } else {
        const char* fmt = initializing(module)
                              ? "cannot import name %R from partially initialized module %R "
                                "(most likely due to a circular import) (%S)"
                              : "cannot import name %R from %R (%S)";
        msg = Ref::steal(PyUnicode_FromFormat(fmt, name, shown, pkgpath.get()));
    }
    PyErr_SetImportError(msg.get(), pkgname, pkgpath.get());
    if (python_minor_version() >= 12) {
        // Newer interpreters also record the missing name, for their
        // "Did you mean" suggestions.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && PyObject_SetAttrString(value, "name_from", name) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
    throw PyErrorSet{};
}

// One name of `from module import name`: the attribute, or else a submodule
// of that name already in sys.modules.
Ref import_name(PyObject* module, PyObject* name) {
    PyObject* v = PyObject_GetAttr(module, name);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
    PyErr_Clear();

    Ref pkgname = Ref::steal_or_null(PyObject_GetAttrString(module, "__name__"));
    if (pkgname && PyUnicode_Check(pkgname.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", pkgname.get(), name));
        PyObject* sub = PyImport_GetModule(full.get());
        if (sub) return Ref::steal(sub);
        if (PyErr_Occurred()) throw PyErrorSet{};
    } else {
        pkgname = Ref();
    }
    raise_cannot_import(module, pkgname.get(), name);
}

// `from .<sibling> import a, b`: a relative import from the package of the
// module with namespace `globals`; each name is bound as soon as it is fetched.
void import_from_sibling(PyObject* globals, const char* sibling,
                         std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char* n : names)
        PyTuple_SetItem(fromlist.get(), i++, check(PyUnicode_FromString(n)));
    Ref module = Ref::steal(PyImport_ImportModuleLevel(sibling, globals, globals, fromlist.get(), 1));
    for (Py_ssize_t k = 0; k < i; ++k) {
        PyObject* name = PyTuple_GetItem(fromlist.get(), k);  // borrowed
        Ref value = import_name(module.get(), name);
        check_rc(PyDict_SetItem(globals, name, value.get()));
    }
}

int exec_module(PyObject* m) {
    PyObject* done = guard([&]() -> PyObject* {
        PyObject* globals = PyModule_GetDict(m);  // borrowed

        Ref os = Ref::steal(PyImport_ImportModuleLevel("os", globals, globals, nullptr, 0));
        check_rc(PyDict_SetItemString(globals, "os", os.get()));

        import_from_sibling(globals, "dataio", {"load_params", "load_precip"});
        import_from_sibling(globals, "core", {"simulate"});
        import_from_sibling(globals, "writers", {"write_outlet_csv", "write_qj_csv"});

        Ref cls = make_model_class(globals);
        check_rc(PyDict_SetItemString(globals, "QuellmarModel", cls.get()));

        Ref all = Ref::steal(PyList_New(1));
        PyList_SetItem(all.get(), 0, check(PyUnicode_FromString("QuellmarModel")));
        check_rc(PyDict_SetItemString(globals, "__all__", all.get()));
        return Py_None;
    });
    return done ? 0 : -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "quellmar.quellmar_model",
    "The model facade: QuellmarModel runs a basin from its parameter and\n"
    "forcing tables through quellmar.core.simulate and writes the outlet and\n"
    "interval-runoff tables.",
    0,
    nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace qm

PyMODINIT_FUNC PyInit_quellmar_model(void) { return PyModuleDef_Init(&qm::g_moduledef); }
