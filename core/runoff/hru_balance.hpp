// One step of an HRU's water balance.
#pragma once

#include "py/record.hpp"
#include "runoff/infiltration.hpp"

QM_BEGIN_NAMESPACE

// The nine depths of one step, mm per step, in result order.
// `layer`: whether the infiltration layer had no room left in this step (see
// green_ampt_infil); Unknown also when the step cannot tell (a replaced function).
struct HruStep {
    Num total_q, et, total_dsoil, total_dgw, total_dssr, surface_runoff, baseflow, ssr_outflow,
        dunnian_mm;
    LayerRoom layer = LayerRoom::Unknown;
};

// Advances the HRU record by one step of `deltim` hours under `precip` and
// `potential_et` (mm), writing its new storages into the record. The
// infiltration, overland-plane and recession functions are called through
// their module-level names.
HruStep calculate_hru_runoff(const Record& hru, const Num& precip, const Num& potential_et,
                             const Num& deltim);

QM_END_NAMESPACE
