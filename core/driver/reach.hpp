// One reach in one hourly step: the computation shared by `simulate` (over
// Python records) and the array engine (over records held in C++).
//
// The environment `Env` supplies what differs between the two: where the
// records, forcing series and routing state live, and what happens with
// the results. Everything that is arithmetic — the inflows, the routing
// by channel type, the diversion and the balance residual — is here, once.
//
// Env provides, for its `Env::Reach`:
//   Record chan(r), Record hru(r)            the channel and HRU records
//   Num precip(r, i)                         precipitation of the HRU's gauge
//   Num upstream(r)                          sum of the upstream outflows
//   Num external(r, i)                       external inflow series
//   Num route_flag(i)                        route flag of the step
//   void each_lateral(r, f)                  f(Record lh) per lateral HRU (checked)
//   void each_lateral_area(r, f)             f(Record lh) per lateral HRU
//   Num kinematic_wave(r, chan, in, s, b)    type-4 routing with its node areas
//   Num lag(r, lag_h, total)                 lag routing with its history
//   Num observed(r, res_idx, i)              observed reservoir release
//   Num diverted(r, fidx, i)                 diverted flow
//   void after_balance(r, out)               results known up to the residual
#pragma once

#include "exports.hpp"
#include "py/record.hpp"
#include "routing/routing.hpp"
#include "runoff/hru_balance.hpp"

#include <cmath>
#include <cstring>

namespace qm {

namespace reach_keys {
extern Key chan_type, chan_thresh, chan_length, chan_slope, chan_rough, chan_width, chan_lag, chan_q_init,
    res_k, chan_fenhong, chan_res_obs, hru_area, soil_moist_max, initial_water_content;
}

constexpr double kToCms = 0.27778;  // mm per hour over one km2, in m3/s

// Routing state of one reach that lives for one run.
struct ReachState {
    Num S = 0.0;        // reach storage, m3/s x hours
    Num outflow = 0.0;  // current outflow, m3/s, read by the reaches downstream
    Num I_prev = 0.0;   // inflow of the last Muskingum step
    Num O_prev = 0.0;   // outflow of the last Muskingum step
    // Muskingum-Cunge K and X depend only on five numbers of the record;
    // they are reused while those numbers are bit for bit the same.
    bool mc_valid = false;
    Num mc_in[5];
    std::pair<Num, Num> mc_out;
};

// What one reach step produces.
struct ReachOut {
    Num p, area_km2, upstream_in, external_in, lateral_in, total_in, outflow, dS, fenhong, bal,
        soil_moist_pct;
    HruStep h;
};

// The same plain number (an exact float with the same bits, or the same int).
inline bool same_plain(const Num& a, const Num& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_float()) {
        const double x = a.dbl(), y = b.dbl();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a.is_int() && a.lng() == b.lng();
}

// Muskingum-Cunge K and X of the reach, derived again only when its inputs changed.
inline const std::pair<Num, Num>& mc_params(ReachState& st, const Num (&in)[5]) {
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

template <class Env>
void reach_compute(Env& env, typename Env::Reach& r, ReachState& st, Py_ssize_t i, const Num& pet,
                   const Num& chan_type_default, ReachOut& o) {
    namespace K = reach_keys;
    const Num dt_hour = 1;  // the step length, hours (the integer 1)
    const Record chan = env.chan(r);
    const Record hru = env.hru(r);

    o.p = env.precip(r, i);
    o.h = call_calculate_hru_runoff(hru, o.p, pet, dt_hour);
    const HruStep& h = o.h;
    o.area_km2 = hru.need(K::hru_area);
    o.upstream_in = env.upstream(r);
    o.external_in = env.external(r, i);
    const Num route_on = env.route_flag(i);

    // Lateral inflow: the reach's own HRU depth over each listed HRU's area.
    Num lateral_in = 0.0;
    env.each_lateral(r, [&](const Record& lh) {
        Num lq = (route_on == Num(1)) ? ((h.surface_runoff + h.dunnian_mm) + h.baseflow) + h.ssr_outflow
                                      : h.total_q;
        lateral_in += (lq * lh.need(K::hru_area)) * kToCms;
    });
    o.lateral_in = lateral_in;
    const Num total_in = (o.upstream_in + lateral_in) + o.external_in;
    o.total_in = total_in;

    // Routing by channel type: the codes are tested by equality in this order.
    const Num ctype = chan.get(K::chan_type, chan_type_default);
    const int method = eq_code(ctype, 101)                        ? 101
                       : (eq_code(ctype, 1) || eq_code(ctype, 3)) ? 1
                       : eq_code(ctype, 4)                        ? 4
                       : eq_code(ctype, 102)                      ? 1
                       : eq_code(ctype, 5)                        ? 5
                       : eq_code(ctype, 51)                       ? 51
                       : eq_code(ctype, 12)                       ? 12
                                                                  : 9;
    Num outflow, dS;
    auto book_muskingum = [&]() {
        dS = total_in - outflow;
        st.S += dS;
        st.I_prev = total_in;
        st.O_prev = outflow;
    };
    if (method == 101) {
        // Muskingum-Cunge.
        Num Q0 = chan.get(K::chan_thresh, 10.0);
        if (Q0 <= Num(0)) Q0 = 10.0;
        Num L = chan.need(K::chan_length);
        Num S0 = chan.need(K::chan_slope);
        Num n = chan.need(K::chan_rough);
        Num B = chan.get(K::chan_width, 0.0);
        const Num in[5] = {L, S0, n, Q0, B};
        const std::pair<Num, Num>& KX = mc_params(st, in);
        outflow = call_route_muskingum(KX.first, KX.second, dt_hour, total_in, st.I_prev, st.O_prev);
        book_muskingum();
    } else if (method == 1) {
        // Kinematic-wave storage constant with Muskingum, X = 0; below the
        // threshold flow the reach passes its inflow almost at once.
        Num K_h = call_kinematic_wave_params(chan, chan.get(K::chan_thresh, 10.0)).first;
        Num thresh = chan.get(K::chan_thresh, 0.0);
        if (thresh > Num(0) && total_in < thresh) K_h = py_min(K_h, 0.001);
        outflow = call_route_muskingum(K_h <= Num(0) ? Num(0.0) : K_h, 0.0, dt_hour, total_in, st.I_prev,
                                       st.O_prev);
        book_muskingum();
    } else if (method == 4) {
        // Finite-difference kinematic wave: upstream and external inflow at
        // the top, the lateral inflow along the reach in two parts.
        Num inflow_in = o.upstream_in + o.external_in;
        Num surf_lat = 0.0, base_lat = 0.0;
        env.each_lateral_area(r, [&](const Record& lh) {
            Num s = h.surface_runoff + h.dunnian_mm;
            Num b = h.baseflow + h.ssr_outflow;
            surf_lat += (s * lh.need(K::hru_area)) * kToCms;
            base_lat += (b * lh.need(K::hru_area)) * kToCms;
        });
        outflow = env.kinematic_wave(r, chan, inflow_in, surf_lat, base_lat);
        book_muskingum();
    } else if (method == 5 || method == 51) {
        // Pure lag; type 51 adds the lateral inflow directly and a base flow.
        Num lag_h = chan.get(K::chan_lag, 0.0);
        outflow = env.lag(r, lag_h, total_in);
        if (method == 51) outflow = (outflow + lateral_in) + chan.get(K::chan_q_init, 0.0) / 0.028317;
        dS = total_in - outflow;
        st.S += dS;
    } else if (method == 12) {
        // Observed reservoir release, used as it is.
        outflow = env.observed(r, chan.get(K::chan_res_obs, 0), i);
        dS = total_in - outflow;
        st.S += dS;
    } else {
        // Linear reservoir (type 9 and every code not listed above).
        Num rk = py_exp(-dt_hour / chan.need(K::res_k));
        outflow = (Num(1) - rk) * (st.S + total_in);
        Num S_new = rk * (st.S + total_in);
        dS = S_new - st.S;
        st.S = S_new;
    }

    // Diversion, for every type; the diverted water is booked as storage.
    Num fenhong_val = env.diverted(r, chan.get(K::chan_fenhong, 0), i);
    if (fenhong_val.truthy()) {
        Num outflow_before = outflow;
        outflow = (outflow - fenhong_val > Num(0.0)) ? outflow - fenhong_val : Num(0.0);
        st.S += outflow_before - outflow;
        dS = total_in - outflow;
    }
    st.outflow = outflow;
    o.outflow = outflow;
    o.dS = dS;
    o.fenhong = fenhong_val;

    // Water balance of the reach and its HRU, as depths over the HRU.
    const Num& area_km2 = o.area_km2;
    auto to_mmh = [&](const Num& x) { return area_km2 > Num(0) ? x / (area_km2 * kToCms) : Num(0.0); };
    Num upstream_mmh = to_mmh(o.upstream_in);
    Num external_mmh = to_mmh(o.external_in);
    Num outflow_mmh = to_mmh(outflow);
    Num drouting_mmh = to_mmh(dS);
    o.bal = ((o.p + upstream_mmh) + external_mmh) -
            (((((outflow_mmh + h.et) + h.total_dsoil) + h.total_dgw) + h.total_dssr) + drouting_mmh);
    env.after_balance(r, o);

    // Soil water at the end of the step over its capacity.
    Num sm_max = hru.get(K::soil_moist_max, 0.0);
    o.soil_moist_pct = sm_max > Num(0) ? hru.need(K::initial_water_content) / sm_max : Num(0.0);
}

}  // namespace qm
