// Exported potential-evapotranspiration functions.
#include "exports.hpp"
#include "runoff/pet.hpp"

namespace qm {
namespace {

// Publishes the pan and Hamon evapotranspiration formulas to Python, one step per call. Each entry
// binds its arguments by a signature defined here, converts them to Num, calls the C++ formula and
// hands the new Python number to the caller.
FixedSignature sig_epan{"compute_epan_pet", {"epan_depth", "epan_coef", "deltim"}, {Default::flt(1.0)}};
// The single default belongs to the last parameter, so deltim may be left out but the coefficient
// and the temperature may not.
FixedSignature sig_hamon{"compute_hamon_pet", {"hamon_coef", "tavg_c", "deltim"}, {Default::flt(1.0)}};

QM_EXPORT(compute_epan_pet, sig_epan,
          "compute_epan_pet(epan_depth, epan_coef, deltim=1.0)\n--\n\n"
          "Potential evapotranspiration of one step by the pan method, mm per step.\n\n"
          "epan_depth: pan evaporation figure of the month, as configured (divided\n"
          "    by 25.4, the quotient taken as mm per day). epan_coef: pan coefficient\n"
          "    of the month.\n"
          "deltim: step length, hours.\n\n"
          "Returns (epan_depth / 25.4) * epan_coef * (deltim / 24.0).",
          { return epan_pet(Num::from(a[0]), Num::from(a[1]), Num::from(a[2])).to_py().release(); })

QM_EXPORT(compute_hamon_pet, sig_hamon,
          "compute_hamon_pet(hamon_coef, tavg_c, deltim=1.0)\n--\n\n"
          "Potential evapotranspiration of one step by the Hamon method, mm per step.\n\n"
          "hamon_coef: Hamon coefficient of the month. tavg_c: mean air temperature\n"
          "of the step, degC (values below 0 count as 0). deltim: step length, hours.\n"
          "The day length is fixed at 12 hours.",
          { return hamon_pet(Num::from(a[0]), Num::from(a[1]), Num::from(a[2])).to_py().release(); })

}  // namespace
}  // namespace qm
