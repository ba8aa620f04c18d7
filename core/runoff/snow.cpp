// The degree-day snow store: precipitation at or below the threshold
// temperature `snow_temp` falls as snow and joins the frozen water
// equivalent `snow_swe`; above it, it falls as rain and the pack melts at
// `snow_ddf` mm per degC above the threshold and per hour. Below the
// threshold a share `snow_cfr` of that rate refreezes the liquid water the
// pack holds. The pack holds liquid water (melt and rain) up to `snow_whc`
// times its frozen water equivalent; the rest leaves for the soil surface.
//
// Order of one hour (T the air temperature, P the precipitation, dt the
// step in hours), each expression left to right as written:
//   1. swe0 = snow_swe (0.0), liq0 = snow_liquid (0.0)
//   2. T <= snow_temp: snowfall = P, rain = 0.0; otherwise snowfall = 0.0, rain = P
//   3. swe = swe0 + snowfall
//   4. T > snow_temp:  melt = min((snow_ddf * (T - snow_temp)) * dt, swe); swe = swe - melt
//      T < snow_temp:  refreeze = min(((snow_cfr * snow_ddf) * (snow_temp - T)) * dt, liq0);
//                      swe = swe + refreeze
//   5. liq = ((liq0 - refreeze) + melt) + rain
//   6. release = max(liq - snow_whc * swe, 0.0); liq = liq - release
//   7. snow_swe = swe, snow_liquid = liq (written); the soil surface gets release
// Without a pack (swe and liq 0) the rain of a warm hour passes unchanged.
#include "runoff/snow.hpp"

QM_BEGIN_NAMESPACE

namespace {
Key k_snow_ddf{"snow_ddf"};
Key k_snow_temp{"snow_temp"};
Key k_snow_whc{"snow_whc"};
Key k_snow_cfr{"snow_cfr"};
Key k_snow_swe{"snow_swe"};
Key k_snow_liquid{"snow_liquid"};
}  // namespace

bool has_snow(const Record& hru) { return hru.get(k_snow_ddf, 0.0).truthy(); }

SnowStep snowpack_step(const Record& hru, const Num& precip, const Num& tavg_c, const Num& deltim) {
    Num ddf = hru.need(k_snow_ddf);           // mm per degC and hour
    Num t_snow = hru.get(k_snow_temp, 0.0);   // degC
    Num swe0 = hru.get(k_snow_swe, 0.0);      // frozen water equivalent, mm
    Num liq0 = hru.get(k_snow_liquid, 0.0);   // liquid water held, mm

    // Snow or rain, by the hour's temperature.
    const bool cold = tavg_c <= t_snow;
    Num snowfall = cold ? precip : Num(0.0);
    Num rain = cold ? Num(0.0) : precip;
    Num swe = swe0 + snowfall;

    // Melt above the threshold, refreezing of held water below it.
    Num melt = 0.0;
    Num refreeze = 0.0;
    if (tavg_c > t_snow) {
        Num rate = ddf * (tavg_c - t_snow);
        melt = py_min(rate * deltim, swe);
        swe = swe - melt;
    } else if (tavg_c < t_snow) {
        Num cfr = hru.get(k_snow_cfr, 0.0);
        Num rate = (cfr * ddf) * (t_snow - tavg_c);
        refreeze = py_min(rate * deltim, liq0);
        swe = swe + refreeze;
    }

    // Liquid water: what the pack can hold stays, the rest leaves.
    Num liq = ((liq0 - refreeze) + melt) + rain;
    Num whc = hru.get(k_snow_whc, 0.0);  // fraction of the frozen water equivalent
    Num holds = whc * swe;
    Num release = py_max(liq - holds, 0.0);
    liq = liq - release;
    hru.put(k_snow_swe, swe);
    hru.put(k_snow_liquid, liq);
    Num pack = swe + liq;
    Num before = swe0 + liq0;
    return {release, pack, pack - before};
}

QM_END_NAMESPACE
