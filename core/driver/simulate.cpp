// simulate: run set-up, the hourly time loop, the Python side of the reach
// step (the computation itself is reach.hpp), and the result objects and
// run report of every reach.
#include "driver/simulate.hpp"

#include "driver/context.hpp"
#include "driver/pyseq.hpp"
#include "driver/quantities.hpp"
#include "driver/report.hpp"
#include "py/record.hpp"
#include "routing/routing.hpp"
#include "runoff/hru_balance.hpp"
#include "runoff/pet.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

// Global-record fields.
Key k_hamon_coef_monthly{"hamon_coef_monthly"}, k_hamon_coef{"hamon_coef"}, k_tavg_c{"tavg_c"},
    k_epan_depth_monthly{"epan_depth_monthly"}, k_epan_coef_monthly{"epan_coef_monthly"};
// Channel-record fields.
Key k_chan_ndx{"chan_ndx"}, k_chan_type{"chan_type"}, k_chan_res_obs{"chan_res_obs"}, k_name{"name"},
    k_hru{"hru"}, k_upstream{"upstream"}, k_source_refs{"source_refs"}, k_lateral_hrus{"lateral_hrus"};
// HRU fields read by the driver.
Key k_hru_psta{"hru_psta"}, k_hru_area{"hru_area"}, k_hru_id{"hru_id"};
// Result keys: of a step record, of a reach result (its name, then every
// quantity) and of an HRU series record (the time, then the quantities it
// shares with the reach result).
Key r_timestamp{"timestamp"}, r_steps{"steps"}, r_name{"name"};
// Built from the same list as s_quantities, so an index q names the same quantity in both arrays
// and in quantities::kTable.
Key r_quantities[quantities::kCount] = {
#define QM_RESULT_KEY(name, member, series_key, unit, text) Key(#name),
    QM_QUANTITIES(QM_RESULT_KEY)
#undef QM_RESULT_KEY
};
Key s_ts{"ts"};
// A quantity without a series key still takes a slot, which keeps the indices aligned; the code
// that uses this array tests series_key first.
Key s_quantities[quantities::kCount] = {
#define QM_SERIES_KEY(name, member, series_key, unit, text) Key(series_key ? series_key : ""),
    QM_QUANTITIES(QM_SERIES_KEY)
#undef QM_SERIES_KEY
};
Key a_month{"month"}, a_strftime{"strftime"}, a_warn{"warn"}, a_warnings{"warnings"},
    a_layer_full_warning{"LayerFullWarning"};

const Num kDtHour = 1;  // the step length, hours (the integer 1)

// Default of list fields that are absent (`source_refs`, `lateral_hrus`):
// iterating it yields nothing, like the empty list it stands for.
PyObject* empty_tuple() {
    // Made on the first call and held for the rest of the process, so callers get a borrowed
    // reference and must not release it.
    static PyObject* t = check(PyTuple_New(0));
    return t;
}

bool eq_int(const Num& v, long long code) { return v == Num(code); }

// `a == b` for reach ids; the very same exact str or int is equal to itself
// without asking the interpreter.
bool same_id(PyObject* a, PyObject* b) {
    // The shortcut is limited to exact str and int because other types may define an equality
    // under which an object differs from itself, as a float NaN does.
    if (a == b && (PyUnicode_CheckExact(a) || PyLong_CheckExact(a))) return true;
    return py_eq(a, b);
}

// `a != b` for HRU ids, with the same shortcut.
bool differ(PyObject* a, PyObject* b) {
    if (a == b && (PyUnicode_CheckExact(a) || PyLong_CheckExact(a))) return false;
    return py_ne(a, b);
}

}  // namespace

// Finds the reach's position through index_of_ and returns a reference into state_. That vector
// grows only in the first pass of build_reach_state, so references taken after that pass stay
// valid during the run.
PyReach& Simulation::state_of(PyObject* cid) {
    Ref pos = item(index_of_.get(), cid);
    return state_[static_cast<size_t>(PyLong_AsSsize_t(pos.get()))];
}

// Settles the PET method once, before the time loop, so that step_pet only has to test flags. When
// neither hamon_ nor pet_series_ is set, step_pet takes the epan branch.
void Simulation::settle_pet_method() {
    Record g(a_.g);
    Ref hamon = Ref::steal(PyUnicode_FromString("hamon"));
    Ref epan = Ref::steal(PyUnicode_FromString("epan"));
    Ref series = Ref::steal(PyUnicode_FromString("series"));
    if (py_eq(a_.pet_method, hamon.get())) {
        hamon_ = true;
        hamon_monthly_ = g.get_obj(k_hamon_coef_monthly, nullptr);
        // Without a monthly table the single coefficient, 0.1651 by default, is repeated twelve
        // times, so step_pet can index by month in both cases.
        if (hamon_monthly_.get() == Py_None) {
            Ref coef = g.get(k_hamon_coef, Num(0.1651)).to_py();
            hamon_monthly_ = Ref::steal(PyList_New(12));
            // PyList_SetItem takes over a reference, so each slot is given one of its own; passing
            // coef itself twelve times would release it too often.
            for (Py_ssize_t m = 0; m < 12; ++m) PyList_SetItem(hamon_monthly_.get(), m, Ref(coef).release());
        }
        // Step temperatures are used only when both series are truthy and tmax has entries;
        // otherwise the constant tavg_c, 15.0 by default, serves the whole run.
        if (truthy(a_.tmax_by_step) && truthy(a_.tmin_by_step))
            use_step_temp_ = length(a_.tmax_by_step) > 0;
        fallback_tavg_ = g.get(k_tavg_c, Num(15.0));
    } else if (py_eq(a_.pet_method, epan.get())) {
        epan_depth_monthly_ = g.get_obj(k_epan_depth_monthly, nullptr);
        epan_coef_monthly_ = g.get_obj(k_epan_coef_monthly, nullptr);
        // Both monthly tables are needed, and the check happens during set-up, so a missing one
        // stops the run before the header is printed.
        if (epan_depth_monthly_.get() == Py_None || epan_coef_monthly_.get() == Py_None) {
            Ref msg = Ref::steal(PyUnicode_FromString(
                "nmonths 段缺少 epan_depth 或 epan_coef 列，无法用蒸发皿法计算潜在蒸散"));
            Ref args = Ref::steal(PyTuple_Pack(1, msg.get()));
            raise_obj(PyExc_KeyError, args.get());
        }
    } else if (py_eq(a_.pet_method, series.get())) {
        pet_series_ = true;
    } else {
        // The repr keeps the quotes of a string, which makes stray spaces or a value of another
        // type visible in the message.
        std::string msg = "未知 pet_method: " + repr_of(a_.pet_method) + "（应为 'hamon'、'epan' 或 'series'）";
        raise(PyExc_ValueError, msg.c_str());
    }
}

// Walks the channel table three times. The first pass must finish before the others start, since
// they reach the entries through state_of and an append to state_ could move them.
void Simulation::build_reach_state() {
    // Every key of the channel table gets its state, routed or not; its
    // numbers start at 0.0, then every profile part is made, then every
    // history part.
    index_of_ = Ref::steal(PyDict_New());
    Ref it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        // The position is taken before the append, so the first reach gets 0 and the number is the
        // index of the entry added just below.
        Ref pos = Ref::steal(PyLong_FromSize_t(state_.size()));
        check_rc(PyDict_SetItem(index_of_.get(), cid.get(), pos.get()));
        state_.emplace_back();
    }
    // PyIter_Next returns null both at the end and on failure, so the pending error has to be
    // tested after the loop; the other iterator loops here follow the same pattern.
    if (PyErr_Occurred()) throw PyErrorSet{};
    // Profiles (the kinematic wave's node areas): max(1, int(chan_ndx)) + 1 zeros.
    it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan = item(a_.chan_db, cid.get());
        Num ndx = py_int(Record(chan.get()).get(k_chan_ndx, Num(1)));
        // A chan_ndx of 10 gives 11 nodes, and 0 or a negative value gives 2, so a profile has at
        // least two nodes.
        Num n = py_max(Num(1), ndx) + 1;
        Py_ssize_t nodes = PyLong_AsSsize_t(n.to_py().get());
        // PyLong_AsSsize_t reports failure as -1 with an error set; a chan_ndx too large for
        // Py_ssize_t ends here instead of reaching PyList_New.
        if (nodes == -1 && PyErr_Occurred()) throw PyErrorSet{};
        // each_part calls the lambda with a tag for the kind of each routing part, and the
        // constexpr test picks the profiles at compile time; parts of other kinds are left alone
        // in this pass.
        PyRouting::each_part(state_of(cid.get()).routing, [&](auto kind, const char*, auto& part) {
            if constexpr (std::is_same_v<decltype(kind), state_parts::Profile>) {
                Ref A = Ref::steal(PyList_New(nodes));
                // PyList_New leaves its slots null, so they are all filled before the list is
                // stored where other code can read it.
                for (Py_ssize_t k = 0; k < nodes; ++k) PyList_SetItem(A.get(), k, check(PyFloat_FromDouble(0.0)));
                part = A;
            }
        });
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    // Histories (the lag's): a deque holding one 0.0, keeping at most
    // lag_history_length(chan_lag) values (2000 but for a longer lag).
    Ref collections = Ref::steal(PyImport_ImportModule("collections"));
    deque_ = Ref::steal(PyObject_GetAttrString(collections.get(), "deque"));
    it = Ref::steal(PyObject_GetIter(a_.chan_db));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan = item(a_.chan_db, cid.get());
        const size_t keep = lag_history_length(Record(chan.get()).get(reach_keys::chan_lag, Num(0.0)));
        PyRouting::each_part(state_of(cid.get()).routing, [&](auto kind, const char*, auto& part) {
            if constexpr (std::is_same_v<decltype(kind), state_parts::History>) {
                Ref seed = Ref::steal(PyList_New(1));
                PyList_SetItem(seed.get(), 0, check(PyFloat_FromDouble(0.0)));
                Ref maxlen = Ref::steal(PyLong_FromSize_t(keep));
                Ref args = Ref::steal(PyTuple_Pack(2, seed.get(), maxlen.get()));
                // This is deque([0.0], maxlen). Once the deque is full, a value added at one end
                // pushes one out at the other, so a long run does not make the history grow.
                part = Ref::steal(PyObject_Call(deque_.get(), args.get(), nullptr));
            }
        });
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
}

void Simulation::check_reservoir_observations() {
    // None is replaced by an empty dict here and below, so series_value and the check that follows
    // can look up columns without testing for None.
    resobs_ = a_.resobs_by_idx == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(a_.resobs_by_idx);
    fenhong_ = a_.fenhong_by_idx == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(a_.fenhong_by_idx);

    Ref missing = Ref::steal(PyList_New(0));
    Ref items = Ref::steal(PyObject_CallMethod(a_.chan_db, "items", nullptr));
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref pair = Ref::steal(raw);
        std::vector<Ref> kv = unpack(pair.get(), 2);
        Record chan(kv[1].get());
        // Only reaches whose own record holds this code are examined; an absent chan_type reads as
        // none and does not match.
        if (!eq_int(chan.get(k_chan_type, Num::none()), channel_types::first_code(channel_types::Routing::ObservedRelease)))
            continue;
        Num res_obs = chan.get(k_chan_res_obs, Num(0));
        // Columns are numbered from 1 in the channel record and from 0 in the mapping, so
        // chan_res_obs 3 is looked up under key 2. Zero or less means that no column is
        // configured, and nothing is reported.
        if (!(res_obs > Num(0))) continue;
        Ref key = (res_obs - 1).to_py();
        if (contains(resobs_.get(), key.get())) continue;
        // The ids are collected so that one warning names all the reaches concerned, rather than
        // one warning for each.
        check_rc(PyList_Append(missing.get(), kv[0].get()));
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    if (PyList_Size(missing.get()) == 0) return;

    Ref keys = Ref::steal(PySequence_List(resobs_.get()));
    // Sorting makes the message independent of the order in which the mapping was filled.
    check_rc(PyList_Sort(keys.get()));
    std::string msg = "河道(chan_resObs) " + str_of(missing.get()) +
                      " 配置了水库观测出流 (chan_type=12)，但降雨文件中缺少对应的 resObs[ ] 列（当前仅解析到 " +
                      str_of(keys.get()) + " 列），出流将全部按 0 处理。请检查数据文件是否漏写 resObs 列。";
    Ref warnings = item(module_dict(), a_warnings.get());
    Ref warn = Ref::steal(PyObject_GetAttr(warnings.get(), a_warn.get()));
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "strict"));
    // If the caller's filters turn warnings into errors, this call raises and the run stops in
    // set-up, before any output.
    call(warn.get(), {text.get()});
}

// Written in three pieces, so when the text of topo_order or a reach name fails, the pieces before
// it have already been printed.
void Simulation::print_header() {
    report_write("=== 河道拓扑级联模型（逐小时，共 " + std::to_string(n_steps_) + " 步，dt=" +
                 kDtHour.str() + "h）===\n");
    report_write("河道拓扑顺序: " + str_of(a_.topo_order) + "\n");
    report_write(column_header());
}

// Each name is left-aligned in 12 columns to stand above the 12-wide outflow of the step lines. A
// longer name is not cut and shifts the names after it. The rule below has kLabelWidth dashes plus
// 12 for each entry of topo_order, so three reaches add 36.
std::string Simulation::column_header() const {
    std::string cols = ljust("时刻", Simulation::kLabelWidth);
    Ref it = Ref::steal(PyObject_GetIter(a_.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref cid = Ref::steal(raw);
        Ref chan = item(a_.chan_db, cid.get());
        Ref name = Record(chan.get()).need_obj(k_name);
        cols += format_obj(name.get(), "<12");
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return cols + "\n" + std::string(static_cast<size_t>(Simulation::kLabelWidth + 12 * length(a_.topo_order)), '-') + "\n";
}

// Builds as one string the text that print_header writes in pieces; a change to the wording of
// either has to be made in both.
std::string Simulation::header() const {
    return "=== 河道拓扑级联模型（逐小时，共 " + std::to_string(n_steps_) + " 步，dt=" + kDtHour.str() +
           "h）===\n" + "河道拓扑顺序: " + str_of(a_.topo_order) + "\n" + column_header();
}

// Timestamps that offer strftime are printed in kTimeLabelFormat; others, such as plain strings,
// are printed as str() gives them.
std::string Simulation::step_label(PyObject* ts) {
    if (py_hasattr(ts, a_strftime.get())) {
        Ref s = call(Ref::steal(PyObject_GetAttr(ts, a_strftime.get())).get(),
                     {Ref::steal(PyUnicode_FromString(kTimeLabelFormat)).get()});
        return str_of(s.get());
    }
    return str_of(ts);
}

std::string Simulation::balance_item(PyObject* name, const Num& bal) {
    Num mag = balance_magnitude(bal);
    std::string item;
    balance_item_to(item, format_obj(name, ""), bal, mag);
    return item;
}

Num Simulation::balance_magnitude(const Num& bal) {
    // A float takes the direct path; any other number is left to Python's abs, so its own type
    // decides the result.
    return bal.is_float() ? Num(std::fabs(bal.dbl())) : Num::steal(PyNumber_Absolute(bal.to_py().get()));
}

void Simulation::balance_item_to(std::string& out, const std::string& name_text, const Num& bal, const Num& mag) {
    out += name_text;
    out += '=';
    out += format_sci_signed(bal);
    // The negated comparison also flags a NaN, which a test for mag >= 1e-06 would let pass. A
    // balance of -2.5e-05 prints as "=-2.50e-05 [WARN]", one of 3e-09 as "=+3.00e-09".
    if (!(mag < Num(1e-06))) out += " [WARN]";
}

const std::string& Simulation::name_text(size_t k, PyObject* name) {
    // The text of a name is format(name, ""); for an exact str that is the
    // str itself, which cannot change, so its text is kept while the same
    // object comes back at the same place of the summary.
    if (k >= names_.size()) names_.resize(k + 1);
    NameText& e = names_[k];
    if (e.name.get() != name || !PyUnicode_CheckExact(name)) {
        // The text is formatted before the name is stored, so a failure leaves the old pair intact
        // instead of matching the new name with the old text.
        e.text = format_obj(name, "");
        // The entry holds on to the name object, so its address cannot be reused by a different
        // string and pass the identity test above.
        e.name = Ref::borrow(name);
    }
    return e.text;
}

// Builds the key set on the first call. Copies inherit the key order, and setting a key that
// exists does not move it, so the reach results list their quantities in table order.
Ref Simulation::result_template() {
    if (!result_template_) {
        Ref t = Ref::steal(PyDict_New());
        check_rc(PyDict_SetItem(t.get(), r_name.get(), Py_None));
        for (Key& k : r_quantities) check_rc(PyDict_SetItem(t.get(), k.get(), Py_None));
        // Stored only once complete, so an error while filling it cannot leave a partial template
        // for later calls.
        result_template_ = t;
    }
    return result_template_;
}

// Computes the basin-wide PET of step i once for all reaches. The month is read before the method
// is looked at, so a timestamp without a month attribute raises under every method.
Num Simulation::step_pet(Py_ssize_t i, PyObject* ts) {
    Ref month = Ref::steal(PyObject_GetAttr(ts, a_month.get()));
    // Months run from 1 to 12 and the tables from 0, so July reads entry 6.
    Ref mi = (Num::from(month.get()) - 1).to_py();
    // With PET series the basin value is not used: PyEnv::pet reads the series of the HRU's gauge
    // instead.
    if (pet_series_) return 0.0;
    if (hamon_) {
        Num tavg_step = fallback_tavg_;
        if (use_step_temp_) {
            Ref tmax = item_at(a_.tmax_by_step, i);
            Ref tmin = item_at(a_.tmin_by_step, i);
            // The plain mean of the two extremes: 30 and 20 give 25.
            tavg_step = Num(0.5) * (Num::from(tmax.get()) + Num::from(tmin.get()));
        }
        Ref coef = Ref::steal(PyObject_GetItem(hamon_monthly_.get(), mi.get()));
        // An empty result means the callee has not been replaced, and the C++ function is called
        // directly. Otherwise the Python callable gets the original coefficient object, with the
        // step length as the keyword deltim.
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

// Gives the air temperature of step i. The source is settled on the first call and the value kept
// for the step, so the reaches of one step share a single read of the series.
Num Simulation::step_temperature(Py_ssize_t i) {
    if (!temp_settled_) {
        // The temperature settings of settle_pet_method cannot be used here, because they are
        // filled only under the hamon method.
        if (truthy(a_.tmax_by_step) && truthy(a_.tmin_by_step)) temp_from_series_ = length(a_.tmax_by_step) > 0;
        temp_fallback_ = Record(a_.g).get(k_tavg_c, Num(15.0));
        temp_settled_ = true;
    }
    if (temp_step_ != i) {
        if (temp_from_series_) {
            Ref tmax = item_at(a_.tmax_by_step, i);
            Ref tmin = item_at(a_.tmin_by_step, i);
            temp_ = Num(0.5) * (Num::from(tmax.get()) + Num::from(tmin.get()));
        } else {
            temp_ = temp_fallback_;
        }
        // Recorded last, so a read that fails is not taken for a finished one on the next call.
        temp_step_ = i;
    }
    return temp_;
}

// The Python side of a reach step: records, forcing and routing state are
// the caller's Python objects, read afresh at every step.
struct PyEnv {
    Simulation& sim;
    // Holds the channel and HRU records for the length of one reach step. The id is a borrowed
    // pointer, and state points into the simulation's state_. lats stays empty until each_lateral
    // fills it.
    struct Reach {
        PyObject* cid;
        Ref chan_obj, hru_obj, lats;
        PyReach* state;
    };

    Record chan(Reach& r) { return Record(r.chan_obj.get()); }
    Record hru(Reach& r) { return Record(r.hru_obj.get()); }
    Num precip(Reach& r, Py_ssize_t i) { return sim.precip_of(Record(r.hru_obj.get()), i); }
    Num pet(Reach& r, Py_ssize_t i, const Num& basin_pet) {
        // Under the series method the HRU's own gauge decides; otherwise the reaches share the
        // value that step_pet computed.
        return sim.pet_series_ ? sim.pet_of(Record(r.hru_obj.get()), i) : basin_pet;
    }
    Num upstream(Reach& r) { return sim.upstream_inflow(r.chan_obj.get()); }
    Num external(Reach& r, Py_ssize_t i) { return sim.external_inflow(Record(r.chan_obj.get()), i); }
    Num route_flag(Py_ssize_t i) { return sim.route_flag_of(i); }
    Num temperature(Py_ssize_t i) { return sim.step_temperature(i); }

    // Must run before each_lateral_area, which walks the list stored here. An entry is passed to f
    // only after its id has been compared with that of the reach's own HRU; a different id raises
    // ValueError.
    template <class F>
    void each_lateral(Reach& r, F&& f) {
        r.lats = Record(r.chan_obj.get()).get_obj(k_lateral_hrus, empty_tuple());
        Record hru(r.hru_obj.get());
        Ref it = Ref::steal(PyObject_GetIter(r.lats.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref lh_obj = Ref::steal(raw);
            Record lh(lh_obj.get());
            Ref lh_id = lh.need_obj(k_hru_id);
            // Read inside the loop, so a reach without lateral entries does not need an hru_id in
            // its HRU record.
            Ref own_id = hru.need_obj(k_hru_id);
            if (differ(lh_id.get(), own_id.get())) {
                std::string msg = "河道 " + str_of(r.cid) + " 的 lat_inflow=" + str_of(lh_id.get()) +
                                  " 指向了非自身 HRU；项目约定 lat_inflow 仅允许配置为自身序号";
                raise(PyExc_ValueError, msg.c_str());
            }
            f(lh);
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    template <class F>
    void each_lateral_area(Reach& r, F&& f) {
        // Starts a new iterator over the object that each_lateral stored, without repeating the id
        // check.
        Ref it = Ref::steal(PyObject_GetIter(r.lats.get()));
        while (PyObject* raw = PyIter_Next(it.get())) {
            Ref lh_obj = Ref::steal(raw);
            f(Record(lh_obj.get()));
        }
        if (PyErr_Occurred()) throw PyErrorSet{};
    }

    Num observed(Reach&, const Num& res_idx, Py_ssize_t i) { return sim.series_value(sim.resobs_.get(), res_idx, i); }
    Num diverted(Reach&, const Num& fidx, Py_ssize_t i) { return sim.series_value(sim.fenhong_.get(), fidx, i); }
    // append_series also fills shared_, which reach_step_body later puts into the reach result, so
    // this hook has to run during the computation of the same reach.
    void after_balance(Reach& r, const ReachOut& o) { sim.append_series(*r.state, r.chan_obj.get(), o); }
    void layer_full(Reach& r, Py_ssize_t, bool recovers) { sim.note_layer_full(r.hru_obj.get(), r.cid, recovers); }
};

// Remembers the first time an HRU's layer fills and ignores later ones, so an HRU gets at most one
// warning per run. HRUs are told apart by object identity, not by id.
void Simulation::note_layer_full(PyObject* hru, PyObject* reach, bool recovers) {
    for (const Filled& f : filled_)
        if (f.hru.get() == hru) return;
    filled_.push_back({Ref::borrow(hru), Ref::borrow(reach), Ref::borrow(cur_ts_), recovers});
}

// Issues the warnings noted during the run. run calls it after the closing report line, so a
// filter that turns a warning into an error cannot cut the report short.
void Simulation::warn_filled() {
    for (const Filled& f : filled_) {
        Ref hru_id = Record(f.hru.get()).get_obj(k_hru_id, nullptr);
        // An HRU record without an id passes null, and the message then names the reach instead.
        warn_layer_full(hru_id.get() == Py_None ? nullptr : hru_id.get(), f.reach.get(), step_label(f.ts.get()),
                        f.recovers);
    }
}

void warn_layer_full(PyObject* hru_id, PyObject* reach, const std::string& when, bool recovers) {
    const std::string who = hru_id ? "HRU " + str_of(hru_id) : "the HRU of reach " + str_of(reach);
    const std::string msg =
        recovers ? who + ": the infiltration layer is full at " + when +
                       ": until dry hours let it recover, all rain runs off as surface runoff and the soil takes in "
                       "no water; a shorter garto_recovery_h or a deeper layer_depth_m keeps room in the layer"
                 : who + ": the infiltration layer is full from " + when +
                       " on: all rain runs off as surface runoff from then on and the soil takes in no more water, "
                       "so evapotranspiration stops once the soil has dried; set garto_recovery_h in the [hru] "
                       "table (hours, for example 96 for a loam) to let the layer recover between storms";
    Ref cls = item(module_dict(), a_layer_full_warning.get());
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "strict"));
    // The warning is built as an object so that a handler can read the HRU, reach and time from
    // its attributes without parsing the message.
    Ref warning = call(cls.get(), {text.get()});
    Ref time = Ref::steal(PyUnicode_DecodeUTF8(when.data(), static_cast<Py_ssize_t>(when.size()), "strict"));
    check_rc(PyObject_SetAttrString(warning.get(), "hru", hru_id ? hru_id : Py_None));
    check_rc(PyObject_SetAttrString(warning.get(), "reach", reach));
    check_rc(PyObject_SetAttrString(warning.get(), "time", time.get()));
    Ref warnings = item(module_dict(), a_warnings.get());
    Ref warn = Ref::steal(PyObject_GetAttr(warnings.get(), a_warn.get()));
    // Given an instance, warnings.warn takes the category from its class, so filters on
    // LayerFullWarning apply.
    call(warn.get(), {warning.get()});
}

Num Simulation::precip_of(const Record& hru, Py_ssize_t i) {
    // Precipitation of the HRU's gauge; a gauge without a series gives 0.0.
    Ref psta = hru.need_obj(k_hru_psta);
    Ref series;
    // The exact-dict path avoids a general mapping call for each HRU and step. A subclass goes the
    // other way, since it may define its own lookup.
    if (PyDict_CheckExact(a_.precip)) {
        PyObject* v = PyDict_GetItemWithError(a_.precip, psta.get());
        // A null without an error means the gauge is missing; with one, the lookup itself failed,
        // for example on an unhashable key, and that must not read as zero rain.
        if (!v && PyErr_Occurred()) throw PyErrorSet{};
        if (!v) return 0.0;
        series = Ref::borrow(v);
    } else {
        if (!zeros_) {
            // Built on first need and kept, with one zero for each step so that any step index is
            // valid; it is the default series for mappings other than plain dicts.
            zeros_ = Ref::steal(PyList_New(n_steps_));
            for (Py_ssize_t k = 0; k < n_steps_; ++k) PyList_SetItem(zeros_.get(), k, check(PyFloat_FromDouble(0.0)));
        }
        series = mapping_get(a_.precip, psta.get(), zeros_.get());
    }
    return Num::from(item_at(series.get(), i).get());
}

Ref Simulation::pet_series_of(const Record& hru) {
    // The key of a gauge's PET series: "pet[" + str(hru_psta) + "]".
    Ref psta = hru.need_obj(k_hru_psta);
    Ref text = Ref::steal(check(PyObject_Str(psta.get())));
    Ref key = Ref::steal(check(PyUnicode_FromFormat("pet[%U]", text.get())));
    // A missing PET series is an error, unlike a missing precipitation series, which counts as
    // 0.0. Gauge 3 is looked up as "pet[3]".
    Ref series = mapping_get(a_.precip, key.get(), nullptr);
    if (series.get() == Py_None) {
        std::string msg = "pet_method 'series' reads the PET series " + str_of(key.get()) + " of gauge " +
                          repr_of(psta.get()) + ", which precip does not have";
        raise(PyExc_ValueError, msg.c_str());
    }
    return series;
}

Num Simulation::pet_of(const Record& hru, Py_ssize_t i) {
    Ref series = pet_series_of(hru);
    return Num::from(item_at(series.get(), i).get());
}

Num Simulation::upstream_inflow(PyObject* chan) {
    // sum(outflow of each upstream reach), from the integer 0, in list order.
    Ref ups = Record(chan).need_obj(k_upstream);
    // The first eight values stay in a fixed array on the stack, which spares the usual short list
    // a heap allocation.
    constexpr size_t kInline = 8;  // upstream lists longer than this are rare
    Num inline_vals[kInline];
    std::vector<Num> more;
    size_t n = 0;
    auto add = [&](PyObject* u) {
        // This is the outflow held in the upstream reach's state at this moment, so the result
        // depends on the order in which topo_order visits the reaches.
        const Num& v = state_of(u).routing.outflow;
        if (n < kInline) {
            inline_vals[n] = v;
        } else {
            // The ninth value moves the eight before it into the vector, so py_sum always gets one
            // contiguous run in list order.
            if (more.empty()) more.assign(inline_vals, inline_vals + kInline);
            more.push_back(v);
        }
        ++n;
    };
    if (PyList_CheckExact(ups.get())) {
        // As a list iterator walks an exact list: by position, the length
        // read again before each item (a lookup of an id may run Python
        // code that changes the list).
        for (Py_ssize_t k = 0; k < PyList_Size(ups.get()); ++k) add(Ref::borrow(PyList_GetItem(ups.get(), k)).get());
    } else {
        Ref it = Ref::steal(PyObject_GetIter(ups.get()));
        while (PyObject* raw = PyIter_Next(it.get())) add(Ref::steal(raw).get());
        if (PyErr_Occurred()) throw PyErrorSet{};
    }
    return n <= kInline ? py_sum(inline_vals, n) : py_sum(more.data(), n);
}

// Adds up the source series named by the reach's source_refs for step i, starting from 0.0, which
// is also the result when there are no sources.
Num Simulation::external_inflow(const Record& chan, Py_ssize_t i) {
    Num external_in = 0.0;
    if (a_.source_by_idx == Py_None || !truthy(a_.source_by_idx)) return external_in;
    Ref refs = chan.get_obj(k_source_refs, empty_tuple());
    Ref it = Ref::steal(PyObject_GetIter(refs.get()));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref sref = Ref::steal(raw);
        // References count from 1 and the mapping from 0, so a reference of 2 reads key 1.
        Ref key = (Num::from(sref.get()) - 1).to_py();
        Ref series = mapping_get(a_.source_by_idx, key.get(), nullptr);
        // A reference without a series adds nothing, and neither does a series that has already
        // ended, so source series may be shorter than the run.
        if (series.get() != Py_None && i < length(series.get()))
            external_in += Num::from(item_at(series.get(), i).get());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    return external_in;
}

// A missing flag series, or one that ends before step i, gives 1.
Num Simulation::route_flag_of(Py_ssize_t i) {
    if (a_.route_on_by_step != Py_None && i < length(a_.route_on_by_step))
        return Num::from(item_at(a_.route_on_by_step, i).get());
    return 1;
}

Num Simulation::series_value(PyObject* by_idx, const Num& col, Py_ssize_t i) {
    // Element i of the series of 1-based column `col` (0.0 past its end or
    // when the column is 0 or has no series).
    if (!col.truthy()) return 0.0;
    Ref key = (col - 1).to_py();
    if (!contains(by_idx, key.get())) return 0.0;
    Ref series = item(by_idx, key.get());
    return i < length(series.get()) ? Num::from(item_at(series.get(), i).get()) : Num(0.0);
}

// Appends the timestamp and the shared quantities of one reach to the lists under its name.
// Reaches with equal names find the same record and append to the same lists.
void Simulation::append_series(PyReach& st, PyObject* chan, const ReachOut& o) {
    // HRU series record of the reach's name.
    Ref name = Record(chan).need_obj(k_name);
    // While the name is the same object, the list pointers found earlier are reused; a different
    // object, even an equal string, causes a new lookup.
    if (name.get() != st.series_name.get()) {
        PyObject* rec = PyDict_GetItemWithError(hru_records_.get(), name.get());  // borrowed
        if (!rec) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            Ref fresh = Ref::steal(PyDict_New());
            // The index -1 stands for the timestamp list, which puts it first in a new record,
            // ahead of the quantities that have a series key.
            for (int q = -1; q < quantities::kCount; ++q) {
                if (q >= 0 && !quantities::kTable[q].series_key) continue;
                Ref l = Ref::steal(PyList_New(0));
                check_rc(PyDict_SetItem(fresh.get(), (q < 0 ? s_ts : s_quantities[q]).get(), l.get()));
            }
            check_rc(PyDict_SetItem(hru_records_.get(), name.get(), fresh.get()));
            rec = fresh.get();  // now owned by hru_records
        }
        // Kept alive by hru_records.
        st.series[0] = PyDict_GetItem(rec, s_ts.get());
        // k advances only for quantities with a series key, so they are packed into slots 1 and up
        // in table order, slot 0 being the timestamps.
        for (int q = 0, k = 1; q < quantities::kCount; ++q)
            if (quantities::kTable[q].series_key) st.series[k++] = PyDict_GetItem(rec, s_quantities[q].get());
        st.series_name = name;
    }
    // One object per value, shared with the reach result.
    for (int q = 0, k = 0; q < quantities::kCount; ++q)
        if (quantities::kTable[q].series_key) shared_[k++] = reach_quantity(o, q).to_py();
    check_rc(PyList_Append(st.series[0], cur_ts_));
    for (int k = 0; k < quantities::kShared; ++k) check_rc(PyList_Append(st.series[k + 1], shared_[k].get()));
}

// One reach in one step, then its reach result and its part of the report.
void Simulation::reach_step(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step) {
    // A Python error from any part of the reach's work is given the reach, the step and the time
    // before it travels on to run_step.
    try {
        reach_step_body(i, ts, cid, step);
    } catch (const PyErrorSet&) {
        attach_run_context(cid, a_.chan_db, i, ts);
        throw;
    }
}

void Simulation::reach_step_body(Py_ssize_t i, PyObject* ts, PyObject* cid, PyObject* step) {
    PyEnv env{*this};
    PyEnv::Reach r{cid, item(a_.chan_db, cid), Ref(), Ref(), nullptr};
    r.hru_obj = Record(r.chan_obj.get()).need_obj(k_hru);
    ReachOut o;
    // The reach's state entry exists for every key of the channel table.
    r.state = &state_of(cid);
    // Calls back into env for its inputs and leaves the results in o. It must come before the
    // result dict is built, which reads both o and the shared_ values stored by after_balance.
    reach_compute(env, r, r.state->routing, i, cur_pet_, chan_type_default_, o);
    Record chan(r.chan_obj.get());
    Record hru(r.hru_obj.get());

    // The reach result: a copy of the template of its keys (sized for them
    // once, in their order), whose values are then set in place: the
    // quantities shared with the HRU series record as the same objects, the
    // area as the HRU record holds it now, every other a new object.
    Ref res = Ref::steal(PyDict_Copy(result_template().get()));
    auto put = [&](Key& k, const Ref& v) { check_rc(PyDict_SetItem(res.get(), k.get(), v.get())); };
    put(r_name, chan.need_obj(k_name));
    // shared counts the quantities with a series key in the same order in which append_series
    // filled shared_, so the two loops must keep the same test.
    for (int q = 0, shared = 0; q < quantities::kCount; ++q) {
        if (quantities::kTable[q].series_key) put(r_quantities[q], shared_[shared++]);
        else if (q == quantities::area) put(r_quantities[q], hru.need_obj(k_hru_area));
        else put(r_quantities[q], reach_quantity(o, q).to_py());
    }
    // Stored before the report part, because balance_summary reads the last reach's balance back
    // from step as well.
    check_rc(PyObject_SetItem(step, cid, res.get()));

    // Report: label and column of the first reach, columns of the others,
    // and after the last reach the balance summary of the step. A piece
    // that fails leaves nothing of itself in the line, so what is written
    // out before the error is what the pieces before it printed.
    Ref first = item_at(a_.topo_order, 0);
    size_t mark = line_.size();
    try {
        // Only the first reach of topo_order opens the line with the time label, padded to the
        // width that the column header uses.
        if (same_id(cid, first.get())) line_ += ljust(step_label(ts), Simulation::kLabelWidth);
        line_ += format_fixed_12_3(o.outflow);
    } catch (...) {
        line_.resize(mark);
        throw;
    }
    Ref last = item_at(a_.topo_order, -1);
    if (!same_id(cid, last.get())) return;
    mark = line_.size();
    try {
        balance_summary(step);
    } catch (...) {
        line_.resize(mark);
        throw;
    }
    flush_line();
}

// Takes the balances from the stored results rather than from the current ReachOut, since the line
// covers all the reaches of the step.
void Simulation::balance_summary(PyObject* step) {
    BalanceSummary summary(line_);
    size_t k = 0;
    Ref it = Ref::steal(PyObject_GetIter(a_.topo_order));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref c = Ref::steal(raw);
        Ref cn = Record(item(a_.chan_db, c.get()).get()).need_obj(k_name);
        Ref rr = item(step, c.get());
        Num b = Num::from(Record(rr.get()).need_obj(r_quantities[quantities::bal]).get());
        std::string& line = summary.next();
        Num mag = balance_magnitude(b);
        // k follows the position in topo_order, which lets name_text find the same name in the
        // same slot at the next step.
        balance_item_to(line, name_text(k++, cn.get()), b, mag);
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    summary.close();
}

void Simulation::flush_line() {
    std::string text;
    // The line is emptied before the write, so if the write fails, the handler in run_step finds
    // nothing left and does not print the text twice.
    text.swap(line_);
    report_write(text);
}

void Simulation::run_step(Py_ssize_t i, PyObject* ts) {
    Ref step = Ref::steal(PyDict_New());
    // A borrowed pointer, valid because run holds the timestamp until this step returns;
    // append_series and note_layer_full read it.
    cur_ts_ = ts;
    try {
        cur_pet_ = step_pet(i, ts);
    } catch (const PyErrorSet&) {
        // No reach is being worked on yet, so the context carries only the step and the time.
        attach_run_context(nullptr, nullptr, i, ts);
        throw;
    }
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
            std::string text;
            text.swap(line_);
            report_write_pending(text);
        }
        throw;
    }
    // Normally the last reach has already written the line; text still here is written now so that
    // it does not carry over into the next step.
    if (!line_.empty()) flush_line();
    // The step record is added only after all reaches have succeeded, so a failed step leaves no
    // entry in records_.
    Ref rec = Ref::steal(PyDict_New());
    check_rc(PyDict_SetItem(rec.get(), r_timestamp.get(), ts));
    check_rc(PyDict_SetItem(rec.get(), r_steps.get(), step.get()));
    check_rc(PyList_Append(records_.get(), rec.get()));
}

// Settles all that the time loop relies on. build_reach_state must come before the first state_of,
// and n_steps_ before the header and the zero series that use it.
void Simulation::setup() {
    chan_type_default_ = Num::from(a_.chan_type);
    settle_pet_method();
    build_reach_state();
    check_reservoir_observations();
    hru_records_ = Ref::steal(PyDict_New());
    records_ = Ref::steal(PyList_New(0));
    n_steps_ = length(a_.timestamps);
}

// Gives one count per channel-table entry, in table order. It needs the lists that
// build_reach_state creates, so set-up has to come first.
std::vector<Py_ssize_t> Simulation::node_counts() const {
    std::vector<Py_ssize_t> n;
    for (const PyReach& r : state_) n.push_back(PyList_Size(r.routing.node_areas.get()));
    return n;
}

// Runs set-up, header, steps, closing line and warnings in that order, then returns the step
// records and the HRU series. An error in a step skips the closing line and the layer warnings.
Ref Simulation::run() {
    setup();
    print_header();

    Ref it = Ref::steal(PyObject_GetIter(a_.timestamps));
    Py_ssize_t i = 0;
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref ts = Ref::steal(raw);
        // i counts the timestamps from 0 and is the index into the forcing series, so these must
        // be in the same order as the timestamps.
        run_step(i++, ts.get());
    }
    if (PyErr_Occurred()) throw PyErrorSet{};
    report_end();
    warn_filled();
    return make_tuple(records_, hru_records_);
}

FixedSignature<13> simulate_signature(const char* name) {
    // The nine defaults belong to the last nine names, so g, chan_db, topo_order and precip must
    // be given; pet_method falls back to "epan" and chan_type to 9.
    return FixedSignature<13>{name,
                     {"g", "chan_db", "topo_order", "precip", "timestamps", "tmax_by_step", "tmin_by_step",
                      "pet_method", "source_by_idx", "resobs_by_idx", "fenhong_by_idx", "chan_type",
                      "route_on_by_step"},
                     {Default::none(), Default::none(), Default::none(), Default::str("epan"), Default::none(),
                      Default::none(), Default::none(), Default::integer(9), Default::none()}};
}

// A new Simulation for each call means that routing state and cached values do not carry over from
// one run to the next.
Ref simulate(const SimulateArgs& a) { return Simulation(a).run(); }

QM_END_NAMESPACE
