// GARTO (Green-Ampt) infiltration of one step on one HRU.
#pragma once

#include "py/record.hpp"

#include <utility>

QM_BEGIN_NAMESPACE

// Splits the step's net rain (mm) into (infiltration, infiltration excess),
// both mm per step, and advances the wetting front stored in the record
// (`garto_F`, `garto_theta_front`). `dt_hour` is the step length in hours.
std::pair<Num, Num> green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour);

// The same call made through the module-level name `_green_ampt_infil`
// with `dt_hour` as a keyword; the result unpacked into exactly two values.
std::pair<Num, Num> call_green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour);

QM_END_NAMESPACE
