// quellmar._engine: the array engine behind quellmar.fast.
#include "engine/engine.hpp"
#include "driver/channel_types.hpp"
#include "driver/quantities.hpp"
#include "engine/plain.hpp"
#include "exports.hpp"

#include <cstring>

// Exposes the engine to Python: each wrapper turns Python arguments into C++ values, calls an
// engine function or reads a static table, and hands the new reference back to the interpreter.
// Bodies run inside guard, so a thrown PyErrorSet leaves as a null result with its Python
// exception pending. Preparing, running and channel_held first take a CoreScope, which ties the
// call to the currently imported quellmar.core. Loading goes through g_def to g_slots, whose
// exec_module checks that core and adds the constants, while g_methods lists the callable
// functions. The signatures, the error class and the two path switches are shared by the whole
// process.
QM_BEGIN_NAMESPACE
namespace {

// Takes its parameters from simulate's own signature, so prepare accepts the same thirteen
// arguments; the array in py_prepare must have that many places.
FixedSignature sig_prepare = simulate_signature("prepare");
// Ten names and eight defaults, which belong to the last eight names: basin and quantities must be
// given, start and steps fall back to -1, and keep_state and totals to 0. The order here fixes the
// indices that py_run reads, so a new parameter means changing the defaults, the array size and
// the indices together.
FixedSignature sig_run{"run", {"basin", "quantities", "hru_overrides", "chan_overrides", "report", "state", "start",
                          "steps", "keep_state", "totals"},
                  {Default::none(), Default::none(), Default::integer(0), Default::none(), Default::integer(-1),
                   Default::integer(-1), Default::integer(0), Default::integer(0)}};
FixedSignature sig_state_export{"state_export", {"end"}};
FixedSignature sig_next_step{"next_step", {"end"}};
FixedSignature sig_state_import{"state_import", {"basin", "data"}};
// The two defaults belong to series and threads; the five names before them are required.
// py_run_many reads them by position, with series at 5 and threads at 6.
FixedSignature sig_run_many{"run_many", {"basin", "quantities", "members", "columns", "reductions", "series", "threads"},
                       {Default::integer(1), Default::integer(1)}};
FixedSignature sig_sum{"py_sum", {"values"}};
FixedSignature sig_states{"hru_states", {"end"}};
// There are no defaults here, unlike in run: a caller without a state or overrides has to pass
// None explicitly.
FixedSignature sig_held{"channel_held", {"basin", "state", "chan_overrides"}};

PyObject* py_next_step(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        sig_next_step.bind(args, kwargs, a);
        // release gives up the Ref's ownership, so the interpreter receives the reference and the
        // Ref's destructor does not drop it. The other wrappers return their results in the same
        // way.
        return engine_next_step(a[0]).release();
    });
}

PyObject* py_state_export(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        sig_state_export.bind(args, kwargs, a);
        return engine_state_export(a[0]).release();
    });
}

PyObject* py_state_import(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[2];
        sig_state_import.bind(args, kwargs, a);
        return engine_state_import(a[0], a[1]).release();
    });
}

PyObject* py_channel_held(PyObject*, PyObject* args, PyObject* kwargs);

PyObject* py_states(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        sig_states.bind(args, kwargs, a);
        return engine_states(a[0]).release();
    });
}

// The computations run on the namespace of quellmar.core as it is imported
// now (a module imported again has a new namespace); the module is held
// while the call runs.
struct CoreScope {
    // Must stay declared before scope: members are built in declaration order, and scope is made
    // from the state inside this module. They are destroyed in reverse, so the scope ends while
    // the module is still held.
    Ref core;
    ModuleScope scope;
    CoreScope() : core(import_core()), scope(state_of(core.get())) {}

    // The module as sys.modules holds it (imported when it is not there yet).
    static Ref import_core() {
        // A failed creation leaves a Python exception pending, and PyErrorSet carries no details
        // of its own: it just tells guard that the exception is already set.
        static PyObject* const name = PyUnicode_InternFromString("quellmar.core");  // kept for the process
        if (!name) throw PyErrorSet{};
        // Gives a new reference, or null. Null without an exception means that the module is not
        // in sys.modules yet, so it is imported; null with an exception is a real failure, and the
        // import is skipped so that this first error is the one reported.
        PyObject* m = PyImport_GetModule(name);
        if (!m && !PyErr_Occurred()) m = PyImport_Import(name);
        if (!m) throw PyErrorSet{};
        // Both ways of getting the module yield an owned reference, so one steal serves both and
        // no extra count is taken.
        return Ref::steal(m);
    }
    // Checks that the object really is the compiled core before its state is cast to ModuleState.
    // The pointer returned belongs to the module, so the caller must hold the module for as long
    // as it uses the state.
    static ModuleState* state_of(PyObject* core) {
        // Null for a module without a C definition, such as one written in Python, and also for an
        // object that is no module at all; in the latter case a TypeError is set too.
        PyModuleDef* def = PyModule_GetDef(core);
        // The name alone would not do: a core built with a ModuleState of another size would pass
        // it, and the cast below would then read a foreign layout. The size comparison turns that
        // case down. It cannot notice a layout that differs but has the same size.
        if (!def || !def->m_name || std::strcmp(def->m_name, "quellmar.core") != 0 ||
            def->m_size != static_cast<Py_ssize_t>(sizeof(ModuleState))) {
            // Drops the TypeError that PyModule_GetDef may have set, so that the SystemError below
            // is the one the caller sees.
            PyErr_Clear();
            PyErr_SetString(PyExc_SystemError, "quellmar._engine: quellmar.core is not the computing core module");
            throw PyErrorSet{};
        }
        return static_cast<ModuleState*>(PyModule_GetState(core));
    }
};

PyObject* py_prepare(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        // Taken before the arguments are bound and kept until the lambda returns, so both the
        // binding and the engine call run under the core's scope.
        CoreScope core;
        PyObject* a[13];
        sig_prepare.bind(args, kwargs, a);
        // Filled by position: the order of SimulateArgs' members has to agree with the order of
        // the names in simulate's signature, or arguments change places without any error.
        SimulateArgs s{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12]};
        return engine_prepare(s).release();
    });
}

PyObject* py_channel_held(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        CoreScope core;
        PyObject* a[3];
        sig_held.bind(args, kwargs, a);
        return engine_channel_held(a[0], a[1], a[2]).release();
    });
}

PyObject* py_run(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        CoreScope core;
        PyObject* a[10];
        sig_run.bind(args, kwargs, a);
        // Taken by truth value, so the default 0 means false and any true object switches it on.
        // An object whose truth test raises ends the call here, before anything is run.
        const bool report = check_rc(PyObject_IsTrue(a[4])) != 0;
        const Py_ssize_t start = PyLong_AsSsize_t(a[6]);
        const Py_ssize_t steps = PyLong_AsSsize_t(a[7]);
        // -1 is a legitimate start and a legitimate steps, and also what a failed conversion
        // returns, so the values cannot show a failure; the pending exception does. One test
        // covers both conversions.
        if (PyErr_Occurred()) throw PyErrorSet{};
        const bool keep = check_rc(PyObject_IsTrue(a[8])) != 0;
        const bool totals = check_rc(PyObject_IsTrue(a[9])) != 0;
        // Comes after the arguments are converted, so a call refused for a bad start or steps
        // leaves the earlier notes in place for _take_int_fields.
        plain_forget_int_fields();  // what the run meets is noted afresh
        return engine_run(a[0], a[1], a[2], a[3], report, a[5], start, steps, keep, totals).release();
    });
}

PyObject* py_run_many(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        CoreScope core;
        PyObject* a[7];
        sig_run_many.bind(args, kwargs, a);
        const bool series = check_rc(PyObject_IsTrue(a[5])) != 0;
        // Here -1 is tested together with the pending exception, since a caller may really pass
        // -1; that value is then raised to 1 below, as 0 or -3 would be.
        const long threads = PyLong_AsLong(a[6]);
        if (threads == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // Done once for the whole call. Members that the plain path leaves are run through
        // engine_run, not through py_run, so the notes of one member are not wiped by the next.
        plain_forget_int_fields();  // what the members meet is noted afresh
        return engine_run_many(a[0], a[1], a[2], a[3], a[4], series, threads < 1 ? 1 : static_cast<int>(threads))
            .release();
    });
}

PyObject* py_sum_values(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
        PyObject* a[1];
        sig_sum.bind(args, kwargs, a);
        // The values are gathered first because py_sum works on a contiguous array with a count;
        // an empty iterable gives a count of 0.
        std::vector<Num> v;
        Ref it = Ref::steal(PyObject_GetIter(a[0]));
        while (PyObject* raw = PyIter_Next(it.get())) {
            v.push_back(Num::from(raw));
            Py_DECREF(raw);
        }
        // PyIter_Next returns null at the end of the iterable and on an error alike; without this
        // test an iterable that raises midway would yield the sum of the values before it.
        if (PyErr_Occurred()) throw PyErrorSet{};
        return py_sum(v.data(), v.size()).to_py().release();
    });
}

// A space-separated list of names as a tuple of str.
Ref name_tuple(const char* names) {
    // The number of names is not known until the text has been walked, so they are collected in a
    // list and turned into a tuple at the end. An empty text gives an empty tuple.
    Ref list = Ref::steal(check(PyList_New(0)));
    for (const char* p = names; *p;) {
        const char* e = p;
        while (*e && *e != ' ') ++e;
        Ref s = Ref::steal(check(PyUnicode_FromStringAndSize(p, e - p)));
        check_rc(PyList_Append(list.get(), s.get()));
        // Steps over the one space, or stays on the terminator to end the loop. With "a bc" the
        // first pass takes "a" and moves to "b", and the second takes "bc" and stops. Names must
        // be separated by exactly one space: "a  b" with two would give an empty name in between,
        // though a single trailing space adds nothing.
        p = *e ? e + 1 : e;
    }
    return Ref::steal(check(PyList_AsTuple(list.get())));
}

// The channel-type table (channel_types.hpp) as Python values.
PyObject* py_routing_table(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        namespace ct = channel_types;
        // Filled in the order of kCodes, which callers see as the order of testing, so it must not
        // be sorted or regrouped here.
        Ref codes = Ref::steal(check(PyTuple_New(ct::kCodeCount)));
        for (int k = 0; k < ct::kCodeCount; ++k) {
            Ref code = Ref::steal(check(PyLong_FromLongLong(ct::kCodes[k].code)));
            Ref name = Ref::steal(check(PyUnicode_FromString(ct::method(ct::kCodes[k].method).name)));
            // PyTuple_SetItem takes over the reference, hence the release; keeping ownership in a
            // Ref as well would drop the same reference twice.
            PyTuple_SetItem(codes.get(), k, make_tuple(code, name).release());
        }
        Ref methods = Ref::steal(check(PyTuple_New(ct::kMethods)));
        for (int k = 0; k < ct::kMethods; ++k) {
            const ct::Method& m = ct::kMethodTable[k];
            Ref name = Ref::steal(check(PyUnicode_FromString(m.name)));
            Ref label = Ref::steal(check(PyUnicode_FromString(m.label)));
            PyTuple_SetItem(methods.get(), k, make_tuple(name, label, name_tuple(m.reads)).release());
        }
        // The method for a code that is not listed travels as a separate name, since no single
        // code could stand for it in the first tuple.
        Ref other = Ref::steal(check(PyUnicode_FromString(ct::method(ct::kOtherCodes).name)));
        return make_tuple(codes, other, methods, name_tuple(ct::kEveryMethodReads)).release();
    });
}

// The fields of the records (plain_fields.hpp): (name, "hru" or "chan", use,
// number) per field, in slot order.
PyObject* py_record_fields(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        namespace pf = plain_fields;
        // Indexed by the numeric value of a field's use, so the texts must follow the enum's
        // order, and a new use needs its text added at the matching place.
        static const char* const kUses[] = {"float", "code", "truth", "profile"};
        Ref out = Ref::steal(check(PyTuple_New(pf::kCount)));
        for (int k = 0; k < pf::kCount; ++k) {
            const pf::Field& f = pf::kFields[k];
            Ref name = Ref::steal(check(PyUnicode_FromString(f.name)));
            // Whether a field belongs to a channel or an HRU record follows from its slot number,
            // so k has to be the field's index in kFields.
            Ref rec = Ref::steal(check(PyUnicode_FromString(pf::is_chan_slot(k) ? "chan" : "hru")));
            Ref use = Ref::steal(check(PyUnicode_FromString(kUses[static_cast<int>(f.use)])));
            Ref number = Ref::borrow(f.number ? Py_True : Py_False);
            PyTuple_SetItem(out.get(), k, make_tuple(name, rec, use, number).release());
        }
        return out.release();
    });
}

// The reach-result quantities (quantities.hpp): (name, unit, description)
// per quantity, in result-key order.
PyObject* py_quantity_table(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        // Runs to kAll, so the engine's own quantities follow those of simulate's reach result.
        // The first kCount rows match QUANTITIES, the remaining ones ENGINE_QUANTITIES.
        Ref out = Ref::steal(check(PyTuple_New(quantities::kAll)));
        for (int k = 0; k < quantities::kAll; ++k) {
            const quantities::Quantity& q = quantities::kTable[k];
            Ref name = Ref::steal(check(PyUnicode_FromString(q.name)));
            Ref unit = Ref::steal(check(PyUnicode_FromString(q.unit)));
            Ref text = Ref::steal(check(PyUnicode_FromString(q.text)));
            PyTuple_SetItem(out.get(), k, make_tuple(name, unit, text).release());
        }
        return out.release();
    });
}

// A list of str as UTF-8 texts (kept in `store`) and their pointers.
std::vector<const char*> name_list(PyObject* seq, std::vector<std::string>& store) {
    // The store must come in empty, because a pointer is returned for each text in it, including
    // any that was there before.
    Ref it = Ref::steal(PyObject_GetIter(seq));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref s = Ref::steal(raw);
        store.push_back(utf8(s.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    std::vector<const char*> out;
    // Pointers are taken only once the store is complete: while it grows, a reallocation can move
    // the strings, and short ones keep their characters inside the string object. The store must
    // then outlive the returned pointers and stay unchanged.
    for (const std::string& t : store) out.push_back(t.c_str());
    return out;
}

// The module-load checks of quellmar.core, for tests: the fault of a
// placement of `registered` exports into `order` (None when there is none),
// and the first callee that a namespace does not bind (None when all are).
PyObject* py_load_checks(PyObject*, PyObject* args) {
    return guard([&]() -> PyObject* {
        PyObject *order, *registered, *ns;
        // The third argument must be a dict, otherwise a TypeError is raised here. All three
        // pointers are borrowed from args, so none is released.
        if (!PyArg_ParseTuple(args, "OOO!", &order, &registered, &PyDict_Type, &ns)) throw PyErrorSet{};
        // Two separate stores, both living past the call of placement_fault: filling a shared one
        // for the second list could invalidate the pointers of the first and would mix the names.
        std::vector<std::string> a, b;
        const std::string fault = placement_fault("quellmar.core", name_list(order, a), name_list(registered, b));
        Ref f = fault.empty() ? Ref::borrow(Py_None) : Ref::steal(PyUnicode_FromString(fault.c_str()));
        const char* missing = unbound_callee(ns);
        // A null pointer means that every callee is bound and becomes None, just as an empty fault
        // text does above.
        Ref m = missing ? Ref::steal(PyUnicode_FromString(missing)) : Ref::borrow(Py_None);
        return make_tuple(f, m).release();
    });
}

PyObject* py_state_parts(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return engine_state_parts().release(); });
}

PyObject* py_last_run_path(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return plain_last_run_path().release(); });
}

PyObject* py_take_int_fields(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return plain_take_int_fields().release(); });
}

// Per field used in arithmetic: the largest int the plain path takes as its
// equal double there (0: none).
PyObject* py_exact_ints(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        namespace pf = plain_fields;
        Ref out = Ref::steal(check(PyDict_New()));
        for (const pf::Field& f : pf::kFields) {
            // Fields used as a code, a truth value or a profile have no bound to report and are
            // left out, so a missing name differs from a bound of 0, which says that no int is
            // taken.
            if (f.use != pf::Use::Float) continue;
            Ref bound = Ref::steal(check(PyLong_FromLongLong(f.exact_int)));
            check_rc(PyDict_SetItemString(out.get(), f.name, bound.get()));
        }
        return out.release();
    });
}

PyObject* py_set_plain_path(PyObject*, PyObject* on) {
    return guard([&]() -> PyObject* {
        // The truth test comes first, so an argument that raises in it leaves the setting as it
        // was. The old setting is returned so that a caller can put it back afterwards.
        const bool was = plain_enable(check_rc(PyObject_IsTrue(on)) != 0);
        return Ref::borrow(was ? Py_True : Py_False).release();
    });
}

PyObject* py_keep_fixed(PyObject*, PyObject* on) {
    return guard([&]() -> PyObject* {
        // exchange stores the new setting and fetches the old one in a single step, so no other
        // thread's change can fall between the two.
        const bool was = g_keep_fixed.exchange(check_rc(PyObject_IsTrue(on)) != 0);
        return Ref::borrow(was ? Py_True : Py_False).release();
    });
}

// Functions taking keywords have three parameters where PyCFunction has two, so they are cast, by
// way of void (*)(void) to keep compilers from warning about the mismatch. METH_KEYWORDS makes the
// interpreter pass the third argument, so flags and function must be changed together. In the
// texts, the part before the "--" line is what Python shows as the signature. The null row ends
// the table.
PyMethodDef g_methods[] = {
    {"prepare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_prepare)),
     METH_VARARGS | METH_KEYWORDS,
     "prepare(g, chan_db, topo_order, precip, timestamps=None, ...)\n--\n\n"
     "Prepare a basin from the arguments of quellmar.core.simulate; returns\n"
     "(basin, info)."},
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_run)), METH_VARARGS | METH_KEYWORDS,
     "run(basin, quantities, hru_overrides=None, chan_overrides=None, report=0)\n--\n\n"
     "Run a prepared basin; returns ({quantity: bytearray of float64}, end records)."},
    {"next_step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_next_step)),
     METH_VARARGS | METH_KEYWORDS, "next_step(end)\n--\n\nThe step a run from this state starts with."},
    {"state_export", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_state_export)),
     METH_VARARGS | METH_KEYWORDS,
     "state_export(end)\n--\n\nThe state at the end of a run as plain Python values."},
    {"state_import", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_state_import)),
     METH_VARARGS | METH_KEYWORDS,
     "state_import(basin, data)\n--\n\nA state of the basin from plain Python values (as state_export gives)."},
    {"run_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_run_many)),
     METH_VARARGS | METH_KEYWORDS,
     "run_many(basin, quantities, members, columns, reductions, series=1, threads=1)\n--\n\n"
     "Run a prepared basin once per member, members being (hru_overrides,\n"
     "chan_overrides) pairs as run takes them, on up to `threads` threads;\n"
     "returns {quantity: bytearray of float64, members x steps x columns} (with\n"
     "series) and {(quantity, reduction): bytearray, members x columns}."},
    {"channel_held", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_channel_held)),
     METH_VARARGS | METH_KEYWORDS,
     "channel_held(basin, state, chan_overrides)\n--\n\nWhat every reach's channel holds in a state (None: at the\n"
     "start of a run), m3/s x h, one float per result column."},
    {"hru_states", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_states)),
     METH_VARARGS | METH_KEYWORDS,
     "hru_states(end)\n--\n\nThe end state of every HRU record of a run, as dicts."},
    {"py_sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_sum_values)),
     METH_VARARGS | METH_KEYWORDS,
     "py_sum(values)\n--\n\nsum(values) as the computations form it (for tests)."},
    {"_routing_table", py_routing_table, METH_NOARGS,
     "_routing_table()\n--\n\n"
     "The channel types: ((code, method), ...) in the order the codes are tested,\n"
     "the method of every other code, ((method, label, fields read), ...) and the\n"
     "fields every reach reads."},
    {"_record_fields", py_record_fields, METH_NOARGS,
     "_record_fields()\n--\n\n"
     "The fields the computations read from HRU and channel records:\n"
     "((name, 'hru' or 'chan', use, number), ...)."},
    {"_quantity_table", py_quantity_table, METH_NOARGS,
     "_quantity_table()\n--\n\n"
     "The reach-result quantities, in result-key order: ((name, unit,\n"
     "description), ...)."},
    {"_state_parts", py_state_parts, METH_NOARGS,
     "_state_parts()\n--\n\n"
     "The parts of a reach's routing state in a saved state, in its order:\n"
     "((key, 'number', 'profile' or 'history'), ...)."},
    {"_load_checks", py_load_checks, METH_VARARGS,
     "_load_checks(order, registered, namespace)\n--\n\n"
     "The checks quellmar.core makes when it loads: (the fault of placing the\n"
     "registered exports into the order or None, the first callee the namespace\n"
     "does not bind or None)."},
    {"last_run_path", py_last_run_path, METH_NOARGS,
     "last_run_path()\n--\n\n"
     "How the calling thread's last run was computed: ('plain', None) over\n"
     "plain doubles with the interpreter lock released, or ('num', reason) over\n"
     "Python numbers, with the reason the plain path was not taken."},
    {"_take_int_fields", py_take_int_fields, METH_NOARGS,
     "_take_int_fields()\n--\n\n"
     "The number fields whose int sent a run of the calling thread to the Num\n"
     "path since the last call, in the order first met (a tuple of names)."},
    {"_exact_ints", py_exact_ints, METH_NOARGS,
     "_exact_ints()\n--\n\n"
     "{field: bound} for the fields used in arithmetic: an int up to the bound\n"
     "in magnitude keeps the plain path there (0: none does)."},
    {"set_plain_path", py_set_plain_path, METH_O,
     "set_plain_path(on)\n--\n\n"
     "Allow (true, the default) or forbid the plain-double path for the runs of\n"
     "every thread, to compare it with the Num path; returns the previous setting."},
    {"_keep_fixed", py_keep_fixed, METH_O,
     "_keep_fixed(on)\n--\n\n"
     "Let plain runs keep the values no step changes once computed (true, the\n"
     "default) or compute them at every use, for every thread, to compare the\n"
     "two (the same bits); returns the previous setting."},
    {nullptr, nullptr, 0, nullptr},
};

// Run for each new module object, so it can happen more than once in a process. A step that fails
// leaves its exception pending, and the import fails with it.
int exec_module(PyObject* m) {
    PyObject* done = guard([&]() -> PyObject* {
        num_init();
        // The computations look their module-level names up in quellmar.core,
        // and the set-up warns through its `warnings` attribute, as simulate.
        Ref core = CoreScope::import_core();
        // Called for its check alone: an unsuitable quellmar.core makes the import fail here, not
        // the first prepare or run.
        CoreScope::state_of(core.get());
        if (!g_fast_path_error)  // one class for the process, whatever imports the module again
            g_fast_path_error = check(PyErr_NewException("quellmar._engine.FastPathError", PyExc_ValueError, nullptr));
        // PyModule_AddObject takes over one reference when it succeeds. The extra count goes to
        // the module, and the global keeps its own, so the class survives when the module object
        // is discarded.
        Py_INCREF(g_fast_path_error);
        check_rc(PyModule_AddObject(m, "FastPathError", g_fast_path_error));
        Ref names = Ref::steal(PyTuple_New(quantities::kCount));
        for (int k = 0; k < quantities::kCount; ++k)
            PyTuple_SetItem(names.get(), k, check(PyUnicode_FromString(quantities::kTable[k].name)));
        check_rc(PyModule_AddObject(m, "QUANTITIES", names.release()));
        // The engine's own quantities (not in simulate's reach result).
        Ref own = Ref::steal(PyTuple_New(quantities::kAll - quantities::kCount));
        // The index is shifted by kCount, so the first quantity after simulate's lands at place 0
        // of this tuple.
        for (int k = quantities::kCount; k < quantities::kAll; ++k)
            PyTuple_SetItem(own.get(), k - quantities::kCount, check(PyUnicode_FromString(quantities::kTable[k].name)));
        check_rc(PyModule_AddObject(m, "ENGINE_QUANTITIES", own.release()));
        // Serves only as a non-null mark of success: the caller compares it with null and never
        // releases it, so no reference is taken.
        return Py_None;
    });
    return done ? 0 : -1;
}

// Having slots makes this a multi-phase module: the init function just returns the definition, and
// the interpreter creates the module object and then calls exec_module on it. The zero entry ends
// the list.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 says that the module keeps no state per module object; what it shares lives in
// globals of the process. Multi-phase modules may not use a negative size.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "quellmar._engine",
                     "The array engine behind quellmar.fast.", 0, g_methods,
                     g_slots, nullptr, nullptr, nullptr};

}  // namespace
// The init function stays outside the namespace, as the import system looks for that exact C
// symbol; g_def can still be named through qm, although it sits in the unnamed namespace within
// it.
QM_END_NAMESPACE

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&qm::g_def); }
