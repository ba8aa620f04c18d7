// One reach in one hourly step: the computation shared by `simulate` (over
// Python records) and the array engine (over records held in C++).
//
// The environment `Env` supplies what differs between the two: where the
// records and forcing series live, and what happens with the results; the
// routing state (`RoutingState`) comes over the containers of its
// environment. Everything that is arithmetic — the inflows, the routing
// by channel type, the diversion and the balance residual — is here, once.
//
// Env provides, for its `Env::Reach`:
//   Record chan(r), Record hru(r)            the channel and HRU records
//   Num precip(r, i)                         precipitation of the HRU's gauge
//   Num pet(r, i, basin_pet)                 potential evapotranspiration of the HRU's
//                                            gauge (its series), else the basin's of the step
//   Num upstream(r)                          sum of the upstream outflows
//   Num external(r, i)                       external inflow series
//   Num route_flag(i)                        route flag of the step
//   Num temperature(i)                       air temperature of the step, degC
//                                            (asked only for an HRU with a snow store)
//   void each_lateral(r, f)                  f(Record lh) per lateral HRU (checked)
//   void each_lateral_area(r, f)             f(Record lh) per lateral HRU
//   Num observed(r, res_idx, i)              observed reservoir release
//   Num diverted(r, fidx, i)                 diverted flow
//   void after_balance(r, out)               results known up to the residual
//   void layer_full(r, i, recovers)          the HRU's infiltration layer had
//                                            no room left in step i (recovers:
//                                            the HRU has a recovery time)
#pragma once

#include "driver/channel_types.hpp"
#include "callees.hpp"
#include "py/record.hpp"
#include "routing/routing.hpp"
#include "runoff/plain_step.hpp"
#include "runoff/snow.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "units.hpp"

QM_BEGIN_NAMESPACE

namespace reach_keys {
extern Key chan_type, chan_thresh, chan_length, chan_slope, chan_rough, chan_width, chan_lag, chan_q_init,
    res_k, chan_fenhong, chan_res_obs, hru_area, soil_moist_max, initial_water_content, pet_factor;
}

constexpr double kToCms = units::kCmsPerMmHourKm2;  // mm per hour over one km2, in m3/s

// The kinds of the parts of a reach's routing state; an environment holds
// each kind in a container of its own.
namespace state_parts {
struct Number {};   // one number
struct Profile {};  // a value per node of the reach's kinematic-wave grid
                    // (max(1, int(chan_ndx)) + 1 nodes), 0.0 at the start
struct History {};  // the last inflows, at most 2000, holding one 0.0 at the start
}  // namespace state_parts

// Routing state of one reach that lives for one run, over the containers of
// its environment: `Profile` and `History` are a list and a bounded deque
// for simulate, std::vector<Num> and LagRing for the engine. Its parts are
// listed once, in `each_part`, with their keys in a saved state: simulate's
// set-up, the engine's start, its export and import of a state and
// quellmar.fast's check of one all go through that list.
template <class Profile, class History>
struct RoutingState {
    Num S = 0.0;            // reach storage, m3/s x hours
    Num outflow = 0.0;      // current outflow, m3/s, read by the reaches downstream
    Num I_prev = 0.0;       // inflow of the last Muskingum step
    Num O_prev = 0.0;       // outflow of the last Muskingum step
    Profile node_areas{};   // the kinematic wave's flow areas at its nodes
    History lag_history{};  // the lag's inflows of the last steps, the newest last

    // f(kind, key, part) for every part of a saved state, in its order.
    template <class Self, class F>
    static void each_part(Self& s, F&& f) {
        namespace P = state_parts;
        f(P::Number{}, "S", s.S);
        f(P::Number{}, "outflow", s.outflow);
        f(P::Number{}, "I_prev", s.I_prev);
        f(P::Number{}, "O_prev", s.O_prev);
        f(P::Profile{}, "node_areas", s.node_areas);
        f(P::History{}, "lag_history", s.lag_history);
    }

    // Not part of a saved state: Muskingum-Cunge K and X depend only on five
    // numbers of the record; they are reused while those numbers are bit
    // for bit the same.
    bool mc_valid = false;
    Num mc_in[5];
    std::pair<Num, Num> mc_out;
};

// The routing state as the engine holds it.
using HeldRouting = RoutingState<std::vector<Num>, LagRing>;

inline void start_part(state_parts::Number, Num& v, size_t) { v = 0.0; }
inline void start_part(state_parts::Profile, std::vector<Num>& v, size_t nodes) { v.assign(nodes, Num(0.0)); }
inline void start_part(state_parts::History, LagRing& h, size_t) { h.reset(0.0); }

// The engine's routing states at the start of a run, one per reach state
// with `nodes[k]` kinematic-wave nodes.
template <class Count>
std::vector<HeldRouting> start_routing(const std::vector<Count>& nodes) {
    std::vector<HeldRouting> st(nodes.size());
    for (size_t k = 0; k < st.size(); ++k)
        HeldRouting::each_part(st[k], [&](auto kind, const char*, auto& part) {
            start_part(kind, part, static_cast<size_t>(nodes[k]));
        });
    return st;
}

// The kinematic wave and the lag over the state's containers: on Python
// objects through their module-level names (a replacement is honoured, and
// the object it returns takes the part's place), on C++ containers the
// kernels themselves (the engine runs only with the module's own functions).
// The C++ kernel also gives the water its scheme made (`made`); through the
// Python name it stays 0.0.
inline Num kinematic_wave_step(const Record& chan, const Num& inflow, std::vector<Num>& A, const Num& surf,
                               const Num& base, Num& made) {
    return route_kinematic_wave(chan, inflow, A, surf, base, &made);
}
inline Num kinematic_wave_step(const Record& chan, const Num& inflow, Ref& A, const Num& surf, const Num& base,
                               Num&) {
    std::pair<Num, Ref> res = call_route_kinematic_wave(chan, inflow, A.get(), surf, base);
    A = res.second;
    return res.first;
}
inline Num lag_step(const Num& lag_h, const Num& total_in, LagRing& hist) { return route_lag(lag_h, total_in, hist); }
inline Num lag_step(const Num& lag_h, const Num& total_in, Ref& hist) {
    std::pair<Num, Ref> res = call_route_lag(lag_h, total_in, hist.get());
    hist = res.second;
    return res.first;
}

// What one reach step produces.
struct ReachOut {
    Num p, area_km2, upstream_in, external_in, lateral_in, total_in, outflow, dS, fenhong, bal,
        soil_moist_pct;
    Num routed;  // the routing's outflow before the diversion, m3/s
    Num made;    // water the routing scheme made in the step by its named errors, m3/s over the hour
    Num held;    // what the channel holds at the end of the step, m3 (only with keep_held)
    // The HRU's snowpack (frozen and liquid water, mm) at the end of the
    // step and its change over the step; 0.0 without a snow store.
    Num snowpack, dsnow;
    bool snow = false;  // the HRU has a snow store
    HruStep h;
    bool keep_held = false;  // the engine's runs that keep `held` set it
};

// The same plain number (an exact float with the same bits, or the same int).
inline bool same_plain(const Num& a, const Num& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_float()) {
        // The bits compared as one integer (memcmp here stays a library call).
        const double x = a.dbl(), y = b.dbl();
        std::uint64_t bx, by;
        std::memcpy(&bx, &x, sizeof bx);
        std::memcpy(&by, &y, sizeof by);
        return bx == by;
    }
    return a.is_int() && a.lng() == b.lng();
}

// Muskingum-Cunge K and X of the reach, derived again only when its inputs changed.
template <class State>
inline const std::pair<Num, Num>& mc_params(State& st, const Num (&in)[5]) {
    bool reuse = st.mc_valid && !callees::compute_muskingum_cunge_params.replacement();
    for (int k = 0; reuse && k < 5; ++k) reuse = same_plain(in[k], st.mc_in[k]);
    if (!reuse) {
        st.mc_valid = false;
        st.mc_out = call_muskingum_cunge_params(in[0], in[1], in[2], in[3], in[4]);
        bool plain = !callees::compute_muskingum_cunge_params.replacement();
        for (int k = 0; k < 5; ++k) {
            plain = plain && !in[k].is_obj();
            st.mc_in[k] = in[k];
        }
        st.mc_valid = plain;
    }
    return st.mc_out;
}

inline bool eq_code(const Num& v, long long code) { return v == Num(code); }

// The routing method of a channel-type code: the first code of the table
// equal to it, tested in the table's order.
inline channel_types::Routing routing_of(const Num& ctype) {
    for (const channel_types::Code& c : channel_types::kCodes)
        if (eq_code(ctype, c.code)) return c.method;
    return channel_types::kOtherCodes;
}

// What a routing method computes in one step: the outflow and the change of
// the reach's storage, both m3/s (over the one-hour step), and the water its
// scheme made in the step beyond what flowed in and out (m3/s over the hour;
// negative: lost), by the errors the scheme names: the kinematic wave's
// characteristic update and clamped areas. 0.0 for the methods that
// conserve exactly.
struct Routed {
    Num outflow, dS;
    Num made = 0.0;
};

// The storage book-keeping of a method whose outflow is given: the reach
// stores what flowed in and did not flow out.
template <class State>
inline Routed book_storage(State& st, const Num& total_in, const Num& outflow) {
    Routed out{outflow, total_in - outflow};
    st.S += out.dS;
    return out;
}

// The same for the methods that route with Muskingum, which also keep the
// step's inflow and outflow for the next step.
template <class State>
inline Routed book_muskingum(State& st, const Num& total_in, const Num& outflow) {
    Routed out = book_storage(st, total_in, outflow);
    st.I_prev = total_in;
    st.O_prev = outflow;
    return out;
}

// The step length, hours (the integer 1).
inline Num step_hours() { return Num(1); }

// One function per routing method, each reading the fields it needs from
// the channel record. `o` holds the inflows of the step (upstream, external,
// lateral and their total) and the HRU's step `o.h`.

// Muskingum-Cunge.
template <class Env, class State>
Routed route_by_muskingum_cunge(Env&, typename Env::Reach&, State& st, const Record& chan, Py_ssize_t,
                             const ReachOut& o) {
    namespace K = reach_keys;
    const Num dt_hour = step_hours();
    Num Q0 = chan.get(K::chan_thresh, 10.0);
    if (Q0 <= Num(0)) Q0 = 10.0;
    Num L = chan.need(K::chan_length);
    Num S0 = chan.need(K::chan_slope);
    Num n = chan.need(K::chan_rough);
    Num B = chan.get(K::chan_width, 0.0);
    const Num in[5] = {L, S0, n, Q0, B};
    const std::pair<Num, Num>& KX = mc_params(st, in);
    return book_muskingum(st, o.total_in,
                          call_route_muskingum(KX.first, KX.second, dt_hour, o.total_in, st.I_prev, st.O_prev));
}

// What a Muskingum reach holds after a step with inflow I and outflow O,
// m3/s x h: the prism and wedge storage K [X I + (1 - X) O] plus half a step
// of I - O. With K and X unchanged from one step to the next, a step changes
// it by exactly (I - O) x dt: the scheme moves the mean of two successive
// flows, and this storage counts each step's flow once.
inline Num muskingum_held(const Num& K, const Num& X, const Num& I, const Num& O) {
    return K * (X * I + (1.0 - X) * O) + 0.5 * (I - O);
}

// The storage constant of the kinematic-storage types, hours.
inline Num kinematic_storage_k(const Record& chan) {
    namespace K = reach_keys;
    Num K_h = chan.fixed(kKinematicStorage, [&] {
        return call_kinematic_wave_params(chan, chan.get(K::chan_thresh, 10.0)).first;
    });
    return K_h <= Num(0) ? Num(0.0) : K_h;
}

// Whether a kinematic-storage step with total inflow `q` is below the
// threshold flow, where the reach passes its inflow at once.
inline bool below_threshold(const Record& chan, const Num& q) {
    Num thresh = chan.get(reach_keys::chan_thresh, 0.0);
    return thresh > Num(0) && q < thresh;
}

// Kinematic-wave storage constant with Muskingum, X = 0. Below the threshold
// flow the storage constant collapses and the reach passes its inflow in the
// same step, with all it held: outflow = inflow + K O_prev + 0.5 (I_prev -
// O_prev) after a step at or above the threshold, the inflow itself after
// one below (the reach then holds nothing). Muskingum with a storage
// constant far below half a step would swing instead (O ~ I + I_prev -
// O_prev), to negative outflows. Back above the threshold the reach fills
// again from empty: Muskingum from an inflow and outflow of 0.0, which is
// what a reach holding nothing has (muskingum_held is 0 for them), so no
// water appears at the switch either. A reach whose inflow never falls
// below the threshold routes with Muskingum throughout, as before; so does
// the first step of a run from the start (its last flows are 0.0).
template <class Env, class State>
Routed route_by_kinematic_storage(Env&, typename Env::Reach&, State& st, const Record& chan, Py_ssize_t,
                               const ReachOut& o) {
    const Num dt_hour = step_hours();
    const Num K_h = kinematic_storage_k(chan);
    const bool was_below = below_threshold(chan, st.I_prev);
    if (below_threshold(chan, o.total_in)) {
        Num held = was_below ? Num(0.0) : muskingum_held(K_h, 0.0, st.I_prev, st.O_prev);
        return book_muskingum(st, o.total_in, o.total_in + held);
    }
    const Num I_prev = was_below ? Num(0.0) : st.I_prev;
    const Num O_prev = was_below ? Num(0.0) : st.O_prev;
    return book_muskingum(st, o.total_in, call_route_muskingum(K_h, 0.0, dt_hour, o.total_in, I_prev, O_prev));
}

// Finite-difference kinematic wave: upstream and external inflow at the
// top, the lateral inflow along the reach in two parts.
template <class Env, class State>
Routed route_by_kinematic_wave(Env& env, typename Env::Reach& r, State& st, const Record& chan, Py_ssize_t,
                               const ReachOut& o) {
    namespace K = reach_keys;
    const HruStep& h = o.h;
    Num inflow_in = o.upstream_in + o.external_in;
    Num surf_lat = 0.0, base_lat = 0.0;
    env.each_lateral_area(r, [&](const Record& lh) {
        Num s = h.surface_runoff + h.dunnian_mm;
        Num b = h.baseflow + h.ssr_outflow;
        surf_lat += (s * lh.need(K::hru_area)) * kToCms;
        base_lat += (b * lh.need(K::hru_area)) * kToCms;
    });
    Num made = 0.0;
    Routed out =
        book_muskingum(st, o.total_in, kinematic_wave_step(chan, inflow_in, st.node_areas, surf_lat, base_lat, made));
    out.made = made;
    return out;
}

// Pure lag of the whole inflow.
template <class Env, class State>
Routed route_by_lag(Env&, typename Env::Reach&, State& st, const Record& chan, Py_ssize_t, const ReachOut& o) {
    namespace K = reach_keys;
    return book_storage(st, o.total_in, lag_step(chan.get(K::chan_lag, 0.0), o.total_in, st.lag_history));
}

// Lag of the upstream and external inflow; the lateral inflow reaches the
// outlet directly, once, and a constant base flow is added (chan_q_init is
// stored in the table's units: divided by 0.028317).
template <class Env, class State>
Routed route_by_lag_base_flow(Env&, typename Env::Reach&, State& st, const Record& chan, Py_ssize_t,
                              const ReachOut& o) {
    namespace K = reach_keys;
    Num lagged = lag_step(chan.get(K::chan_lag, 0.0), o.upstream_in + o.external_in, st.lag_history);
    return book_storage(st, o.total_in, (lagged + o.lateral_in) + chan.get(K::chan_q_init, 0.0) / units::kCmsPerCfs);
}

// Observed reservoir release, used as it is.
template <class Env, class State>
Routed route_by_observed_release(Env& env, typename Env::Reach& r, State& st, const Record& chan,
                              Py_ssize_t i, const ReachOut& o) {
    namespace K = reach_keys;
    return book_storage(st, o.total_in, env.observed(r, chan.get(K::chan_res_obs, 0), i));
}

// Linear reservoir (type 9 and every code not listed in the table).
template <class Env, class State>
Routed route_by_linear_reservoir(Env&, typename Env::Reach&, State& st, const Record& chan, Py_ssize_t,
                              const ReachOut& o) {
    namespace K = reach_keys;
    const Num dt_hour = step_hours();
    Num rk = chan.fixed(kReservoirRecession, [&] { return py_exp(-dt_hour / chan.need(K::res_k)); });
    Num outflow = (Num(1) - rk) * (st.S + o.total_in);
    Num S_new = rk * (st.S + o.total_in);
    Routed out{outflow, S_new - st.S};
    st.S = S_new;
    return out;
}

// The dispatch from a method to its routing function: one case per method
// (-Wswitch names a method without one), each a direct call the compiler
// can inline into the reach step.
template <class Env, class State>
Routed route(channel_types::Routing m, Env& env, typename Env::Reach& r, State& st, const Record& chan,
             Py_ssize_t i, const ReachOut& o) {
    using channel_types::Routing;
    switch (m) {
        case Routing::MuskingumCunge: return route_by_muskingum_cunge(env, r, st, chan, i, o);
        case Routing::KinematicStorage: return route_by_kinematic_storage(env, r, st, chan, i, o);
        case Routing::KinematicWave: return route_by_kinematic_wave(env, r, st, chan, i, o);
        case Routing::Lag: return route_by_lag(env, r, st, chan, i, o);
        case Routing::LagBaseFlow: return route_by_lag_base_flow(env, r, st, chan, i, o);
        case Routing::ObservedRelease: return route_by_observed_release(env, r, st, chan, i, o);
        case Routing::LinearReservoir: break;
    }
    return route_by_linear_reservoir(env, r, st, chan, i, o);
}

// What the channel of a reach holds in its routing state `st`, m3/s x h
// (times 3600 s: m3), by its routing method, such that a step changes it by
// its inflow less its outflow before the diversion, plus the water the
// scheme made (Routed::made), to rounding: the linear reservoir's and the
// observed release's storage account; for the Muskingum methods
// muskingum_held with the last step's inflow and outflow and the K and X the
// step routed with (a kinematic-storage reach below its threshold flow holds
// nothing); for the kinematic wave kinematic_wave_held of the node areas;
// for the lags every inflow of the history weighted by what of it is still
// to come out, min(1, max(0, chan_lag - age)) with age 0 for the newest.
template <class State>
Num channel_held(channel_types::Routing m, const Record& chan, State& st) {
    namespace K = reach_keys;
    using channel_types::Routing;
    switch (m) {
        case Routing::MuskingumCunge: {
            if (st.I_prev == Num(0.0) && st.O_prev == Num(0.0)) return 0.0;
            Num Q0 = chan.get(K::chan_thresh, 10.0);
            if (Q0 <= Num(0)) Q0 = 10.0;
            const Num in[5] = {chan.need(K::chan_length), chan.need(K::chan_slope), chan.need(K::chan_rough), Q0,
                               chan.get(K::chan_width, 0.0)};
            const std::pair<Num, Num>& KX = mc_params(st, in);
            const Num dt = step_hours();
            Num X = KX.second;
            if ((2.0 * KX.first) * X > dt) X = (dt / (2.0 * KX.first)) * 0.99;  // as route_muskingum
            return muskingum_held(KX.first, X, st.I_prev, st.O_prev);
        }
        case Routing::KinematicStorage:
            if (st.I_prev == Num(0.0) && st.O_prev == Num(0.0)) return 0.0;
            if (below_threshold(chan, st.I_prev)) return 0.0;
            return muskingum_held(kinematic_storage_k(chan), 0.0, st.I_prev, st.O_prev);
        case Routing::KinematicWave: {
            bool dry = true;
            for (const Num& a : st.node_areas) dry = dry && a == Num(0.0);
            return dry ? Num(0.0) : kinematic_wave_held(chan, st.node_areas);
        }
        case Routing::Lag:
        case Routing::LagBaseFlow: {
            const Num lag_h = chan.get(K::chan_lag, 0.0);
            Num held = 0.0;
            if (py_int(py_round(lag_h)) <= Num(0)) return held;
            const Py_ssize_t n = st.lag_history.size();
            for (Py_ssize_t age = 0; age < n; ++age) {
                Num w = py_min(Num(1.0), py_max(Num(0.0), lag_h - Num(static_cast<long long>(age))));
                if (!(w > Num(0.0))) break;
                held = held + w * st.lag_history.at(n - 1 - age);
            }
            return held;
        }
        case Routing::ObservedRelease:
        case Routing::LinearReservoir: break;
    }
    return st.S;
}

// Inflows of the step: the HRU's runoff, and the upstream, external and
// lateral inflow (the reach's own HRU depth over each listed HRU's area).
template <class Env>
void reach_inflows(Env& env, typename Env::Reach& r, const Record& hru, Py_ssize_t i, const Num& pet,
                   ReachOut& o) {
    namespace K = reach_keys;
    const Num dt_hour = step_hours();
    o.p = env.precip(r, i);
    // The snow store, when the HRU has one, takes the precipitation first:
    // the water balance gets what reaches the soil surface.
    o.snow = has_snow(hru);
    o.snowpack = 0.0;
    o.dsnow = 0.0;
    Num water_in = o.p;
    if (o.snow) {
        SnowStep s = snowpack_step(hru, o.p, env.temperature(i), dt_hour);
        water_in = s.water;
        o.snowpack = s.pack;
        o.dsnow = s.dpack;
    }
    // The HRU's potential evapotranspiration, mm per step: its gauge's series
    // or the basin's figure of the step, times the HRU's pet_factor when the
    // record has one (without it the value is used as it is).
    Num pet_h = env.pet(r, i, pet);
    if (hru.has(K::pet_factor)) pet_h = pet_h * hru.need(K::pet_factor);
    o.h = call_calculate_hru_runoff(hru, water_in, pet_h, dt_hour);
    if (o.h.layer != LayerRoom::Unknown) env.layer_full(r, i, o.h.layer == LayerRoom::FullRecovering);
    const HruStep& h = o.h;
    o.area_km2 = hru.need(K::hru_area);
    o.upstream_in = env.upstream(r);
    o.external_in = env.external(r, i);
    const Num route_on = env.route_flag(i);

    Num lateral_in = 0.0;
    env.each_lateral(r, [&](const Record& lh) {
        Num lq = (route_on == Num(1)) ? ((h.surface_runoff + h.dunnian_mm) + h.baseflow) + h.ssr_outflow
                                      : h.total_q;
        lateral_in += (lq * lh.need(K::hru_area)) * kToCms;
    });
    o.lateral_in = lateral_in;
    o.total_in = (o.upstream_in + lateral_in) + o.external_in;
}

// The water balance of the reach and its HRU, as depths over the HRU, and
// the soil water at the end of the step over its capacity.
template <class Env>
void reach_balance(Env& env, typename Env::Reach& r, const Record& hru, ReachOut& o) {
    namespace K = reach_keys;
    const HruStep& h = o.h;
    const Num& area_km2 = o.area_km2;
    auto to_mmh = [&](const Num& x) { return area_km2 > Num(0) ? x / (area_km2 * kToCms) : Num(0.0); };
    Num upstream_mmh = to_mmh(o.upstream_in);
    Num external_mmh = to_mmh(o.external_in);
    Num outflow_mmh = to_mmh(o.outflow);
    Num drouting_mmh = to_mmh(o.dS);
    Num stored = (((outflow_mmh + h.et) + h.total_dsoil) + h.total_dgw) + h.total_dssr;
    if (o.snow) stored = stored + o.dsnow;  // the snowpack's change, with a snow store only
    o.bal = ((o.p + upstream_mmh) + external_mmh) - (stored + drouting_mmh);
    env.after_balance(r, o);

    Num sm_max = hru.get(K::soil_moist_max, 0.0);
    o.soil_moist_pct = sm_max > Num(0) ? hru.need(K::initial_water_content) / sm_max : Num(0.0);
}

template <class Env, class State>
void reach_compute(Env& env, typename Env::Reach& r, State& st, Py_ssize_t i, const Num& pet,
                   const Num& chan_type_default, ReachOut& o) {
    namespace K = reach_keys;
    const Record chan = env.chan(r);
    const Record hru = env.hru(r);
    reach_inflows(env, r, hru, i, pet, o);

    // Routing by channel type.
    const Num ctype = chan.get(K::chan_type, chan_type_default);
    Routed routed = route(routing_of(ctype), env, r, st, chan, i, o);
    Num& outflow = routed.outflow;
    Num& dS = routed.dS;
    o.routed = outflow;
    o.made = routed.made;

    // Diversion, for every type: the diverted flow leaves the reach. It is
    // not added to the reach's storage, from which a linear reservoir would
    // release it again in later steps. The routing state keeps the outflow
    // before the diversion; a negative diversion raises the outflow.
    Num fenhong_val = env.diverted(r, chan.get(K::chan_fenhong, 0), i);
    if (fenhong_val.truthy()) {
        outflow = (outflow - fenhong_val > Num(0.0)) ? outflow - fenhong_val : Num(0.0);
        dS = o.total_in - outflow;
    }
    if constexpr (std::is_same_v<State, HeldRouting>) {
        if (o.keep_held) o.held = channel_held(routing_of(ctype), chan, st) * 3600.0;
    }
    st.outflow = outflow;
    o.outflow = outflow;
    o.dS = dS;
    o.fenhong = fenhong_val;

    reach_balance(env, r, hru, o);
}

QM_END_NAMESPACE
