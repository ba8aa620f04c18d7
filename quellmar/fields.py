"""The facts of every field the model reads, in one table, and the checker of their values.

Each row says what a field of the parameter table ([global], [hru] or [chan]) is: how the model uses
its value (a real number in arithmetic, a whole number, a code compared by equality, a flag tested
for truth, a text, a list of ids or a profile), its unit and meaning, whether the table must give it
and the value the model takes when it is absent, the values no basin can have (impossible: refused on
every path) and the values that are possible but most likely a mistake of unit (implausible: a
warning), and for [chan] fields the channel types that read them.

Every reader of values uses this table through :func:`value_problem`, :func:`record_problem`,
:func:`chan_problem` and the warning functions: the parameter-table loader (which adds the file, line
and column), parameter overrides of :mod:`quellmar.fast` (the member and field), the parameter-space
loader (the row), the state loader (the file and the reach or HRU) and the BMI (the variable). So a
value refused or doubted on one path is refused or doubted on all of them, with the same reason.
"""
from __future__ import annotations

import math
from typing import Any, Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Tuple

# How the model uses a value.
NUMBER = "number"    # a real number that enters arithmetic
WHOLE = "whole"      # a count: a whole number (a grid size)
CODE = "code"        # a whole number compared by equality or used as a column number
FLAG = "flag"        # tested for truth only
TEXT = "text"        # a name or a key
IDS = "ids"          # a list of ids (HRU ids, source numbers, reach ids)
PROFILE = "profile"  # a list of numbers kept by the model as state

# The channel-type codes, named by what they route with (the engine's table; tests hold the two
# together). A code that is none of these (9, the type of a reach without chan_type, among them) is a
# linear reservoir.
MUSKINGUM_CUNGE = 101      # Muskingum, K and X from the reach's geometry
KINEMATIC_K_RECTANGLE = 1  # kinematic-wave storage constant, rectangular section or a rating
KINEMATIC_K_TRIANGLE = 3   # the same, triangular section or a rating
KINEMATIC_K_RATING = 102   # the same, from the rating alone
KINEMATIC_WAVE = 4         # finite-difference kinematic wave over sub-reaches
LAG = 5                    # pure lag
LAG_BASE_FLOW = 51         # lag of the inflow from above, lateral inflow direct, a base flow
OBSERVED_RELEASE = 12      # the observed reservoir release is the outflow
LINEAR_RESERVOIR_CODE = 9  # a reach without chan_type; any code not above routes so too
#: Channel types whose chan_length is in kilometres (the kinematic wave takes metres).
KM_LENGTH_TYPES = (MUSKINGUM_CUNGE, KINEMATIC_K_RECTANGLE, KINEMATIC_K_TRIANGLE, KINEMATIC_K_RATING)
_KINEMATIC_K = (KINEMATIC_K_RECTANGLE, KINEMATIC_K_TRIANGLE, KINEMATIC_K_RATING)
_LAGS = (LAG, LAG_BASE_FLOW)
#: Every listed code, in the order the routing tests them.
TYPE_CODES = (MUSKINGUM_CUNGE, KINEMATIC_K_RECTANGLE, KINEMATIC_K_TRIANGLE, KINEMATIC_WAVE,
              KINEMATIC_K_RATING, LAG, LAG_BASE_FLOW, OBSERVED_RELEASE)
LINEAR_RESERVOIR = "linear reservoir"  # the reader set of a [chan] field read by linear reservoirs

# Grid sizes. The routing keeps a state for each sub-reach or plane segment and visits each one every
# sub-step, so the memory and the time of a run grow with these counts; beyond the bounds a value is
# refused, long before a run could exhaust the memory.
#: Most sub-reaches of a type-4 (kinematic-wave channel) reach, chan_ndx.
MAX_CHAN_NDX = 10_000
#: Most segments of an HRU's overland-flow plane, ofp_ndx.
MAX_OFP_NDX = 10_000
#: The longest lag of a lag reach (types 5 and 51), chan_lag, hours (about 11.4 years): its inflow
#: history keeps the lag in whole steps plus 2 values (2,000 for a shorter lag).
MAX_CHAN_LAG = 100_000

# Plausibility limits: a value beyond one is taken, with a warning.
#: hru_area above this (km2) looks like an area in m2.
HRU_AREA_WARN_KM2 = 1e5
#: A positive conductivity below this (mm/h) looks like a value in m/s.
CONDUCTIVITY_WARN_MMH = 1e-3
#: chan_length above this (km) looks like metres on a type that takes km.
CHAN_LENGTH_WARN_KM = 500.0
#: chan_length below this (m) looks like kilometres on type 4.
CHAN_LENGTH_WARN_M = 50.0
#: A kinematic-wave sub-step (minutes) above this is longer than the hourly step it divides.
ROUTE_TIME_WARN_MIN = 60.0
#: A degree-day factor above this (mm per degree C and hour) looks like a daily factor: typical snow
#: melts 1 to 8 mm per degree and day, 0.04 to 0.35 per hour.
SNOW_DDF_WARN_MM_H = 1.0
#: A snow threshold temperature further from 0 degrees C than this (degrees C) looks like a mistake of
#: sign or unit: snow and rain part within a few degrees of freezing.
SNOW_TEMP_WARN_C = 5.0
#: Rain above this in one hour (mm) is beyond the wettest hours ever recorded (about 300 mm): a
#: value in another unit, or a missing-data mark.
RAIN_WARN_MM_H = 300.0


# ---------------------------------------------------------------------------
# Rules of a single value
# ---------------------------------------------------------------------------

class Rule(NamedTuple):
    """One range a value must keep: ``ok(value)`` is the test, ``reason`` the text of a refusal
    (``{name}``, ``{found}``: the value as the reader shows it), ``unit``: whether the reason names
    the field's unit after the value, ``stage``: the order in which a record's rules are tried."""
    ok: Callable[[Any], bool]
    reason: str
    unit: bool
    stage: int


ABOVE_ZERO = Rule(lambda v: v > 0, "{name} must be above 0, found {found}", True, 1)
VOLUME_FRACTION = Rule(lambda v: 0 < v <= 1, "{name} is a volume fraction above 0 and at most 1, found {found}",
                       False, 2)
NOT_NEGATIVE = Rule(lambda v: v >= 0, "{name} must not be negative, found {found}", True, 3)
FRACTION = Rule(lambda v: 0 <= v <= 1, "{name} is a fraction from 0 to 1, found {found}", False, 4)
# Stage 5: the storages and their capacities (RELATIONS).
DAILY_SHARE = Rule(lambda v: v <= 24, "{name} must be at most 24 per day (each hour takes {name} / 24 of the "
                   "groundwater storage), found {found}", False, 6)
# Stage 7: a gravity storage that can drain (RELATIONS).
PLANE_GRID = Rule(lambda v: v <= MAX_OFP_NDX,
                  f"{{name}} must be at most {MAX_OFP_NDX:,} (number of plane segments), found {{found}}", False, 8)
RATING_EXPONENT = Rule(lambda v: v > 0, "{name} must be above 0, found {found}", False, 9)


class Field(NamedTuple):
    name: str
    table: str                 # "global", "nmonths", "hru" or "chan"
    use: str                   # NUMBER, WHOLE, CODE, FLAG, TEXT, IDS or PROFILE
    unit: str = ""             # as the messages name it ("" for a ratio, a count, a code)
    meaning: str = ""
    required: bool = False     # the table must give it
    default: Any = None        # what the model takes when it is absent (None: no value, or see meaning)
    rules: Tuple[Rule, ...] = ()
    readers: Optional[frozenset] = None  # [chan]: the channel types that read it (None: every type)
    reserved: bool = False     # built or kept by the model; a table may not set it
    cell: str = ""             # how a table's cell is read, where not by its use (see cell_kind)


def _hru(name, use, unit="", meaning="", required=False, default=None, rules=()):
    return Field(name, "hru", use, unit, meaning, required, default, tuple(rules))


def _chan(name, use, unit="", meaning="", readers=None, default=None, required=False):
    return Field(name, "chan", use, unit, meaning, required, default, (),
                 None if readers is None else frozenset(readers))


_NN = (NOT_NEGATIVE,)

#: The [hru] fields, in the order their rules are tried within a stage.
HRU_TABLE: Tuple[Field, ...] = (
    _hru("hru_id", CODE, meaning="HRU id", required=True),
    _hru("hru_psta", TEXT, meaning="rain gauge: the forcing column of the HRU's rain", required=True),
    _hru("hru_area", NUMBER, "km2", "area", True, rules=(ABOVE_ZERO,)),
    _hru("soil_moist_max", NUMBER, "mm", "capacity of the soil reservoir", True, rules=(ABOVE_ZERO,)),
    _hru("porosity", NUMBER, "", "water content of the saturated soil (volume fraction)", True,
         rules=(VOLUME_FRACTION,)),
    _hru("initial_water_content", NUMBER, "mm", "soil water (the storage at the start)", True, rules=_NN),
    _hru("soil_rechr_max", NUMBER, "mm", "capacity of the recharge zone", True, rules=_NN),
    _hru("soil_rechr", NUMBER, "mm", "soil water of the recharge zone", default=0.0, rules=_NN),
    _hru("pref_flow_max", NUMBER, "mm", "capacity of the preferential-flow storage", default=0.0, rules=_NN),
    _hru("pref_flow_stor", NUMBER, "mm", "preferential-flow storage", default=0.0, rules=_NN),
    _hru("slow_stor", NUMBER, "mm", "gravity (slow interflow) storage", default=0.0, rules=_NN),
    _hru("gwstor_init", NUMBER, "mm", "groundwater storage (at the start)", True, rules=_NN),
    _hru("garto_F", NUMBER, "m", "infiltrated depth of the wetting front", default=0.0, rules=_NN),
    _hru("garto_theta_front", NUMBER, "", "water content behind the wetting front (volume fraction)",
         default=0.0, rules=_NN),
    _hru("garto_recovery_h", NUMBER, "hours", "recovery time constant of the infiltration capacity in hours "
         "without rain (0: the wetting front never recovers)", default=0.0, rules=_NN),
    _hru("garto_theta_dry", NUMBER, "", "water content behind the wetting front in dry weather, to which "
         "recovery returns it (volume fraction)", default=0.0, rules=(FRACTION,)),
    _hru("conductivity", NUMBER, "mm/h", "saturated hydraulic conductivity", True, rules=_NN),
    _hru("snow_ddf", NUMBER, "mm per degree C and hour", "degree-day factor of the snow store: melt per degree "
         "above snow_temp in an hour (0: no snow store, precipitation reaches the soil as it falls)",
         default=0.0, rules=_NN),
    _hru("snow_temp", NUMBER, "degrees C", "threshold temperature of the snow store: precipitation at or below it "
         "falls as snow, above it the pack melts", default=0.0),
    _hru("snow_whc", NUMBER, "", "liquid water the snowpack holds, as a fraction of its frozen water equivalent",
         default=0.0, rules=(FRACTION,)),
    _hru("snow_cfr", NUMBER, "", "refreezing of the held liquid water below snow_temp, as a fraction of snow_ddf",
         default=0.0, rules=_NN),
    _hru("snow_swe", NUMBER, "mm", "frozen water equivalent of the snowpack (the storage at the start)",
         default=0.0, rules=_NN),
    _hru("snow_liquid", NUMBER, "mm", "liquid water held in the snowpack (at the start)", default=0.0, rules=_NN),
    _hru("fastcoef_lin", NUMBER, "per day", "linear recession of the preferential-flow storage", default=0.0,
         rules=_NN),
    _hru("fastcoef_sq", NUMBER, "per day", "quadratic recession of the preferential-flow storage", default=0.0,
         rules=_NN),
    _hru("slowcoef_lin", NUMBER, "per day", "linear recession of the gravity storage", True, rules=_NN),
    _hru("slowcoef_sq", NUMBER, "per day", "quadratic recession of the gravity storage", True, rules=_NN),
    _hru("ssr2gw_rate", NUMBER, "per day", "percolation from the gravity storage to groundwater", True,
         rules=_NN),
    _hru("gwflow_coef", NUMBER, "per day", "groundwater outflow coefficient", True,
         rules=(NOT_NEGATIVE, DAILY_SHARE)),
    _hru("gwsink_coef", NUMBER, "per day", "groundwater sink coefficient", True,
         rules=(NOT_NEGATIVE, DAILY_SHARE)),
    _hru("soil2gw_max", NUMBER, "inches per day", "most soil-to-groundwater transfer", default=0.0, rules=_NN),
    _hru("layer_depth_m", NUMBER, "m", "depth of the soil layer the wetting front can fill", default=1.0,
         rules=_NN),
    _hru("vg_alpha", NUMBER, "1/m", "van Genuchten alpha", default=0.0, rules=_NN),
    _hru("bc_lambda", NUMBER, "", "Brooks-Corey pore-size index", default=0.0, rules=_NN),
    _hru("bc_psib", NUMBER, "m", "Brooks-Corey bubbling pressure head", default=0.0, rules=_NN),
    _hru("ofp_alpha", NUMBER, "", "overland-plane rating coefficient (0: no plane)", default=0.0, rules=_NN),
    _hru("ofp_ndx", WHOLE, "", "number of overland-plane segments", default=4, rules=(NOT_NEGATIVE, PLANE_GRID)),
    _hru("ofp_route_time", NUMBER, "minutes", "overland-plane routing sub-step", default=15.0, rules=_NN),
    _hru("ofp_length", NUMBER, "m", "overland-plane length", default=0.0, rules=_NN),
    _hru("im2fs", NUMBER, "", "multiplier of the rain excess entering the plane (its depths and timing; above 0 "
         "on a routed plane)", default=1.0, rules=_NN),
    _hru("perv_pct", NUMBER, "", "pervious fraction", default=1.0, rules=(FRACTION,)),
    _hru("pet_factor", NUMBER, "", "multiplier of the HRU's potential evapotranspiration (absent: the PET of the "
         "method as it is)", default=1.0, rules=_NN),
    _hru("pref_flow_den", NUMBER, "", "share of the infiltration that bypasses the soil", default=0.0,
         rules=(FRACTION,)),
    _hru("ofp_cmp", NUMBER, "", "overland-plane rating exponent", default=1.3678, rules=(RATING_EXPONENT,)),
    _hru("van_genutchen", FLAG, "", "suction from the van Genuchten curve (false: Brooks-Corey)", default=True),
    _hru("vg_n", NUMBER, "", "van Genuchten n", default=0.0),
    _hru("ssr2gw_exp", NUMBER, "", "exponent of the percolation to groundwater", default=1.0),
    _hru("soil2gw", CODE, "", "1: part of the soil overflow goes straight to groundwater", True),
    _hru("land_use", TEXT, meaning="land-use label, kept in the record, not read")._replace(cell="any"),
    Field("ofp_h", "hru", PROFILE, "ft", "overland-plane depths", reserved=True),
    Field("ofp_q", "hru", PROFILE, "", "overland-plane unit discharges", reserved=True),
)

#: The [chan] fields. ``readers``: the channel-type codes that read the field, with
#: LINEAR_RESERVOIR for every other code; None for a field every reach reads.
CHAN_TABLE: Tuple[Field, ...] = (
    _chan("chan_id", TEXT, meaning="reach id", required=True),
    _chan("name", TEXT, meaning="reach label (default: the chan_id)"),
    _chan("hru", CODE, meaning="the reach's own HRU", required=True)._replace(cell="id"),
    _chan("downstream", TEXT, meaning="the reach its outflow enters"),
    _chan("lat_inflow", IDS, meaning="HRU whose runoff enters along the reach (the reach's own)"),
    _chan("source_refs", IDS, meaning="numbers k of the external inflow columns source[k]"),
    _chan("chan_type", CODE, meaning="routing method", default=LINEAR_RESERVOIR_CODE),
    _chan("chan_fenhong", CODE, meaning="number k of the diversion column fenhong[k] (0: none)", default=0),
    _chan("chan_thresh", NUMBER, "m3/s", "design flow and low-flow threshold",
          readers=(MUSKINGUM_CUNGE,) + _KINEMATIC_K),
    _chan("chan_length", NUMBER, "km (m for type 4)", "reach length",
          readers=(MUSKINGUM_CUNGE,) + _KINEMATIC_K + (KINEMATIC_WAVE,)),
    _chan("chan_slope", NUMBER, "m/m", "bed slope", readers=(MUSKINGUM_CUNGE,) + _KINEMATIC_K),
    _chan("chan_rough", NUMBER, "", "Manning roughness", readers=(MUSKINGUM_CUNGE,) + _KINEMATIC_K),
    _chan("chan_width", NUMBER, "m", "bottom width", readers=(MUSKINGUM_CUNGE,) + _KINEMATIC_K),
    _chan("chan_alpha", NUMBER, "", "rating coefficient", readers=_KINEMATIC_K + (KINEMATIC_WAVE,)),
    _chan("chan_cmp", NUMBER, "", "rating exponent", readers=_KINEMATIC_K + (KINEMATIC_WAVE,)),
    _chan("chan_t3_lbratio", NUMBER, "", "left side slope of the triangular section",
          readers=(KINEMATIC_K_TRIANGLE,)),
    _chan("chan_t3_rbratio", NUMBER, "", "right side slope of the triangular section",
          readers=(KINEMATIC_K_TRIANGLE,)),
    _chan("chan_ndx", WHOLE, meaning="number of sub-reaches", readers=(KINEMATIC_WAVE,)),
    _chan("chan_route_time", NUMBER, "minutes", "sub-step", readers=(KINEMATIC_WAVE,)),
    _chan("upst_inflow1", FLAG, meaning="marks an upstream inflow", readers=(KINEMATIC_WAVE,))._replace(cell="float"),
    _chan("upst_inflow2", FLAG, meaning="marks an upstream inflow", readers=(KINEMATIC_WAVE,))._replace(cell="float"),
    _chan("chan_lag", NUMBER, "hours", "lag", readers=_LAGS),
    _chan("chan_q_init", NUMBER, "", "base flow", readers=(LAG_BASE_FLOW,)),
    _chan("chan_res_obs", CODE, meaning="number k of the observed-release column resObs[k]",
          readers=(OBSERVED_RELEASE,)),
    _chan("res_k", NUMBER, "hours", "storage constant", readers=(LINEAR_RESERVOIR,)),
    Field("upstream", "chan", IDS, meaning="reaches whose outflow enters (built from downstream)",
          reserved=True),
    Field("lateral_hrus", "chan", IDS, meaning="HRU records draining laterally (built from lat_inflow)",
          reserved=True),
)

#: [global] fields that hold numbers.
GLOBAL_TABLE: Tuple[Field, ...] = (
    Field("tavg_c", "global", NUMBER, "degrees C", "air temperature of the Hamon method", default=15.0),
    Field("hamon_coef", "global", NUMBER, "", "Hamon coefficient of every month", default=0.1651),
)

FIELDS: Dict[Tuple[str, str], Field] = {(f.table, f.name): f for f in HRU_TABLE + CHAN_TABLE + GLOBAL_TABLE}
HRU_FIELDS: Dict[str, Field] = {f.name: f for f in HRU_TABLE}
CHAN_FIELDS: Dict[str, Field] = {f.name: f for f in CHAN_TABLE}


_CELLS = {NUMBER: "float", WHOLE: "int", CODE: "int", FLAG: "bool", TEXT: "text", IDS: "ids", PROFILE: ""}


def cell_kind(f: Field) -> str:
    """How a table cell of the field is read: "float" (a finite number), "int" (a whole number),
    "bool" (true or false), "text", "ids" (a list of ids), "id" (one HRU id), "any" (a number when
    it reads as one, else the text), "" (no table may give it)."""
    return f.cell or _CELLS[f.use]


def field(table: str, name: str) -> Optional[Field]:
    """The facts of a field of ``table`` ("hru", "chan", "global"), or None for a name the model does
    not read."""
    return FIELDS.get((table, name))


def names(table: str, *uses: str) -> frozenset:
    """The names of ``table``'s fields of the given uses (every use when none is given)."""
    return frozenset(f.name for (t, _n), f in FIELDS.items() if t == table and (not uses or f.use in uses))


def reads(name: str, chan_type: Any) -> bool:
    """Whether a reach of ``chan_type`` reads the [chan] field ``name`` (codes compared by ``==``, as
    the routing compares them)."""
    f = CHAN_FIELDS.get(name)
    if f is None or f.reserved:
        return False
    if f.readers is None:
        return True
    return routing_code(chan_type) in f.readers


def routing_code(chan_type: Any) -> Any:
    """The listed code that ``chan_type`` equals, or LINEAR_RESERVOIR."""
    for code in TYPE_CODES:
        if chan_type == code:
            return code
    return LINEAR_RESERVOIR


# ---------------------------------------------------------------------------
# Checking values
# ---------------------------------------------------------------------------

def is_number(value: Any) -> bool:
    """An int or a float (not a bool): the values the model's arithmetic takes."""
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _unit_text(f: Field) -> str:
    return f" ({f.unit})" if f.unit else ""


def kind_problem(f: Field, value: Any) -> Optional[str]:
    """Why ``value`` is not of the kind the field holds (a number for a number, a whole number for a
    count or a code, a finite value), or None. A bool is not a number here: True would run as 1.0."""
    if f.use in (NUMBER, WHOLE, CODE):
        if not is_number(value):
            kind = "a number" if f.use == NUMBER else "a whole number"
            return f"{f.name} must be {kind}, found {value!r}"
        if not math.isfinite(value):
            return f"{f.name} must be a finite number, found {value!r}"
        if f.use in (WHOLE, CODE) and isinstance(value, float) and not value.is_integer():
            return f"{f.name} must be a whole number, found {value!r}"
    elif f.use == PROFILE:
        if not isinstance(value, (list, tuple)) or not all(is_number(x) for x in value):
            return f"{f.name} must be a list of numbers"
        if not all(math.isfinite(x) for x in value):
            return f"{f.name} must hold finite numbers"
    return None


def value_problem(f: Field, value: Any, found: Optional[str] = None) -> Optional[str]:
    """Why a number is impossible for the field ``f`` by its own ranges, or None. ``found``: the
    value as the reader shows it (a table shows the cell's text; by default its repr)."""
    if not is_number(value):
        return None
    shown = repr(value) if found is None else found
    for rule in f.rules:
        if not rule.ok(value):
            return rule.reason.format(name=f.name, found=shown) + (_unit_text(f) if rule.unit else "")
    return None


#: Storages that have an upper limit: (storage, limit, what the limit is, the limit when the record
#: does not give it, None when the limit is required).
CAPACITIES = (
    ("initial_water_content", "soil_moist_max", "the capacity of the soil reservoir", None),
    ("soil_rechr", "soil_rechr_max", "the capacity of the recharge zone", None),
    ("pref_flow_stor", "pref_flow_max", "the capacity of the preferential-flow storage", 0.0),
    ("garto_theta_front", "porosity", "the water content of the saturated soil", None),
)


def _capacity_problem(rec: Mapping[str, Any], shown: Callable[[str], str],
                      absent: str) -> Optional[Tuple[str, str]]:
    for name, cap, what, empty in CAPACITIES:
        if name not in rec or not is_number(rec[name]):
            continue
        limit = rec.get(cap, empty)
        if not is_number(limit) or not rec[name] > limit:
            continue
        f = HRU_FIELDS[name]
        given = f"{cap} {shown(cap)}" if cap in rec else f"{cap} {limit} {absent}"
        return name, f"{name} {shown(name)}{' ' + f.unit if f.unit else ''} is above {given}, {what}"
    return None


def _drain_problem(rec: Mapping[str, Any]) -> Optional[Tuple[str, str]]:
    lin, sq = rec.get("slowcoef_lin"), rec.get("slowcoef_sq")
    if is_number(lin) and is_number(sq) and lin == 0 and sq < 1e-10:
        return "slowcoef_lin", (
            "slowcoef_lin and slowcoef_sq are both 0: the gravity storage cannot drain, and the model divides "
            "by zero as soon as the soil overflows into it; give one of them a positive value")
    return None


def _plane_problem(rec: Mapping[str, Any], shown: Callable[[str], str]) -> Optional[Tuple[str, str]]:
    alpha, im2fs = rec.get("ofp_alpha"), rec.get("im2fs")
    if is_number(alpha) and alpha != 0 and is_number(im2fs) and im2fs <= 0:
        return "im2fs", (
            f"im2fs must be above 0 on an HRU with an overland plane (ofp_alpha {shown('ofp_alpha')}), found "
            f"{shown('im2fs')}: the water the plane holds is its depths divided by im2fs")
    return None


#: The fields of the overland plane whose possible values depend on each other: im2fs of a routed plane.
PLANE_RELATED = frozenset(["ofp_alpha", "im2fs"])

#: HRU fields whose possible values depend on another field of the record.
RELATED = frozenset([n for pair in CAPACITIES for n in pair[:2]] + ["slowcoef_lin", "slowcoef_sq"]) | PLANE_RELATED


def relation_problem(rec: Mapping[str, Any], given: Any) -> Optional[Tuple[str, str]]:
    """The first storage above its capacity, the undrainable gravity storage, or the im2fs of 0 or
    below of a routed overland plane, of an HRU record, among the relations that a field of ``given``
    takes part in (an override's fields: the rest of
    the record is the basin's own)."""
    shown = lambda name: repr(rec[name])  # noqa: E731 - the value as an override gives it
    for pair in CAPACITIES:
        if pair[0] in given or pair[1] in given:
            problem = _capacity_problem({k: rec[k] for k in pair[:2] if k in rec}, shown, "(not given)")
            if problem is not None:
                return problem
    if "slowcoef_lin" in given or "slowcoef_sq" in given:
        problem = _drain_problem(rec)
        if problem is not None:
            return problem
    if PLANE_RELATED & set(given):
        return _plane_problem(rec, shown)
    return None


def start_full(rec: Mapping[str, Any], given: Any) -> List[Tuple[str, Any]]:
    """The storages of an HRU record that a change of their capacity (a field of ``given``) leaves
    above it, while ``given`` does not set the storage itself: (storage, its capacity) for each, the
    value the storage takes so that it starts full."""
    out = []
    for storage, cap, _what, empty in CAPACITIES:
        if cap in given and storage not in given and storage in rec:
            limit = rec.get(cap, empty)
            if is_number(rec[storage]) and is_number(limit) and rec[storage] > limit:
                out.append((storage, limit))
    return out


def record_problem(rec: Mapping[str, Any], found: Optional[Callable[[str], str]] = None,
                   absent: str = "(not given)", kinds: bool = True) -> Optional[Tuple[str, str]]:
    """The first field of an HRU record (a table row, an override applied to a record, a state) whose
    value no soil or storage can have, with the reason; None when every value can be. Rules are tried
    stage by stage (ranges, then storages against their capacities, then the drainage, then the
    overland plane's im2fs), fields in
    the table's order. ``found(name)``: the value as the reader shows it (default: its repr);
    ``absent``: how a capacity the record does not give is described; ``kinds``: also refuse values
    of the wrong kind (a bool or a text in a number field)."""
    shown = found or (lambda name: repr(rec[name]))
    if kinds:
        for name, value in rec.items():
            f = HRU_FIELDS.get(name)
            if f is None or (value is None and not f.required):
                continue
            why = kind_problem(f, value)
            if why is not None:
                return name, why
    staged = sorted(((rule.stage, k, f) for k, f in enumerate(HRU_TABLE) for rule in f.rules),
                    key=lambda t: (t[0], t[1]))
    done_capacity = done_drain = False
    for stage, _k, f in staged:
        if stage > 5 and not done_capacity:
            done_capacity = True
            problem = _capacity_problem(rec, shown, absent)
            if problem:
                return problem
        if stage > 7 and not done_drain:
            done_drain = True
            problem = _drain_problem(rec)
            if problem:
                return problem
        if f.name in rec and is_number(rec[f.name]):
            rule = next(r for r in f.rules if r.stage == stage)
            if not rule.ok(rec[f.name]):
                return f.name, rule.reason.format(name=f.name, found=shown(f.name)) + (
                    _unit_text(f) if rule.unit else "")
    if not done_capacity:
        problem = _capacity_problem(rec, shown, absent)
        if problem:
            return problem
    if not done_drain:
        problem = _drain_problem(rec)
        if problem:
            return problem
    problem = _plane_problem(rec, shown)
    if problem:
        return problem
    profile = rec.get("ofp_h")
    if isinstance(profile, list) and any(is_number(x) and x < 0 for x in profile):
        return "ofp_h", "ofp_h, the depths of the overland plane, must not be negative"
    return None


class ValueWarning(UserWarning):
    """A value that is possible but most likely a mistake (of unit, mostly), set from outside the
    tables (an override, a bound of a parameter space)."""


def hru_warning(name: str, value: Any, found: Optional[str] = None) -> Optional[str]:
    """Why a value of the [hru] field ``name`` is implausible, or None."""
    if not is_number(value):
        return None
    shown = repr(value) if found is None else found
    if name == "hru_area" and value > HRU_AREA_WARN_KM2:
        return (f"hru_area {shown} km2 is larger than {HRU_AREA_WARN_KM2:,.0f} km2; is it in m2? "
                "hru_area is in km2 (1 km2 = 1,000,000 m2)")
    if name == "conductivity" and 0 < value < CONDUCTIVITY_WARN_MMH:
        return (f"conductivity {shown} mm/h is below {CONDUCTIVITY_WARN_MMH} mm/h; is it "
                "in m/s? conductivity is in mm/h (1e-6 m/s = 3.6 mm/h)")
    if name == "snow_ddf" and value > SNOW_DDF_WARN_MM_H:
        return (f"snow_ddf {shown} mm per degree C and hour is above {SNOW_DDF_WARN_MM_H:g}; is it a daily "
                "factor? snow_ddf is per hour (a daily factor divided by 24: 1 to 8 mm per degree and day is "
                "0.04 to 0.35 per hour)")
    if name == "snow_temp" and abs(value) > SNOW_TEMP_WARN_C:
        return (f"snow_temp {shown} degrees C is more than {SNOW_TEMP_WARN_C:g} degrees from freezing; snow and "
                "rain part within a few degrees of 0 degrees C (is it in another unit, or of the wrong sign?)")
    if name == "snow_cfr" and value > 1:
        return (f"snow_cfr {shown} is above 1: held water would refreeze faster than the pack melts at the "
                "same distance from snow_temp (snow_cfr is a fraction of snow_ddf, typically 0.05)")
    return None


def record_warnings(rec: Mapping[str, Any], found: Optional[Callable[[str], str]] = None) -> List[Tuple[str, str]]:
    """The (field, reason) of each implausible value of an HRU record: possible, but most likely
    given in another unit."""
    shown = found or (lambda name: repr(rec[name]))
    out = []
    for name in ("hru_area", "conductivity", "snow_ddf", "snow_temp", "snow_cfr"):
        if name in rec:
            why = hru_warning(name, rec[name], shown(name))
            if why is not None:
                out.append((name, why))
    rechr, moist = rec.get("soil_rechr_max"), rec.get("soil_moist_max")
    if is_number(rechr) and is_number(moist) and rechr > moist:
        out.append(("soil_rechr_max",
                    f"soil_rechr_max {shown('soil_rechr_max')} mm is above soil_moist_max "
                    f"{shown('soil_moist_max')} mm; the recharge zone is the upper part of the soil "
                    "reservoir, so it holds at most the soil water"))
    ddf = rec.get("snow_ddf")
    if not (is_number(ddf) and ddf):
        for name in ("snow_swe", "snow_liquid"):
            if is_number(rec.get(name)) and rec[name] > 0:
                out.append((name, f"{name} {shown(name)} mm is not used: the HRU has no snow store (snow_ddf "
                                  "0 or not given), so its snowpack never melts into the soil; give snow_ddf"))
    return out


# The [chan] rules depend on the reach's channel type; each reason names the reach as the loader
# shows it ("reach 'R1'") and its type, so that a reader only adds where the value came from.

def _type_label(chan_type: Any) -> str:
    return TYPE_LABELS.get(routing_code(chan_type), "linear reservoir")


#: Label of each routing method, for messages.
TYPE_LABELS: Dict[Any, str] = {
    MUSKINGUM_CUNGE: "Muskingum-Cunge",
    KINEMATIC_K_RECTANGLE: "kinematic-wave storage constant",
    KINEMATIC_K_TRIANGLE: "kinematic-wave storage constant",
    KINEMATIC_WAVE: "kinematic-wave channel",
    KINEMATIC_K_RATING: "kinematic-wave storage constant",
    LAG: "lag",
    LAG_BASE_FLOW: "lag with base flow",
    OBSERVED_RELEASE: "observed reservoir release",
    LINEAR_RESERVOIR: "linear reservoir",
}

#: The fields each channel type needs, with what they mean (for the message); every code not listed
#: is a linear reservoir, which needs res_k.
_LENGTH_KM = (("chan_length", "reach length, km"),)
TYPE_NEEDS: Dict[Any, Tuple[Tuple[str, str], ...]] = {
    MUSKINGUM_CUNGE: (("chan_length", "reach length, km"), ("chan_slope", "bed slope, m/m"),
                      ("chan_rough", "Manning roughness"), ("chan_width", "bottom width, m")),
    KINEMATIC_K_RECTANGLE: _LENGTH_KM,
    KINEMATIC_K_TRIANGLE: _LENGTH_KM,
    KINEMATIC_WAVE: (("chan_alpha", "rating coefficient"), ("chan_cmp", "rating exponent"),
                     ("chan_ndx", "number of sub-reaches"), ("chan_length", "reach length, m"),
                     ("chan_route_time", "sub-step, minutes")),
    KINEMATIC_K_RATING: _LENGTH_KM,
    LAG: (),
    LAG_BASE_FLOW: (),
    OBSERVED_RELEASE: (("chan_res_obs", "resObs column number"),),
    LINEAR_RESERVOIR: (("res_k", "storage constant, hours"),),
}


def _positive_for(code: Any) -> Tuple[str, ...]:
    """Fields whose routing stops at its first step on a value of 0 or less."""
    if code == KINEMATIC_WAVE:
        return ("chan_alpha", "chan_cmp", "chan_length", "chan_route_time")
    if code == MUSKINGUM_CUNGE:
        return ("chan_length", "chan_slope", "chan_rough", "chan_width", "chan_thresh")
    if code in KM_LENGTH_TYPES:
        return ("chan_length",)
    if code == LINEAR_RESERVOIR:
        return ("res_k",)
    return ()


def chan_problem(name: str, value: Any, chan_type: Any, reach: Optional[str] = None,
                 found: Optional[str] = None) -> Optional[str]:
    """Why ``value`` is impossible for the [chan] field ``name`` of a reach of ``chan_type``, or
    None. ``reach``: the reach as messages show it (``'R1'``; None: any reach of the type);
    ``found``: the value as shown (default: its repr)."""
    if not is_number(value):
        return None
    shown = repr(value) if found is None else found
    who = f"reach {reach}" if reach is not None else "a reach"
    code = routing_code(chan_type)
    label = _type_label(chan_type)
    if name == "chan_res_obs" and code == OBSERVED_RELEASE and value < 1:
        return f"{who} of channel type 12 needs chan_res_obs of 1 or more (its resObs column)"
    if name == "chan_ndx":
        if code == KINEMATIC_WAVE and value < 1:
            return (f"{who} of channel type 4 needs chan_ndx of 1 or more (number of sub-reaches), "
                    f"found {shown}")
        if value > MAX_CHAN_NDX:
            return (f"{who}: chan_ndx must be at most {MAX_CHAN_NDX:,} (number of sub-reaches), "
                    f"found {shown}")
    if name in _positive_for(code) and value <= 0:
        meaning = dict(TYPE_NEEDS[code]).get(name, "design flow, m3/s")
        return (f"{who} of channel type {chan_type} ({label}) needs {name} above 0 ({meaning}), "
                f"found {shown}")
    if name == "chan_route_time" and code == KINEMATIC_WAVE and not math.isfinite(value * 60.0):
        return (f"{who} of channel type 4 ({label}): chan_route_time {shown} minutes is no sub-step of an hour "
                "(its length in seconds is not a finite number)")
    if name == "chan_lag" and code in _LAGS and value < 0:
        return (f"{who} of channel type {chan_type} ({label}): chan_lag must not be negative, "
                f"found {shown} (hours)")
    if name == "chan_lag" and code in _LAGS and value > MAX_CHAN_LAG:
        return (f"{who} of channel type {chan_type} ({label}): chan_lag must be at most {MAX_CHAN_LAG:,} hours "
                f"(the longest lag its inflow history keeps), found {shown}")
    if name == "chan_fenhong" and value < 0:
        return (f"chan_fenhong {shown} is not a column number; give k of the forcing column fenhong[k], "
                "or leave the cell empty")
    return None


def chan_warnings(name: str, value: Any, chan_type: Any, found: Optional[str] = None) -> List[str]:
    """The reasons a [chan] value is implausible for a reach of ``chan_type``: possible, but most
    likely in another unit."""
    if not is_number(value):
        return []
    shown = repr(value) if found is None else found
    code = routing_code(chan_type)
    if name == "chan_length" and code in KM_LENGTH_TYPES and value > CHAN_LENGTH_WARN_KM:
        return [f"chan_length {shown} km is longer than {CHAN_LENGTH_WARN_KM:g} km; is it in metres? "
                f"Channel type {chan_type} takes kilometres (type 4 takes metres)"]
    if name == "chan_length" and code == KINEMATIC_WAVE and 0 < value < CHAN_LENGTH_WARN_M:
        return [f"chan_length {shown} m is shorter than {CHAN_LENGTH_WARN_M:g} m; is it in kilometres? "
                "Channel type 4 takes metres"]
    if name == "chan_route_time" and code == KINEMATIC_WAVE and ROUTE_TIME_WARN_MIN < value:
        return [f"chan_route_time {shown} minutes is longer than the hour it divides; the wave is then routed "
                f"over one sub-step of that length each hour, which does not keep the hour's water"]
    return []


def override_problem(table: str, name: str, value: Any, chan_type: Any = None,
                     reach: Optional[str] = None) -> Optional[str]:
    """Why a value set from outside the tables (an override, a bound of a parameter space, a BMI
    value) is impossible for the field: the wrong kind, or a range the table would refuse. For a
    [chan] field ``chan_type`` (and ``reach``, as messages show it) say which reach it is for; without
    them the rules every reader of the field shares are applied."""
    f = field(table, name)
    if f is None or not isinstance(value, (int, float)):
        return None  # the engine names a value of another type (a text, None, an object)
    why = kind_problem(f, value)
    if why is not None:
        return why
    if table == "hru":
        return value_problem(f, value)
    if chan_type is not None:
        return chan_problem(name, value, chan_type, reach)
    for code in (f.readers or ()):
        why = chan_problem(name, value, LINEAR_RESERVOIR_CODE if code == LINEAR_RESERVOIR else code)
        if why is not None:
            return why
    return chan_problem(name, value, LINEAR_RESERVOIR_CODE) if f.readers is None else None


def override_warning(table: str, name: str, value: Any, chan_type: Any = None) -> Optional[str]:
    """Why a value set from outside the tables is implausible for the field, or None (for a [chan]
    field of a reach of ``chan_type``; without it, for any reach that reads the field)."""
    if table == "hru":
        return hru_warning(name, value)
    f = CHAN_FIELDS.get(name)
    if f is None:
        return None
    types = [chan_type] if chan_type is not None else [
        LINEAR_RESERVOIR_CODE if code == LINEAR_RESERVOIR else code for code in (f.readers or ())]
    for code in types:
        found = chan_warnings(name, value, code)
        if found:
            return found[0]
    return None


def iter_fields(table: str) -> Iterator[Field]:
    return (f for (t, _n), f in FIELDS.items() if t == table)
