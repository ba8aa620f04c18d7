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

from .. import fields
from .tables import COMMENT, Record, TableWarning, _cell, _Header, _parse_bool, _parse_float, _parse_int
from .steps import FORCING_KEYS

# ---------------------------------------------------------------------------
# Field types: how each cell is read, from the table of field facts
# ---------------------------------------------------------------------------

_ALL = fields.HRU_TABLE + fields.CHAN_TABLE


def _named(rows, *kinds: str) -> frozenset:
    return frozenset(f.name for f in rows if fields.cell_kind(f) in kinds)


INT_FIELDS = _named(_ALL, "int")
BOOL_FIELDS = _named(_ALL, "bool")
TEXT_FIELDS = _named(_ALL, "text")
HRU_FLOAT_FIELDS = _named(fields.HRU_TABLE, "float")
CHAN_FLOAT_FIELDS = _named(fields.CHAN_TABLE, "float")
GLOBAL_FLOAT_FIELDS = frozenset(f.name for f in fields.GLOBAL_TABLE if f.use == fields.NUMBER)

#: Columns the HRU section must have (the water balance reads them by index), in the order a table
#: missing several is told of the first (the field table says which are required; a test holds the two
#: together).
HRU_REQUIRED = (
    "hru_id", "hru_psta", "hru_area",
    "initial_water_content", "soil_moist_max", "soil_rechr_max",
    "conductivity", "porosity", "soil2gw",
    "slowcoef_lin", "slowcoef_sq", "ssr2gw_rate",
    "gwstor_init", "gwflow_coef", "gwsink_coef",
)
#: Columns the channel section must have.
CHAN_REQUIRED = tuple(f.name for f in fields.CHAN_TABLE if f.required)

#: Fields that the model builds or keeps as state; a table may not set them.
HRU_RESERVED = frozenset(f.name for f in fields.HRU_TABLE if f.reserved)
CHAN_RESERVED = frozenset(f.name for f in fields.CHAN_TABLE if f.reserved)

# The chan_type codes, named by what they route with.
MUSKINGUM_CUNGE = fields.MUSKINGUM_CUNGE
KINEMATIC_K_RECTANGLE = fields.KINEMATIC_K_RECTANGLE
KINEMATIC_K_TRIANGLE = fields.KINEMATIC_K_TRIANGLE
KINEMATIC_K_RATING = fields.KINEMATIC_K_RATING
KINEMATIC_WAVE = fields.KINEMATIC_WAVE
LAG = fields.LAG
LAG_BASE_FLOW = fields.LAG_BASE_FLOW
OBSERVED_RELEASE = fields.OBSERVED_RELEASE
LINEAR_RESERVOIR_CODE = fields.LINEAR_RESERVOIR_CODE
#: The channel types, one row per chan_type code in the order the routing tests the codes (the
#: engine's table, which the tests hold this one against): the code, its method's label (for
#: messages), the fields it needs with what they mean, and the further [chan] fields it reads. Codes
#: not listed (including 9, the type of a reach without chan_type) are linear reservoirs.
CHANNEL_TYPES: Tuple[Tuple[int, str, Tuple[Tuple[str, str], ...], frozenset], ...] = tuple(
    (code, fields.TYPE_LABELS[code], fields.TYPE_NEEDS[code],
     frozenset(f.name for f in fields.CHAN_TABLE if f.readers and code in f.readers))
    for code in fields.TYPE_CODES
)
#: Fields each channel type needs, with what they mean (for the message).
TYPE_NEEDS: Dict[Any, Tuple[str, Tuple[Tuple[str, str], ...]]] = {
    code: (label, needs) for code, label, needs, _reads in CHANNEL_TYPES
}
LINEAR_RESERVOIR = (fields.TYPE_LABELS[fields.LINEAR_RESERVOIR], fields.TYPE_NEEDS[fields.LINEAR_RESERVOIR])
DEFAULT_CHAN_TYPE = LINEAR_RESERVOIR_CODE

SECTIONS = ("global", "nmonths", "hru", "chan")

#: Keys of the monthly tables in the global record; they are built from the
#: columns of [nmonths], a single [global] value cannot stand for one.
MONTHLY_KEYS = ("epan_depth_monthly", "epan_coef_monthly", "hamon_coef_monthly")
#: The methods of potential evapotranspiration, by the name that [global]
#: pet_method and the command's --pet give: the pan method (the monthly pan
#: evaporation and its coefficient), Hamon's (the air temperature, with
#: hamon_coef and tavg_c when the table has them, else their defaults) and
#: the series of each gauge (the forcing column pet[GAUGE], mm per hour).
PET_METHODS = ("epan", "hamon", "series")
#: The [nmonths] columns each method cannot do without.
PET_COLUMNS = {"epan": ("epan_depth", "epan_coef"), "hamon": (), "series": ()}
#: Every key of [global] that the model or the command reads: the Hamon
#: settings, the monthly tables, the evapotranspiration method, the basin's
#: name (the title of a plot), a description of the table, and how the
#: forcing table is made hourly and its gaps filled (quellmar.io.steps).
GLOBAL_KEYS = frozenset(GLOBAL_FLOAT_FIELDS | set(MONTHLY_KEYS) | {"pet_method", "basin", "note", COMMENT}
                        | set(FORCING_KEYS))
#: [global] keys whose values are free text that nothing reads.
_GLOBAL_NOTES = frozenset({"note", COMMENT})
#: Columns of [nmonths]: the month number, the monthly tables that the
#: evapotranspiration methods read (each column c becomes c + "_monthly"),
#: and free notes.
NMONTHS_FIELDS = frozenset({"month", "epan_depth", "epan_coef", "hamon_coef", COMMENT})
#: Columns of [hru]: the fields of the HRU record (a land-use label among them, which the model does
#: not read but keeps in the record), and notes.
HRU_FIELDS = frozenset({f.name for f in fields.HRU_TABLE if not f.reserved} | {COMMENT})
#: Columns of [chan].
CHAN_FIELDS = frozenset({f.name for f in fields.CHAN_TABLE if not f.reserved} | {COMMENT})
#: [chan] fields read for every reach, whatever its channel type.
CHAN_COMMON = frozenset({f.name for f in fields.CHAN_TABLE if f.readers is None and not f.reserved} | {COMMENT})
#: The further [chan] fields that each channel type reads; every code not
#: listed (a linear reservoir) reads res_k alone.
TYPE_READS: Dict[Any, frozenset] = {code: reads for code, _label, _needs, reads in CHANNEL_TYPES}
LINEAR_RESERVOIR_READS = frozenset(f.name for f in fields.CHAN_TABLE
                                   if f.readers and fields.LINEAR_RESERVOIR in f.readers)
#: Channel types whose chan_length is in kilometres (the kinematic wave takes metres).
KM_LENGTH_TYPES = fields.KM_LENGTH_TYPES

# Grid sizes and plausibility limits (a value beyond one is read, with a TableWarning).
MAX_CHAN_NDX = fields.MAX_CHAN_NDX
MAX_OFP_NDX = fields.MAX_OFP_NDX
HRU_AREA_WARN_KM2 = fields.HRU_AREA_WARN_KM2
CONDUCTIVITY_WARN_MMH = fields.CONDUCTIVITY_WARN_MMH
CHAN_LENGTH_WARN_KM = fields.CHAN_LENGTH_WARN_KM
CHAN_LENGTH_WARN_M = fields.CHAN_LENGTH_WARN_M
RAIN_WARN_MM_H = fields.RAIN_WARN_MM_H

#: Units of the HRU fields that the value checks name.
_UNITS = {f.name: f.unit for f in fields.HRU_TABLE if f.unit and not f.reserved}
#: HRU fields that must be above 0; must not be negative; are shares of a whole; take a share of
#: the groundwater storage every hour (coefficient / 24), in the order they are checked.
HRU_POSITIVE = tuple(f.name for f in fields.HRU_TABLE if fields.ABOVE_ZERO in f.rules)
HRU_NON_NEGATIVE = tuple(f.name for f in fields.HRU_TABLE if fields.NOT_NEGATIVE in f.rules)
HRU_FRACTIONS = tuple(f.name for f in fields.HRU_TABLE if fields.FRACTION in f.rules)
HRU_HOURLY_SHARE = tuple(f.name for f in fields.HRU_TABLE if fields.DAILY_SHARE in f.rules)
#: Storages that have an upper limit: (storage, limit, what the limit is, the
#: limit when its cell is empty, None for a required field).
HRU_CAPACITIES = fields.CAPACITIES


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
    return fields.record_problem(rec)


def _check_hru_values(
    header: _Header, line: int, rec: Record, cells: Dict[str, str], notes: List["TableWarning"]
) -> None:
    """Refuse the values of one HRU that no soil or storage can have; note doubtful ones."""

    def shown(name: str) -> str:
        return _cell(cells[name], quote=False)

    problem = fields.record_problem(rec, shown, absent="(its cell is empty)", kinds=False)
    if problem is not None:
        raise header.error(line, problem[0], problem[1])
    for name, reason in fields.record_warnings(rec, shown):
        notes.append(header.warning(line, name, reason))


#: The [chan] fields whose values are checked, in the order a reach is told of the first.
_CHAN_CHECK_ORDER = ("chan_res_obs", "chan_ndx", "chan_alpha", "chan_cmp", "chan_length", "chan_slope",
                     "chan_rough", "chan_width", "chan_thresh", "chan_route_time", "chan_lag", "res_k",
                     "chan_fenhong")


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
    # The values a reach of this type cannot route with, in the order they are checked.
    for name in _CHAN_CHECK_ORDER:
        if name in rec:
            why = fields.chan_problem(name, rec[name], ctype, _cell(cid), _cell(text[name], quote=False))
            if why is not None:
                raise where.header.error(where.line, name, why)

    def note(name: str, reason: str) -> None:
        notes.append(where.header.warning(where.line, name, reason))

    for name in ("chan_length", "chan_route_time"):
        if name in rec:
            for reason in fields.chan_warnings(name, rec[name], ctype, _cell(text[name], quote=False)):
                note(name, reason)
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

