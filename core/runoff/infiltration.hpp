// GARTO (Green-Ampt) infiltration of one step on one HRU.
#pragma once

#include "py/record.hpp"
#include "runoff/layer_room.hpp"

#include <utility>

QM_BEGIN_NAMESPACE

// Splits the step's net rain (mm) into (infiltration, infiltration excess),
// both mm per step, and advances the wetting front stored in the record
// (`garto_F`, `garto_theta_front`). `dt_hour` is the step length in hours.
// `full`, when given, is set when the layer had no room left behind the front
// in this step (the room is a number at or below 0 mm, so none of the step's
// rain could infiltrate): to LayerRoom::Full, or LayerRoom::FullRecovering
// when the HRU has a recovery time; it is left as it is otherwise.
std::pair<Num, Num> green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour,
                                     LayerRoom* full = nullptr);

// The same call made through the module-level name `_green_ampt_infil`
// with `dt_hour` as a keyword; the result unpacked into exactly two values.
// A replacement tells nothing of the layer: `full` is then left as it is.
std::pair<Num, Num> call_green_ampt_infil(const Record& hru, const Num& net_rain_mm, const Num& dt_hour,
                                          LayerRoom* full = nullptr);

QM_END_NAMESPACE
