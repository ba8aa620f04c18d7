"""Reading a basin: the parameter table and the forcing table.

Both tables are UTF-8 CSV files meant to be edited in a spreadsheet; their
layout is described in ``docs/formats.md``.

* :func:`load_params` reads the parameter table and returns
  ``(g, hrus_by_id, chan_db, topo_order)``: the global record, the HRU records
  by HRU id, the channel records by reach id and the reach ids in topological
  order (upstream reaches first).
* :func:`load_precip` reads the forcing table and returns the eight forcing
  items ``(timestamps, precip_by_psta, tmax_by_step, tmin_by_step,
  route_on_by_step, source_by_idx, resobs_by_idx, fenhong_by_idx)``, hourly
  whatever the table's step (``load_precip(path, g)`` follows the forcing keys
  of the parameter table's [global] record ``g``: :mod:`quellmar.io.steps`).
* :func:`load_basin` reads both and also checks that every series the network
  refers to (precipitation gauges, external inflows, observed releases,
  diversions) is present in the forcing table.
* :func:`table_pet_method` gives the evapotranspiration method a table names
  (``[global] pet_method``), :func:`check_pet_method` checks that the table's
  monthly tables hold what a method reads.

Bad input raises :class:`TableError` (a :class:`ValueError`) whose message
names the file, the line and the column, or :class:`FileNotFoundError`.
Nothing is returned until a whole table has been read and checked. Cells that
are read but look wrong (an area that seems to be in m2, a field that the
reach's channel type never reads, ...) are reported as :class:`TableWarning`
through :mod:`warnings`, once the table has passed every check.

The readers live in :mod:`quellmar.io`: the table primitives in
:mod:`quellmar.io.tables`, the parameter table in :mod:`quellmar.io.params`
with its rules in :mod:`quellmar.io.rules`, the forcing table in
:mod:`quellmar.io.forcing` and both together in :mod:`quellmar.io.basin`.
This module gathers what callers use.
"""
from __future__ import annotations

from datetime import datetime
from typing import Any, Optional, Sequence

# The names callers use, gathered from the readers.
from .io.basin import DEFAULT_DATA_NAME, default_data_path, load_basin
from .io.forcing import Forcing, load_precip
from .io.params import Params, check_pet_method, load_params, table_pet_method
from .io.rules import (
    BOOL_FIELDS, CHAN_COMMON, CHAN_FIELDS, CHAN_FLOAT_FIELDS, CHAN_LENGTH_WARN_KM, CHAN_LENGTH_WARN_M,
    CHAN_REQUIRED, CHAN_RESERVED, CHANNEL_TYPES, CONDUCTIVITY_WARN_MMH, DEFAULT_CHAN_TYPE,
    GLOBAL_FLOAT_FIELDS, GLOBAL_KEYS, HRU_AREA_WARN_KM2, HRU_CAPACITIES, HRU_FIELDS, HRU_FLOAT_FIELDS,
    HRU_FRACTIONS, HRU_HOURLY_SHARE, HRU_NON_NEGATIVE, HRU_POSITIVE, HRU_REQUIRED, HRU_RESERVED,
    INT_FIELDS, KINEMATIC_K_RATING, KINEMATIC_K_RECTANGLE, KINEMATIC_K_TRIANGLE, KINEMATIC_WAVE,
    KM_LENGTH_TYPES, LAG, LAG_BASE_FLOW, LINEAR_RESERVOIR, LINEAR_RESERVOIR_CODE, LINEAR_RESERVOIR_READS,
    MAX_CHAN_NDX, MAX_OFP_NDX, MONTHLY_KEYS, MUSKINGUM_CUNGE, NMONTHS_FIELDS, OBSERVED_RELEASE, PET_COLUMNS,
    PET_METHODS, RAIN_WARN_MM_H, SECTIONS, TEXT_FIELDS, TYPE_NEEDS, TYPE_READS, _UNITS, hru_value_problem,
)
from .io.tables import (
    COMMENT, MAX_CELL_CHARS, Record, TableError, TableWarning, _cell, _Header, _iter_rows, _parse_time,
    _read_rows, _Row,
)

__all__ = [
    "TableError",
    "TableWarning",
    "load_params",
    "load_precip",
    "load_basin",
    "load_observed",
    "table_pet_method",
    "check_pet_method",
    "DEFAULT_DATA_NAME",
    "MAX_CELL_CHARS",
    "MAX_CHAN_NDX",
    "MAX_OFP_NDX",
]


def load_observed(path: Any, timestamps: Sequence[datetime], reaches: Optional[Sequence[Any]] = None):
    """Read an observed-discharge table (time, then one column of m3/s per
    reach id, blank = missing) onto the forcing's step times ``timestamps``;
    ``reaches``: the basin's reach ids, to check the columns against. Errors
    are :class:`TableError` (file, line, column). Needs NumPy; the table and
    its result are those of :func:`quellmar.io.observed.load_observed`."""
    from .io.observed import load_observed as load

    return load(path, timestamps, reaches)
