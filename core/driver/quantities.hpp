// The quantities of a reach step that a run reports: the one list of them.
// simulate's reach result has them as its keys (after `name`), in this
// order; the array engine keeps any of them as float64 arrays, by their
// position here, on either of its paths; quellmar.fast and the result
// writers take their names, units and descriptions from it.
#pragma once

#include "driver/reach.hpp"

QM_BEGIN_NAMESPACE

// X(name, the ReachOut member holding it, the key of simulate's HRU series
//   record that holds the same object (nullptr: none), unit (CF spelling),
//   description)
#define QM_QUANTITIES(X)                                                                                    \
    X(precip, p, nullptr, "mm", "precipitation of the hour at the gauge of the reach's HRU")                \
    X(upstream_in, upstream_in, nullptr, "m3 s-1", "inflow from the reaches directly upstream")            \
    X(external_in, external_in, nullptr, "m3 s-1", "external inflow series of the reach")                  \
    X(q_local, h.total_q, "q", "mm", "runoff of the reach's own HRU in the hour")                          \
    X(et, h.et, "et", "mm", "actual evapotranspiration of the HRU")                                         \
    X(dsoil, h.total_dsoil, "dsoil", "mm", "change of the soil water over the hour")                        \
    X(dgw, h.total_dgw, "dgw", "mm", "change of the groundwater storage over the hour")                     \
    X(dssr, h.total_dssr, "dssr", "mm", "change of the gravity and preferential storages over the hour")    \
    X(surface_runoff, h.surface_runoff, nullptr, "mm", "infiltration-excess runoff")                       \
    X(baseflow, h.baseflow, nullptr, "mm", "groundwater outflow")                                           \
    X(ssr_outflow, h.ssr_outflow, nullptr, "mm", "interflow")                                               \
    X(drouting, dS, nullptr, "m3 s-1", "reach inflow not passed on in the hour")                           \
    X(outflow, outflow, "outflow", "m3 s-1", "outflow of the reach at the end of the hour")                \
    X(bal, bal, nullptr, "mm", "balance residual of the reach's HRU")                                       \
    X(fenhong, fenhong, nullptr, "m3 s-1", "diversion series of the reach")                                 \
    X(soil_moist_pct, soil_moist_pct, nullptr, "1", "soil water over its capacity at the end of the hour") \
    X(area, area_km2, nullptr, "km2", "area of the reach's HRU")

// The quantities that only the array engine keeps (simulate's reach result
// has none of them), as QM_QUANTITIES lists them; the water budget is drawn
// up from them.
#define QM_ENGINE_QUANTITIES(X)                                                                             \
    X(routed, routed, nullptr, "m3 s-1", "outflow of the reach's routing before its diversion")            \
    X(scheme_error, made, nullptr, "m3 s-1",                                                                \
      "water the routing scheme made in the hour by its named errors (negative: lost)")                   \
    X(chan_held, held, nullptr, "m3", "water the reach's channel holds at the end of the hour") \
    X(snowpack, snowpack, nullptr, "mm", "water equivalent of the HRU's snowpack at the end of the hour")  \
    X(dsnow, dsnow, nullptr, "mm", "change of the snowpack's water equivalent over the hour")

#define QM_ALL_QUANTITIES(X) QM_QUANTITIES(X) QM_ENGINE_QUANTITIES(X)

namespace quantities {

enum Index : int {
#define QM_QUANTITY_INDEX(name, member, series_key, unit, text) name,
    QM_ALL_QUANTITIES(QM_QUANTITY_INDEX)
#undef QM_QUANTITY_INDEX
    kAll
};

// The quantities of simulate's reach result: the first kCount of the table.
inline constexpr int kCount = 0
#define QM_QUANTITY_ONE(name, member, series_key, unit, text) +1
    QM_QUANTITIES(QM_QUANTITY_ONE)
#undef QM_QUANTITY_ONE
    ;

struct Quantity {
    const char* name;
    const char* series_key;  // simulate's HRU series record shares the value's object under this key
    const char* unit;
    const char* text;
};

inline constexpr Quantity kTable[kAll] = {
#define QM_QUANTITY_ROW(name, member, series_key, unit, text) {#name, series_key, unit, text},
    QM_ALL_QUANTITIES(QM_QUANTITY_ROW)
#undef QM_QUANTITY_ROW
};

// How many quantities simulate's HRU series record shares with the reach result.
constexpr int shared_count() {
    int n = 0;
    for (int k = 0; k < kCount; ++k) n += kTable[k].series_key != nullptr;
    return n;
}
inline constexpr int kShared = shared_count();

}  // namespace quantities

// Whether the quantities `wanted` (indices) include what the channel holds,
// which a step works out only when it is kept (ReachOut::keep_held).
template <class Wanted>
inline bool wants_held(const Wanted& wanted) {
    for (int q : wanted)
        if (q == quantities::chan_held) return true;
    return false;
}

// Quantity `q` (a quantities::Index) of a reach step.
inline const Num& reach_quantity(const ReachOut& o, int q) {
    switch (q) {
#define QM_QUANTITY_CASE(name, member, series_key, unit, text) \
    case quantities::name:                                     \
        return o.member;
        QM_ALL_QUANTITIES(QM_QUANTITY_CASE)
#undef QM_QUANTITY_CASE
    }
    return o.p;  // not reached: the engine checks every index it is asked for against the table
}

QM_END_NAMESPACE
