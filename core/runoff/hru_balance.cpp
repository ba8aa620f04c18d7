// One step of an HRU's water balance: evapotranspiration from the single
// equivalent soil reservoir, GARTO infiltration (the excess optionally
// routed over the overland plane), a preferential and a capillary share of
// the infiltration, soil overflow to groundwater and to the gravity
// storage, slow and fast interflow, Dunnian runoff and two linear
// groundwater outflows.
//
// Storages in the record and all results are mm. Between the infiltration
// and the write-back of the interflow storages the computation works in
// inches (the per-day coefficients act on inches); `td` is the step length
// in days.
#include "runoff/hru_balance.hpp"

#include "callees.hpp"
#include "routing/overland.hpp"
#include "runoff/infiltration.hpp"
#include "runoff/interflow.hpp"
#include "units.hpp"

#include <vector>

QM_BEGIN_NAMESPACE

namespace {
Key k_soil2gw_max{"soil2gw_max"};
Key k_gwsink_coef{"gwsink_coef"};
Key k_gwstor_init{"gwstor_init"};
Key k_ssr2gw_rate{"ssr2gw_rate"};
Key k_slow_stor{"slow_stor"};
Key k_pref_flow_stor{"pref_flow_stor"};
Key k_initial_water_content{"initial_water_content"};
Key k_ofp_alpha{"ofp_alpha"};
Key k_ofp_ndx{"ofp_ndx"};
Key k_ofp_route_time{"ofp_route_time"};
Key k_im2fs{"im2fs"};
Key k_ofp_h{"ofp_h"};
Key k_hru_area{"hru_area"};
Key k_perv_pct{"perv_pct"};
Key k_pref_flow_den{"pref_flow_den"};
Key k_soil_moist_max{"soil_moist_max"};
Key k_soil_rechr_max{"soil_rechr_max"};
Key k_soil_rechr{"soil_rechr"};
Key k_soil2gw{"soil2gw"};
Key k_slowcoef_lin{"slowcoef_lin"};
Key k_slowcoef_sq{"slowcoef_sq"};
Key k_ssr2gw_exp{"ssr2gw_exp"};
Key k_pref_flow_max{"pref_flow_max"};
Key k_fastcoef_lin{"fastcoef_lin"};
Key k_fastcoef_sq{"fastcoef_sq"};
Key k_gwflow_coef{"gwflow_coef"};

// The water a depth profile holds, as the sum of its node depths (ft):
// 0.0 + h[1] + ... + h[ndx], left to right, when the profile has ndx + 1
// values (index 0 takes no part), 0.0 otherwise.
Num node_depth_sum(const std::vector<Num>& h, const Num& ndx) {
    Num sum = 0.0;
    if (Num(static_cast<long long>(h.size())) != ndx + 1) return sum;
    const long long n = ndx.lng();
    for (long long i = 1; i <= n; ++i) sum = sum + h[static_cast<size_t>(i)];
    return sum;
}

// The same for any sequence, through its own len() and indexing; each node
// is fetched as the sum reaches it, as a loop over the object would.
Num node_depth_sum(PyObject* h, const Num& ndx) {
    Num sum = 0.0;
    const Py_ssize_t len = PyObject_Size(h);
    if (len < 0) throw PyErrorSet{};
    if (Num(static_cast<long long>(len)) != ndx + 1) return sum;
    const long long n = ndx.lng();
    for (long long i = 1; i <= n; ++i) {
        if (PyList_CheckExact(h)) {
            PyObject* v = PyList_GetItem(h, static_cast<Py_ssize_t>(i));  // borrowed
            if (!v) throw PyErrorSet{};
            sum = sum + Num::from(v);
        } else {
            Ref idx = Ref::steal(PyLong_FromLongLong(i));
            sum = sum + Num::steal(PyObject_GetItem(h, idx.get()));
        }
    }
    return sum;
}

// The water on the plane before it is routed: what the record's `ofp_h`
// holds, 0.0 when it has none.
Num plane_depths_before(const Record& hru, const Num& ndx) {
    if (Slots* s = hru.slots()) {
        const int id = k_ofp_h.id();
        return s->is_profile(id) ? node_depth_sum(s->profile(id), ndx) : Num(0.0);
    }
    Ref none = Ref::steal(PyTuple_New(0));
    Ref h = hru.get_obj(k_ofp_h, none.get());
    return node_depth_sum(h.get(), ndx);
}

// The water on the plane after it was routed: the depth profile the call
// handed back; for a record held in C++ the profile it holds (a plane that
// was not routed and has no profile holds nothing).
Num plane_depths_after(const Record& hru, const OverlandResult& routed, const Num& ndx) {
    if (routed.h) return node_depth_sum(routed.h.get(), ndx);
    if (Slots* s = hru.slots()) {
        const int id = k_ofp_h.id();
        if (s->is_profile(id)) return node_depth_sum(s->profile(id), ndx);
    }
    return 0.0;
}
// The square of an interflow coefficient that the record holds (no
// computation writes it), kept for the run where the build keeps fixed
// values (Record::fixed) and made only where the recession needs it.
struct KeptSquare {
    const Record& hru;
    FixedValue which;
    const Num& coef;
    static Num make(const void* p) {
        const KeptSquare& k = *static_cast<const KeptSquare*>(p);
        return k.hru.fixed(k.which, [&] { return pow(k.coef, 2); });
    }
    LinSquare square() const noexcept { return {&make, this}; }
};
}  // namespace

// Each record field is read at the statement that uses it and each storage
// is written as soon as it is known, so a failure leaves the writes made
// before it. Compound operands are formed into locals, left before right,
// so that the first failing operation is the one Python would meet first.
// That order of reads and writes is the function's contract (a record that
// is a Python mapping sees every read and write, and a failure part-way
// leaves exactly the writes before it), which is why it stays one function
// rather than being split into steps that would have to pass the same
// partial state around in the same order.
HruStep calculate_hru_runoff(const Record& hru, const Num& precip, const Num& potential_et,
                             const Num& deltim) {
    // Maximum soil-to-groundwater transfer, inches per day (numeric text accepted).
    Num s2g_max = py_float(hru.get_or(k_soil2gw_max, 0.0));
    Num td = deltim / 24.0;  // step length, days

    // Start values; every required field of this group is read before any write.
    Num gwsink_coef = hru.need(k_gwsink_coef);
    Num gw0 = hru.need(k_gwstor_init);
    Num ssr2gw = hru.need(k_ssr2gw_rate);
    Num slow0 = hru.get(k_slow_stor, 0.0);
    Num pref0 = hru.get(k_pref_flow_stor, 0.0);
    Num soil0 = hru.need(k_initial_water_content);

    // Actual evapotranspiration: the PET, or all soil water when there is less.
    Num avail = hru.need(k_initial_water_content);
    Num et = py_min(potential_et, avail);
    {
        Num soil = hru.need(k_initial_water_content);
        hru.put(k_initial_water_content, isub(soil, et));
    }

    // Infiltration; the excess runs off, optionally across the overland plane.
    Num net_rain = precip;
    LayerRoom layer = LayerRoom::Unknown;
    auto [infil_to_soil, surface_runoff] = call_green_ampt_infil(hru, net_rain, deltim, &layer);
    Num ofp_hold = 0.0;  // water the plane holds back in this step, mm over the HRU
    if (hru.get(k_ofp_alpha, 0.0).truthy()) {
        // The plane is a strip of unit width whose every node gains the same
        // depth per sub-step from the runoff; what its nodes gain over the
        // step, turned into mm over the HRU, is what it holds back, and the
        // rest of the runoff leaves in the same step.
        Num sroff_in = surface_runoff;
        Num ndx_p = py_int(hru.get_or(k_ofp_ndx, 4));  // number of segments
        Num s_before = plane_depths_before(hru, ndx_p);  // ft, taken before the call changes the profile
        OverlandResult routed = call_route_overland_wave(hru, surface_runoff);
        Num s_after = plane_depths_after(hru, routed, ndx_p);  // ft
        if (hru.need(k_hru_area) > 0) {
            if (s_after == s_before) {
                ofp_hold = 0.0;
            } else {
                Num dts_p = hru.get_or(k_ofp_route_time, 15.0) * 60.0;  // routing sub-step, s
                Num im2fs_p = hru.get(k_im2fs, 1.0);
                Num gained = s_after - s_before;
                // mm over the HRU per ft of summed node depth: per mm of the
                // hour's runoff each of the ndx nodes gains dts * im2fs /
                // (25.4 * 15) ft (15 minutes: the runoff time step the plane
                // is routed with), so im2fs cancels out of the water.
                Num per_node = ndx_p * dts_p;
                Num scale = per_node * im2fs_p;
                Num mm_per_ft = (units::kMmPerInch * 15.0) / scale;
                ofp_hold = gained * mm_per_ft;
            }
            surface_runoff = sroff_in - ofp_hold;
        } else {
            surface_runoff = 0.0;
            ofp_hold = sroff_in;
        }
    }

    // Split of the infiltration into a preferential and a capillary part, inches.
    Num infil = infil_to_soil / units::kMmPerInch;
    Num perv_pct = hru.get(k_perv_pct, 1.0);
    Num pref_flow_den = hru.get(k_pref_flow_den, 0.0);
    Num pref_flow_infil_in = (infil * pref_flow_den) * perv_pct;
    Num cap_waterin_in = infil - pref_flow_infil_in;

    // Soil reservoir.
    Num sm_in = hru.need(k_initial_water_content) / units::kMmPerInch;
    Num sm_max_in = hru.need(k_soil_moist_max) / units::kMmPerInch;
    Num sr_max_in = hru.need(k_soil_rechr_max) / units::kMmPerInch;
    Num new_sm_in = py_min(sm_in + cap_waterin_in, sm_max_in);
    Num excess_in = (sm_in + cap_waterin_in) - new_sm_in;
    hru.put(k_initial_water_content, new_sm_in * units::kMmPerInch);
    hru.put(k_soil_rechr, py_min(new_sm_in, sr_max_in) * units::kMmPerInch);

    // Overflow of the soil reservoir: partly straight to groundwater when
    // `soil2gw` is 1, the rest to the gravity storage.
    Num soil_to_gw_in = 0.0;
    Num soil_to_ssr_in = 0.0;
    if (excess_in > 0.0) {
        if (hru.need(k_soil2gw) == 1) {
            Num transfer = s2g_max * td;
            soil_to_gw_in = py_min(transfer, excess_in);
        }
        soil_to_ssr_in = py_max(0.0, excess_in - soil_to_gw_in);
    }

    // Gravity storage: slow interflow, then percolation to groundwater.
    Num slow_stor_in = hru.get(k_slow_stor, 0.0) / units::kMmPerInch;
    Num availh2o_in = soil_to_ssr_in + slow_stor_in;
    Num slowcoef_lin = hru.need(k_slowcoef_lin);
    Num slowcoef_sq = hru.need(k_slowcoef_sq);
    const KeptSquare slow_square{hru, kSlowLinSquare, slowcoef_lin};
    auto [slow_flow_in, slow_left_in] = call_interflow_recession(slowcoef_lin, slowcoef_sq, soil_to_ssr_in,
                                                                 slow_stor_in, td, availh2o_in, slow_square.square());
    slow_stor_in = slow_left_in;
    Num ssr2gw_exp = hru.get(k_ssr2gw_exp, 1.0);
    Num ssr_to_gw_in = 0.0;
    if (slow_stor_in > 0.0 && ssr2gw > 1e-10) {
        Num rate = ssr2gw * td;
        ssr_to_gw_in = rate * pow(slow_stor_in, ssr2gw_exp);
        if (ssr_to_gw_in > slow_stor_in) ssr_to_gw_in = slow_stor_in;
        if (ssr_to_gw_in < 0.0) ssr_to_gw_in = 0.0;
        slow_stor_in = isub(slow_stor_in, ssr_to_gw_in);
    }
    hru.put(k_slow_stor, slow_stor_in * units::kMmPerInch);

    // Preferential storage: everything above its capacity spills at once as
    // Dunnian runoff; the rest drains as fast interflow with no inflow.
    Num pref_stor_in = hru.get(k_pref_flow_stor, 0.0) / units::kMmPerInch;
    pref_stor_in = iadd(pref_stor_in, pref_flow_infil_in);
    Num pref_max_in = hru.get(k_pref_flow_max, 0.0) / units::kMmPerInch;
    Num dunnian_in = py_max(0.0, pref_stor_in - pref_max_in);
    pref_stor_in = isub(pref_stor_in, dunnian_in);
    Num pf_avail_in = pref_stor_in;
    Num pref_flow_in;
    if (pf_avail_in > 0.0) {
        Num fastcoef_lin = hru.get(k_fastcoef_lin, 0.0);
        Num fastcoef_sq = hru.get(k_fastcoef_sq, 0.0);
        const KeptSquare fast_square{hru, kFastLinSquare, fastcoef_lin};
        auto [flow, left] = call_interflow_recession(fastcoef_lin, fastcoef_sq, 0.0, pref_stor_in, td, pf_avail_in,
                                                     fast_square.square());
        pref_flow_in = flow;
        pref_stor_in = left;
    } else {
        pref_flow_in = 0.0;
    }
    hru.put(k_pref_flow_stor, pref_stor_in * units::kMmPerInch);
    Num ssr_outflow = (slow_flow_in + pref_flow_in) * units::kMmPerInch;  // mm from here on

    // Groundwater: recharge, then two outflows taking hourly fractions of
    // their per-day coefficients whatever the step length.
    {
        Num gw = hru.need(k_gwstor_init);
        Num recharge = (soil_to_gw_in + ssr_to_gw_in) * units::kMmPerInch;
        hru.put(k_gwstor_init, iadd(gw, recharge));
    }
    Num gwres_flow;
    {
        Num gw = hru.need(k_gwstor_init);
        Num coef = hru.need(k_gwflow_coef);
        gwres_flow = (gw * coef) / 24.0;
    }
    {
        Num gw = hru.need(k_gwstor_init);
        hru.put(k_gwstor_init, isub(gw, gwres_flow));
    }
    Num gwres_sink = (hru.need(k_gwstor_init) * gwsink_coef) / 24.0;
    {
        Num gw = hru.need(k_gwstor_init);
        hru.put(k_gwstor_init, isub(gw, gwres_sink));
    }
    Num baseflow = gwres_flow + gwres_sink;

    // Totals.
    Num dunnian_mm = dunnian_in * units::kMmPerInch;
    Num total_q = ((surface_runoff + baseflow) + ssr_outflow) + dunnian_mm;
    Num total_dsoil = hru.need(k_initial_water_content) - soil0;
    Num total_dgw = hru.need(k_gwstor_init) - gw0;
    Num dslow = hru.get(k_slow_stor, 0.0) - slow0;
    Num dpref = hru.get(k_pref_flow_stor, 0.0) - pref0;
    Num total_dssr = (dslow + dpref) + ofp_hold;
    return {total_q, et, total_dsoil, total_dgw, total_dssr, surface_runoff, baseflow, ssr_outflow,
            dunnian_mm, layer};
}

QM_END_NAMESPACE
