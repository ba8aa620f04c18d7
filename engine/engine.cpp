// The array engine. A basin is prepared once: the set-up of simulate runs
// on the caller's objects (same order, same errors, same warning), then
// every record and series is copied into C++ (`Slots`, vectors of Num).
// A run starts from those copies, applies parameter overrides and steps
// the network with the very reach computation that simulate uses; while it
// runs no Python object is made or read, and only the requested quantities
// are kept, as float64 arrays of steps x reaches.
#include "engine/engine.hpp"

#include "driver/pyseq.hpp"
#include "driver/report.hpp"
#include "exports.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qm {

const char* const kQuantities[] = {"precip", "upstream_in", "external_in", "q_local", "et", "dsoil",
                                   "dgw", "dssr", "surface_runoff", "baseflow", "ssr_outflow",
                                   "drouting", "outflow", "bal", "fenhong", "soil_moist_pct", "area"};
const int kNumQuantities = sizeof(kQuantities) / sizeof(kQuantities[0]);

namespace {

Key k_hru{"hru"}, k_hru_psta{"hru_psta"}, k_hru_id{"hru_id"}, k_upstream{"upstream"},
    k_source_refs{"source_refs"}, k_lateral_hrus{"lateral_hrus"}, k_name{"name"},
    k_chan_res_obs{"chan_res_obs"}, k_chan_fenhong{"chan_fenhong"};

// Fields that the computations read as numbers; the engine takes them only
// as int, float or None.
const char* const kHruNumbers[] = {
    "hru_area", "initial_water_content", "soil_moist_max", "soil_rechr_max", "soil_rechr", "conductivity",
    "porosity", "garto_theta_front", "garto_F", "layer_depth_m", "van_genutchen", "vg_n", "vg_alpha",
    "bc_lambda", "bc_psib", "perv_pct", "pref_flow_den", "pref_flow_stor", "pref_flow_max", "fastcoef_lin",
    "fastcoef_sq", "soil2gw", "soil2gw_max", "slow_stor", "slowcoef_lin", "slowcoef_sq", "ssr2gw_rate",
    "ssr2gw_exp", "gwstor_init", "gwflow_coef", "gwsink_coef", "ofp_alpha", "ofp_cmp", "ofp_ndx",
    "ofp_route_time", "ofp_length", "im2fs"};
const char* const kChanNumbers[] = {
    "chan_type", "chan_length", "chan_slope", "chan_rough", "chan_width", "chan_thresh", "chan_alpha",
    "chan_cmp", "chan_ndx", "chan_route_time", "chan_lag", "chan_q_init", "chan_res_obs", "chan_fenhong",
    "res_k", "chan_t3_lbratio", "chan_t3_rbratio"};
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
    Ref chan_index, hru_index;         // id(record) -> position
    std::deque<std::vector<Num>> series;  // a deque: visits keep pointers into it
    Ref series_index;                  // id(series object) -> position
    std::vector<Num> pet, flags;       // per step
    std::vector<Visit> visits;
    std::vector<Py_ssize_t> nodes;     // node counts per channel-table key
    Py_ssize_t n_steps = 0;
    size_t n_cols = 0;
    Num chan_type_default;
    Ref resobs, fenhong;               // the column mappings (normalised)
    // Run report pieces.
    std::string header;
    std::vector<std::string> labels;
    std::vector<std::pair<std::string, size_t>> summary;  // name text, column
    // A summary due before every reach of the order has been visited in the
    // step (a repeated id) makes simulate's report fail; such a report is
    // left to simulate.
    bool report_unsupported = false;
};

void free_basin(PyObject* capsule) {
    delete static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
}

// The module functions that a run calls must be the module's own.
void require_own_functions() {
    static const char* const names[] = {"compute_epan_pet", "compute_hamon_pet", "_green_ampt_infil",
                                        "_interflow_recession", "calculate_hru_runoff", "route_muskingum",
                                        "route_kinematic_wave", "route_overland_wave",
                                        "compute_muskingum_cunge_params", "kinematic_wave_params", "route_lag"};
    PyObject* d = module_dict();
    for (const char* name : names) {
        PyObject* fn = PyDict_GetItemString(d, name);  // borrowed
        bool own = fn && PyCFunction_Check(fn);
        if (own) {
            Ref mod = Ref::steal_or_null(PyObject_GetAttrString(fn, "__module__"));
            Ref nm = Ref::steal_or_null(PyObject_GetAttrString(fn, "__name__"));
            PyErr_Clear();
            own = mod && nm && PyUnicode_Check(mod.get()) && PyUnicode_Check(nm.get()) &&
                  PyUnicode_CompareWithASCIIString(mod.get(), "quellmar.core") == 0 &&
                  PyUnicode_CompareWithASCIIString(nm.get(), name) == 0;
        }
        if (!own) not_fast(std::string("quellmar.core.") + name + " has been replaced");
    }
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
            (is_hru ? listed(kHruNumbers, name) : listed(kChanNumbers, name)))
            not_fast(who + " field '" + name + "' is a " + type_name(v));
        if (is_hru && listed(kProfiles, name)) {
            s.set_profile(field_id(name.c_str()), profile_of(v, who + " field '" + name + "'"));
            continue;
        }
        s.set(field_id(name.c_str()), n.plain());  // numbers held without their Python objects
    }
    s.mark_clean();
}

size_t hru_slot(Basin& b, PyObject* rec, const std::string& who) {
    size_t pos = index_of(b.hru_index.get(), rec);
    if (pos != static_cast<size_t>(-1)) return pos;
    pos = b.hrus.size();
    b.hrus.emplace_back();
    load_record(b.hrus.back(), rec, true, who);
    b.hru_objs.push_back(Ref::borrow(rec));
    remember(b.hru_index.get(), rec, pos);
    return pos;
}

const std::vector<Num>* series_slot(Basin& b, PyObject* seq, const std::string& who) {
    size_t pos = index_of(b.series_index.get(), seq);
    if (pos == static_cast<size_t>(-1)) {
        pos = b.series.size();
        b.series.push_back(series_of(seq, who));
        remember(b.series_index.get(), seq, pos);
    }
    return &b.series[pos];
}

// Series of a column mapping (observations, diversions) under 1-based `col`.
const std::vector<Num>* column_series(const Basin& b, PyObject* by_idx, const Num& col) {
    if (!col.truthy()) return nullptr;
    Ref key = (col - 1).to_py();
    if (!contains(by_idx, key.get())) return nullptr;
    Ref series = item(by_idx, key.get());
    size_t pos = index_of(b.series_index.get(), series.get());
    return pos == static_cast<size_t>(-1) ? nullptr : &b.series[pos];
}

Num quantity(const ReachOut& o, int q) {
    switch (q) {
        case 0: return o.p;
        case 1: return o.upstream_in;
        case 2: return o.external_in;
        case 3: return o.h.total_q;
        case 4: return o.h.et;
        case 5: return o.h.total_dsoil;
        case 6: return o.h.total_dgw;
        case 7: return o.h.total_dssr;
        case 8: return o.h.surface_runoff;
        case 9: return o.h.baseflow;
        case 10: return o.h.ssr_outflow;
        case 11: return o.dS;
        case 12: return o.outflow;
        case 13: return o.bal;
        case 14: return o.fenhong;
        case 15: return o.soil_moist_pct;
        default: return o.area_km2;
    }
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
    b.resobs = Ref::borrow(sim.resobs());
    b.fenhong = Ref::borrow(sim.fenhong());
    b.chan_index = Ref::steal(PyDict_New());
    b.hru_index = Ref::steal(PyDict_New());
    b.series_index = Ref::steal(PyDict_New());

    // Potential evapotranspiration and route flags of every step.
    {
        Callee::Direct direct;
        Ref it = Ref::steal(PyObject_GetIter(a.timestamps));
        Py_ssize_t i = 0;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref ts = Ref::steal(raw);
            Num pet = sim.step_pet(i, ts.get());
            if (!plain(pet)) not_fast("the potential evapotranspiration of step " + std::to_string(i) + " is not a float");
            b.pet.push_back(pet.plain());
            b.labels.push_back(Simulation::step_label(ts.get()));
            Num flag = 1;
            if (a.route_on_by_step != Py_None && i < length(a.route_on_by_step)) {
                flag = Num::from(item_at(a.route_on_by_step, i).get());
                if (!plain(flag)) not_fast("route_on_by_step[" + std::to_string(i) + "] is not a number");
            }
            b.flags.push_back(flag.plain());
            ++i;
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    // Column mappings: every series held in C++.
    for (PyObject* by_idx : {b.resobs.get(), b.fenhong.get()}) {
        Ref values = Ref::steal(PyObject_CallMethod(by_idx, "values", nullptr));
        Ref it = Ref::steal(PyObject_GetIter(values.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref s = Ref::steal(raw);
            series_slot(b, s.get(), by_idx == b.resobs.get() ? "a resobs series" : "a fenhong series");
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    // Reach states by channel-table key.
    Ref state_index = Ref::steal(PyDict_New());
    {
        Ref it = Ref::steal(PyObject_GetIter(a.chan_db));
        size_t k = 0;
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref cid = Ref::steal(raw);
            Ref pos = Ref::steal(PyLong_FromSize_t(k++));
            check_rc(PyDict_SetItem(state_index.get(), cid.get(), pos.get()));
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    // The visits, in topological order.
    Ref columns = Ref::steal(PyList_New(0));
    Ref column_of = Ref::steal(PyDict_New());
    Ref hru_of = Ref::steal(PyDict_New());
    Ref chan_of = Ref::steal(PyDict_New());
    Ref first = length(a.topo_order) ? item_at(a.topo_order, 0) : Ref();
    Ref last = length(a.topo_order) ? item_at(a.topo_order, -1) : Ref();
    const bool sources_on = a.source_by_idx != Py_None && truthy(a.source_by_idx);
    Ref it = Ref::steal(PyObject_GetIter(a.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        const std::string who = "reach " + repr_of(cid.get());
        Visit v;
        v.st = static_cast<size_t>(PyLong_AsSsize_t(item(state_index.get(), cid.get()).get()));
        Ref chan_obj = item(a.chan_db, cid.get());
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
            v.up.push_back(static_cast<size_t>(PyLong_AsSsize_t(item(state_index.get(), uid.get()).get())));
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
        // Output column: one per reach id, in order of first appearance.
        PyObject* col = PyDict_GetItemWithError(column_of.get(), cid.get());
        if (!col && PyErr_Occurred()) throw PyErrorSet{};
        if (col) {
            v.col = static_cast<size_t>(PyLong_AsSsize_t(col));
        } else {
            v.col = b.n_cols++;
            Ref pos = Ref::steal(PyLong_FromSize_t(v.col));
            check_rc(PyDict_SetItem(column_of.get(), cid.get(), pos.get()));
            check_rc(PyList_Append(columns.get(), cid.get()));
            Ref hpos = Ref::steal(PyLong_FromSize_t(v.hru));
            Ref cpos = Ref::steal(PyLong_FromSize_t(v.chan));
            check_rc(PyDict_SetItem(hru_of.get(), cid.get(), hpos.get()));
            check_rc(PyDict_SetItem(chan_of.get(), cid.get(), cpos.get()));
        }
        v.label_here = py_eq(cid.get(), first.get());
        v.summary_here = py_eq(cid.get(), last.get());
        b.visits.push_back(std::move(v));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};

    // Report pieces: the header, and per reach of the order its name and column.
    b.header = sim.header();
    {
        std::vector<char> seen(b.n_cols, 0);
        for (const Visit& v : b.visits) {
            seen[v.col] = 1;
            if (v.summary_here)
                for (char s : seen) b.report_unsupported = b.report_unsupported || !s;
        }
    }
    {
        Ref oit = Ref::steal(PyObject_GetIter(a.topo_order));
        while (PyObject* raw = PyIter_Next(oit.get())) {
            Ref cid = Ref::steal(raw);
            Ref name = Record(item(a.chan_db, cid.get()).get()).need_obj(k_name);
            size_t col = static_cast<size_t>(PyLong_AsSsize_t(item(column_of.get(), cid.get()).get()));
            b.summary.emplace_back(format_obj(name.get(), ""), col);
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    Ref info = Ref::steal(PyDict_New());
    check_rc(PyDict_SetItemString(info.get(), "columns", columns.get()));
    check_rc(PyDict_SetItemString(info.get(), "hru_of", hru_of.get()));
    check_rc(PyDict_SetItemString(info.get(), "chan_of", chan_of.get()));
    Ref n = Ref::steal(PyLong_FromSsize_t(b.n_steps));
    check_rc(PyDict_SetItemString(info.get(), "n_steps", n.get()));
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
        if (!(is_hru ? listed(kHruNumbers, name) : listed(kChanNumbers, name))) {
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

Ref engine_run(PyObject* capsule, PyObject* quantities, PyObject* hru_overrides, PyObject* chan_overrides,
               bool report) {
    Basin* bp = static_cast<Basin*>(PyCapsule_GetPointer(capsule, "quellmar.basin"));
    if (!bp) throw PyErrorSet{};
    const Basin& b = *bp;
    require_own_functions();
    if (report && b.report_unsupported)
        not_fast("the run report of this topological order (a repeated reach id) cannot be produced");

    // The quantities to keep.
    std::vector<int> wanted;
    {
        Ref it = Ref::steal(PyObject_GetIter(quantities));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref q = Ref::steal(raw);
            int found = -1;
            for (int k = 0; k < kNumQuantities; ++k)
                if (PyUnicode_Check(q.get()) && PyUnicode_CompareWithASCIIString(q.get(), kQuantities[k]) == 0) found = k;
            if (found < 0) {
                std::string msg = "unknown quantity " + repr_of(q.get());
                raise(PyExc_ValueError, msg.c_str());
            }
            wanted.push_back(found);
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    // Records of this run: the prepared ones, with fresh profile lists and the overrides.
    std::vector<Slots> chans = b.chans, hrus = b.hrus;
    apply_overrides(hrus, hru_overrides, true);
    apply_overrides(chans, chan_overrides, false);

    // Observation and diversion series of each reach (its column fields may be overridden).
    std::vector<Visit> visits = b.visits;
    for (Visit& v : visits) {
        Record chan(chans[v.chan]);
        v.observed = column_series(b, b.resobs.get(), chan.get(k_chan_res_obs, 0));
        v.diverted = column_series(b, b.fenhong.get(), chan.get(k_chan_fenhong, 0));
    }

    const size_t n_states = b.nodes.size();
    std::vector<ReachState> st(n_states);
    std::vector<std::vector<Num>> A(n_states);
    for (size_t k = 0; k < n_states; ++k) A[k].assign(static_cast<size_t>(b.nodes[k]), Num(0.0));
    std::vector<LagRing> hist(n_states);
    for (LagRing& h : hist) h.reset(0.0);

    // Result arrays, steps x columns of float64, in bytearrays.
    const size_t cells = static_cast<size_t>(b.n_steps) * b.n_cols;
    std::vector<Ref> arrays;
    std::vector<double*> out;
    for (size_t k = 0; k < wanted.size(); ++k) {
        arrays.push_back(Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * 8))));
        out.push_back(reinterpret_cast<double*>(PyByteArray_AsString(arrays.back().get())));
    }

    CEnv env{b, chans, hrus, st, A, hist, {}};
    ReachOut o;
    std::vector<Num> bal(b.n_cols);
    std::string line;
    if (report) report_write(b.header);
    try {
        Callee::Direct direct;
        for (Py_ssize_t i = 0; i < b.n_steps; ++i) {
            const Num& pet = b.pet[static_cast<size_t>(i)];
            const size_t row = static_cast<size_t>(i) * b.n_cols;
            for (Visit& v : visits) {
                reach_compute(env, v, st[v.st], i, pet, b.chan_type_default, o);
                for (size_t k = 0; k < wanted.size(); ++k) out[k][row + v.col] = as_double(quantity(o, wanted[k]));
                if (report) {
                    bal[v.col] = o.bal;
                    if (v.label_here) line += ljust(b.labels[static_cast<size_t>(i)], Simulation::kLabelWidth);
                    line += format_fixed_12_3(o.outflow);
                    if (v.summary_here) {
                        line += "   平衡: ";
                        for (size_t k = 0; k < b.summary.size(); ++k) {
                            if (k) line += "  ";
                            Ref name = Ref::steal(PyUnicode_FromString(b.summary[k].first.c_str()));
                            line += Simulation::balance_item(name.get(), bal[b.summary[k].second]);
                        }
                        line += "\n";
                        std::string text;
                        text.swap(line);
                        report_write(text);
                    }
                }
            }
        }
    } catch (...) {
        if (!line.empty()) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            try {
                report_write(line);
            } catch (const PyErrorSet&) {
                PyErr_Clear();
            }
            PyErr_Restore(type, value, tb);
        }
        throw;
    }
    if (report) report_write("=== 模拟结束 ===\n");

    Ref result = Ref::steal(PyDict_New());
    for (size_t k = 0; k < wanted.size(); ++k)
        check_rc(PyDict_SetItemString(result.get(), kQuantities[wanted[k]], arrays[k].get()));
    Ref states = Ref::steal(PyList_New(0));
    for (size_t h = 0; h < hrus.size(); ++h) {
        Ref d = state_dict(b.hru_objs[h].get(), hrus[h]);
        check_rc(PyList_Append(states.get(), d.get()));
    }
    return make_tuple(result, states);
}

}  // namespace qm
