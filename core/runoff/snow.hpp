// The degree-day snow store of an HRU, ahead of its water balance.
#pragma once

#include "py/record.hpp"

QM_BEGIN_NAMESPACE

// What one hour of the snow store gives: the water that reaches the soil
// surface (rain passed through and water the pack releases), the pack's
// water equivalent at the end of the hour (frozen and liquid) and its change
// over the hour, all mm.
struct SnowStep {
    Num water, pack, dpack;
};

// Whether the HRU has a snow store: its degree-day factor `snow_ddf` is
// given and true (absent, None or 0: no snow, the precipitation reaches the
// soil as it falls).
bool has_snow(const Record& hru);

// Advances the snowpack of the record (`snow_swe`, `snow_liquid`) by one
// step of `deltim` hours under the step's precipitation `precip` (mm) at the
// air temperature `tavg_c` (degC).
SnowStep snowpack_step(const Record& hru, const Num& precip, const Num& tavg_c, const Num& deltim);

QM_END_NAMESPACE
