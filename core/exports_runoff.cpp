// Exported runoff-generation functions: infiltration, interflow recession,
// the HRU water balance, the basin sum and the overland plane.
#include "exports.hpp"
#include "routing/overland.hpp"
#include "runoff/basin.hpp"
#include "runoff/hru_balance.hpp"
#include "runoff/infiltration.hpp"
#include "runoff/interflow.hpp"
#include "runoff/plain_step.hpp"

namespace qm {
namespace {

// Overload resolution picks the tuple layout from the C++ result type, so an export body only
// wraps its kernel call in tuple_of. The pair carries no names, so first and second must already
// be in the documented order: if 3 of 5 mm of net rain infiltrate, the result is (3.0, 2.0).
PyObject* tuple_of(const std::pair<Num, Num>& r) {
    // release() hands the tuple's reference to the caller; without it the temporary would drop
    // that reference at the end of the statement.
    return make_tuple(r.first.to_py(), r.second.to_py()).release();
}

// Callers unpack these nine values by position, so reordering them changes results without any
// error. The first five enter the water balance: with precip 10, total_q 3, et 2 and total_dsoil
// 4, the groundwater and interflow storage changes must add up to 1. The last four are detail, not
// further terms of that sum.
PyObject* tuple_of(const HruStep& s) {
    return make_tuple(s.total_q.to_py(), s.et.to_py(), s.total_dsoil.to_py(), s.total_dgw.to_py(),
                      s.total_dssr.to_py(), s.surface_runoff.to_py(), s.baseflow.to_py(),
                      s.ssr_outflow.to_py(), s.dunnian_mm.to_py())
        .release();
}

// Carries the basin sums, which are totals weighted by area and not means: outflows of 1 and 2 mm
// from HRUs of 2 and 3 km2 give 1*2 + 2*3 = 8 mm*km2, or 8000 m3. A mean depth needs a division by
// the total area, here 8 / 5 = 1.6 mm.
PyObject* tuple_of(const std::array<Num, 5>& s) {
    return make_tuple(s[0].to_py(), s[1].to_py(), s[2].to_py(), s[3].to_py(), s[4].to_py())
        .release();
}

// Only qout needs to_py(); h and q go into the tuple as the result holds them.
PyObject* tuple_of(const OverlandResult& r) { return make_tuple(r.qout.to_py(), r.h, r.q).release(); }

// The braced lists fix the template arguments: three names make a three-parameter signature, and
// binding into a buffer of another size does not compile. Defaults belong to the trailing
// parameters, so a call with (hru, 5.0) binds hru, 5.0 and 1.0. Keyword arguments are matched
// against the spelling used here.
FixedSignature sig_infil{"_green_ampt_infil", {"hru", "net_rain_mm", "dt_hour"}, {Default::flt(1.0)}};
// Without defaults all six are required. The order must match a[0] to a[5] in the export below,
// since swapped numbers would bind without complaint.
FixedSignature sig_recession{"_interflow_recession",
                        {"coef_lin", "coef_sq", "inflow", "storage", "td", "availh2o"}};
// deltim is in hours while td above is in days: a daily step is 24.0 here and 1.0 there.
FixedSignature sig_hru{"calculate_hru_runoff", {"hru", "precip", "potential_et", "deltim"},
                  {Default::flt(1.0)}};
// The first argument reaches the kernel as a plain object, not wrapped in a Record, because it is
// an iterable of records.
FixedSignature sig_basin{"basin_runoff", {"hrus", "precip", "potential_et", "deltim"}, {Default::flt(1.0)}};
// The optional step is in minutes, not hours. The default gives round(60 / 15) = 4 sub-steps,
// while a value of 1.0 meant as an hour would give 60.
FixedSignature sig_overland{"route_overland_wave", {"hru", "sroff_mm", "infil_dt_min"},
                       {Default::flt(15.0)}};

// The name must also stand in kOrder in core/module.cpp, otherwise the import fails with
// SystemError. CPython takes the text signature from the first docstring line, so that line has to
// be kept in step by hand with the names and defaults in sig_infil. In the body, a[i] follows the
// signature's parameter order.
QM_EXPORT(_green_ampt_infil, sig_infil,
          "_green_ampt_infil(hru, net_rain_mm, dt_hour=1.0)\n--\n\n"
          "GARTO (Green-Ampt) infiltration of one step on one HRU.\n\n"
          "Splits the net rain into the part that infiltrates and the infiltration\n"
          "excess, with a Green-Ampt capacity evaluated from the wetting-front state\n"
          "at the start of the step and a capillary suction from the van Genuchten\n"
          "(`van_genutchen` true, the default: `vg_n`, `vg_alpha` in 1/m) or the\n"
          "Brooks-Corey parameters (`bc_lambda`, `bc_psib` in m).\n\n"
          "hru: HRU record (dict); reads `conductivity` (mm/h), `porosity`,\n"
          "    `garto_theta_front`, `garto_F` (m), `layer_depth_m` (m) and the suction\n"
          "    parameters; writes the advanced `garto_F` and `garto_theta_front`.\n"
          "net_rain_mm: rain reaching the soil surface in the step, mm.\n"
          "dt_hour: step length, hours.\n\n"
          "Returns (infil_mm, ppt_exc_mm), both mm per step.",
          { return tuple_of(green_ampt_infil(Record(a[0]), Num::from(a[1]), Num::from(a[2]))); })

QM_EXPORT(_interflow_recession, sig_recession,
          "_interflow_recession(coef_lin, coef_sq, inflow, storage, td, availh2o)\n--\n\n"
          "Drains one interflow reservoir over one step.\n\n"
          "Solves dS/dt = inflow - (coef_lin*S + coef_sq*S**2) in closed form: purely\n"
          "quadratic drainage when coef_lin < 1e-10 and there is no inflow, a linear\n"
          "reservoir when coef_sq < 1e-10, otherwise linear plus quadratic. The\n"
          "outflow is kept between 0 and availh2o, and a storage left below 1e-10\n"
          "leaves with the outflow.\n\n"
          "coef_lin: linear coefficient, per day. coef_sq: quadratic coefficient, per\n"
          "(depth unit * day). inflow: inflow during the step. storage: storage at the\n"
          "start of the step. td: step length, days. availh2o: water available in the\n"
          "step, the upper limit of the outflow. Depths in any one unit.\n\n"
          "Returns (inter_flow, storage): outflow of the step and storage left\n"
          "(availh2o - inter_flow).",
          {
              return tuple_of(interflow_recession(Num::from(a[0]), Num::from(a[1]), Num::from(a[2]),
                                                  Num::from(a[3]), Num::from(a[4]), Num::from(a[5])));
          })

QM_EXPORT(calculate_hru_runoff, sig_hru,
          "calculate_hru_runoff(hru, precip, potential_et, deltim=1.0)\n--\n\n"
          "Advances one HRU by one step and returns its nine depths.\n\n"
          "Evapotranspiration is taken from the soil reservoir, the precipitation\n"
          "infiltrates by `_green_ampt_infil` (the excess routed over the overland\n"
          "plane by `route_overland_wave` when the record's `ofp_alpha` is true), the\n"
          "infiltration fills the preferential storage and the soil reservoir, the\n"
          "soil overflow goes to groundwater and the gravity storage, both interflow\n"
          "storages drain by `_interflow_recession`, and groundwater releases\n"
          "baseflow. The new storages (`initial_water_content`, `soil_rechr`,\n"
          "`slow_stor`, `pref_flow_stor`, `gwstor_init`) are written into the record.\n\n"
          "hru: HRU record (dict), updated in place.\n"
          "precip: precipitation of the step, mm.\n"
          "potential_et: potential evapotranspiration of the step, mm.\n"
          "deltim: step length, hours.\n\n"
          "Returns (total_q, et, total_dsoil, total_dgw, total_dssr, surface_runoff,\n"
          "baseflow, ssr_outflow, dunnian_mm), mm per step over the HRU; precip equals\n"
          "et + total_q + total_dsoil + total_dgw + total_dssr up to rounding.",
          {
              return tuple_of(
                  own_hru_step(Record(a[0]), Num::from(a[1]), Num::from(a[2]), Num::from(a[3])));
          })

QM_EXPORT(basin_runoff, sig_basin,
          "basin_runoff(hrus, precip, potential_et, deltim=1.0)\n--\n\n"
          "Advances every HRU of a set by one step and sums the results by area.\n\n"
          "Each record is advanced in place by `calculate_hru_runoff` with the same\n"
          "forcing; the first five results are weighted by the record's `hru_area`.\n\n"
          "hrus: any iterable of HRU records.\n"
          "precip: precipitation of the step, mm, the same for every HRU.\n"
          "potential_et: potential evapotranspiration of the step, mm.\n"
          "deltim: step length, hours.\n\n"
          "Returns (tq, tet, tds, tdg, tdssr): sums of total outflow, evapotranspiration\n"
          "and the soil, groundwater and interflow storage changes, each times\n"
          "hru_area, in mm*km2 per step (1 mm*km2 = 1000 m3).",
          { return tuple_of(basin_runoff(a[0], Num::from(a[1]), Num::from(a[2]), Num::from(a[3]))); })

QM_EXPORT(route_overland_wave, sig_overland,
          "route_overland_wave(hru, sroff_mm, infil_dt_min=15.0)\n--\n\n"
          "Routes one hour of surface runoff across an HRU's overland flow plane.\n\n"
          "A kinematic wave on a unit-width plane of `ofp_ndx` segments (default 4)\n"
          "over `ofp_length` metres, rating q = ofp_alpha * h**ofp_cmp (defaults\n"
          "3.6656 and 1.3678), sub-steps of `ofp_route_time` minutes (default 15.0);\n"
          "`im2fs` (default 1.0) scales the runoff rate. The depth (ft) and\n"
          "discharge (ft3/s per ft) profiles `ofp_h` and `ofp_q` are changed in place\n"
          "and stored in the record; a plane without positive length routes nothing\n"
          "and stores nothing.\n\n"
          "hru: HRU record (dict).\n"
          "sroff_mm: surface runoff of the hour falling on the plane, mm.\n"
          "infil_dt_min: time step of the runoff, minutes; sets the number of\n"
          "    sub-steps, max(round(60 / infil_dt_min), 1), and the rate scale.\n\n"
          "Returns (qout, h, q): the bottom node's unit-width discharge after the last\n"
          "sub-step divided by the number of sub-steps (ft3/s per ft), and the depth\n"
          "and discharge lists.",
          {
              return tuple_of(
                  route_overland_wave(Record(a[0]), Num::from(a[1]), Num::from(a[2])));
          })

}  // namespace
}  // namespace qm
