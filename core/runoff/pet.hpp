// Potential evapotranspiration of one step, mm per step.
#pragma once

#include "py/num.hpp"

QM_BEGIN_NAMESPACE

// Pan method: monthly pan depth (inches as configured) times the pan
// coefficient, scaled from a day to `deltim` hours.
Num epan_pet(const Num& epan_depth, const Num& epan_coef, const Num& deltim);

// Hamon method with a fixed 12-hour day; temperatures below 0 degC count as 0.
Num hamon_pet(const Num& hamon_coef, const Num& tavg_c, const Num& deltim);

QM_END_NAMESPACE
