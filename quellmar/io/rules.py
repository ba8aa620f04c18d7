"""The rules of the parameter table, in one place: the kind of every field,
the sections and their columns, the channel types with the fields each
needs and reads, the grid bounds, the plausibility limits, the units that
messages name, and the checks of an HRU's values and of a reach's channel
type. The reader (:mod:`quellmar.io.params`) applies them; states and
overrides are held to the same rules (:func:`hru_value_problem`).
"""
from __future__ import annotations

import math
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .tables import COMMENT, Record, TableWarning, _cell, _Header, _parse_bool, _parse_float, _parse_int

# ---------------------------------------------------------------------------
# Field types
# ---------------------------------------------------------------------------

INT_FIELDS = frozenset(
    {"chan_type", "chan_ndx", "chan_res_obs", "chan_fenhong", "soil2gw", "ofp_ndx", "hru_id"}
)
BOOL_FIELDS = frozenset({"van_genutchen"})
TEXT_FIELDS = frozenset({"name", "hru_psta", "chan_id", "downstream"})

HRU_FLOAT_FIELDS = frozenset(
    {
        "hru_area",
        "initial_water_content", "soil_moist_max", "soil_rechr", "soil_rechr_max",
        "conductivity", "porosity", "garto_theta_front", "garto_F", "layer_depth_m",
        "vg_n", "vg_alpha", "bc_lambda", "bc_psib",
        "perv_pct", "pref_flow_den", "pref_flow_stor", "pref_flow_max",
        "fastcoef_lin", "fastcoef_sq", "soil2gw_max", "slow_stor",
        "slowcoef_lin", "slowcoef_sq", "ssr2gw_rate", "ssr2gw_exp",
        "gwstor_init", "gwflow_coef", "gwsink_coef",
        "ofp_alpha", "ofp_cmp", "ofp_route_time", "ofp_length", "im2fs",
    }
)
CHAN_FLOAT_FIELDS = frozenset(
    {
        "chan_thresh", "chan_length", "chan_slope", "chan_rough", "chan_width",
        "chan_alpha", "chan_cmp", "chan_t3_lbratio", "chan_t3_rbratio",
        "chan_route_time", "upst_inflow1", "upst_inflow2", "chan_lag",
        "chan_q_init", "res_k",
    }
)
GLOBAL_FLOAT_FIELDS = frozenset({"tavg_c", "hamon_coef"})

#: Columns the HRU section must have (the water balance reads them by index).
HRU_REQUIRED = (
    "hru_id", "hru_psta", "hru_area",
    "initial_water_content", "soil_moist_max", "soil_rechr_max",
    "conductivity", "porosity", "soil2gw",
    "slowcoef_lin", "slowcoef_sq", "ssr2gw_rate",
    "gwstor_init", "gwflow_coef", "gwsink_coef",
)
#: Columns the channel section must have.
CHAN_REQUIRED = ("chan_id", "hru")

#: Fields that the model builds or keeps as state; a table may not set them.
HRU_RESERVED = frozenset({"ofp_h", "ofp_q"})
CHAN_RESERVED = frozenset({"upstream", "lateral_hrus"})

#: The channel types, one row per chan_type code in the order the routing
#: tests the codes (the engine's table, which the tests hold this one against):
#: the code, its method's label (for messages), the fields it needs with what
#: they mean, and the further [chan] fields it reads. Codes not listed
#: (including 9, the type of a reach without chan_type) are linear reservoirs.
# The chan_type codes, named by what they route with.
MUSKINGUM_CUNGE = 101      # Muskingum, K and X from the reach's geometry
KINEMATIC_K_RECTANGLE = 1  # kinematic-wave storage constant, rectangular section or a rating
KINEMATIC_K_TRIANGLE = 3   # the same, triangular section or a rating
KINEMATIC_K_RATING = 102   # the same, from the rating alone
KINEMATIC_WAVE = 4         # finite-difference kinematic wave over sub-reaches
LAG = 5                    # pure lag
LAG_BASE_FLOW = 51         # lag of the inflow from above, lateral inflow direct, a base flow
OBSERVED_RELEASE = 12      # the observed reservoir release is the outflow
LINEAR_RESERVOIR_CODE = 9  # a reach without chan_type; any code not above routes so too
_KINEMATIC_K = frozenset(
    {"chan_length", "chan_alpha", "chan_cmp", "chan_slope", "chan_rough", "chan_width", "chan_thresh"}
)
_LENGTH_KM = (("chan_length", "reach length, km"),)
CHANNEL_TYPES: Tuple[Tuple[int, str, Tuple[Tuple[str, str], ...], frozenset], ...] = (
    (MUSKINGUM_CUNGE, "Muskingum-Cunge", (
        ("chan_length", "reach length, km"),
        ("chan_slope", "bed slope, m/m"),
        ("chan_rough", "Manning roughness"),
        ("chan_width", "bottom width, m"),
    ), frozenset({"chan_length", "chan_slope", "chan_rough", "chan_width", "chan_thresh"})),
    (KINEMATIC_K_RECTANGLE, "kinematic-wave storage constant", _LENGTH_KM, _KINEMATIC_K),
    (KINEMATIC_K_TRIANGLE, "kinematic-wave storage constant", _LENGTH_KM, _KINEMATIC_K | {"chan_t3_lbratio", "chan_t3_rbratio"}),
    (KINEMATIC_WAVE, "kinematic-wave channel", (
        ("chan_alpha", "rating coefficient"),
        ("chan_cmp", "rating exponent"),
        ("chan_ndx", "number of sub-reaches"),
        ("chan_length", "reach length, m"),
        ("chan_route_time", "sub-step, minutes"),
    ), frozenset({"chan_alpha", "chan_cmp", "chan_ndx", "chan_length", "chan_route_time",
                  "upst_inflow1", "upst_inflow2"})),
    (KINEMATIC_K_RATING, "kinematic-wave storage constant", _LENGTH_KM, _KINEMATIC_K),
    (LAG, "lag", (), frozenset({"chan_lag"})),
    (LAG_BASE_FLOW, "lag with base flow", (), frozenset({"chan_lag", "chan_q_init"})),
    (OBSERVED_RELEASE, "observed reservoir release", (("chan_res_obs", "resObs column number"),), frozenset({"chan_res_obs"})),
)
#: Fields each channel type needs, with what they mean (for the message).
TYPE_NEEDS: Dict[Any, Tuple[str, Tuple[Tuple[str, str], ...]]] = {
    code: (label, needs) for code, label, needs, _reads in CHANNEL_TYPES
}
LINEAR_RESERVOIR = ("linear reservoir", (("res_k", "storage constant, hours"),))
DEFAULT_CHAN_TYPE = LINEAR_RESERVOIR_CODE

SECTIONS = ("global", "nmonths", "hru", "chan")

#: Keys of the monthly tables in the global record; they are built from the
#: columns of [nmonths], a single [global] value cannot stand for one.
MONTHLY_KEYS = ("epan_depth_monthly", "epan_coef_monthly", "hamon_coef_monthly")
#: The methods of potential evapotranspiration, by the name that [global]
#: pet_method and the command's --pet give: the pan method (the monthly pan
#: evaporation and its coefficient) and Hamon's (the air temperature, with
#: hamon_coef and tavg_c when the table has them, else their defaults).
PET_METHODS = ("epan", "hamon")
#: The [nmonths] columns each method cannot do without.
PET_COLUMNS = {"epan": ("epan_depth", "epan_coef"), "hamon": ()}
#: Every key of [global] that the model or the command reads: the Hamon
#: settings, the monthly tables, the evapotranspiration method, the basin's
#: name (the title of a plot) and a description of the table.
GLOBAL_KEYS = frozenset(GLOBAL_FLOAT_FIELDS | set(MONTHLY_KEYS) | {"pet_method", "basin", "note", COMMENT})
#: [global] keys whose values are free text that nothing reads.
_GLOBAL_NOTES = frozenset({"note", COMMENT})
#: Columns of [nmonths]: the month number, the monthly tables that the
#: evapotranspiration methods read (each column c becomes c + "_monthly"),
#: and free notes.
NMONTHS_FIELDS = frozenset({"month", "epan_depth", "epan_coef", "hamon_coef", COMMENT})
#: Columns of [hru]: the fields of the HRU record, and a land-use label that
#: the model does not read but keeps in the record.
HRU_FIELDS = frozenset(
    HRU_FLOAT_FIELDS | BOOL_FIELDS | {"hru_id", "hru_psta", "soil2gw", "ofp_ndx", "land_use", COMMENT}
)
#: Columns of [chan].
CHAN_FIELDS = frozenset(
    CHAN_FLOAT_FIELDS
    | {"chan_id", "name", "hru", "downstream", "lat_inflow", "source_refs",
       "chan_type", "chan_ndx", "chan_res_obs", "chan_fenhong", COMMENT}
)

#: [chan] fields read for every reach, whatever its channel type.
CHAN_COMMON = frozenset(
    {"chan_id", "name", "hru", "downstream", "lat_inflow", "source_refs", "chan_type", "chan_fenhong", COMMENT}
)
#: The further [chan] fields that each channel type reads; every code not
#: listed (a linear reservoir) reads res_k alone.
TYPE_READS: Dict[Any, frozenset] = {code: reads for code, _label, _needs, reads in CHANNEL_TYPES}
LINEAR_RESERVOIR_READS = frozenset({"res_k"})
#: Channel types whose chan_length is in kilometres (the kinematic wave takes metres).
KM_LENGTH_TYPES = (MUSKINGUM_CUNGE, KINEMATIC_K_RECTANGLE, KINEMATIC_K_TRIANGLE, KINEMATIC_K_RATING)

# Grid sizes. The routing keeps a state for each sub-reach or plane segment
# and visits each one every sub-step, so the memory and the time of a run grow
# with these counts; beyond the bounds a table is refused, long before a run
# could exhaust the memory.
#: Most sub-reaches of a type-4 (kinematic-wave channel) reach, chan_ndx.
MAX_CHAN_NDX = 10_000
#: Most segments of an HRU's overland-flow plane, ofp_ndx.
MAX_OFP_NDX = 10_000

# Plausibility limits: a value beyond one is read, with a TableWarning.
#: hru_area above this (km2) looks like an area in m2.
HRU_AREA_WARN_KM2 = 1e5
#: A positive conductivity below this (mm/h) looks like a value in m/s.
CONDUCTIVITY_WARN_MMH = 1e-3
#: chan_length above this (km) looks like metres on a type that takes km.
CHAN_LENGTH_WARN_KM = 500.0
#: chan_length below this (m) looks like kilometres on type 4.
CHAN_LENGTH_WARN_M = 50.0
#: Rain above this in one hour (mm) is beyond the wettest hours ever
#: recorded (about 300 mm): a value in another unit, or a missing-data mark.
RAIN_WARN_MM_H = 300.0

#: Units of the HRU fields that the value checks name.
_UNITS = {
    "hru_area": "km2", "soil_moist_max": "mm", "soil_rechr_max": "mm", "pref_flow_max": "mm",
    "initial_water_content": "mm", "soil_rechr": "mm", "pref_flow_stor": "mm",
    "slow_stor": "mm", "gwstor_init": "mm", "garto_F": "m", "conductivity": "mm/h",
    "fastcoef_lin": "per day", "fastcoef_sq": "per day", "slowcoef_lin": "per day",
    "slowcoef_sq": "per day", "ssr2gw_rate": "per day", "gwflow_coef": "per day",
    "gwsink_coef": "per day", "soil2gw_max": "inches per day", "layer_depth_m": "m",
    "vg_alpha": "1/m", "bc_psib": "m", "ofp_length": "m", "ofp_route_time": "minutes",
}
#: HRU fields that must be above 0.
HRU_POSITIVE = ("hru_area", "soil_moist_max")
#: HRU fields that must not be negative: storages and capacities, the
#: conductivity, the recession, percolation and groundwater coefficients, and
#: the lengths and parameters of the infiltration and the overland plane.
HRU_NON_NEGATIVE = (
    "initial_water_content", "soil_rechr_max", "soil_rechr", "pref_flow_max", "pref_flow_stor",
    "slow_stor", "gwstor_init", "garto_F", "garto_theta_front",
    "conductivity", "fastcoef_lin", "fastcoef_sq", "slowcoef_lin", "slowcoef_sq",
    "ssr2gw_rate", "gwflow_coef", "gwsink_coef", "soil2gw_max",
    "layer_depth_m", "vg_alpha", "bc_lambda", "bc_psib",
    "ofp_alpha", "ofp_ndx", "ofp_route_time", "ofp_length", "im2fs",
)
#: HRU fields that are shares of a whole.
HRU_FRACTIONS = ("perv_pct", "pref_flow_den")
#: Storages that have an upper limit: (storage, limit, what the limit is, the
#: limit when its cell is empty, None for a required field).
HRU_CAPACITIES = (
    ("initial_water_content", "soil_moist_max", "the capacity of the soil reservoir", None),
    ("soil_rechr", "soil_rechr_max", "the capacity of the recharge zone", None),
    ("pref_flow_stor", "pref_flow_max", "the capacity of the preferential-flow storage", 0.0),
    ("garto_theta_front", "porosity", "the water content of the saturated soil", None),
)
#: Groundwater coefficients take coefficient / 24 of the storage every hour.
HRU_HOURLY_SHARE = ("gwflow_coef", "gwsink_coef")



# ---------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------

def _convert(header: _Header, line: int, name: str, text: str, float_fields: frozenset) -> Any:
    """The value of one non-empty cell, typed by its field name."""
    try:
        if name in INT_FIELDS:
            return _parse_int(text)
        if name in BOOL_FIELDS:
            return _parse_bool(text)
        if name in TEXT_FIELDS:
            return text
        if name in float_fields:
            return _parse_float(text)
    except ValueError:
        if name in INT_FIELDS:
            kind = "a whole number"
        elif name in BOOL_FIELDS:
            kind = "true or false"
        else:
            kind = "a finite number"
        raise header.error(line, name, f"{_cell(text)} is not {kind}") from None
    # A column the model does not know: a number when it reads as one.
    try:
        return _parse_float(text)
    except ValueError:
        return text



def hru_value_problem(rec: Mapping[str, Any]) -> Optional[Tuple[str, str]]:
    """The first field of an HRU record (a dict of numbers, as a state or an
    override gives it) whose value no soil or storage can have, with the
    reason; None when every value can be. The rules of the [hru] table."""

    def number(v: Any) -> bool:
        return isinstance(v, (int, float)) and not isinstance(v, bool)

    for name, v in rec.items():
        if number(v) and not math.isfinite(v):
            return name, f"{name} must be a finite number, found {v!r}"
        if isinstance(v, list) and any(number(x) and not math.isfinite(x) for x in v):
            return name, f"{name} must hold finite numbers"
    for name in HRU_POSITIVE:
        if number(rec.get(name)) and rec[name] <= 0:
            return name, f"{name} must be above 0, found {rec[name]!r}"
    if number(rec.get("porosity")) and not 0 < rec["porosity"] <= 1:
        return "porosity", f"porosity is a volume fraction above 0 and at most 1, found {rec['porosity']!r}"
    for name in HRU_NON_NEGATIVE:
        if number(rec.get(name)) and rec[name] < 0:
            return name, f"{name} must not be negative, found {rec[name]!r}"
    for name in HRU_FRACTIONS:
        if number(rec.get(name)) and not 0 <= rec[name] <= 1:
            return name, f"{name} is a fraction from 0 to 1, found {rec[name]!r}"
    for name, cap, what, empty in HRU_CAPACITIES:
        limit = rec.get(cap, empty)
        if number(rec.get(name)) and number(limit) and rec[name] > limit:
            return name, f"{name} {rec[name]!r} is above {cap} {limit!r}, {what}"
    for name in HRU_HOURLY_SHARE:
        if number(rec.get(name)) and rec[name] > 24:
            return name, f"{name} must be at most 24 per day, found {rec[name]!r}"
    if number(rec.get("ofp_cmp")) and rec["ofp_cmp"] <= 0:
        return "ofp_cmp", f"ofp_cmp must be above 0, found {rec['ofp_cmp']!r}"
    if isinstance(rec.get("ofp_h"), list) and any(number(x) and x < 0 for x in rec["ofp_h"]):
        return "ofp_h", "ofp_h, the depths of the overland plane, must not be negative"
    return None


def _check_hru_values(
    header: _Header, line: int, rec: Record, cells: Dict[str, str], notes: List["TableWarning"]
) -> None:
    """Refuse the values of one HRU that no soil or storage can have; note doubtful ones."""

    def unit(name: str) -> str:
        return f" {_UNITS[name]}" if name in _UNITS else ""

    def found(name: str) -> str:
        return f"found {_cell(cells[name], quote=False)}" + (f" ({_UNITS[name]})" if name in _UNITS else "")

    for name in HRU_POSITIVE:
        if rec[name] <= 0:
            raise header.error(line, name, f"{name} must be above 0, {found(name)}")
    porosity = rec["porosity"]
    if not 0 < porosity <= 1:
        raise header.error(
            line, "porosity", f"porosity is a volume fraction above 0 and at most 1, found {_cell(cells['porosity'], quote=False)}"
        )
    for name in HRU_NON_NEGATIVE:
        if name in rec and rec[name] < 0:
            raise header.error(line, name, f"{name} must not be negative, {found(name)}")
    for name in HRU_FRACTIONS:
        if name in rec and not 0 <= rec[name] <= 1:
            raise header.error(line, name, f"{name} is a fraction from 0 to 1, found {_cell(cells[name], quote=False)}")
    for name, cap, what, empty in HRU_CAPACITIES:
        if name not in rec:
            continue
        limit = rec.get(cap, empty)
        if rec[name] > limit:
            given = f"{cap} {_cell(cells[cap], quote=False)}" if cap in rec else f"{cap} {limit} (its cell is empty)"
            raise header.error(
                line, name,
                f"{name} {_cell(cells[name], quote=False)}{unit(name)} is above {given}, {what}",
            )
    for name in HRU_HOURLY_SHARE:
        if rec[name] > 24:
            raise header.error(
                line, name,
                f"{name} must be at most 24 per day (each hour takes {name} / 24 of the groundwater "
                f"storage), found {_cell(cells[name], quote=False)}",
            )
    if rec["slowcoef_lin"] == 0 and rec["slowcoef_sq"] < 1e-10:
        raise header.error(
            line, "slowcoef_lin",
            "slowcoef_lin and slowcoef_sq are both 0: the gravity storage cannot drain, and the "
            "model divides by zero as soon as the soil overflows into it; give one of them a "
            "positive value",
        )
    if rec.get("ofp_ndx", 0) > MAX_OFP_NDX:
        raise header.error(
            line, "ofp_ndx",
            f"ofp_ndx must be at most {MAX_OFP_NDX:,} (number of plane segments), {found('ofp_ndx')}",
        )
    if "ofp_cmp" in rec and rec["ofp_cmp"] <= 0:
        raise header.error(line, "ofp_cmp", f"ofp_cmp must be above 0, {found('ofp_cmp')}")

    if rec["hru_area"] > HRU_AREA_WARN_KM2:
        notes.append(header.warning(
            line, "hru_area",
            f"hru_area {_cell(cells['hru_area'], quote=False)} km2 is larger than {HRU_AREA_WARN_KM2:,.0f} km2; is it in m2? "
            "hru_area is in km2 (1 km2 = 1,000,000 m2)",
        ))
    conductivity = rec["conductivity"]
    if 0 < conductivity < CONDUCTIVITY_WARN_MMH:
        notes.append(header.warning(
            line, "conductivity",
            f"conductivity {_cell(cells['conductivity'], quote=False)} mm/h is below {CONDUCTIVITY_WARN_MMH} mm/h; is it "
            "in m/s? conductivity is in mm/h (1e-6 m/s = 3.6 mm/h)",
        ))
    if rec["soil_rechr_max"] > rec["soil_moist_max"]:
        notes.append(header.warning(
            line, "soil_rechr_max",
            f"soil_rechr_max {_cell(cells['soil_rechr_max'], quote=False)} mm is above soil_moist_max "
            f"{_cell(cells['soil_moist_max'], quote=False)} mm; the recharge zone is the upper part of the soil "
            "reservoir, so it holds at most the soil water",
        ))



class _ChanInfo:
    """Where a reach was read from, for messages that point at its cells."""

    __slots__ = ("line", "header", "cells")

    def __init__(self, line: int, header: _Header, cells: Dict[str, str]) -> None:
        self.line = line
        self.header = header
        self.cells = cells


def _check_type_fields(cid: str, rec: Record, where: _ChanInfo, notes: List["TableWarning"]) -> None:
    """The fields a reach's channel type needs, their values, and the fields it never reads."""
    ctype = rec.get("chan_type", DEFAULT_CHAN_TYPE)
    label, needs = TYPE_NEEDS.get(ctype, LINEAR_RESERVOIR)
    for name, meaning in needs:
        if name not in rec:
            raise where.header.error(
                where.line, name,
                f"reach {_cell(cid)} of channel type {ctype} ({label}) needs {name} ({meaning})",
            )
    text = where.cells
    if ctype == OBSERVED_RELEASE and rec["chan_res_obs"] < 1:
        raise where.header.error(
            where.line, "chan_res_obs",
            f"reach {_cell(cid)} of channel type 12 needs chan_res_obs of 1 or more (its resObs column)",
        )
    if ctype == KINEMATIC_WAVE and rec["chan_ndx"] < 1:
        raise where.header.error(
            where.line, "chan_ndx",
            f"reach {_cell(cid)} of channel type 4 needs chan_ndx of 1 or more (number of sub-reaches), "
            f"found {_cell(text['chan_ndx'], quote=False)}",
        )
    if rec.get("chan_ndx", 0) > MAX_CHAN_NDX:
        raise where.header.error(
            where.line, "chan_ndx",
            f"reach {_cell(cid)}: chan_ndx must be at most {MAX_CHAN_NDX:,} (number of sub-reaches), "
            f"found {_cell(text['chan_ndx'], quote=False)}",
        )
    # The routing of these types stops at its first step on a value of 0 or less.
    positive = ("chan_length",) if ctype in KM_LENGTH_TYPES else ()
    if ctype == KINEMATIC_WAVE:
        positive = ("chan_alpha", "chan_cmp", "chan_length", "chan_route_time")
    for name in positive:
        if rec[name] <= 0:
            raise where.header.error(
                where.line, name,
                f"reach {_cell(cid)} of channel type {ctype} ({label}) needs {name} above 0 ({dict(needs)[name]}), "
                f"found {_cell(text[name], quote=False)}",
            )
    if ctype in (LAG, LAG_BASE_FLOW) and rec.get("chan_lag", 0.0) < 0:
        raise where.header.error(
            where.line, "chan_lag",
            f"reach {_cell(cid)} of channel type {ctype} ({label}): chan_lag must not be negative, "
            f"found {_cell(text['chan_lag'], quote=False)} (hours)",
        )
    if ctype not in TYPE_NEEDS and rec["res_k"] <= 0:
        raise where.header.error(
            where.line, "res_k",
            f"reach {_cell(cid)} of channel type {ctype} (linear reservoir) needs res_k above 0 "
            f"(storage constant, hours), found {_cell(text['res_k'], quote=False)}",
        )
    if rec.get("chan_fenhong", 0) < 0:
        raise where.header.error(
            where.line, "chan_fenhong",
            f"chan_fenhong {_cell(text['chan_fenhong'], quote=False)} is not a column number; give k of the "
            "forcing column fenhong[k], or leave the cell empty",
        )

    def note(name: str, reason: str) -> None:
        notes.append(where.header.warning(where.line, name, reason))

    if ctype in KM_LENGTH_TYPES and rec.get("chan_length", 0.0) > CHAN_LENGTH_WARN_KM:
        note("chan_length",
             f"chan_length {_cell(text['chan_length'], quote=False)} km is longer than {CHAN_LENGTH_WARN_KM:g} km; is it "
             f"in metres? Channel type {ctype} takes kilometres (type 4 takes metres)")
    if ctype == KINEMATIC_WAVE and 0 < rec["chan_length"] < CHAN_LENGTH_WARN_M:
        note("chan_length",
             f"chan_length {_cell(text['chan_length'], quote=False)} m is shorter than {CHAN_LENGTH_WARN_M:g} m; is it "
             "in kilometres? Channel type 4 takes metres")
    reads = TYPE_READS.get(ctype, LINEAR_RESERVOIR_READS)
    for name, value in text.items():
        if value and name not in CHAN_COMMON and name not in reads:
            note(name, f"reach {_cell(cid)} of channel type {ctype} ({label}) does not read {name}; "
                       "the value is ignored")
    geometry = _rating_geometry(ctype, rec)
    if geometry:
        for name in ("chan_alpha", "chan_cmp"):
            if name in rec:
                note(name, f"reach {_cell(cid)} of channel type {ctype} takes its rating from "
                           f"{', '.join(geometry)}; {name} is ignored")


def _rating_geometry(ctype: Any, rec: Record) -> Tuple[str, ...]:
    """The fields from which a type-1 or type-3 reach derives its own rating, if they are complete."""
    if ctype == KINEMATIC_K_RECTANGLE:
        names: Tuple[str, ...] = ("chan_slope", "chan_rough", "chan_width")
    elif ctype == KINEMATIC_K_TRIANGLE:
        names = ("chan_slope", "chan_rough", "chan_t3_lbratio", "chan_t3_rbratio")
    else:
        return ()
    return names if all(rec.get(n, 0.0) > 0 for n in names) else ()

