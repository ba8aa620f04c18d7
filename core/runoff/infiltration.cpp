// GARTO (Green-Ampt) infiltration: the capacity of one step is evaluated
// from the wetting-front state at the start of the step (no iteration, no
// ponding time). Between storms the front state stays as it is, or, with a
// recovery time constant, relaxes back to its dry-weather values in every
// hour without rain.
#include "runoff/infiltration.hpp"

#include "callees.hpp"
#include "units.hpp"

QM_BEGIN_NAMESPACE

namespace {
Key k_conductivity{"conductivity"};
Key k_porosity{"porosity"};
Key k_garto_theta_front{"garto_theta_front"};
Key k_layer_depth_m{"layer_depth_m"};
Key k_van_genutchen{"van_genutchen"};
Key k_vg_n{"vg_n"};
Key k_vg_alpha{"vg_alpha"};
Key k_bc_lambda{"bc_lambda"};
Key k_bc_psib{"bc_psib"};
Key k_garto_F{"garto_F"};
Key k_garto_recovery_h{"garto_recovery_h"};
Key k_garto_theta_dry{"garto_theta_dry"};
Key k_dt_hour{"dt_hour"};
}  // namespace

// Operands that are themselves computations are formed into locals first,
// left operand before right, so that the first failing operation is the one
// Python would meet first.
std::pair<Num, Num> green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour, LayerRoom* full) {
    // Saturated conductivity, mm/h -> m/s.
    Num Ks_ms = hru.need(k_conductivity) / units::kMmPerHourPerMPerS;
    Num theta_s = hru.need(k_porosity);
    Num theta_cur = hru.get(k_garto_theta_front, 0.0);
    // Recovery between storms: in a step with no rain reaching the soil
    // (net_rain_mm <= 0.0) and a recovery time constant Tr (hours, 0 or
    // absent: none), the front state relaxes towards its dry-weather values
    // over the step before the capacity is evaluated:
    //   decay = exp(-dt_hour / Tr)
    //   theta = theta_dry + (theta - theta_dry) * decay
    //   F     = F * decay            (below, where F is read)
    // so the moisture deficit and the infiltrated depth both return towards
    // their values at the start of a run with time scale Tr. The water that
    // infiltrated is in the soil reservoir already; only the capacity recovers.
    Num recovery_h = hru.get_or(k_garto_recovery_h, 0.0);
    const bool recovering = recovery_h.truthy() && net_rain_mm <= 0.0;
    Num decay;
    if (recovering) {
        // The decay of one step depends only on the step length, the same
        // for every step of a run, and on Tr, which no step writes.
        decay = hru.fixed(kRecoveryDecay, [&] {
            Num exponent = -dt_hour / recovery_h;
            return py_exp(exponent);
        });
        Num theta_dry = hru.get(k_garto_theta_dry, 0.0);
        Num drift = (theta_cur - theta_dry) * decay;
        theta_cur = theta_dry + drift;
    }
    // Moisture deficit behind the front.
    Num delta_theta = py_max(theta_s - theta_cur, 1e-6);
    Num layer_m = hru.get_or(k_layer_depth_m, 1.0);

    // Effective capillary suction head at the wetting front, m (from soil
    // fields that no step changes).
    const Num psi = hru.fixed(kSuctionHead, [&]() -> Num {
        if (hru.truth(k_van_genutchen, true)) {
            // van Genuchten: effective capillary drive.
            Num vg_n = hru.get_or(k_vg_n, 0.0);
            Num vg_alpha = hru.get_or(k_vg_alpha, 0.0);
            Num m_vg = (vg_n > 1.0) ? (vg_n - 1.0) / vg_n : Num(0.5);
            Num inv_alpha = 1.0 / vg_alpha;
            Num t1 = 0.046 * m_vg;
            Num t2 = (2.07 * m_vg) * m_vg;
            Num t12 = t1 + t2;
            Num t3 = 19.5 * pow(m_vg, 3);
            Num num = inv_alpha * (t12 + t3);
            Num d1 = 1.0 + 4.7 * m_vg;
            Num d2 = (16.0 * m_vg) * m_vg;
            return num / (d1 + d2);
        }
        // Brooks-Corey.
        Num lam = hru.get_or(k_bc_lambda, 0.0);
        Num psib = hru.get_or(k_bc_psib, 0.0);
        Num num = psib * (2.0 + 3.0 * lam);
        return num / (1.0 + 3.0 * lam);
    });

    // Cumulative infiltration (m) and wetting-front depth (m).
    Num F = hru.get(k_garto_F, 0.0);
    if (recovering) F = F * decay;
    Num front = py_max(F / delta_theta, 1e-6);
    // Green-Ampt capacity, m/s then mm/h.
    Num fc_ms = Ks_ms * (1.0 + psi / front);
    Num fc_mmh = (fc_ms * units::kSecondsPerHour) * units::kMmPerM;
    // Room left in the layer behind the front, mm.
    Num room = (delta_theta * layer_m) * units::kMmPerM;
    Num filled = F * units::kMmPerM;
    Num water_space_mm = py_max(room - filled, 0.0);
    if (full && !water_space_mm.is_obj() && water_space_mm <= 0.0)
        *full = recovery_h.truthy() ? LayerRoom::FullRecovering : LayerRoom::Full;
    Num capacity = fc_mmh * dt_hour;
    Num infil_mm = py_min(net_rain_mm, capacity, water_space_mm);
    Num ppt_exc_mm = py_max(net_rain_mm - infil_mm, 0.0);

    hru.put(k_garto_F, F + infil_mm / units::kMmPerM);
    Num wetting = (infil_mm / units::kMmPerM) / layer_m;
    hru.put(k_garto_theta_front, py_min(theta_cur + wetting, theta_s));
    return {infil_mm, ppt_exc_mm};
}

std::pair<Num, Num> call_green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour,
                                          LayerRoom* full) {
    Ref fn = callees::green_ampt_infil.replacement();
    if (!fn) return green_ampt_infil(hru, net_rain_mm, dt_hour, full);
    Ref rain = net_rain_mm.to_py();
    Ref dt = dt_hour.to_py();
    Ref res = call(fn.get(), {hru.obj(), rain.get()}, {{"dt_hour", dt.get()}});
    std::vector<Ref> v = unpack(res.get(), 2);
    return {Num::from(v[0].get()), Num::from(v[1].get())};
}

QM_END_NAMESPACE
