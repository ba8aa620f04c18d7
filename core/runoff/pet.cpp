#include "runoff/pet.hpp"
#include "units.hpp"

QM_BEGIN_NAMESPACE

Num epan_pet(const Num& epan_depth, const Num& epan_coef, const Num& deltim) {
    // The pan figure divided by 25.4 (mm per inch) times the pan coefficient
    // is taken as the PET of the day in mm, and spread evenly over its hours.
    Num potet_day = (epan_depth / units::kMmPerInch) * epan_coef;
    return potet_day * (deltim / 24.0);
}

Num hamon_pet(const Num& hamon_coef, const Num& tavg_c, const Num& deltim) {
    Num tavg = py_max(tavg_c, 0.0);
    // Saturation vapour pressure, kPa (Tetens form).
    Num ee = 0.6108 * py_exp((17.27 * tavg) / (tavg + 237.3));
    const Num daylength = 12.0;  // hours; no latitude or date enters
    // Hamon's form, coefficient x vapour pressure (cm Hg) x day length, times
    // 0.03937 (mm -> inches); the product is taken as the PET of the day in mm.
    Num pet_day = ((hamon_coef * (ee * units::kCmHgPerKPa)) * daylength) * units::kInchPerMm;
    return pet_day * (deltim / 24.0);
}

QM_END_NAMESPACE
