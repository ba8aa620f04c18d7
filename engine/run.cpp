// The array engine's run: a run starts from the prepared records (or from
// a state), applies parameter overrides and steps the network with the very
// reach computation that simulate uses, on the plain-double path when it
// can and over Num otherwise; while it runs no Python object is made or
// read, and only the requested quantities are kept, as float64 arrays of
// steps x reaches.
#include "engine/basin.hpp"

#include "driver/context.hpp"
#include "driver/quantities.hpp"
#include "driver/report.hpp"
#include "exports.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

Key k_chan_res_obs{"chan_res_obs"}, k_chan_fenhong{"chan_fenhong"};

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
    std::vector<HeldRouting>& st;
    std::vector<Num> up;  // scratch for the upstream sum

    Record chan(Visit& v) { return Record(chans[v.chan]); }
    Record hru(Visit& v) { return Record(hrus[v.hru]); }
    Num precip(Visit& v, Py_ssize_t i) { return v.precip ? (*v.precip)[static_cast<size_t>(i)] : Num(0.0); }
    Num pet(Visit& v, Py_ssize_t i, const Num& basin_pet) {
        return v.pet ? (*v.pet)[static_cast<size_t>(i)] : basin_pet;
    }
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
    Num temperature(Py_ssize_t i) {
        if (static_cast<size_t>(i) >= b.temps.size())
            raise(PyExc_ValueError,
                  "an HRU has a snow store (snow_ddf), and the air temperature of the basin's steps could not "
                  "be formed when it was prepared (tmax_by_step and tmin_by_step, or tavg_c)");
        return b.temps[static_cast<size_t>(i)];
    }
    template <class F>
    void each_lateral(Visit& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    template <class F>
    void each_lateral_area(Visit& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    static Num at(const std::vector<Num>* s, Py_ssize_t i) {
        return (s && i < static_cast<Py_ssize_t>(s->size())) ? (*s)[static_cast<size_t>(i)] : Num(0.0);
    }
    Num observed(Visit& v, const Num&, Py_ssize_t i) { return at(v.observed, i); }
    Num diverted(Visit& v, const Num&, Py_ssize_t i) { return at(v.diverted, i); }
    void after_balance(Visit&, const ReachOut&) {}
    FilledLayers& filled;
    void layer_full(Visit& v, Py_ssize_t i, bool recovers) { filled.note(i, v.hru, v.col, recovers); }
};

// The type datetime.datetime.

}  // namespace

// The warnings of a run whose HRUs filled their infiltration layer, in step
// order: each HRU named by its id (or its reach), the step by its time label.
void warn_filled(const Basin& b, const FilledLayers& filled) {
    for (const FilledLayers::Event& e : filled.events) {
        PyObject* hru_id = PyDict_GetItemString(b.hru_objs[e.hru].get(), "hru_id");  // borrowed or NULL
        if (hru_id == Py_None) hru_id = nullptr;
        const size_t k = static_cast<size_t>(e.step);
        const std::string when = b.labels_from_times ? Simulation::step_label(b.times[k].get()) : b.labels[k];
        warn_layer_full(hru_id, b.col_ids[e.col].get(), when, e.recovers);
    }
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

bool has_overrides(PyObject* overrides) {
    if (overrides == Py_None) return false;
    const Py_ssize_t n = PyObject_Length(overrides);
    if (n < 0) {
        PyErr_Clear();  // no length: its items are read as they come
        return true;
    }
    return n > 0;
}

EndRecords& EndRecords::num() {
    if (num_made) return *this;
    hrus = *num_base;
    for (size_t k = 0; k < hrus.size(); ++k) plain_write_back(plain->hrus[k], hrus[k]);
    reaches.resize(plain->reaches.size());
    for (size_t k = 0; k < reaches.size(); ++k) routing_io::from_plain(plain->reaches[k], reaches[k]);
    num_made = true;
    return *this;
}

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
        if (!is_plain_value(value)) not_fast("the override of '" + name + "' is a " + type_name(f[2].get()));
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

namespace {

// The quantity names as interned strings, made once for the process (the
// names a caller passes are most often these very objects) and never
// released (no destructor may run after the interpreter is gone).
const std::vector<Ref>& quantity_names() {
    static const std::vector<Ref>& names = *[] {
        auto* v = new std::vector<Ref>;
        for (int k = 0; k < quantities::kAll; ++k)
            v->push_back(Ref::steal(check(PyUnicode_InternFromString(quantities::kTable[k].name))));
        return v;
    }();
    return names;
}

}  // namespace

// The quantities to keep, as indices of the quantity table.
std::vector<int> wanted_of(PyObject* quantities) {
    const std::vector<Ref>& names = quantity_names();
    std::vector<int> wanted;
    Ref it = Ref::steal(PyObject_GetIter(quantities));
    while (PyObject* raw = PyIter_Next(it.get())) {
        Ref q = Ref::steal(raw);
        int found = -1;
        for (int k = 0; found < 0 && k < quantities::kAll; ++k)
            if (q.get() == names[static_cast<size_t>(k)].get()) found = k;
        for (int k = 0; found < 0 && k < quantities::kAll; ++k)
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

namespace {

// The steps of a run: [start, start + steps), from a state or from the beginning.
struct RunSpan {
    EndRecords* from = nullptr;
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

// Result arrays, steps x columns of float64, in bytearrays.
struct ResultArrays {
    std::vector<Ref> arrays;
    std::vector<double*> out;

    size_t cells = 0;

    ResultArrays(size_t cells_, size_t count) : cells(cells_) {
        for (size_t k = 0; k < count; ++k) {
            arrays.push_back(
                Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cells * 8))));
            out.push_back(reinterpret_cast<double*>(PyByteArray_AsString(arrays.back().get())));
        }
    }
    void zero() {
        for (double* a : out) std::fill(a, a + cells, 0.0);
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
void num_run(const Basin& b, std::vector<Slots>& chans, std::vector<Slots>& hrus, std::vector<HeldRouting>& rs,
             std::vector<Visit>& visits, const RunSpan& span, const std::vector<int>& wanted,
             const std::vector<double*>& out, bool report, FilledLayers& filled, bool totals) {
    hold_num_series(b);
    CEnv env{b, chans, hrus, rs, {}, filled};
    ReachOut o;
    o.keep_held = wants_held(wanted);
    std::vector<Num> bal(b.n_cols);
    std::string line;
    try {
        Callee::Direct direct;
        for (Py_ssize_t i = span.start; i < span.start + span.steps; ++i) {
            // Ctrl-C (and other signals) are honoured between steps.
            if ((i & 255) == 255 && PyErr_CheckSignals() < 0) throw PyErrorSet{};
            const Num& pet = b.pet[static_cast<size_t>(i)];
            const size_t row = totals ? 0 : static_cast<size_t>(i - span.start) * b.n_cols;
            for (size_t vi = 0; vi < visits.size(); ++vi) {
                Visit& v = visits[vi];
                try {
                    reach_compute(env, v, rs[v.st], i, pet, b.chan_type_default, o);
                } catch (const PyErrorSet&) {
                    attach_run_context_named(b.col_ids[v.col].get(), b.visit_names[vi].get(), i,
                                             b.times[static_cast<size_t>(i)].get());
                    throw;
                }
                for (size_t k = 0; k < wanted.size(); ++k) {
                    double& cell = out[k][row + v.col];
                    const double x = as_double(reach_quantity(o, wanted[k]));
                    cell = (totals && wanted[k] != quantities::chan_held) ? cell + x : x;
                }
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
               bool report, PyObject* state, Py_ssize_t start, Py_ssize_t steps, bool /*keep_state*/,
               bool totals) {
    const Basin& b = *basin_of(capsule);
    require_own_functions();
    if (report && b.report_unsupported)
        not_fast("the run report of this topological order (a repeated reach id) cannot be produced");
    const RunSpan span = run_span(b, capsule, state, start, steps);
    const std::vector<int> wanted = wanted_of(quantities);

    ResultArrays res((totals ? 1 : static_cast<size_t>(span.steps)) * b.n_cols, wanted.size());
    if (totals) res.zero();
    auto end = std::make_unique<EndRecords>();
    end->basin = Ref::borrow(capsule);
    end->next_step = span.start + span.steps;
    end->routing = true;

    // The HRU records the run starts from: a plain state's as they are, else
    // as Num (the prepared ones or a state's) with the run's overrides.
    const bool hru_over = has_overrides(hru_overrides), chan_over = has_overrides(chan_overrides);
    const bool from_plain = span.from && !span.from->num_made && !hru_over;
    std::shared_ptr<const std::vector<Slots>> base;
    if (from_plain) {
        base = span.from->num_base;
    } else if (!span.from && !hru_over) {
        base = std::shared_ptr<const std::vector<Slots>>(std::shared_ptr<const void>(), &b.hrus);  // the basin outlives its states
    } else {
        auto own = std::make_shared<std::vector<Slots>>(span.from ? span.from->num().hrus : b.hrus);
        apply_overrides(*own, hru_overrides, true);
        base = std::move(own);
    }
    std::vector<Slots> chans;
    std::vector<Visit> visits;
    if (chan_over) {
        chans = b.chans;
        apply_overrides(chans, chan_overrides, false);
        visits = run_visits(b, chans);
    }

    // Plain-double path (engine/plain.hpp) when the run allows it, for any
    // span of steps and from any state; else the Num loop. Either keeps the
    // routing state at the end.
    PlainInputs<Visit> in;
    in.chans = chan_over ? &chans : &b.chans;
    in.visits = chan_over ? &visits : &b.prepared_visits;
    in.prepared_chans = !chan_over;
    if (from_plain) in.plain_hrus = &span.from->plain->hrus;
    in.hrus = base.get();
    in.prepared_hrus = !span.from && !hru_over;
    PlainSpan pspan;
    pspan.first = span.start;
    pspan.n_steps = span.steps;
    if (from_plain) pspan.from_plain = &span.from->plain->reaches;
    else if (span.from) pspan.from = &span.from->num().reaches;
    auto plain_end = std::make_unique<PlainEnd>();
    FilledLayers filled;
    const bool plain_done = plain_run(*b.plain, in, wanted, res.out, report, pspan, *plain_end, filled, totals);
    if (plain_done) {
        end->plain = std::move(plain_end);
        end->num_base = std::move(base);
        end->num_made = false;
    } else {
        // Over Num: this run's own records and routing states.
        std::vector<Slots> hrus = from_plain ? span.from->num().hrus : *base;
        if (!chan_over) {
            chans = b.chans;
            visits = run_visits(b, chans);
        }
        std::vector<HeldRouting> rs = span.from ? span.from->num().reaches : start_routing(b.nodes);
        if (report) report_write_checked(b.header);
        if (totals) res.zero();  // what a plain run left undone added
        num_run(b, chans, hrus, rs, visits, span, wanted, res.out, report, filled, totals);
        if (report) report_end();
        end->hrus = std::move(hrus);
        end->reaches = std::move(rs);
    }
    warn_filled(b, filled);

    Ref result = Ref::steal(PyDict_New());
    for (size_t k = 0; k < wanted.size(); ++k)
        check_rc(PyDict_SetItem(result.get(), quantity_names()[static_cast<size_t>(wanted[k])].get(), res.arrays[k].get()));
    // The end records are kept as they are; their dicts are made only when asked for.
    return make_tuple(result, end_capsule(std::move(end)));
}

QM_END_NAMESPACE
