// The class QuellmarModel: a whole run in three steps for a calling script.
// It computes nothing itself: reading goes to the loaders of quellmar.dataio,
// the computation to quellmar.core.simulate, writing to quellmar.writers.
// Every method looks these functions (and `os`) up in the module namespace
// at each call, so a script or a test may rebind them.
#include "facade.hpp"

#include "py/callee.hpp"

namespace qm {
namespace {

Key k_os{"os"};
Key k_path{"path"};
Key k_abspath{"abspath"};
Key k_dirname{"dirname"};
Key k_join{"join"};
Key k_isabs{"isabs"};
Key k_basename{"basename"};
Key k_splitext{"splitext"};

Key k_load_params{"load_params"};
Key k_load_precip{"load_precip"};
Key k_simulate{"simulate"};
Key k_write_outlet_csv{"write_outlet_csv"};
Key k_write_qj_csv{"write_qj_csv"};

Key k_params_path{"params_path"};
Key k_data_path{"data_path"};
Key k_pet_method{"pet_method"};
Key k_g{"g"};
Key k_hrus_by_id{"hrus_by_id"};
Key k_chan_db{"chan_db"};
Key k_topo_order{"topo_order"};
Key k_records{"records"};
Key k_nchan{"nchan"};
Key k_sim_name_method{"_sim_name"};

Key s_default_data{"data-test.csv"};
Key s_default_name{"quellmar"};
Key s_slash{"/"};
Key s_backslash{"\\"};

// A module-level name as a function body sees it: the module namespace
// first, then the builtins.
Ref global(PyObject* globals, Key& k) {
    PyObject* v = PyDict_GetItemWithError(globals, k.get());
    if (!v) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        v = builtins ? PyDict_GetItemWithError(builtins, k.get()) : nullptr;
        if (!v) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", k.c_str());
            throw PyErrorSet{};
        }
    }
    return Ref::borrow(v);
}

Ref getattr(PyObject* o, Key& k) { return Ref::steal(PyObject_GetAttr(o, k.get())); }
void setattr(PyObject* o, Key& k, PyObject* v) { check_rc(PyObject_SetAttr(o, k.get(), v)); }

// os.path.<fn>, through the module's current `os`.
Ref os_path(PyObject* globals, Key& fn) {
    Ref os = global(globals, k_os);
    Ref path = getattr(os.get(), k_path);
    return getattr(path.get(), fn);
}

bool truthy(PyObject* o) { return check_rc(PyObject_IsTrue(o)) != 0; }

Ref none() { return Ref::borrow(Py_None); }

// __init__(self, params_path, data_path=None, pet_method="epan")
Ref model_init(PyObject* globals, PyObject** a) {
    PyObject* self = a[0];
    PyObject* params_path = a[1];
    Ref data_path = Ref::borrow(a[2]);
    PyObject* pet_method = a[3];

    setattr(self, k_params_path, params_path);
    if (data_path.get() == Py_None) {
        // The forcing table "data-test.csv" beside the parameter table,
        // resolved against the working directory of the construction.
        Ref dirname = os_path(globals, k_dirname);
        Ref abspath = os_path(globals, k_abspath);
        Ref absolute = call(abspath.get(), {params_path});
        Ref dir = call(dirname.get(), {absolute.get()});
        Ref join = os_path(globals, k_join);
        data_path = call(join.get(), {dir.get(), s_default_data.get()});
    }
    setattr(self, k_data_path, data_path.get());
    setattr(self, k_pet_method, pet_method);

    setattr(self, k_g, Py_None);
    setattr(self, k_hrus_by_id, Py_None);
    setattr(self, k_chan_db, Py_None);
    setattr(self, k_topo_order, Py_None);
    setattr(self, k_records, Py_None);
    Ref zero = Ref::steal(PyLong_FromLong(0));
    setattr(self, k_nchan, zero.get());
    return none();
}

// Whether the [global] record g names a key that load_precip follows (the
// keys its attribute `global_keys` lists: how a forcing table of another step
// is made hourly, how its gaps are filled). Only then is g passed to it, so
// that a table without them is read, and load_precip called, as before.
bool gives_forcing_keys(PyObject* load_precip, PyObject* g) {
    if (!PyDict_Check(g)) return false;
    Ref keys = Ref::steal_or_null(PyObject_GetAttrString(load_precip, "global_keys"));
    if (!keys) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
        PyErr_Clear();
        return false;
    }
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    while (Ref key = Ref::steal_or_null(PyIter_Next(it.get()))) {
        int has = PyDict_Contains(g, key.get());
        if (has < 0) throw PyErrorSet{};
        if (has) return true;
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return false;
}

// run(self): load both tables, simulate, keep the results; returns self.
Ref model_run(PyObject* globals, PyObject** a) {
    PyObject* self = a[0];

    Ref load_params = global(globals, k_load_params);
    Ref params_path = getattr(self, k_params_path);
    Ref loaded = call(load_params.get(), {params_path.get()});
    std::vector<Ref> p = unpack(loaded.get(), 4);
    PyObject* g = p[0].get();
    PyObject* hrus_by_id = p[1].get();
    PyObject* chan_db = p[2].get();
    PyObject* topo_order = p[3].get();

    Ref load_precip = global(globals, k_load_precip);
    Ref data_path = getattr(self, k_data_path);
    Ref forcing = gives_forcing_keys(load_precip.get(), g) ? call(load_precip.get(), {data_path.get(), g})
                                                            : call(load_precip.get(), {data_path.get()});
    std::vector<Ref> f = unpack(forcing.get(), 8);
    PyObject* timestamps = f[0].get();
    PyObject* precip_by_psta = f[1].get();
    PyObject* tmax_by_step = f[2].get();
    PyObject* tmin_by_step = f[3].get();
    PyObject* route_on_by_step = f[4].get();
    PyObject* source_by_idx = f[5].get();
    PyObject* resobs_by_idx = f[6].get();
    PyObject* fenhong_by_idx = f[7].get();

    Ref simulate = global(globals, k_simulate);
    Ref pet_method = getattr(self, k_pet_method);
    Ref result = call(simulate.get(), {g, chan_db, topo_order, precip_by_psta},
                      {{"timestamps", timestamps},
                       {"tmax_by_step", tmax_by_step},
                       {"tmin_by_step", tmin_by_step},
                       {"pet_method", pet_method.get()},
                       {"source_by_idx", source_by_idx},
                       {"resobs_by_idx", resobs_by_idx},
                       {"fenhong_by_idx", fenhong_by_idx},
                       {"route_on_by_step", route_on_by_step}});
    // The per-HRU series, the second item, are not kept.
    std::vector<Ref> r = unpack(result.get(), 2);

    // Nothing is assigned before simulate has returned, so a failed run
    // leaves the model as it was.
    setattr(self, k_g, g);
    setattr(self, k_hrus_by_id, hrus_by_id);
    setattr(self, k_chan_db, chan_db);
    setattr(self, k_topo_order, topo_order);
    setattr(self, k_records, r[0].get());
    const Py_ssize_t n = PyObject_Size(topo_order);
    if (n < 0) throw PyErrorSet{};
    Ref nchan = Ref::steal(PyLong_FromSsize_t(n));
    setattr(self, k_nchan, nchan.get());
    return Ref::borrow(self);
}

// _sim_name(self, path_or_name): the simulation name of the table headers.
// A value without a separator that is not an absolute path is a name and is
// returned unchanged; of a path, the file name without its extension is taken;
// no value at all gives "quellmar".
Ref model_sim_name(PyObject* globals, PyObject** a) {
    PyObject* path_or_name = a[1];
    const bool given = truthy(path_or_name);
    if (given) {
        Ref isabs = os_path(globals, k_isabs);
        Ref absolute = call(isabs.get(), {path_or_name});
        if (!truthy(absolute.get()) &&
            !check_rc(PySequence_Contains(path_or_name, s_slash.get())) &&
            !check_rc(PySequence_Contains(path_or_name, s_backslash.get())))
            return Ref::borrow(path_or_name);
    }
    PyObject* p = given ? path_or_name : s_default_name.get();
    Ref splitext = os_path(globals, k_splitext);
    Ref basename = os_path(globals, k_basename);
    Ref base = call(basename.get(), {p});
    Ref parts = call(splitext.get(), {base.get()});
    Ref first = Ref::steal(PyLong_FromLong(0));
    return Ref::steal(PyObject_GetItem(parts.get(), first.get()));
}

// The two table writers: hand the stored results and the path to the
// writer of the same name, under an explicit or a derived simulation name.
Ref write_table(PyObject* globals, PyObject** a, Key& writer_name) {
    PyObject* self = a[0];
    PyObject* path = a[1];
    PyObject* sim_name = a[2];

    Ref writer = global(globals, writer_name);
    Ref records = getattr(self, k_records);
    Ref chan_db = getattr(self, k_chan_db);
    Ref topo_order = getattr(self, k_topo_order);
    Ref hrus_by_id = getattr(self, k_hrus_by_id);
    Ref name;
    if (truthy(sim_name)) {
        name = Ref::borrow(sim_name);
    } else {
        Ref derive = getattr(self, k_sim_name_method);
        name = call(derive.get(), {path});
    }
    call(writer.get(), {records.get(), chan_db.get(), topo_order.get(), hrus_by_id.get(), path},
         {{"sim_name", name.get()}});
    return none();
}

Ref model_write_outlet_csv(PyObject* globals, PyObject** a) {
    return write_table(globals, a, k_write_outlet_csv);
}

Ref model_write_qj_csv(PyObject* globals, PyObject** a) {
    return write_table(globals, a, k_write_qj_csv);
}

// The method tables; the binding errors name a method as a def does.
#define QM_METHOD(NAME, PARAMS, DEFAULTS, BODY, TEXTSIG, DOC)                               \
    {NAME, "QuellmarModel." NAME, Signature{"QuellmarModel." NAME, PARAMS, DEFAULTS},       \
     Signature{NAME, PARAMS, DEFAULTS}, BODY, DOC, TEXTSIG}
#define QM_LIST(...) {__VA_ARGS__}

MethodDef g_methods[] = {
    QM_METHOD("__init__", QM_LIST("self", "params_path", "data_path", "pet_method"),
              QM_LIST(Default::none(), Default::str("epan")), model_init,
              "(self, params_path, data_path=None, pet_method='epan')",
              "Prepare a run; nothing is read yet.\n\n"
              "params_path: the parameter table. data_path: the forcing table; by\n"
              "default the file \"data-test.csv\" in the folder of the parameter table.\n"
              "pet_method: \"epan\" (pan evaporation), \"hamon\" or \"series\" (the forcing's pet[GAUGE] columns)."),
    QM_METHOD("run", QM_LIST("self"), QM_LIST(), model_run, "(self)",
              "Load both tables, simulate the whole forcing period and keep the\n"
              "per-step records; returns the model itself."),
    QM_METHOD("_sim_name", QM_LIST("self", "path_or_name"), QM_LIST(), model_sim_name,
              "(self, path_or_name)",
              "The simulation name written into the table headers: a bare name is\n"
              "kept as given, a path gives its file name without extension, and no\n"
              "value gives \"quellmar\"."),
    QM_METHOD("write_outlet_csv", QM_LIST("self", "path", "sim_name"), QM_LIST(Default::none()),
              model_write_outlet_csv, "(self, path, sim_name=None)",
              "Write the outlet table of the last run to path. Without sim_name the\n"
              "simulation name is derived from path."),
    QM_METHOD("write_qj_csv", QM_LIST("self", "path", "sim_name"), QM_LIST(Default::none()),
              model_write_qj_csv, "(self, path, sim_name=None)",
              "Write the interval-runoff table of the last run to path. Without\n"
              "sim_name the simulation name is derived from path."),
};

#undef QM_LIST
#undef QM_METHOD

const char* const kClassDoc =
    "One basin run in three steps: construct the model with the parameter\n"
    "table, call run(), then write the outlet table with write_outlet_csv()\n"
    "and the interval-runoff table with write_qj_csv().\n\n"
    "After run(): g, hrus_by_id, chan_db and topo_order hold the loaded\n"
    "parameter set, records the per-step results, nchan the number of reaches.";

}  // namespace

Ref make_model_class(PyObject* globals) {
    PyObject* module_name = PyDict_GetItemString(globals, "__name__");  // borrowed
    if (!module_name) raise(PyExc_SystemError, "module namespace without __name__");
    Ref ftype = make_function_type();
    Ref ns = Ref::steal(PyDict_New());
    check_rc(PyDict_SetItemString(ns.get(), "__module__", module_name));
    Ref qualname = Ref::steal(PyUnicode_FromString("QuellmarModel"));
    check_rc(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
    Ref doc = Ref::steal(PyUnicode_FromString(kClassDoc));
    check_rc(PyDict_SetItemString(ns.get(), "__doc__", doc.get()));
    for (const MethodDef& def : g_methods) {
        Ref fn = make_function(ftype.get(), def, module_name, globals);
        check_rc(PyDict_SetItemString(ns.get(), def.name, fn.get()));
    }
    Ref bases = make_tuple(Ref::borrow(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref args = make_tuple(qualname, bases, ns);
    return Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type), args.get(), nullptr));
}

}  // namespace qm
