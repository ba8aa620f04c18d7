// The array engine's loop over plain doubles. This file is compiled with
// QM_PLAIN_NUM, together with the computations' own sources: the reach
// step below is the very `reach_compute` of simulate and of the engine,
// instantiated over the plain Num and records of doubles at fixed slots.
// Nothing here touches a Python object, so the engine runs it with the
// interpreter lock released.
#include "py/plain_io.hpp"
#include "py/slots_io.hpp"
#include "engine/routing_io.hpp"

#include "driver/quantities.hpp"
#include "py/float_sum.hpp"

#include <cmath>
#include <memory>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

namespace io = plain_io;

// Built-in sum() of floats, as the running interpreter forms it: the first
// float is added to the integer start 0, the rest with Neumaier's
// compensation where the interpreter compensates (as py_sum of the general
// Num does). An empty sum is the int 0, which every use of it (additions
// to floats, a quotient by a float, the float64 result) takes as 0.0.
Num float_sum(const double* v, std::size_t n, bool compensated) {
    if (n == 0) return Num(0.0);
    FloatSum sum{0.0 + v[0], compensated};
    for (std::size_t k = 1; k < n; ++k) sum.add(v[k]);
    return Num(sum.result());
}

// The same environment as the engine's own (records and states held in
// C++, series read by step), over plain values.
struct PlainEnv {
    using Reach = const io::Visit;
    const io::Run& run;
    std::vector<Slots>& chans;
    std::vector<Slots>& hrus;
    std::vector<HeldRouting>& st;
    std::vector<double> up;  // scratch for the upstream sum

    static Num at(const io::Series* s, Py_ssize_t i) {
        return (s && i < static_cast<Py_ssize_t>(s->size())) ? Num((*s)[static_cast<size_t>(i)]) : Num(0.0);
    }
    Record chan(Reach& v) { return Record(chans[v.chan]); }
    Record hru(Reach& v) { return Record(hrus[v.hru]); }
    Num precip(Reach& v, Py_ssize_t i) { return v.precip ? Num((*v.precip)[static_cast<size_t>(i)]) : Num(0.0); }
    Num pet(Reach& v, Py_ssize_t i, const Num& basin_pet) {
        return v.pet ? Num((*v.pet)[static_cast<size_t>(i)]) : basin_pet;
    }
    Num upstream(Reach& v) {
        up.clear();
        for (size_t u : v.up) up.push_back(st[u].outflow.dbl());
        return float_sum(up.data(), up.size(), run.compensated_sum);
    }
    Num external(Reach& v, Py_ssize_t i) {
        Num e = 0.0;
        for (const io::Series* s : v.sources)
            if (s && i < static_cast<Py_ssize_t>(s->size())) e += Num((*s)[static_cast<size_t>(i)]);
        return e;
    }
    Num route_flag(Py_ssize_t i) { return Num((*run.flags)[static_cast<size_t>(i)]); }
    // A run without plain temperatures (whole numbers, or none formed for a
    // snow store an override switched on) is left to the Num path, which
    // takes them or says why it cannot.
    Num temperature(Py_ssize_t i) {
        if (!run.temps || static_cast<size_t>(i) >= run.temps->size()) throw PlainBail{};
        return Num((*run.temps)[static_cast<size_t>(i)]);
    }
    template <class F>
    void each_lateral(Reach& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    template <class F>
    void each_lateral_area(Reach& v, F&& f) {
        for (size_t h : v.lats) f(Record(hrus[h]));
    }
    Num observed(Reach& v, const Num&, Py_ssize_t i) { return at(run.observed[v.index], i); }
    Num diverted(Reach& v, const Num&, Py_ssize_t i) { return at(run.diverted[v.index], i); }
    void after_balance(Reach&, const ReachOut&) {}
    FilledLayers& filled;
    void layer_full(Reach& v, Py_ssize_t i, bool recovers) { filled.note(i, v.hru, v.col, recovers); }
};

}  // namespace

QM_END_NAMESPACE

namespace qm {
namespace plain_io {

Outcome compute(Run& run) {
    // The records worked on in place: the HRUs' (this run's own copies) and
    // the channels' as every run shares them (no computation writes them).
    std::vector<Slots> chans, hrus;
    chans.reserve(run.chans->size());
    hrus.reserve(run.hrus.size());
    for (const io::Record& r : *run.chans) chans.emplace_back(const_cast<io::Record&>(r));
    for (io::Record& r : run.hrus) hrus.emplace_back(r);

    std::vector<HeldRouting> st;
    if (run.routing_in) {
        st.resize(run.routing_in->size());
        for (size_t k = 0; k < st.size(); ++k) routing_io::from_plain((*run.routing_in)[k], st[k]);
    } else {
        st = start_routing(run.nodes);
    }
    run.filled = FilledLayers{};
    PlainEnv env{run, chans, hrus, st, {}, run.filled};
    const Num chan_type_default(run.chan_type_default);
    const size_t n_wanted = run.wanted.size();
    ReachOut o;
    o.keep_held = wants_held(run.wanted);
    Outcome res;
    long long since_tick = 0;
    size_t at_visit = 0;
    Py_ssize_t i = static_cast<Py_ssize_t>(run.first);
    const Py_ssize_t stop = static_cast<Py_ssize_t>(run.first + run.n_steps);
    const size_t row_length = run.out_col.empty() ? run.n_cols : run.out_stride;
    try {
        for (; i < stop; ++i) {
            const Num pet((*run.pet)[static_cast<size_t>(i)]);
            const size_t row = run.totals ? 0 : static_cast<size_t>(i - run.first) * row_length;
            for (at_visit = 0; at_visit < run.visits->size(); ++at_visit) {
                const io::Visit& v = (*run.visits)[at_visit];
                reach_compute(env, v, st[v.st], i, pet, chan_type_default, o);
                const std::ptrdiff_t at = run.out_col.empty() ? static_cast<std::ptrdiff_t>(v.col) : run.out_col[v.col];
                if (at >= 0)
                    for (size_t k = 0; k < n_wanted; ++k) {
                        double& cell = run.out[k][row + static_cast<size_t>(at)];
                        const double x = reach_quantity(o, run.wanted[k]).dbl();
                        cell = (run.totals && run.wanted[k] != quantities::chan_held) ? cell + x : x;
                    }
            }
            since_tick += static_cast<long long>(run.visits->size());
            if (run.tick && since_tick >= run.tick_every) {
                since_tick = 0;
                if (!run.tick(run.tick_arg)) {
                    res.status = Status::Stopped;
                    res.step = i;
                    return res;
                }
            }
        }
    } catch (const PlainBail&) {
        res.status = Status::Bail;
        res.step = i;
        res.visit = at_visit;
        return res;
    }
    for (Slots& s : hrus) s.finish();
    if (run.routing_out) {
        run.routing_out->resize(st.size());
        for (size_t k = 0; k < st.size(); ++k) routing_io::to_plain(st[k], (*run.routing_out)[k]);
    }
    return res;
}

}  // namespace plain_io
}  // namespace qm
