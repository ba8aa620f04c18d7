// simulate: run set-up, the hourly time loop, the reach step, the routing
// dispatch by channel type, and the results and run report of every reach.
#include "driver/simulate.hpp"

#include "driver/pyseq.hpp"
#include "driver/report.hpp"
#include "exports.hpp"
#include "py/record.hpp"
#include "routing/routing.hpp"
#include "runoff/hru_balance.hpp"
#include "runoff/pet.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace qm {

Ref mapping_get(PyObject* obj, PyObject* key, PyObject* dflt) {
    if (!dflt) dflt = Py_None;
    if (PyDict_CheckExact(obj)) {
        PyObject* v = PyDict_GetItemWithError(obj, key);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return Ref::borrow(dflt);
    }
    static Key k_get{"get"};
    return Ref::steal(PyObject_CallMethodObjArgs(obj, k_get.get(), key, dflt, nullptr));
}

namespace {

// Global-record fields.
Key k_hamon_coef_monthly{"hamon_coef_monthly"}, k_hamon_coef{"hamon_coef"}, k_tavg_c{"tavg_c"},
    k_epan_depth_monthly{"epan_depth_monthly"}, k_epan_coef_monthly{"epan_coef_monthly"};
// Channel-record fields.
Key k_chan_ndx{"chan_ndx"}, k_chan_type{"chan_type"}, k_chan_res_obs{"chan_res_obs"}, k_name{"name"},
    k_hru{"hru"}, k_upstream{"upstream"}, k_source_refs{"source_refs"}, k_lateral_hrus{"lateral_hrus"},
    k_chan_thresh{"chan_thresh"}, k_chan_length{"chan_length"}, k_chan_slope{"chan_slope"},
    k_chan_rough{"chan_rough"}, k_chan_width{"chan_width"}, k_chan_lag{"chan_lag"},
    k_chan_q_init{"chan_q_init"}, k_res_k{"res_k"}, k_chan_fenhong{"chan_fenhong"};
// HRU fields read by the driver.
Key k_hru_psta{"hru_psta"}, k_hru_area{"hru_area"}, k_hru_id{"hru_id"},
    k_soil_moist_max{"soil_moist_max"}, k_initial_water_content{"initial_water_content"};
// Result keys.
Key r_timestamp{"timestamp"}, r_steps{"steps"}, r_name{"name"}, r_precip{"precip"},
    r_upstream_in{"upstream_in"}, r_external_in{"external_in"}, r_q_local{"q_local"}, r_et{"et"},
    r_dsoil{"dsoil"}, r_dgw{"dgw"}, r_dssr{"dssr"}, r_surface_runoff{"surface_runoff"},
    r_baseflow{"baseflow"}, r_ssr_outflow{"ssr_outflow"}, r_drouting{"drouting"}, r_outflow{"outflow"},
    r_bal{"bal"}, r_fenhong{"fenhong"}, r_soil_moist_pct{"soil_moist_pct"}, r_area{"area"};
Key s_ts{"ts"}, s_q{"q"}, s_et{"et"}, s_dsoil{"dsoil"}, s_dgw{"dgw"}, s_dssr{"dssr"}, s_outflow{"outflow"};
Key a_month{"month"}, a_strftime{"strftime"}, a_warn{"warn"}, a_warnings{"warnings"};

constexpr int kTsWidth = 20;       // width of the timestamp column of the report
constexpr double kToCms = 0.27778;  // mm per hour over one km2, in m3/s

const Num kDtHour = 1;  // the step length, hours (the integer 1)

// Default of list fields that are absent (`source_refs`, `lateral_hrus`):
// iterating it yields nothing, like the empty list it stands for.
PyObject* empty_tuple() {
    static PyObject* t = check(PyTuple_New(0));
    return t;
}

bool eq_int(const Num& v, long long code) { return v == Num(code); }

// Per-reach routing state, one entry per key of the channel table.
struct ReachState {
    Num S = 0.0;        // reach storage, m3/s x hours
    Num outflow = 0.0;  // current outflow, m3/s
    Num I_prev = 0.0;   // inflow of the last Muskingum step
    Num O_prev = 0.0;   // outflow of the last Muskingum step
    Ref A;              // node areas of the kinematic wave (a list)
    Ref hist;           // lag history (a bounded deque)
    // Muskingum-Cunge K and X depend only on five numbers of the record;
    // they are reused while those numbers are bit for bit the same.
    bool mc_valid = false;
    Num mc_in[5];
    std::pair<Num, Num> mc_out;
};

// The same plain number (an exact float with the same bits, or the same int).
bool same_plain(const Num& a, const Num& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_float()) {
        const double x = a.dbl(), y = b.dbl();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a.is_int() && a.lng() == b.lng();
}

class Simulation {
public:
    explicit Simulation(const SimulateArgs& a) : a_(a) {}
    Ref run();

private:
    void settle_pet_method();
    void build_reach_state();
    void check_reservoir_observations();
    void print_header();
    void run_step(Py_ssize_t i, PyObject* ts);
    Num step_pet(Py_ssize_t i, PyObject* ts);
    void reach_step(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step);
    ReachState& state_of(PyObject* cid);
    Num upstream_inflow(PyObject* chan);

    const SimulateArgs& a_;
    bool hamon_ = false;
    Ref hamon_monthly_, epan_depth_monthly_, epan_coef_monthly_;
    bool use_step_temp_ = false;
    Num fallback_tavg_ = 15.0;
    Py_ssize_t n_steps_ = 0;
    Ref index_of_;                 // reach id -> position in state_
    std::vector<ReachState> state_;
    Ref resobs_, fenhong_;          // the observation and diversion mappings ({} for None)
    Ref records_, hru_records_;
    Ref zeros_;                     // default series of a gauge that is not in precip
    Ref builtin_sum_;
    Ref deque_;
    Num cur_pet_;                   // potential evapotranspiration of the current step
    std::string line_;              // report text of the current step not yet written
    void flush_line();
};

ReachState& Simulation::state_of(PyObject* cid) {
    Ref pos = item(index_of_.get(), cid);
    return state_[static_cast<size_t>(PyLong_AsSsize_t(pos.get()))];
}

void Simulation::settle_pet_method() {
    Record g(a_.g);
    Ref hamon = Ref::steal(PyUnicode_FromString("hamon"));
    Ref epan = Ref::steal(PyUnicode_FromString("epan"));
    if (py_eq(a_.pet_method, hamon.get())) {
        hamon_ = true;
        hamon_monthly_ = g.get_obj(k_hamon_coef_monthly, nullptr);
        if (hamon_monthly_.get() == Py_None) {
            Ref coef = g.get(k_hamon_coef, Num(0.1651)).to_py();
            hamon_monthly_ = Ref::steal(PyList_New(12));
            for (Py_ssize_t m = 0; m < 12; ++m) PyList_SetItem(hamon_monthly_.get(), m, Ref(coef).release());
        }
        if (truthy(a_.tmax_by_step) && truthy(a_.tmin_by_step))
            use_step_temp_ = length(a_.tmax_by_step) > 0;
        fallback_tavg_ = g.get(k_tavg_c, Num(15.0));
    } else if (py_eq(a_.pet_method, epan.get())) {
        epan_depth_monthly_ = g.get_obj(k_epan_depth_monthly, nullptr);
        epan_coef_monthly_ = g.get_obj(k_epan_coef_monthly, nullptr);
        if (epan_depth_monthly_.get() == Py_None || epan_coef_monthly_.get() == Py_None) {
            Ref msg = Ref::steal(PyUnicode_FromString(
                "nmonths 段缺少 epan_depth 或 epan_coef 列，无法用蒸发皿法计算潜在蒸散"));
            Ref args = Ref::steal(PyTuple_Pack(1, msg.get()));
            raise_obj(PyExc_KeyError, args.get());
        }
    } else {
        std::string msg = "未知 pet_method: " + repr_of(a_.pet_method) + "（应为 'hamon' 或 'epan'）";
        raise(PyExc_ValueError, msg.c_str());
    }
}

void Simulation::build_reach_state() {
    // Every key of the channel table gets its state, routed or not.
    index_of_ = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref pos = Ref::steal(PyLong_FromSize_t(state_.size()));
        check_rc(PyDict_SetItem(index_of_.get(), cid.get(), pos.get()));
        state_.emplace_back();
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    // Node areas of the kinematic wave: max(1, int(chan_ndx)) + 1 zeros.
    it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan = item(a_.chan_db, cid.get());
        Num ndx = py_int(Record(chan.get()).get(k_chan_ndx, Num(1)));
        Num n = py_max(Num(1), ndx) + 1;
        Py_ssize_t nodes = PyLong_AsSsize_t(n.to_py().get());
        if (nodes == -1 && PyErr_Occurred()) throw PyErrorSet{};
        Ref A = Ref::steal(PyList_New(nodes));
        for (Py_ssize_t k = 0; k < nodes; ++k) PyList_SetItem(A.get(), k, check(PyFloat_FromDouble(0.0)));
        state_of(cid.get()).A = A;
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    // Lag histories: a deque holding one 0.0, at most 2000 values.
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    deque_ = Ref::steal(PyObject_GetAttrString(collections.get(), "deque"));
    it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref seed = Ref::steal(PyList_New(1));
        PyList_SetItem(seed.get(), 0, check(PyFloat_FromDouble(0.0)));
        Ref maxlen = Ref::steal(PyLong_FromLong(2000));
        Ref args = Ref::steal(PyTuple_Pack(2, seed.get(), maxlen.get()));
        state_of(cid.get()).hist = Ref::steal(PyObject_Call(deque_.get(), args.get(), nullptr));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

void Simulation::check_reservoir_observations() {
    resobs_ = a_.resobs_by_idx == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(a_.resobs_by_idx);
    fenhong_ = a_.fenhong_by_idx == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(a_.fenhong_by_idx);

    Ref missing = Ref::steal(PyList_New(0));
    Ref items = Ref::steal(PyObject_CallMethod(a_.chan_db, "items", nullptr));
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref pair = Ref::steal(raw);
        std::vector<Ref> kv = unpack(pair.get(), 2);
        Record chan(kv[1].get());
        if (!eq_int(chan.get(k_chan_type, Num::none()), 12)) continue;
        Num res_obs = chan.get(k_chan_res_obs, Num(0));
        if (!(res_obs > Num(0))) continue;
        Ref key = (res_obs - 1).to_py();
        if (contains(resobs_.get(), key.get())) continue;
        check_rc(PyList_Append(missing.get(), kv[0].get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    if (PyList_Size(missing.get()) == 0) return;

    Ref keys = Ref::steal(PySequence_List(resobs_.get()));
    check_rc(PyList_Sort(keys.get()));
    std::string msg = "河道(chan_resObs) " + str_of(missing.get()) +
                      " 配置了水库观测出流 (chan_type=12)，但降雨文件中缺少对应的 resObs[ ] 列（当前仅解析到 " +
                      str_of(keys.get()) + " 列），出流将全部按 0 处理。请检查数据文件是否漏写 resObs 列。";
    Ref warnings = item(module_dict(), a_warnings.get());
    Ref warn = Ref::steal(PyObject_GetAttr(warnings.get(), a_warn.get()));
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "strict"));
    call(warn.get(), {text.get()});
}

void Simulation::print_header() {
    report_write("=== 河道拓扑级联模型（逐小时，共 " + std::to_string(n_steps_) + " 步，dt=" +
                 kDtHour.str() + "h）===\n");
    report_write("河道拓扑顺序: " + str_of(a_.topo_order) + "\n");
    std::string cols = ljust("时刻", kTsWidth);
    Ref it = Ref::steal(PyObject_GetIter(a_.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan = item(a_.chan_db, cid.get());
        Ref name = Record(chan.get()).need_obj(k_name);
        cols += format_obj(name.get(), "<12");
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    report_write(cols + "\n");
    report_write(std::string(static_cast<size_t>(kTsWidth + 12 * length(a_.topo_order)), '-') + "\n");
}

Num Simulation::step_pet(Py_ssize_t i, PyObject* ts) {
    Ref month = Ref::steal(PyObject_GetAttr(ts, a_month.get()));
    Ref mi = (Num::from(month.get()) - 1).to_py();
    if (hamon_) {
        Num tavg_step = fallback_tavg_;
        if (use_step_temp_) {
            Ref tmax = item_at(a_.tmax_by_step, i);
            Ref tmin = item_at(a_.tmin_by_step, i);
            tavg_step = Num(0.5) * (Num::from(tmax.get()) + Num::from(tmin.get()));
        }
        Ref coef = Ref::steal(PyObject_GetItem(hamon_monthly_.get(), mi.get()));
        Ref fn = callees::compute_hamon_pet.replacement();
        Num c = Num::from(coef.get());
        if (!fn) return hamon_pet(c, tavg_step, kDtHour);
        Ref t = tavg_step.to_py();
        Ref dt = kDtHour.to_py();
        return Num::steal(call(fn.get(), {coef.get(), t.get()}, {{"deltim", dt.get()}}).release());
    }
    Ref depth = Ref::steal(PyObject_GetItem(epan_depth_monthly_.get(), mi.get()));
    Ref coef = Ref::steal(PyObject_GetItem(epan_coef_monthly_.get(), mi.get()));
    Ref fn = callees::compute_epan_pet.replacement();
    if (!fn) return epan_pet(Num::from(depth.get()), Num::from(coef.get()), kDtHour);
    Ref dt = kDtHour.to_py();
    return Num::steal(call(fn.get(), {depth.get(), coef.get()}, {{"deltim", dt.get()}}).release());
}

Num Simulation::upstream_inflow(PyObject* chan) {
    // sum(outflow of each upstream reach), from the integer 0, in list order.
    Ref ups = Record(chan).need_obj(k_upstream);
    std::vector<Num> vals;
    Ref it = Ref::steal(PyObject_GetIter(ups.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref u = Ref::steal(raw);
        vals.push_back(state_of(u.get()).outflow);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    Num total = 0;
    if (vals.size() <= 1) {
        for (const Num& v : vals) total = total + v;
        return total;
    }
    // Several terms: the interpreter's own sum, whose float summation differs
    // between Python versions (compensated from 3.12 on).
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(vals.size())));
    for (size_t k = 0; k < vals.size(); ++k) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(k), vals[k].to_py().release());
    return Num::steal(PyObject_CallFunctionObjArgs(builtin_sum_.get(), t.get(), nullptr));
}

// One reach in one step: HRU balance, inflows, routing by channel type,
// diversion, balance residual, results and its column of the report.
void Simulation::reach_step(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step) {
    Ref chan_obj = item(a_.chan_db, cid);
    Record chan(chan_obj.get());
    Ref hru_obj = chan.need_obj(k_hru);
    Record hru(hru_obj.get());
    Ref psta = hru.need_obj(k_hru_psta);

    // Precipitation of the HRU's gauge; a gauge without a series gives 0.0.
    Num p;
    {
        Ref series;
        if (PyDict_CheckExact(a_.precip)) {
            PyObject* v = PyDict_GetItemWithError(a_.precip, psta.get());
            if (!v && PyErr_Occurred()) throw PyErrorSet{};
            if (v) series = Ref::borrow(v);
        } else {
            if (!zeros_) {
                zeros_ = Ref::steal(PyList_New(n_steps_));
                for (Py_ssize_t k = 0; k < n_steps_; ++k) PyList_SetItem(zeros_.get(), k, check(PyFloat_FromDouble(0.0)));
            }
            series = mapping_get(a_.precip, psta.get(), zeros_.get());
        }
        p = series ? Num::from(item_at(series.get(), i).get()) : Num(0.0);
    }

    HruStep h = call_calculate_hru_runoff(hru_obj.get(), p, cur_pet_, kDtHour);
    Num area_km2 = hru.need(k_hru_area);
    ReachState& st = state_of(cid);

    Num upstream_in = upstream_inflow(chan_obj.get());

    Num external_in = 0.0;
    if (a_.source_by_idx != Py_None && truthy(a_.source_by_idx)) {
        Ref refs = chan.get_obj(k_source_refs, empty_tuple());
        Ref it = Ref::steal(PyObject_GetIter(refs.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref sref = Ref::steal(raw);
            Ref key = (Num::from(sref.get()) - 1).to_py();
            Ref series = mapping_get(a_.source_by_idx, key.get(), nullptr);
            if (series.get() != Py_None && i < length(series.get()))
                external_in = external_in + Num::from(item_at(series.get(), i).get());
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    Num route_on = 1;
    if (a_.route_on_by_step != Py_None && i < length(a_.route_on_by_step))
        route_on = Num::from(item_at(a_.route_on_by_step, i).get());

    // Lateral inflow: the reach's own HRU depth over each listed HRU's area.
    Num lateral_in = 0.0;
    Ref lats;
    {
        lats = chan.get_obj(k_lateral_hrus, empty_tuple());
        Ref it = Ref::steal(PyObject_GetIter(lats.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref lh_obj = Ref::steal(raw);
            Record lh(lh_obj.get());
            Ref lh_id = lh.need_obj(k_hru_id);
            Ref own_id = hru.need_obj(k_hru_id);
            if (py_ne(lh_id.get(), own_id.get())) {
                std::string msg = "河道 " + str_of(cid) + " 的 lat_inflow=" + str_of(lh_id.get()) +
                                  " 指向了非自身 HRU；项目约定 lat_inflow 仅允许配置为自身序号";
                raise(PyExc_ValueError, msg.c_str());
            }
            Num lq = (route_on == Num(1)) ? ((h.surface_runoff + h.dunnian_mm) + h.baseflow) + h.ssr_outflow
                                          : h.total_q;
            lateral_in = lateral_in + (lq * lh.need(k_hru_area)) * kToCms;
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    Num total_in = (upstream_in + lateral_in) + external_in;

    // Routing by channel type: the codes are tested by equality in this order.
    Num ctype = chan.get(k_chan_type, Num::from(a_.chan_type));
    const int method = eq_int(ctype, 101)                       ? 101
                       : (eq_int(ctype, 1) || eq_int(ctype, 3)) ? 1
                       : eq_int(ctype, 4)                       ? 4
                       : eq_int(ctype, 102)                     ? 1
                       : eq_int(ctype, 5)                       ? 5
                       : eq_int(ctype, 51)                      ? 51
                       : eq_int(ctype, 12)                      ? 12
                                                                : 9;
    Num outflow, dS;
    auto book_muskingum = [&]() {
        dS = total_in - outflow;
        st.S = st.S + dS;
        st.I_prev = total_in;
        st.O_prev = outflow;
    };
    if (method == 101) {
        Num Q0 = chan.get(k_chan_thresh, Num(10.0));
        if (Q0 <= Num(0)) Q0 = 10.0;
        Num L = chan.need(k_chan_length);
        Num S0 = chan.need(k_chan_slope);
        Num n = chan.need(k_chan_rough);
        Num B = chan.get(k_chan_width, Num(0.0));
        const Num in[5] = {L, S0, n, Q0, B};
        bool reuse = st.mc_valid && !callees::compute_muskingum_cunge_params.replacement();
        for (int k = 0; reuse && k < 5; ++k) reuse = same_plain(in[k], st.mc_in[k]);
        if (!reuse) {
            st.mc_valid = false;
            st.mc_out = call_muskingum_cunge_params(L, S0, n, Q0, B);
            bool plain = !callees::compute_muskingum_cunge_params.replacement();
            for (int k = 0; k < 5; ++k) plain = plain && !in[k].is_obj(), st.mc_in[k] = in[k];
            st.mc_valid = plain;
        }
        const std::pair<Num, Num>& KX = st.mc_out;
        outflow = call_route_muskingum(KX.first, KX.second, kDtHour, total_in, st.I_prev, st.O_prev);
        book_muskingum();
    } else if (method == 1) {
        std::pair<Num, Num> Kc = call_kinematic_wave_params(chan_obj.get(), chan.get(k_chan_thresh, Num(10.0)));
        Num K = Kc.first;
        Num thresh = chan.get(k_chan_thresh, Num(0.0));
        if (thresh > Num(0) && total_in < thresh) K = py_min(K, Num(0.001));
        outflow = call_route_muskingum(K <= Num(0) ? Num(0.0) : K, Num(0.0), kDtHour, total_in, st.I_prev,
                                       st.O_prev);
        book_muskingum();
    } else if (method == 4) {
        Num inflow_in = upstream_in + external_in;
        Num surf_lat = 0.0, base_lat = 0.0;
        Ref it = Ref::steal(PyObject_GetIter(lats.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref lh_obj = Ref::steal(raw);
            Num s = h.surface_runoff + h.dunnian_mm;
            Num b = h.baseflow + h.ssr_outflow;
            Record lh(lh_obj.get());
            surf_lat = surf_lat + (s * lh.need(k_hru_area)) * kToCms;
            base_lat = base_lat + (b * lh.need(k_hru_area)) * kToCms;
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
        std::pair<Num, Ref> r = call_route_kinematic_wave(chan_obj.get(), inflow_in, st.A.get(), surf_lat, base_lat);
        outflow = r.first;
        st.A = r.second;
        book_muskingum();
    } else if (method == 5 || method == 51) {
        const bool direct = method == 51;
        Num lag_h = chan.get(k_chan_lag, Num(0.0));
        std::pair<Num, Ref> r = call_route_lag(lag_h, total_in, st.hist.get());
        st.hist = r.second;
        outflow = r.first;
        if (direct) outflow = (outflow + lateral_in) + chan.get(k_chan_q_init, Num(0.0)) / Num(0.028317);
        dS = total_in - outflow;
        st.S = st.S + dS;
    } else if (method == 12) {
        Num res_idx = chan.get(k_chan_res_obs, Num(0));
        outflow = 0.0;
        if (res_idx.truthy()) {
            Ref key = (res_idx - 1).to_py();
            if (contains(resobs_.get(), key.get())) {
                Ref series = item(resobs_.get(), key.get());
                outflow = i < length(series.get()) ? Num::from(item_at(series.get(), i).get()) : Num(0.0);
            }
        }
        dS = total_in - outflow;
        st.S = st.S + dS;
    } else {
        // Linear reservoir (type 9 and every code not listed above).
        Num rk = py_exp(-kDtHour / chan.need(k_res_k));
        outflow = (Num(1) - rk) * (st.S + total_in);
        Num S_new = rk * (st.S + total_in);
        dS = S_new - st.S;
        st.S = S_new;
    }

    // Diversion, for every type; the diverted water is booked as storage.
    Num fenhong_val = 0.0;
    Num fidx = chan.get(k_chan_fenhong, Num(0));
    if (fidx.truthy()) {
        Ref key = (fidx - 1).to_py();
        if (contains(fenhong_.get(), key.get())) {
            Ref series = item(fenhong_.get(), key.get());
            fenhong_val = i < length(series.get()) ? Num::from(item_at(series.get(), i).get()) : Num(0.0);
        }
    }
    if (fenhong_val.truthy()) {
        Num outflow_before = outflow;
        outflow = (outflow - fenhong_val > Num(0.0)) ? outflow - fenhong_val : Num(0.0);
        st.S = st.S + (outflow_before - outflow);
        dS = total_in - outflow;
    }
    st.outflow = outflow;

    // Water balance of the reach and its HRU, as depths over the HRU.
    auto to_mmh = [&](const Num& x) { return area_km2 > Num(0) ? x / (area_km2 * kToCms) : Num(0.0); };
    Num upstream_mmh = to_mmh(upstream_in);
    Num external_mmh = to_mmh(external_in);
    Num outflow_mmh = to_mmh(outflow);
    Num drouting_mmh = to_mmh(dS);
    Num bal = ((p + upstream_mmh) + external_mmh) -
              (((((outflow_mmh + h.et) + h.total_dsoil) + h.total_dgw) + h.total_dssr) + drouting_mmh);

    // HRU series record of the reach's name.
    Ref name = chan.need_obj(k_name);
    PyObject* rec = PyDict_GetItemWithError(hru_records_.get(), name.get());  // borrowed
    if (!rec) {
        if (PyErr_Occurred()) throw PyErrorSet{};
        Ref fresh = Ref::steal(PyDict_New());
        for (Key* k : {&s_ts, &s_q, &s_et, &s_dsoil, &s_dgw, &s_dssr, &s_outflow}) {
            Ref l = Ref::steal(PyList_New(0));
            check_rc(PyDict_SetItem(fresh.get(), k->get(), l.get()));
        }
        check_rc(PyDict_SetItem(hru_records_.get(), name.get(), fresh.get()));
        rec = fresh.get();  // now owned by hru_records
    }
    auto append = [&](Key& k, const Ref& o) { check_rc(PyList_Append(PyDict_GetItem(rec, k.get()), o.get())); };
    append(s_ts, Ref::borrow(ts));
    append(s_q, h.total_q.to_py());
    append(s_et, h.et.to_py());
    append(s_dsoil, h.total_dsoil.to_py());
    append(s_dgw, h.total_dgw.to_py());
    append(s_dssr, h.total_dssr.to_py());
    append(s_outflow, outflow.to_py());

    // Soil water at the end of the step over its capacity.
    Num sm_max = hru.get(k_soil_moist_max, Num(0.0));
    Num soil_moist_pct = sm_max > Num(0) ? hru.need(k_initial_water_content) / sm_max : Num(0.0);

    Ref res = Ref::steal(PyDict_New());
    auto put = [&](Key& k, PyObject* o) { check_rc(PyDict_SetItem(res.get(), k.get(), o)); };
    Ref name2 = chan.need_obj(k_name);
    put(r_name, name2.get());
    put(r_precip, p.to_py().get());
    put(r_upstream_in, upstream_in.to_py().get());
    put(r_external_in, external_in.to_py().get());
    put(r_q_local, h.total_q.to_py().get());
    put(r_et, h.et.to_py().get());
    put(r_dsoil, h.total_dsoil.to_py().get());
    put(r_dgw, h.total_dgw.to_py().get());
    put(r_dssr, h.total_dssr.to_py().get());
    put(r_surface_runoff, h.surface_runoff.to_py().get());
    put(r_baseflow, h.baseflow.to_py().get());
    put(r_ssr_outflow, h.ssr_outflow.to_py().get());
    put(r_drouting, dS.to_py().get());
    put(r_outflow, outflow.to_py().get());
    put(r_bal, bal.to_py().get());
    put(r_fenhong, fenhong_val.to_py().get());
    put(r_soil_moist_pct, soil_moist_pct.to_py().get());
    put(r_area, hru.need_obj(k_hru_area).get());
    check_rc(PyObject_SetItem(step, cid, res.get()));

    // Report: label and column of the first reach, columns of the others,
    // and after the last reach the balance summary of the step.
    std::string line;
    Ref first = item_at(a_.topo_order, 0);
    if (py_eq(cid, first.get())) {
        std::string label;
        if (PyObject_HasAttr(ts, a_strftime.get())) {
            Ref s = call(Ref::steal(PyObject_GetAttr(ts, a_strftime.get())).get(),
                         {Ref::steal(PyUnicode_FromString("%Y-%m-%d %H:%M")).get()});
            label = str_of(s.get());
        } else {
            label = str_of(ts);
        }
        line = ljust(label, kTsWidth);
    }
    line += format_fixed_12_3(outflow);
    line_ += line;
    Ref last = item_at(a_.topo_order, -1);
    if (py_eq(cid, last.get())) {
        std::string summary = "   平衡: ";
        bool firstitem = true;
        Ref it = Ref::steal(PyObject_GetIter(a_.topo_order));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref c = Ref::steal(raw);
            Ref cn = Record(item(a_.chan_db, c.get()).get()).need_obj(k_name);
            Ref rr = item(step, c.get());
            Num b = Num::from(Record(rr.get()).need_obj(r_bal).get());
            Num mag = b.is_float() ? Num(std::fabs(b.dbl()))
                                   : Num::steal(PyNumber_Absolute(b.to_py().get()));
            if (!firstitem) summary += "  ";
            firstitem = false;
            summary += format_obj(cn.get(), "") + "=" + format_sci_signed(b);
            if (!(mag < Num(1e-06))) summary += " [WARN]";
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
        line_ += summary + "\n";
        flush_line();
    }
}

void Simulation::flush_line() {
    std::string text;
    text.swap(line_);
    report_write(text);
}

void Simulation::run_step(Py_ssize_t i, PyObject* ts) {
    Ref step = Ref::steal(PyDict_New());
    cur_pet_ = step_pet(i, ts);
    try {
        Ref it = Ref::steal(PyObject_GetIter(a_.topo_order));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref cid = Ref::steal(raw);
            reach_step(i, ts, cid.get(), step.get());
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    } catch (...) {
        // What the reaches before the failure reported is written out
        // before the error propagates.
        if (!line_.empty()) {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            try {
                flush_line();
            } catch (const PyErrorSet&) {
                PyErr_Clear();
            }
            PyErr_Restore(type, value, tb);
        }
        throw;
    }
    if (!line_.empty()) flush_line();
    Ref rec = Ref::steal(PyDict_New());
    check_rc(PyDict_SetItem(rec.get(), r_timestamp.get(), ts));
    check_rc(PyDict_SetItem(rec.get(), r_steps.get(), step.get()));
    check_rc(PyList_Append(records_.get(), rec.get()));
}

Ref Simulation::run() {
    settle_pet_method();
    build_reach_state();
    check_reservoir_observations();
    hru_records_ = Ref::steal(PyDict_New());
    records_ = Ref::steal(PyList_New(0));
    n_steps_ = length(a_.timestamps);
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    builtin_sum_ = Ref::steal(PyObject_GetAttrString(builtins.get(), "sum"));
    print_header();

    Ref it = Ref::steal(PyObject_GetIter(a_.timestamps));
    Py_ssize_t i = 0;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref ts = Ref::steal(raw);
        run_step(i++, ts.get());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    report_write("=== 模拟结束 ===\n");
    return make_tuple(records_, hru_records_);
}

}  // namespace

Ref simulate(const SimulateArgs& a) { return Simulation(a).run(); }

}  // namespace qm
