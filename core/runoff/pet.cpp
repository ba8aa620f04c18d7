#include "runoff/pet.hpp"
#include "units.hpp"

QM_BEGIN_NAMESPACE

Num epan_pet(const Num& epan_depth, const Num& epan_coef, const Num& deltim) {
    Num potet_day = (epan_depth / units::kMmPerInch) * epan_coef;  // mm per day
    return potet_day * (deltim / 24.0);
}

Num hamon_pet(const Num& hamon_coef, const Num& tavg_c, const Num& deltim) {
    Num tavg = py_max(tavg_c, 0.0);
    // Saturation vapour pressure, kPa (Tetens form).
    Num ee = 0.6108 * py_exp((17.27 * tavg) / (tavg + 237.3));
    const Num daylength = 12.0;  // hours; no latitude or date enters
    Num pet_day = ((hamon_coef * (ee * 0.75006)) * daylength) * 0.03937;  // mm per day
    return pet_day * (deltim / 24.0);
}

QM_END_NAMESPACE
