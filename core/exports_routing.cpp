// Exported channel-routing functions.
#include "exports.hpp"
#include "routing/routing.hpp"

namespace qm {
namespace {

// Publishes five channel-routing calculations to Python. Each entry binds its arguments by one of
// the signatures below, wraps the numeric ones in Num, calls the C++ function and converts the
// result back. No routing state is kept here: previous flows, node areas and inflow history arrive
// as arguments, and the caller has to bring them back for the next step. The two parameter
// functions return their storage constant in hours, the unit in which route_muskingum takes K.
FixedSignature sig_muskingum{"route_muskingum", {"K", "X", "dt", "I", "I_prev", "O_prev"}};
// The two defaults fill the last two places, so a reach without lateral inflow can be routed from
// chan, inflow_cms and A_arr alone. A_arr is passed on as the raw Python object, not converted,
// because a list of the right length is updated in place: with chan_ndx 4 that means five areas.
// Callers should carry on with the returned list, since any other length yields a new one.
FixedSignature sig_kinematic_wave{"route_kinematic_wave",
                             {"chan", "inflow_cms", "A_arr", "ql_surf_cms", "ql_base_cms"},
                             {Default::flt(0.0), Default::flt(0.0)}};
// The defaults cover chan_width and dt_hour. The help text requires a positive width, so a caller
// has to pass chan_width even though the signature lets it be omitted. The body reads these values
// by index, so the order here must match the parameter order of muskingum_cunge_params: Q0 is a[3]
// and chan_width a[4].
FixedSignature sig_cunge{"compute_muskingum_cunge_params",
                    {"chan_length_km", "chan_slope", "chan_rough", "Q0", "chan_width", "dt_hour"},
                    {Default::flt(0.0), Default::flt(1.0)}};
// Q0 defaults to None and not to a number, and that None goes through Num::from like a value the
// caller gave. Omitting Q0 and passing None are therefore the same call, and the choice of a
// substitute discharge is left to kinematic_wave_params.
FixedSignature sig_kw_params{"kinematic_wave_params", {"chan", "Q0"}, {Default::none()}};
// There is no default list, so all three arguments are required. hist is mutated by the call and
// returned as the same object, which is why the body takes a new reference to a[2] for the result
// tuple. By the documented rule lags of 1.5 and 2.5 both round to 2: the first blends the inflows
// one and two steps back half and half, the second those two and three steps back.
FixedSignature sig_lag{"route_lag", {"lag_hours", "total_in", "hist"}};

// Shared by the two parameter functions, whose results are both Num. The kinematic-wave router
// builds its own tuple because its second result is already a Python object. The returned Ref owns
// the tuple, so an entry point must release() it to pass that ownership to Python.
Ref pair_of(const Num& a, const Num& b) { return make_tuple(a.to_py(), b.to_py()); }

// Arguments are taken by position, so I, I_prev and O_prev must keep this order; a swap would
// still compile and give a wrong flow. As an example of the documented limit on X, K 2, X 0.4 and
// dt 1 give 2*K*X = 1.6, above dt, so X becomes 0.99 / 4 = 0.2475 and 2K(1-X)+dt is 4.01.
QM_EXPORT(route_muskingum, sig_muskingum,
          "route_muskingum(K, X, dt, I, I_prev, O_prev)\n--\n\n"
          "Muskingum outflow of one reach at the end of one step.\n\n"
          "K: storage constant, hours. X: weighting factor, normally 0 to 0.5.\n"
          "dt: step length, hours. I, I_prev: reach inflow of this step and of the\n"
          "previous one; O_prev: reach outflow of the previous step (any one flow\n"
          "unit, m3/s in the simulation).\n\n"
          "When 2*K*X exceeds dt, X is replaced by 0.99 * dt / (2*K) for this call.\n"
          "Returns the outflow O = C0*I + C1*I_prev + C2*O_prev in the unit of I;\n"
          "raises ValueError when 2K(1-X)+dt is not positive.",
          {
              return route_muskingum(Num::from(a[0]), Num::from(a[1]), Num::from(a[2]), Num::from(a[3]),
                                     Num::from(a[4]), Num::from(a[5]))
                  .to_py()
                  .release();
          })

QM_EXPORT(route_kinematic_wave, sig_kinematic_wave,
          "route_kinematic_wave(chan, inflow_cms, A_arr, ql_surf_cms=0.0, ql_base_cms=0.0)\n--\n\n"
          "Route one reach through one hour with a kinematic wave on ndx sub-reaches.\n\n"
          "chan: channel record; reads chan_alpha and chan_cmp (rating\n"
          "Q = alpha * A**m, ft2 to ft3/s), chan_ndx (number of sub-reaches),\n"
          "chan_length (m) and chan_route_time (sub-step length, minutes).\n"
          "inflow_cms: upstream inflow of the hour, m3/s.\n"
          "A_arr: list of the ndx + 1 node areas, ft2 (node 0 upstream, node ndx the\n"
          "outlet), as returned by the previous call; a list of another length\n"
          "starts the reach from zero areas.\n"
          "ql_surf_cms, ql_base_cms: surface and base lateral inflow of the hour for\n"
          "the whole reach, m3/s (negative values count as 0).\n\n"
          "The hour is cut into max(round(60 / chan_route_time), 1) sub-steps. Each\n"
          "sub-step receives its share of the upstream and of the lateral inflow\n"
          "(the hour's rate divided by the number of sub-steps), node 0 carries the\n"
          "boundary area over from one sub-step and one call to the next, and the\n"
          "outlet discharges of the sub-steps add up to the outflow, so a steady\n"
          "inflow settles at the same outflow where the sub-step is stable.\n\n"
          "Returns (outflow in m3/s, area list). The list is A_arr itself, updated in\n"
          "place, when its length is ndx + 1; otherwise it is a new list and A_arr is\n"
          "left untouched.",
          {
              auto r = route_kinematic_wave(Record(a[0]), Num::from(a[1]), a[2], Num::from(a[3]),
                                            Num::from(a[4]));
              return make_tuple(r.first.to_py(), r.second).release();
          })

QM_EXPORT(compute_muskingum_cunge_params, sig_cunge,
          "compute_muskingum_cunge_params(chan_length_km, chan_slope, chan_rough, Q0, "
          "chan_width=0.0, dt_hour=1.0)\n--\n\n"
          "Muskingum-Cunge K and X of a reach with a rectangular section.\n\n"
          "chan_length_km: reach length, km. chan_slope: bed slope, m/m.\n"
          "chan_rough: Manning roughness, s/m^(1/3). Q0: design discharge, m3/s.\n"
          "chan_width: bottom width, m (must be positive). dt_hour: routing step, hours.\n\n"
          "The normal depth at Q0 is found by 80 bisection steps between 0.0001 m\n"
          "and 50 m; the kinematic-wave celerity c = 5/3 * R**(2/3) * sqrt(S0) / n at\n"
          "that depth gives K_h = L / c / 3600 and\n"
          "X = 0.5 * (1 - Q0 * dt_hour / (K_h * A * c)), clamped to [0, 0.5].\n"
          "Returns (K_h in hours, X).",
          {
              auto r = muskingum_cunge_params(Num::from(a[0]), Num::from(a[1]), Num::from(a[2]),
                                              Num::from(a[3]), Num::from(a[4]), Num::from(a[5]));
              return pair_of(r.first, r.second).release();
          })

QM_EXPORT(kinematic_wave_params, sig_kw_params,
          "kinematic_wave_params(chan, Q0=None)\n--\n\n"
          "Kinematic-wave storage constant of a reach: its travel time at the wave\n"
          "celerity of a design discharge.\n\n"
          "chan: channel record; reads chan_length (km), chan_alpha, chan_cmp,\n"
          "chan_type (default 1), chan_slope, chan_rough, chan_width (m),\n"
          "chan_t3_lbratio, chan_t3_rbratio (side slopes, horizontal per vertical)\n"
          "and chan_thresh (m3/s).\n"
          "Q0: design discharge, m3/s; None or a value <= 0 takes chan_thresh, and\n"
          "10.0 when that is not positive either.\n\n"
          "With a rating Q = alpha * A**m (from the record, or derived with\n"
          "Manning's equation in English units for a complete rectangular type-1\n"
          "or triangular type-3 reach), c = dQ/dA at the area that carries Q0.\n"
          "Without one, c is 5/3 of the mean velocity at the normal depth of the\n"
          "rectangle (or of the triangle for type 3) found by bisection, m/s.\n"
          "Returns (K_h in hours, c).",
          {
              auto r = kinematic_wave_params(Record(a[0]), Num::from(a[1]));
              return pair_of(r.first, r.second).release();
          })

QM_EXPORT(route_lag, sig_lag,
          "route_lag(lag_hours, total_in, hist)\n--\n\n"
          "Lag routing: the outflow is the inflow of lag_hours hours (steps) earlier.\n\n"
          "lag_hours: the lag, hours. total_in: inflow of this step (m3/s in the\n"
          "simulation). hist: the reach's inflow history, oldest first, any object\n"
          "with append, len and negative indexing (a collections.deque with a\n"
          "maxlen, a list); total_in is appended to it first.\n\n"
          "idx = int(round(lag_hours)), halves to even. With idx <= 0 the outflow is\n"
          "total_in itself. When hist reaches back idx steps, the outflow is a float\n"
          "between the inflows next to the lag, linear in time with\n"
          "frac = lag_hours - idx: older is the inflow idx steps back; a whole-hour\n"
          "lag gives older; for frac < 0 the outflow is\n"
          "older + (-frac) * (newer - older) with newer the inflow idx - 1 steps back\n"
          "(total_in when idx is 1); for frac > 0 it is\n"
          "older + frac * (earlier - older) with earlier the inflow idx + 1 steps\n"
          "back when hist holds it, else older. A history shorter than the lag gives\n"
          "its oldest value.\n\n"
          "Returns (outflow, hist), hist being the very object passed in.",
          {
              Num out = route_lag(Num::from(a[0]), Num::from(a[1]), a[2]);
              return make_tuple(out.to_py(), Ref::borrow(a[2])).release();
          })

}  // namespace
}  // namespace qm
