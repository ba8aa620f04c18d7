// Channel routing functions. Each `call_*` makes the call through the
// module-level name of the function (so a rebound name is honoured) with
// the arguments the simulation driver passes, and unpacks the result as
// Python would; while the name holds the module's own function, the C++
// kernel runs directly.
#pragma once

#include "py/record.hpp"

#include <utility>

namespace qm {

// Muskingum outflow of one step (units of I); K and dt in hours.
Num route_muskingum(const Num& K, const Num& X, const Num& dt, const Num& I, const Num& I_prev,
                    const Num& O_prev);
Num call_route_muskingum(const Num& K, const Num& X, const Num& dt, const Num& I, const Num& I_prev,
                         const Num& O_prev);

// Muskingum-Cunge (K_h in hours, X) of a rectangular reach; length in km.
std::pair<Num, Num> muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                           const Num& chan_rough, const Num& Q0,
                                           const Num& chan_width, const Num& dt_hour);
// Five positional arguments; `dt_hour` left at its default.
std::pair<Num, Num> call_muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                                const Num& chan_rough, const Num& Q0,
                                                const Num& chan_width);

// Kinematic-wave storage constant (K_h in hours, celerity c) of a reach.
// `Q0` is the design discharge, m3/s, or None.
std::pair<Num, Num> kinematic_wave_params(const Record& chan, const Num& Q0);
// `kinematic_wave_params(chan, Q0=Q0)`.
std::pair<Num, Num> call_kinematic_wave_params(PyObject* chan, const Num& Q0);

// Lag routing: appends `total_in` to the history object `hist` and returns
// the lagged outflow; the history returned by the call is `hist` itself.
Num route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist);
// `route_lag(lag_hours, total_in, hist)`; returns (outflow, history object).
std::pair<Num, Ref> call_route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist);

// Channel kinematic wave over one hour: (outflow m3/s, area list). The list
// is `A_arr` itself, changed in place, when its length is ndx + 1.
std::pair<Num, Ref> route_kinematic_wave(const Record& chan, const Num& inflow_cms, PyObject* A_arr,
                                         const Num& ql_surf_cms, const Num& ql_base_cms);
// `route_kinematic_wave(chan, inflow_cms, A_arr, ql_surf_cms=..., ql_base_cms=...)`.
std::pair<Num, Ref> call_route_kinematic_wave(PyObject* chan, const Num& inflow_cms, PyObject* A_arr,
                                              const Num& ql_surf_cms, const Num& ql_base_cms);

}  // namespace qm
