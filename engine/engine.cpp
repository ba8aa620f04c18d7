// The array engine. A basin is prepared once: the set-up of simulate runs
// on the caller's objects (same order, same errors, same warning), then
// every record and series is copied into C++ (`Slots`, vectors of Num).
// A run starts from those copies, applies parameter overrides and steps
// the network with the very reach computation that simulate uses; while it
// runs no Python object is made or read, and only the requested quantities
// are kept, as float64 arrays of steps x reaches.
#include "engine/engine.hpp"

#include "driver/context.hpp"
#include "driver/quantities.hpp"
#include "engine/plain.hpp"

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
    k_chan_res_obs{"chan_res_obs"}, k_chan_fenhong{"chan_fenhong"}, k_chan_type{"chan_type"};

// The fields that the computations read as numbers (the engine takes them
// only as int, float or None) are those of plain_fields marked `number`.
const char* const kProfiles[] = {"ofp_h", "ofp_q"};

template <size_t N>
bool listed(const char* const (&names)[N], const std::string& s) {
    for (const char* n : names)
        if (s == n) return true;
    return false;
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

bool plain(const Num& v) { return !v.is_obj(); }

// A profile: a list of plain numbers, held as a vector.
std::vector<Num> profile_of(PyObject* list, const std::string& who) {
    if (!PyList_CheckExact(list)) not_fast(who + " is a " + type_name(list) + ", not a list");
    const Py_ssize_t n = PyList_Size(list);
    std::vector<Num> out;
    for (Py_ssize_t k = 0; k < n; ++k) {
        Num v = Num::from(PyList_GetItem(list, k));
        if (!plain(v)) not_fast(who + "[" + std::to_string(k) + "] is a " + type_name(PyList_GetItem(list, k)));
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
        if (!plain(n)) not_fast(who + "[" + std::to_string(out.size()) + "] is a " + type_name(v.get()));
        out.push_back(n.plain());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return out;
}

struct Visit {
    size_t st = 0, chan = 0, hru = 0, col = 0;
    const std::vector<Num>* precip = nullptr;
    std::vector<size_t> up;
    std::vector<const std::vector<Num>*> sources;
    std::vector<size_t> lats;
    bool label_here = false, summary_here = false;
    // Resolved at the start of each run (they depend on channel fields).
    const std::vector<Num>* observed = nullptr;
    const std::vector<Num>* diverted = nullptr;
};

struct Basin {
    std::vector<Slots> chans, hrus;    // the records, as prepared
    std::vector<Ref> chan_objs, hru_objs;
    // Each HRU record as it was at prepare (lists copied): the base of the
    // end states a run reports, whatever the caller does to its dicts later.
    std::vector<Ref> hru_snaps;
    Ref chan_index, hru_index;         // id(record) -> position
    std::deque<std::vector<Num>> series;  // a deque: visits keep pointers into it
    // What the plain path holds as doubles (the series of floats, the PET of
    // every step and, when all are ints, the route flags) is kept once, as
    // doubles: the Num copies are let go after prepare and made again from
    // the doubles (the same values) when a run over Num first needs them.
    bool num_series_released = false;
    bool flags_released = false;
    // While the basin is prepared: id(series object) -> position, and the
    // series objects, held so that no address in the index is reused by
    // another object. Both are let go when prepare is done.
    Ref series_index;
    std::vector<Ref> series_objs;
    std::vector<Num> pet, flags;       // per step
    std::vector<Visit> visits;
    std::vector<Py_ssize_t> nodes;     // node counts per channel-table key
    // For the place of a failure: the reach id of every column, each visit's
    // reach name, the time of every step.
    std::vector<Ref> col_ids, visit_names, times;
    std::vector<Ref> state_keys;       // the channel-table key of every reach state
    Py_ssize_t n_steps = 0;
    size_t n_cols = 0;
    Num chan_type_default;
    // The column mappings as prepared: column key (k - 1) -> series position.
    Ref resobs, fenhong;
    // Run report pieces.
    std::string header;
    // The time label of every step; empty when every timestamp is an exact
    // datetime.datetime, whose label (its strftime) is then made from `times`
    // when a report is written.
    std::vector<std::string> labels;
    bool labels_from_times = false;
    std::vector<std::pair<std::string, size_t>> summary;  // name text, column
    // A summary due before every reach of the order has been visited in the
    // step (a repeated id) makes simulate's report fail; such a report is
    // left to simulate.
    bool report_unsupported = false;
    std::unique_ptr<PlainBasin> plain;  // the plain-double path's copy (engine/plain.hpp)
};

void free_basin(PyObject* capsule) {
    delete static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
}

// The module functions that a run calls must be the module's own.
void require_own_functions() {
    ModuleState* m = current_module();
    PyObject* d = module_dict();
    for (int k = 0; k < callees::kCount; ++k) {
        const char* name = callees::all[k]->name();
        PyObject* fn = PyDict_GetItemString(d, name);  // borrowed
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

// Series of a column mapping (observations, diversions) under 1-based `col`,
// as the mapping was at prepare.
const std::vector<Num>* column_series(const Basin& b, PyObject* positions, const Num& col) {
    if (!col.truthy()) return nullptr;
    Ref key = (col - 1).to_py();
    PyObject* pos = PyDict_GetItemWithError(positions, key.get());  // borrowed
    if (!pos) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        return nullptr;
    }
    return &b.series[static_cast<size_t>(PyLong_AsSsize_t(pos))];
}

double as_double(const Num& v) {
    if (v.is_float()) return v.dbl();
    if (v.is_int()) return static_cast<double>(v.lng());
    Ref o = v.to_py();
    double d = PyFloat_AsDouble(o.get());
    if (d == -1.0 && PyErr_Occurred()) throw PyErrorSet{};
    return d;
}

// The C++ side of a reach step.
struct CEnv {
    using Reach = Visit;
    const Basin& b;
    std::vector<Slots>& chans;
    std::vector<Slots>& hrus;
    std::vector<ReachState>& st;
    std::vector<std::vector<Num>>& A;
    std::vector<LagRing>& hist;
    std::vector<Num> up;  // scratch for the upstream sum

    Record chan(Visit& v) { return Record(chans[v.chan]); }
    Record hru(Visit& v) { return Record(hrus[v.hru]); }
    Num precip(Visit& v, Py_ssize_t i) { return v.precip ? (*v.precip)[static_cast<size_t>(i)] : Num(0.0); }
    Num upstream(Visit& v) {
        up.clear();
        for (size_t u : v.up) up.push_back(st[u].outflow);
        return py_sum(up.data(), up.size());
    }
    Num external(Visit& v, Py_ssize_t i) {
        Num e = 0.0;
        for (const std::vector<Num>* s : v.sources)
            if (s && i < static_cast<Py_ssize_t>(s->size())) e += (*s)[static_cast<size_t>(i)];
        return e;
    }
    Num route_flag(Py_ssize_t i) { return b.flags[static_cast<size_t>(i)]; }
    template <class F>
    void each_lateral(Visit& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    template <class F>
    void each_lateral_area(Visit& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    Num kinematic_wave(Visit& v, const Record& chan, const Num& in, const Num& s, const Num& bq) {
        return route_kinematic_wave(chan, in, A[v.st], s, bq);
    }
    Num lag(Visit& v, const Num& lag_h, const Num& total) { return route_lag(lag_h, total, hist[v.st]); }
    static Num at(const std::vector<Num>* s, Py_ssize_t i) {
        return (s && i < static_cast<Py_ssize_t>(s->size())) ? (*s)[static_cast<size_t>(i)] : Num(0.0);
    }
    Num observed(Visit& v, const Num&, Py_ssize_t i) { return at(v.observed, i); }
    Num diverted(Visit& v, const Num&, Py_ssize_t i) { return at(v.diverted, i); }
    void after_balance(Visit&, const ReachOut&) {}
};

// The type datetime.datetime.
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
        if (!plain(pet)) not_fast("the potential evapotranspiration of step " + std::to_string(i) + " is not a float");
        b.pet.push_back(pet.plain());
        if (deferred && reinterpret_cast<PyObject*>(Py_TYPE(ts.get())) != exact) {
            for (size_t k = 0; k + 1 < b.times.size(); ++k) b.labels.push_back(Simulation::step_label(b.times[k].get()));
            deferred = false;
        }
        if (!deferred) b.labels.push_back(Simulation::step_label(ts.get()));
        Num flag = 1;
        if (a.route_on_by_step != Py_None && i < length(a.route_on_by_step)) {
            flag = Num::from(item_at(a.route_on_by_step, i).get());
            if (!plain(flag)) not_fast("route_on_by_step[" + std::to_string(i) + "] is not a number");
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
Visit prepare_visit(Basin& b, const SimulateArgs& a, PyObject* state_index, PyObject* cid_obj, bool sources_on,
                    Ref& chan_obj) {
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
void prepare_visits(Basin& b, const SimulateArgs& a, PyObject* state_index, Columns& cols) {
    Ref first = length(a.topo_order) ? item_at(a.topo_order, 0) : Ref();
    Ref last = length(a.topo_order) ? item_at(a.topo_order, -1) : Ref();
    const bool sources_on = a.source_by_idx != Py_None && truthy(a.source_by_idx);
    Ref it = Ref::steal(PyObject_GetIter(a.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan_obj;
        Visit v = prepare_visit(b, a, state_index, cid.get(), sources_on, chan_obj);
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
    prepare_visits(b, a, state_index.get(), cols);
    prepare_report(b, sim, a, cols.column_of.get());
    Ref hru_ids = hru_id_list(b);
    Ref chan_types = chan_type_map(a, cols.columns.get());
    b.plain = plain_prepare(b);  // plain-double path: the basin as doubles
    release_num_series(b);
    b.series_index = Ref();
    b.series_objs.clear();

    Ref info = basin_info(b, hru_ids.get(), chan_types.get(), cols);
    Ref capsule = Ref::steal(PyCapsule_New(basin.get(), "quellmar.basin", free_basin));
    basin.release();
    return make_tuple(capsule, info);
}

namespace {

// Applies overrides given as a sequence of (field, position or None, value).
void apply_overrides(std::vector<Slots>& recs, PyObject* overrides, bool is_hru) {
    if (overrides == Py_None) return;
    Ref it = Ref::steal(PyObject_GetIter(overrides));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref entry = Ref::steal(raw);
        std::vector<Ref> f = unpack(entry.get(), 3);
        const std::string name = str_of(f[0].get());
        if (!plain_fields::is_number(name.c_str(), is_hru)) {
            std::string msg = "unknown " + std::string(is_hru ? "HRU" : "channel") + " parameter " + repr_of(f[0].get());
            raise(PyExc_ValueError, msg.c_str());
        }
        Num value = Num::from(f[2].get());
        if (!plain(value)) not_fast("the override of '" + name + "' is a " + type_name(f[2].get()));
        const int id = field_id(name.c_str());
        if (f[1].get() == Py_None) {
            for (Slots& s : recs) s.set(id, value);
        } else {
            Py_ssize_t pos = PyLong_AsSsize_t(f[1].get());
            if (pos == -1 && PyErr_Occurred()) throw PyErrorSet{};
            if (pos < 0 || static_cast<size_t>(pos) >= recs.size()) raise(PyExc_IndexError, "override position out of range");
            recs[static_cast<size_t>(pos)].set(id, value);
        }
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// The quantities to keep, as indices of the quantity table.
std::vector<int> wanted_of(PyObject* quantities) {
    std::vector<int> wanted;
    Ref it = Ref::steal(PyObject_GetIter(quantities));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref q = Ref::steal(raw);
        int found = -1;
        for (int k = 0; k < quantities::kCount; ++k)
            if (PyUnicode_Check(q.get()) && PyUnicode_CompareWithASCIIString(q.get(), quantities::kTable[k].name) == 0)
                found = k;
        if (found < 0) {
            std::string msg = "unknown quantity " + repr_of(q.get());
            raise(PyExc_ValueError, msg.c_str());
        }
        wanted.push_back(found);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return wanted;
}

// The state of a basin between two steps: its HRU records and, when the run
// kept it, every routing state (reach storages, Muskingum inflow and outflow,
// kinematic-wave node areas, lag histories), with the step to run next.
struct EndRecords {
    std::vector<Slots> hrus;
    Ref basin;
    bool routing = false;
    Py_ssize_t next_step = 0;
    std::vector<ReachState> st;
    std::vector<std::vector<Num>> A;
    std::vector<LagRing> hist;
};

EndRecords* end_records(PyObject* capsule) {
    auto* end = static_cast<EndRecords*>(PyCapsule_GetPointer(capsule, "quellmar.end_records"));
    if (!end) throw PyErrorSet{};
    return end;
}

void free_end_records(PyObject* capsule) {
    delete static_cast<EndRecords*>(PyCapsule_GetPointer(capsule, "quellmar.end_records"));
}

// The final state of an HRU record: the prepared record's keys, updated in
// place with what the run (and its overrides) wrote, then the fields that
// the run added, in the order they appeared.
Ref state_dict(PyObject* original, Slots& s) {
    Ref d = Ref::steal(PyDict_Copy(original));
    for (int id : s.order()) {
        if (!s.dirty(id)) continue;  // as prepared: the record's own value stands
        Ref v;
        if (s.is_profile(id)) {
            const std::vector<Num>& p = s.profile(id);
            v = Ref::steal(PyList_New(static_cast<Py_ssize_t>(p.size())));
            for (size_t k = 0; k < p.size(); ++k)
                PyList_SetItem(v.get(), static_cast<Py_ssize_t>(k), p[k].to_py().release());
        } else {
            v = s.at(id).to_py();
        }
        check_rc(PyDict_SetItemString(d.get(), field_name(id), v.get()));
    }
    return d;
}

}  // namespace

namespace {

// The steps of a run: [start, start + steps), from a state or from the beginning.
struct RunSpan {
    const EndRecords* from = nullptr;
    Py_ssize_t start = 0, steps = 0;
    bool whole = false;  // every step, from the beginning
};

RunSpan run_span(const Basin& b, PyObject* capsule, PyObject* state, Py_ssize_t start, Py_ssize_t steps) {
    RunSpan s;
    if (state && state != Py_None) {
        s.from = end_records(state);
        if (s.from->basin.get() != capsule) raise(PyExc_ValueError, "the state belongs to another prepared basin");
        if (!s.from->routing)
            raise(PyExc_ValueError, "the state holds no routing state (it was not kept by its run)");
        if (start < 0) start = s.from->next_step;
    }
    if (start < 0) start = 0;
    if (start > b.n_steps) {
        std::string msg = "start " + std::to_string(start) + " is beyond the " + std::to_string(b.n_steps) + " steps";
        raise(PyExc_ValueError, msg.c_str());
    }
    if (steps < 0) steps = b.n_steps - start;
    if (start + steps > b.n_steps) {
        std::string msg = std::to_string(steps) + " steps from step " + std::to_string(start) + " go beyond the " +
                          std::to_string(b.n_steps) + " steps of the forcing";
        raise(PyExc_ValueError, msg.c_str());
    }
    s.start = start;
    s.steps = steps;
    s.whole = !s.from && start == 0 && steps == b.n_steps;
    return s;
}

// The visits of a run, with the observation and diversion series of each
// reach (its column fields may be overridden).
std::vector<Visit> run_visits(const Basin& b, std::vector<Slots>& chans) {
    std::vector<Visit> visits = b.visits;
    for (Visit& v : visits) {
        Record chan(chans[v.chan]);
        v.observed = column_series(b, b.resobs.get(), chan.get(k_chan_res_obs, 0));
        v.diverted = column_series(b, b.fenhong.get(), chan.get(k_chan_fenhong, 0));
    }
    return visits;
}

// The routing state of a run: reach states, kinematic-wave node areas and
// lag histories, from a state or empty.
struct RunRouting {
    std::vector<ReachState> st;
    std::vector<std::vector<Num>> A;
    std::vector<LagRing> hist;

    RunRouting(const Basin& b, const EndRecords* from) {
        const size_t n_states = b.nodes.size();
        if (from) {
            st = from->st;
            A = from->A;
            hist = from->hist;
            return;
        }
        st.resize(n_states);
        A.resize(n_states);
        hist.resize(n_states);
        for (size_t k = 0; k < n_states; ++k) A[k].assign(static_cast<size_t>(b.nodes[k]), Num(0.0));
        for (LagRing& h : hist) h.reset(0.0);
    }
};

// Result arrays, steps x columns of float64, in bytearrays.
struct ResultArrays {
    std::vector<Ref> arrays;
    std::vector<double*> out;

    ResultArrays(size_t cells, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            arrays.push_back(
                Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * 8))));
            out.push_back(reinterpret_cast<double*>(PyByteArray_AsString(arrays.back().get())));
        }
    }
};

// The report text of one reach-step: the time label before the first
// reach, the outflow, and after the last reach the balance summary; a
// finished line is written.
void report_reach(const Basin& b, const Visit& v, Py_ssize_t i, const ReachOut& o, std::vector<Num>& bal,
                  std::string& line) {
    bal[v.col] = o.bal;
    if (v.label_here) {
        const size_t k = static_cast<size_t>(i);
        line += ljust(b.labels_from_times ? Simulation::step_label(b.times[k].get()) : b.labels[k],
                      Simulation::kLabelWidth);
    }
    line += format_fixed_12_3(o.outflow);
    if (!v.summary_here) return;
    BalanceSummary summary(line);
    for (size_t k = 0; k < b.summary.size(); ++k) {
        std::string& text = summary.next();
        Ref name = Ref::steal(PyUnicode_FromString(b.summary[k].first.c_str()));
        text += Simulation::balance_item(name.get(), bal[b.summary[k].second]);
    }
    summary.close();
    std::string text;
    text.swap(line);
    report_write_checked(text);
}

// The Num loop: every step of the span over every visit, kept into `out`
// and, with `report`, written to the report.
void num_run(const Basin& b, std::vector<Slots>& chans, std::vector<Slots>& hrus, RunRouting& rs,
             std::vector<Visit>& visits, const RunSpan& span, const std::vector<int>& wanted,
             const std::vector<double*>& out, bool report) {
    hold_num_series(b);
    CEnv env{b, chans, hrus, rs.st, rs.A, rs.hist, {}};
    ReachOut o;
    std::vector<Num> bal(b.n_cols);
    std::string line;
    try {
        Callee::Direct direct;
        for (Py_ssize_t i = span.start; i < span.start + span.steps; ++i) {
            // Ctrl-C (and other signals) are honoured between steps.
            if ((i & 255) == 255 && PyErr_CheckSignals() < 0) throw PyErrorSet{};
            const Num& pet = b.pet[static_cast<size_t>(i)];
            const size_t row = static_cast<size_t>(i - span.start) * b.n_cols;
            for (size_t vi = 0; vi < visits.size(); ++vi) {
                Visit& v = visits[vi];
                try {
                    reach_compute(env, v, rs.st[v.st], i, pet, b.chan_type_default, o);
                } catch (const PyErrorSet&) {
                    attach_run_context_named(b.col_ids[v.col].get(), b.visit_names[vi].get(), i,
                                             b.times[static_cast<size_t>(i)].get());
                    throw;
                }
                for (size_t k = 0; k < wanted.size(); ++k) out[k][row + v.col] = as_double(reach_quantity(o, wanted[k]));
                if (report) report_reach(b, v, i, o, bal, line);
            }
        }
    } catch (...) {
        if (!line.empty()) report_write_pending(line);
        throw;
    }
}

}  // namespace

Ref engine_run(PyObject* capsule, PyObject* quantities, PyObject* hru_overrides, PyObject* chan_overrides,
               bool report, PyObject* state, Py_ssize_t start, Py_ssize_t steps, bool keep_state) {
    Basin* bp = static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
    if (!bp) throw PyErrorSet{};
    const Basin& b = *bp;
    require_own_functions();
    if (report && b.report_unsupported)
        not_fast("the run report of this topological order (a repeated reach id) cannot be produced");
    const RunSpan span = run_span(b, capsule, state, start, steps);
    const std::vector<int> wanted = wanted_of(quantities);

    // Records of this run: the prepared ones, with fresh profile lists and the overrides.
    std::vector<Slots> chans = b.chans, hrus = span.from ? span.from->hrus : b.hrus;
    apply_overrides(hrus, hru_overrides, true);
    apply_overrides(chans, chan_overrides, false);
    std::vector<Visit> visits = run_visits(b, chans);
    RunRouting rs(b, span.from);
    ResultArrays res(static_cast<size_t>(span.steps) * b.n_cols, wanted.size());

    // Plain-double path (engine/plain.hpp) when the run allows it; else the Num loop.
    // (Whole runs only, and not when the routing state is to be kept: the plain
    // path keeps none; the Num path gives the same bits.)
    const bool plain_done =
        span.whole && !keep_state && plain_run(*b.plain, visits, chans, hrus, wanted, res.out, report);
    if (report) report_write_checked(b.header);
    if (!plain_done) num_run(b, chans, hrus, rs, visits, span, wanted, res.out, report);
    if (report) report_end();

    Ref result = Ref::steal(PyDict_New());
    for (size_t k = 0; k < wanted.size(); ++k)
        check_rc(PyDict_SetItemString(result.get(), quantities::kTable[wanted[k]].name, res.arrays[k].get()));
    // The end records are kept as they are; their dicts are made only when asked for.
    auto end = std::make_unique<EndRecords>();
    end->hrus = std::move(hrus);
    end->basin = Ref::borrow(capsule);
    end->next_step = span.start + span.steps;
    if (!plain_done) {
        end->routing = true;
        end->st = std::move(rs.st);
        end->A = std::move(rs.A);
        end->hist = std::move(rs.hist);
    }
    Ref kept = Ref::steal(PyCapsule_New(end.get(), "quellmar.end_records", free_end_records));
    end.release();
    return make_tuple(result, kept);
}

namespace {

const char* const kReductions[] = {"peak", "peak_time", "volume", "mean"};  // MemberKeep::Reduction order

// A float64 (or int64) array of `cells` values in a new bytearray.
double* new_array(size_t cells, Ref& holder) {
    holder = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * 8)));
    return reinterpret_cast<double*>(PyByteArray_AsString(holder.get()));
}

// Members made one batch at a time: the plain runs of a batch hold their
// own records, so the memory of a call stays that of a batch.
constexpr size_t kBatch = 64;

}  // namespace

namespace {

// The kept columns and the reductions asked for, checked.
void parse_keep(const Basin& b, PyObject* columns, PyObject* reductions, MemberKeep& keep) {
    keep.n_steps = static_cast<size_t>(b.n_steps);
    keep.n_cols = b.n_cols;
    Ref it = Ref::steal(PyObject_GetIter(columns));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref c = Ref::steal(raw);
        const Py_ssize_t col = PyLong_AsSsize_t(c.get());
        if (col == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (col < 0 || static_cast<size_t>(col) >= b.n_cols) raise(PyExc_IndexError, "column out of range");
        keep.cols.push_back(static_cast<size_t>(col));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    Ref rit = Ref::steal(PyObject_GetIter(reductions));
    while (PyObject* raw = PyIter_Next(rit.get())) {
        Ref r = Ref::steal(raw);
        int found = -1;
        for (int k = 0; k < 4; ++k)
            if (PyUnicode_Check(r.get()) && PyUnicode_CompareWithASCIIString(r.get(), kReductions[k]) == 0) found = k;
        if (found < 0) {
            std::string msg = "unknown reduction " + repr_of(r.get());
            raise(PyExc_ValueError, msg.c_str());
        }
        keep.reductions.push_back(found);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

// Per member: (HRU overrides, channel overrides).
std::vector<std::pair<Ref, Ref>> member_overrides(PyObject* members) {
    Ref list = Ref::steal(PySequence_List(members));
    if (!list) throw PyErrorSet{};
    const size_t n = static_cast<size_t>(PyList_Size(list.get()));
    std::vector<std::pair<Ref, Ref>> overrides;
    for (size_t m = 0; m < n; ++m) {
        std::vector<Ref> pair = unpack(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(m)), 2);
        overrides.emplace_back(pair[0], pair[1]);
    }
    return overrides;
}

// The result arrays, also pointed to by `keep`: quantity -> members x steps
// x kept columns; (quantity, reduction) -> members x kept columns.
Ref result_arrays(const std::vector<int>& wanted, size_t n, bool series, MemberKeep& keep) {
    Ref result = Ref::steal(PyDict_New());
    const size_t nk = keep.cols.size();
    for (int q : wanted) {
        Ref name = Ref::steal(PyUnicode_FromString(quantities::kTable[q].name));
        if (series) {
            Ref arr;
            keep.series.push_back(new_array(n * keep.n_steps * nk, arr));
            check_rc(PyDict_SetItem(result.get(), name.get(), arr.get()));
        }
        keep.reduced.emplace_back();
        for (int r : keep.reductions) {
            Ref arr;
            keep.reduced.back().push_back(new_array(n * nk, arr));
            Ref rname = Ref::steal(PyUnicode_FromString(kReductions[r]));
            Ref key = make_tuple(name, rname);
            check_rc(PyDict_SetItem(result.get(), key.get(), arr.get()));
        }
    }
    return result;
}

// The plain run of member `m` (its records with its overrides), or false
// when the plain path cannot make it.
bool member_plain_run(const Basin& b, const std::pair<Ref, Ref>& over, const std::vector<int>& wanted,
                      plain_io::Run& run) {
    std::vector<Slots> chans = b.chans, hrus = b.hrus;
    apply_overrides(hrus, over.first.get(), true);
    apply_overrides(chans, over.second.get(), false);
    std::vector<Visit> visits = b.visits;
    for (Visit& v : visits) {
        Record chan(chans[v.chan]);
        v.observed = column_series(b, b.resobs.get(), chan.get(k_chan_res_obs, 0));
        v.diverted = column_series(b, b.fenhong.get(), chan.get(k_chan_fenhong, 0));
    }
    std::string why;
    return plain_setup(*b.plain, visits, chans, hrus, wanted, false, run, why);
}

// Members [start, end): the plain ones on threads, then the ones the plain
// path leaves (inputs it cannot hold, a case for the interpreter) as single
// runs, which give their bits or raise their errors. An override refused at
// member k is raised after the members before it, as a loop of single runs
// would meet it. Returns whether every member took the plain path.
bool run_batch_of_members(PyObject* capsule, const Basin& b, PyObject* quantities, const std::vector<int>& wanted,
                          const std::vector<std::pair<Ref, Ref>>& overrides, size_t start, size_t end, int threads,
                          const MemberKeep& keep) {
    std::vector<plain_io::Run> runs;
    std::vector<size_t> run_member, by_num;
    DeferredError refused;
    for (size_t m = start; m < end; ++m) {
        try {
            plain_io::Run run;
            if (member_plain_run(b, overrides[m], wanted, run)) {
                runs.push_back(std::move(run));
                run_member.push_back(m);
            } else {
                by_num.push_back(m);
            }
        } catch (const PyErrorSet&) {
            refused.take();
            break;
        }
    }
    std::vector<char> done(runs.size(), 0);
    plain_execute_many(runs, run_member, done, threads, keep);
    for (size_t k = 0; k < runs.size(); ++k)
        if (!done[k]) by_num.push_back(run_member[k]);
    std::sort(by_num.begin(), by_num.end());
    for (size_t m : by_num) {
        Ref made = engine_run(capsule, quantities, overrides[m].first.get(), overrides[m].second.get(), false,
                              Py_None, -1, -1, false);
        PyObject* arrays = PyTuple_GetItem(made.get(), 0);
        std::vector<const double*> src;
        for (int q : wanted) {
            PyObject* a = check(PyDict_GetItemString(arrays, quantities::kTable[q].name));
            src.push_back(reinterpret_cast<const double*>(PyByteArray_AsString(a)));
        }
        keep.keep(m, src);
    }
    if (refused) refused.raise();
    return by_num.empty();
}

}  // namespace

Ref engine_run_many(PyObject* capsule, PyObject* quantities, PyObject* members, PyObject* columns,
                    PyObject* reductions, bool series, int threads) {
    Basin* bp = static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
    if (!bp) throw PyErrorSet{};
    const Basin& b = *bp;
    require_own_functions();
    const std::vector<int> wanted = wanted_of(quantities);
    MemberKeep keep;
    parse_keep(b, columns, reductions, keep);
    const std::vector<std::pair<Ref, Ref>> overrides = member_overrides(members);
    const size_t n = overrides.size();
    Ref result = result_arrays(wanted, n, series, keep);
    bool all_plain = true;
    for (size_t start = 0; start < n; start += kBatch)
        if (!run_batch_of_members(capsule, b, quantities, wanted, overrides, start, std::min(n, start + kBatch),
                                  threads, keep))
            all_plain = false;
    if (all_plain && n) plain_note(true, "");
    return result;
}

Ref engine_states(PyObject* end_capsule) {
    EndRecords* end = static_cast<EndRecords*>(PyCapsule_GetPointer(end_capsule, "quellmar.end_records"));
    if (!end) throw PyErrorSet{};
    const Basin* b = static_cast<Basin*>(PyCapsule_GetPointer(end->basin.get(), "quellmar.basin"));
    if (!b) throw PyErrorSet{};
    Ref states = Ref::steal(PyList_New(0));
    for (size_t h = 0; h < end->hrus.size(); ++h) {
        Ref d = state_dict(b->hru_snaps[h].get(), end->hrus[h]);
        check_rc(PyList_Append(states.get(), d.get()));
    }
    return states;
}

namespace {

Ref num_list(const std::vector<Num>& v) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t k = 0; k < v.size(); ++k) PyList_SetItem(l.get(), static_cast<Py_ssize_t>(k), v[k].to_py().release());
    return l;
}

// A list of plain numbers from a state's field, named in the error.
std::vector<Num> nums_of(PyObject* seq, const std::string& who) {
    std::vector<Num> out;
    if (!PyList_Check(seq)) raise(PyExc_TypeError, (who + " is not a list").c_str());
    for (Py_ssize_t k = 0; k < PyList_Size(seq); ++k) {
        Num n = Num::from(PyList_GetItem(seq, k));
        if (n.is_obj()) raise(PyExc_TypeError, (who + "[" + std::to_string(k) + "] is not an int or float").c_str());
        out.push_back(n.plain());
    }
    return out;
}

Num num_field(PyObject* d, const char* key, const std::string& who) {
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed
    if (!v) raise(PyExc_KeyError, (who + " lacks '" + key + "'").c_str());
    Num n = Num::from(v);
    if (n.is_obj()) raise(PyExc_TypeError, (who + " '" + key + "' is not an int or float").c_str());
    return n.plain();
}

PyObject* list_field(PyObject* d, const char* key, const std::string& who) {
    PyObject* v = PyDict_GetItemString(d, key);  // borrowed
    if (!v) raise(PyExc_KeyError, (who + " lacks '" + key + "'").c_str());
    return v;
}

}  // namespace

Ref engine_next_step(PyObject* end_capsule) { return Ref::steal(PyLong_FromSsize_t(end_records(end_capsule)->next_step)); }

Ref engine_state_export(PyObject* end_capsule) {
    EndRecords* end = end_records(end_capsule);
    const Basin* b = static_cast<Basin*>(PyCapsule_GetPointer(end->basin.get(), "quellmar.basin"));
    if (!b) throw PyErrorSet{};
    if (!end->routing) raise(PyExc_ValueError, "the state holds no routing state (it was not kept by its run)");
    Ref reaches = Ref::steal(PyList_New(0));
    for (size_t k = 0; k < end->st.size(); ++k) {
        const ReachState& r = end->st[k];
        Ref d = Ref::steal(PyDict_New());
        check_rc(PyDict_SetItemString(d.get(), "key", b->state_keys[k].get()));
        check_rc(PyDict_SetItemString(d.get(), "S", r.S.to_py().get()));
        check_rc(PyDict_SetItemString(d.get(), "outflow", r.outflow.to_py().get()));
        check_rc(PyDict_SetItemString(d.get(), "I_prev", r.I_prev.to_py().get()));
        check_rc(PyDict_SetItemString(d.get(), "O_prev", r.O_prev.to_py().get()));
        check_rc(PyDict_SetItemString(d.get(), "node_areas", num_list(end->A[k]).get()));
        std::vector<Num> h;
        for (Py_ssize_t j = 0; j < end->hist[k].size(); ++j) h.push_back(end->hist[k].at(j));
        check_rc(PyDict_SetItemString(d.get(), "lag_history", num_list(h).get()));
        check_rc(PyList_Append(reaches.get(), d.get()));
    }
    Ref hrus = engine_states(end_capsule);
    Ref out = Ref::steal(PyDict_New());
    Ref step = Ref::steal(PyLong_FromSsize_t(end->next_step));
    check_rc(PyDict_SetItemString(out.get(), "next_step", step.get()));
    check_rc(PyDict_SetItemString(out.get(), "reaches", reaches.get()));
    check_rc(PyDict_SetItemString(out.get(), "hrus", hrus.get()));
    return out;
}

Ref engine_state_import(PyObject* capsule, PyObject* data) {
    Basin* b = static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
    if (!b) throw PyErrorSet{};
    if (!PyDict_Check(data)) raise(PyExc_TypeError, "a state is a dict");
    auto end = std::make_unique<EndRecords>();
    end->basin = Ref::borrow(capsule);
    end->routing = true;
    Num step = num_field(data, "next_step", "the state");
    if (!step.is_int() || step.lng() < 0 || step.lng() > b->n_steps)
        raise(PyExc_ValueError, "the state's next_step is not a step of this basin's forcing");
    end->next_step = static_cast<Py_ssize_t>(step.lng());
    PyObject* reaches = list_field(data, "reaches", "the state");
    PyObject* hrus = list_field(data, "hrus", "the state");
    if (!PyList_Check(reaches) || PyList_Size(reaches) != static_cast<Py_ssize_t>(b->nodes.size()))
        raise(PyExc_ValueError, ("the state has " + std::to_string(PyList_Check(reaches) ? PyList_Size(reaches) : 0) +
                                 " reach states; this basin has " + std::to_string(b->nodes.size())).c_str());
    if (!PyList_Check(hrus) || PyList_Size(hrus) != static_cast<Py_ssize_t>(b->hrus.size()))
        raise(PyExc_ValueError, ("the state has " + std::to_string(PyList_Check(hrus) ? PyList_Size(hrus) : 0) +
                                 " HRU records; this basin has " + std::to_string(b->hrus.size())).c_str());
    for (Py_ssize_t k = 0; k < PyList_Size(reaches); ++k) {
        PyObject* r = PyList_GetItem(reaches, k);
        const std::string who = "reach state " + repr_of(b->state_keys[static_cast<size_t>(k)].get());
        if (!PyDict_Check(r)) raise(PyExc_TypeError, (who + " is not a dict").c_str());
        PyObject* key = PyDict_GetItemString(r, "key");
        if (!key || !py_eq(key, b->state_keys[static_cast<size_t>(k)].get()))
            raise(PyExc_ValueError, (who + ": the state names another reach here").c_str());
        ReachState s;
        s.S = num_field(r, "S", who);
        s.outflow = num_field(r, "outflow", who);
        s.I_prev = num_field(r, "I_prev", who);
        s.O_prev = num_field(r, "O_prev", who);
        end->st.push_back(s);
        std::vector<Num> areas = nums_of(list_field(r, "node_areas", who), who + " node_areas");
        if (areas.size() != static_cast<size_t>(b->nodes[static_cast<size_t>(k)]))
            raise(PyExc_ValueError, (who + " has " + std::to_string(areas.size()) + " node areas; the reach has " +
                                     std::to_string(b->nodes[static_cast<size_t>(k)]))
                                        .c_str());
        end->A.push_back(std::move(areas));
        std::vector<Num> h = nums_of(list_field(r, "lag_history", who), who + " lag_history");
        LagRing ring;
        if (h.size() > ring.capacity()) raise(PyExc_ValueError, (who + " lag_history is longer than a history holds").c_str());
        ring.clear();
        for (const Num& v : h) ring.append(v);
        end->hist.push_back(std::move(ring));
    }
    for (Py_ssize_t k = 0; k < PyList_Size(hrus); ++k) {
        PyObject* rec = PyList_GetItem(hrus, k);
        Slots slots;
        load_record(slots, rec, true, "HRU record " + std::to_string(k) + " of the state");
        // Every field as the state has it: none stands for the prepared record's value.
        for (int id : std::vector<int>(slots.order())) {
            if (slots.is_profile(id)) {
                std::vector<Num> p = slots.profile(id);
                slots.set_profile(id, std::move(p));
            } else {
                slots.set(id, slots.at(id));
            }
        }
        end->hrus.push_back(std::move(slots));
    }
    Ref kept = Ref::steal(PyCapsule_New(end.get(), "quellmar.end_records", free_end_records));
    end.release();
    return kept;
}

QM_END_NAMESPACE
