// The array engine's prepare: the set-up of simulate runs on the caller's
// objects (same order, same errors, same warning), then every record and
// series is copied into C++ (`Slots`, vectors of Num), and the plain-double
// path's copy of the basin is made.
#include "engine/basin.hpp"

#include "driver/context.hpp"
#include "driver/pyseq.hpp"
#include "driver/report.hpp"
#include "exports.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

Key k_hru{"hru"}, k_hru_psta{"hru_psta"}, k_hru_id{"hru_id"}, k_upstream{"upstream"},
    k_source_refs{"source_refs"}, k_lateral_hrus{"lateral_hrus"}, k_name{"name"},
    k_chan_type{"chan_type"};

// The fields that the computations read as numbers (the engine takes them
// only as int, float or None) are those of plain_fields marked `number`.
const char* const kProfiles[] = {"ofp_h", "ofp_q"};

template <size_t N>
bool listed(const char* const (&names)[N], const std::string& s) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

// A profile: a list of plain numbers, held as a vector.
std::vector<Num> profile_of(PyObject* list, const std::string& who) {
    if (!PyList_CheckExact(list)) not_fast(who + " is a " + type_name(list) + ", not a list");
    const Py_ssize_t n = PyList_Size(list);
    std::vector<Num> out;
    for (Py_ssize_t k = 0; k < n; ++k) {
        Num v = Num::from(PyList_GetItem(list, k));
        if (!is_plain_value(v)) not_fast(who + "[" + std::to_string(k) + "] is a " + type_name(PyList_GetItem(list, k)));
        out.push_back(v.plain());
    }
    return out;
}

// A per-step series of plain numbers.
std::vector<Num> series_of(PyObject* seq, const std::string& who) {
    std::vector<Num> out;
    Ref it = Ref::steal(PyObject_GetIter(seq));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref v = Ref::steal(raw);
        Num n = Num::from(v.get());
        if (!is_plain_value(n)) not_fast(who + "[" + std::to_string(out.size()) + "] is a " + type_name(v.get()));
        out.push_back(n.plain());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return out;
}


void free_basin(PyObject* capsule) {
    delete static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
}


size_t index_of(PyObject* index, PyObject* obj) {
    Ref key = Ref::steal(PyLong_FromVoidPtr(obj));
    PyObject* pos = PyDict_GetItemWithError(index, key.get());
    if (!pos) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return static_cast<size_t>(-1);
    }
    return static_cast<size_t>(PyLong_AsSsize_t(pos));
}

void remember(PyObject* index, PyObject* obj, size_t pos) {
    Ref key = Ref::steal(PyLong_FromVoidPtr(obj));
    Ref val = Ref::steal(PyLong_FromSize_t(pos));
    check_rc(PyDict_SetItem(index, key.get(), val.get()));
}


// A copy of a record dict whose list values are copied too.
Ref snapshot(PyObject* rec) {
    Ref d = Ref::steal(PyDict_Copy(rec));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::vector<std::pair<Ref, Ref>> lists;
    while (PyDict_Next(d.get(), &pos, &k, &v))
        if (PyList_Check(v))
            lists.emplace_back(Ref::borrow(k), Ref::steal(PyList_GetSlice(v, 0, PyList_Size(v))));
    for (auto& kv : lists) check_rc(PyDict_SetItem(d.get(), kv.first.get(), kv.second.get()));
    return d;
}

size_t hru_slot(Basin& b, PyObject* rec, const std::string& who) {
    size_t pos = index_of(b.hru_index.get(), rec);
    if (pos != static_cast<size_t>(-1)) return pos;
    pos = b.hrus.size();
    b.hrus.emplace_back();
    load_record(b.hrus.back(), rec, true, who);
    b.hru_objs.push_back(Ref::borrow(rec));
    b.hru_snaps.push_back(snapshot(rec));
    remember(b.hru_index.get(), rec, pos);
    return pos;
}

size_t series_pos(Basin& b, PyObject* seq, const std::string& who) {
    size_t pos = index_of(b.series_index.get(), seq);
    if (pos == static_cast<size_t>(-1)) {
        pos = b.series.size();
        b.series.push_back(series_of(seq, who));
        b.series_objs.push_back(Ref::borrow(seq));
        remember(b.series_index.get(), seq, pos);
    }
    return pos;
}

const std::vector<Num>* series_slot(Basin& b, PyObject* seq, const std::string& who) {
    return &b.series[series_pos(b, seq, who)];
}


PyObject* datetime_type() {
    Ref mod = Ref::steal(PyImport_ImportModule("datetime"));
    Ref type = Ref::steal(PyObject_GetAttrString(mod.get(), "datetime"));
    return type.get();  // the module holds it
}

// Potential evapotranspiration, time label and route flag of every step.
// The label of an exact datetime is made only when a report needs it: its
// strftime runs no Python code and gives the same text at any time. Once a
// timestamp of another kind comes, every label is made here, in step order
// from then on, as simulate makes them.
void prepare_steps(Basin& b, Simulation& sim, const SimulateArgs& a) {
    Callee::Direct direct;
    PyObject* exact = datetime_type();
    bool deferred = true;
    Ref it = Ref::steal(PyObject_GetIter(a.timestamps));
    Py_ssize_t i = 0;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref ts = Ref::steal(raw);
        b.times.push_back(ts);
        Num pet;
        try {
            pet = sim.step_pet(i, ts.get());
        } catch (const PyErrorSet&) {
            attach_run_context_named(nullptr, nullptr, i, ts.get());
            throw;
        }
        if (!is_plain_value(pet)) not_fast("the potential evapotranspiration of step " + std::to_string(i) + " is not a float");
        b.pet.push_back(pet.plain());
        if (deferred && reinterpret_cast<PyObject*>(Py_TYPE(ts.get())) != exact) {
            for (size_t k = 0; k + 1 < b.times.size(); ++k) b.labels.push_back(Simulation::step_label(b.times[k].get()));
            deferred = false;
        }
        if (!deferred) b.labels.push_back(Simulation::step_label(ts.get()));
        Num flag = 1;
        if (a.route_on_by_step != Py_None && i < length(a.route_on_by_step)) {
            flag = Num::from(item_at(a.route_on_by_step, i).get());
            if (!is_plain_value(flag)) not_fast("route_on_by_step[" + std::to_string(i) + "] is not a number");
        }
        b.flags.push_back(flag.plain());
        ++i;
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    b.labels_from_times = deferred;
    // The timestamps and their months are Python objects, whose code may
    // have rebound a module function while their kernels ran directly.
    require_own_functions();
}

// The air temperature of every step, as simulate forms it for a snow store.
// When an HRU of the basin has one, an error forming it is raised (named by
// the step, as the PET's); otherwise the temperatures are kept where they
// can be formed (for a snow store an override may switch on), and none are
// kept when they cannot.
void prepare_temperatures(Basin& b, Simulation& sim) {
    bool snow = false;
    for (Slots& h : b.hrus) snow = snow || has_snow(Record(h));
    for (Py_ssize_t i = 0; i < b.n_steps; ++i) {
        Num t;
        try {
            t = sim.step_temperature(i);
        } catch (const PyErrorSet&) {
            if (!snow) {
                PyErr_Clear();
                b.temps.clear();
                return;
            }
            attach_run_context_named(nullptr, nullptr, i, b.times[static_cast<size_t>(i)].get());
            throw;
        }
        if (!is_plain_value(t)) {
            if (!snow) {
                b.temps.clear();
                return;
            }
            not_fast("the air temperature of step " + std::to_string(i) + " is not an int or float");
        }
        b.temps.push_back(t.plain());
    }
}

// Column mappings: every observed-release and diversion series held in C++,
// by its key as prepared.
void prepare_series_columns(Basin& b, Simulation& sim) {
    for (bool obs : {true, false}) {
        PyObject* by_idx = obs ? sim.resobs() : sim.fenhong();
        PyObject* positions = obs ? b.resobs.get() : b.fenhong.get();
        Ref items = Ref::steal(PyObject_CallMethod(by_idx, "items", nullptr));
        Ref it = Ref::steal(PyObject_GetIter(items.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref pair = Ref::steal(raw);
            std::vector<Ref> kv = unpack(pair.get(), 2);
            Ref pos = Ref::steal(
                PyLong_FromSize_t(series_pos(b, kv[1].get(), obs ? "a resobs series" : "a fenhong series")));
            check_rc(PyDict_SetItem(positions, kv[0].get(), pos.get()));
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
}

// Reach states by channel-table key: {key: position}.
Ref prepare_state_index(Basin& b, const SimulateArgs& a) {
    Ref state_index = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(a.chan_db));
    size_t k = 0;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref pos = Ref::steal(PyLong_FromSize_t(k++));
        check_rc(PyDict_SetItem(state_index.get(), cid.get(), pos.get()));
        b.state_keys.push_back(cid);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return state_index;
}

// The output columns (one per reach id, in order of first appearance) and,
// per reach id, the positions of its HRU and channel records.
struct Columns {
    Ref columns = Ref::steal(PyList_New(0));
    Ref column_of = Ref::steal(PyDict_New());
    Ref hru_of = Ref::steal(PyDict_New());
    Ref chan_of = Ref::steal(PyDict_New());

    void place(Basin& b, Visit& v, PyObject* cid) {
        PyObject* col = PyDict_GetItemWithError(column_of.get(), cid);
        if (!col && PyErr_Occurred()) throw PyErrorSet{};
        if (col) {
            v.col = static_cast<size_t>(PyLong_AsSsize_t(col));
            return;
        }
        v.col = b.n_cols++;
        b.col_ids.push_back(Ref::borrow(cid));
        Ref pos = Ref::steal(PyLong_FromSize_t(v.col));
        check_rc(PyDict_SetItem(column_of.get(), cid, pos.get()));
        check_rc(PyList_Append(columns.get(), cid));
        Ref hpos = Ref::steal(PyLong_FromSize_t(v.hru));
        Ref cpos = Ref::steal(PyLong_FromSize_t(v.chan));
        check_rc(PyDict_SetItem(hru_of.get(), cid, hpos.get()));
        check_rc(PyDict_SetItem(chan_of.get(), cid, cpos.get()));
    }
};

// The records and series one reach reads, copied into the basin; its
// channel record is left in chan_obj.
Visit prepare_visit(Basin& b, Simulation& sim, const SimulateArgs& a, PyObject* state_index, PyObject* cid_obj,
                    bool sources_on, Ref& chan_obj) {
    Ref cid = Ref::borrow(cid_obj);
    const std::string who = "reach " + repr_of(cid.get());
    Visit v;
    v.st = static_cast<size_t>(PyLong_AsSsize_t(item(state_index, cid.get()).get()));
    chan_obj = item(a.chan_db, cid.get());
    v.chan = index_of(b.chan_index.get(), chan_obj.get());
    if (v.chan == static_cast<size_t>(-1)) {
        v.chan = b.chans.size();
        b.chans.emplace_back();
        load_record(b.chans.back(), chan_obj.get(), false, who);
        b.chan_objs.push_back(chan_obj);
        remember(b.chan_index.get(), chan_obj.get(), v.chan);
    }
    Record chan(chan_obj.get());
    Ref hru_obj = chan.need_obj(k_hru);
    v.hru = hru_slot(b, hru_obj.get(), "the HRU of " + who);
    Record hru(hru_obj.get());
    Ref psta = hru.need_obj(k_hru_psta);
    Ref series = mapping_get(a.precip, psta.get(), nullptr);
    if (series.get() != Py_None) {
        v.precip = series_slot(b, series.get(), "the precipitation series " + repr_of(psta.get()));
        if (static_cast<Py_ssize_t>(v.precip->size()) < b.n_steps)
            not_fast("the precipitation series " + repr_of(psta.get()) + " has " +
                     std::to_string(v.precip->size()) + " values for " + std::to_string(b.n_steps) + " steps");
    }
    if (sim.pet_from_series()) {
        Ref pet = sim.pet_series_of(hru);
        v.pet = series_slot(b, pet.get(), "the PET series of gauge " + repr_of(psta.get()));
        if (static_cast<Py_ssize_t>(v.pet->size()) < b.n_steps)
            not_fast("the PET series of gauge " + repr_of(psta.get()) + " has " + std::to_string(v.pet->size()) +
                     " values for " + std::to_string(b.n_steps) + " steps");
    }
    Ref ups = chan.need_obj(k_upstream);
    Ref uit = Ref::steal(PyObject_GetIter(ups.get()));
    while (PyObject* u = PyIter_Next(uit.get())) {
        Ref uid = Ref::steal(u);
        v.up.push_back(static_cast<size_t>(PyLong_AsSsize_t(item(state_index, uid.get()).get())));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    if (sources_on) {
        Ref refs = chan.get_obj(k_source_refs, nullptr);
        if (refs.get() != Py_None) {
            Ref rit = Ref::steal(PyObject_GetIter(refs.get()));
            while (PyObject* r = PyIter_Next(rit.get())) {
                Ref sref = Ref::steal(r);
                Ref key = (Num::from(sref.get()) - 1).to_py();
                Ref s = mapping_get(a.source_by_idx, key.get(), nullptr);
                v.sources.push_back(s.get() == Py_None ? nullptr
                                                       : series_slot(b, s.get(), "source series " + repr_of(key.get())));
            }
            if (PyErr_Occurred()) throw PyErrorSet{};
        }
    }
    Ref lats = chan.get_obj(k_lateral_hrus, nullptr);
    if (lats.get() != Py_None) {
        Ref lit = Ref::steal(PyObject_GetIter(lats.get()));
        while (PyObject* l = PyIter_Next(lit.get())) {
            Ref lh = Ref::steal(l);
            Ref lh_id = Record(lh.get()).need_obj(k_hru_id);
            Ref own_id = hru.need_obj(k_hru_id);
            if (py_ne(lh_id.get(), own_id.get())) {
                std::string msg = "河道 " + str_of(cid.get()) + " 的 lat_inflow=" + str_of(lh_id.get()) +
                                  " 指向了非自身 HRU；项目约定 lat_inflow 仅允许配置为自身序号";
                raise(PyExc_ValueError, msg.c_str());
            }
            v.lats.push_back(hru_slot(b, lh.get(), "a lateral HRU of " + who));
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    return v;
}

// The visits, in topological order, with their output columns.
void prepare_visits(Basin& b, Simulation& sim, const SimulateArgs& a, PyObject* state_index, Columns& cols) {
    Ref first = length(a.topo_order) ? item_at(a.topo_order, 0) : Ref();
    Ref last = length(a.topo_order) ? item_at(a.topo_order, -1) : Ref();
    const bool sources_on = a.source_by_idx != Py_None && truthy(a.source_by_idx);
    Ref it = Ref::steal(PyObject_GetIter(a.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan_obj;
        Visit v = prepare_visit(b, sim, a, state_index, cid.get(), sources_on, chan_obj);
        cols.place(b, v, cid.get());
        b.visit_names.push_back(Record(chan_obj.get()).get_obj(k_name, nullptr));
        v.label_here = py_eq(cid.get(), first.get());
        v.summary_here = py_eq(cid.get(), last.get());
        b.visits.push_back(std::move(v));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// Report pieces: the header, and per reach of the order its name and column.
void prepare_report(Basin& b, Simulation& sim, const SimulateArgs& a, PyObject* column_of) {
    b.header = sim.header();
    std::vector<char> seen(b.n_cols, 0);
    for (const Visit& v : b.visits) {
        seen[v.col] = 1;
        if (v.summary_here)
            for (char s : seen) b.report_unsupported = b.report_unsupported || !s;
    }
    Ref oit = Ref::steal(PyObject_GetIter(a.topo_order));
    while (PyObject* raw = PyIter_Next(oit.get())) {
        Ref cid = Ref::steal(raw);
        Ref name = Record(item(a.chan_db, cid.get()).get()).need_obj(k_name);
        size_t col = static_cast<size_t>(PyLong_AsSsize_t(item(column_of, cid.get()).get()));
        b.summary.emplace_back(format_obj(name.get(), ""), col);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// Per HRU position its hru_id (None when absent).
Ref hru_id_list(const Basin& b) {
    Ref hru_ids = Ref::steal(PyList_New(0));
    for (const Ref& rec : b.hru_objs) {
        Ref hid = Record(rec.get()).get_obj(k_hru_id, nullptr);
        check_rc(PyList_Append(hru_ids.get(), hid.get()));
    }
    return hru_ids;
}

// Per output column (reach id) its channel type.
Ref chan_type_map(const SimulateArgs& a, PyObject* columns) {
    Ref chan_types = Ref::steal(PyDict_New());
    Ref cit = Ref::steal(PyObject_GetIter(columns));
    while (PyObject* raw = PyIter_Next(cit.get())) {
        Ref cid = Ref::steal(raw);
        Ref ctype = Record(item(a.chan_db, cid.get()).get()).get_obj(k_chan_type, a.chan_type);
        check_rc(PyDict_SetItem(chan_types.get(), cid.get(), ctype.get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return chan_types;
}

// What quellmar.fast keeps of a prepared basin.
Ref basin_info(const Basin& b, PyObject* hru_ids, PyObject* chan_types, const Columns& cols) {
    Ref info = Ref::steal(PyDict_New());
    check_rc(PyDict_SetItemString(info.get(), "hru_ids", hru_ids));
    Ref state_keys = Ref::steal(PyList_New(0));
    for (const Ref& k : b.state_keys) check_rc(PyList_Append(state_keys.get(), k.get()));
    check_rc(PyDict_SetItemString(info.get(), "state_keys", state_keys.get()));
    check_rc(PyDict_SetItemString(info.get(), "chan_types", chan_types));
    check_rc(PyDict_SetItemString(info.get(), "columns", cols.columns.get()));
    check_rc(PyDict_SetItemString(info.get(), "hru_of", cols.hru_of.get()));
    check_rc(PyDict_SetItemString(info.get(), "chan_of", cols.chan_of.get()));
    Ref n = Ref::steal(PyLong_FromSsize_t(b.n_steps));
    check_rc(PyDict_SetItemString(info.get(), "n_steps", n.get()));
    return info;
}

}  // namespace

Basin* basin_of(PyObject* capsule) {
    Basin* b = static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
    if (!b) throw PyErrorSet{};
    return b;
}

[[noreturn]] void not_fast(const std::string& why) {
    std::string msg = why + "; the array engine takes int and float values and the module's own functions "
                            "only: use quellmar.core.simulate for this input";
    PyErr_SetString(g_fast_path_error, msg.c_str());
    throw PyErrorSet{};
}

std::string type_name(PyObject* o) {
    Ref tp = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    Ref name = Ref::steal(PyObject_GetAttrString(tp.get(), "__name__"));
    return str_of(name.get());
}

// The module functions that a run calls must be the module's own.
void require_own_functions() {
    // The callees' names as interned strings, made once for the process and
    // never released (no destructor may run after the interpreter is gone).
    static const std::vector<Ref>& names = *[] {
        auto* v = new std::vector<Ref>;
        for (int k = 0; k < callees::kCount; ++k)
            v->push_back(Ref::steal(check(PyUnicode_InternFromString(callees::all[k]->name()))));
        return v;
    }();
    ModuleState* m = current_module();
    PyObject* d = module_dict();
    for (int k = 0; k < callees::kCount; ++k) {
        const char* name = callees::all[k]->name();
        PyObject* fn = PyDict_GetItemWithError(d, names[static_cast<size_t>(k)].get());  // borrowed
        if (!fn && PyErr_Occurred()) throw PyErrorSet{};
        if (!fn || fn != m->own[k]) not_fast(std::string("quellmar.core.") + name + " has been replaced");
    }
}

// A report goes to sys.stdout, whose write may run Python code, and that
// code may rebind a module function: simulate would call the new binding
// from then on, which a run over the kernels cannot, so it stops instead.
void report_write_checked(const std::string& text) {
    report_write(text);
    require_own_functions();
}

// Loads a record (a dict) into slots, checking the fields read as numbers.
void load_record(Slots& s, PyObject* rec, bool is_hru, const std::string& who) {
    if (!PyDict_Check(rec)) not_fast(who + " is a " + type_name(rec) + ", not a dict");
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(rec, &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) continue;  // never read by the computations
        const std::string name = str_of(k);
        Num n = Num::from(v);
        if (n.is_obj() && !n.is_none() &&
            plain_fields::is_number(name.c_str(), is_hru))
            not_fast(who + " field '" + name + "' is a " + type_name(v));
        if (is_hru && listed(kProfiles, name)) {
            s.set_profile(field_id(name.c_str()), profile_of(v, who + " field '" + name + "'"));
            continue;
        }
        s.set(field_id(name.c_str()), n.plain());  // numbers held without their Python objects
    }
    s.mark_clean();
}

// Before a run over Num: the series it reads, made again from the plain
// doubles where they were let go (a float as a Num is its double). Made with
// the interpreter lock held, once; the vectors stay where visits point.
void hold_num_series(const Basin& cb) {
    Basin& b = const_cast<Basin&>(cb);
    if (!b.num_series_released) return;
    for (size_t k = 0; k < b.series.size(); ++k)
        if (b.plain->series_ok[k]) {
            const plain_io::Series& src = b.plain->series[k];
            b.series[k].assign(src.begin(), src.end());
        }
    b.pet.assign(b.plain->pet.begin(), b.plain->pet.end());
    if (b.flags_released)
        for (double f : b.plain->flags) b.flags.push_back(Num(static_cast<long long>(f)));
    b.num_series_released = false;
}

namespace {

// The Num copies of the series that the plain path holds (all floats) are
// let go: the plain doubles are the same values.
void release_num_series(Basin& b) {
    if (!b.plain || !b.plain->unavailable.empty()) return;  // every run of the basin is over Num
    for (size_t k = 0; k < b.series.size(); ++k)
        if (b.plain->series_ok[k]) std::vector<Num>().swap(b.series[k]);
    // The plain path takes a basin only when every PET is a float; route
    // flags, codes compared with 1, are let go when every one is an int.
    std::vector<Num>().swap(b.pet);
    b.flags_released = std::all_of(b.flags.begin(), b.flags.end(), [](const Num& f) { return f.is_int(); });
    if (b.flags_released) std::vector<Num>().swap(b.flags);
    b.num_series_released = true;
}

}  // namespace

Ref engine_prepare(const SimulateArgs& a) {
    require_own_functions();
    Simulation sim(a);
    sim.setup();  // the PET method, node counts, the reservoir warning, n_steps
    auto basin = std::make_unique<Basin>();
    Basin& b = *basin;
    b.n_steps = sim.n_steps();
    b.nodes = sim.node_counts();
    b.chan_type_default = Num::from(a.chan_type);
    if (b.chan_type_default.is_obj()) not_fast("chan_type is a " + type_name(a.chan_type));
    b.resobs = Ref::steal(PyDict_New());
    b.fenhong = Ref::steal(PyDict_New());
    b.chan_index = Ref::steal(PyDict_New());
    b.hru_index = Ref::steal(PyDict_New());
    b.series_index = Ref::steal(PyDict_New());

    prepare_steps(b, sim, a);
    prepare_series_columns(b, sim);
    Ref state_index = prepare_state_index(b, a);
    Columns cols;
    prepare_visits(b, sim, a, state_index.get(), cols);
    prepare_temperatures(b, sim);
    prepare_report(b, sim, a, cols.column_of.get());
    Ref hru_ids = hru_id_list(b);
    Ref chan_types = chan_type_map(a, cols.columns.get());
    b.prepared_visits = run_visits(b, b.chans);
    b.plain = plain_prepare(b);  // plain-double path: the basin as doubles
    release_num_series(b);
    b.series_index = Ref();
    b.series_objs.clear();

    Ref info = basin_info(b, hru_ids.get(), chan_types.get(), cols);
    Ref capsule = Ref::steal(PyCapsule_New(basin.get(), "quellmar.basin", free_basin));
    basin.release();
    return make_tuple(capsule, info);
}

QM_END_NAMESPACE
