"""Reading a basin: the parameter table and the forcing table.

Both tables are UTF-8 CSV files meant to be edited in a spreadsheet; their
layout is described in ``docs/formats.md``.

* :func:`load_params` reads the parameter table and returns
  ``(g, hrus_by_id, chan_db, topo_order)``: the global record, the HRU records
  by HRU id, the channel records by reach id and the reach ids in topological
  order (upstream reaches first).
* :func:`load_precip` reads the forcing table and returns the eight forcing
  items ``(timestamps, precip_by_psta, tmax_by_step, tmin_by_step,
  route_on_by_step, source_by_idx, resobs_by_idx, fenhong_by_idx)``.
* :func:`load_basin` reads both and also checks that every series the network
  refers to (precipitation gauges, external inflows, observed releases,
  diversions) is present in the forcing table.

Bad input raises :class:`TableError` (a :class:`ValueError`) whose message
names the file, the line and the column, or :class:`FileNotFoundError`.
Nothing is returned until a whole table has been read and checked. Cells that
are read but look wrong (an area that seems to be in m2, a field that the
reach's channel type never reads, ...) are reported as :class:`TableWarning`
through :mod:`warnings`, once the table has passed every check.
"""
from __future__ import annotations

import contextlib
import csv
import difflib
import errno
import heapq
import io
import math
import os
import re
import sys
import warnings
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

__all__ = [
    "TableError",
    "TableWarning",
    "load_params",
    "load_precip",
    "load_basin",
    "load_observed",
    "DEFAULT_DATA_NAME",
    "MAX_CELL_CHARS",
    "MAX_CHAN_NDX",
    "MAX_OFP_NDX",
]

#: File name of the forcing table used when none is given: it is looked for in
#: the folder of the parameter table.
DEFAULT_DATA_NAME = "data-test.csv"

Record = Dict[str, Any]
Params = Tuple[Record, Dict[int, Record], Dict[str, Record], List[str]]
Forcing = Tuple[
    List[datetime],
    Dict[str, List[float]],
    Optional[List[float]],
    Optional[List[float]],
    Optional[List[int]],
    Dict[int, List[float]],
    Dict[int, List[float]],
    Dict[int, List[float]],
]


class TableError(ValueError):
    """A table that cannot be read; the message names file, line and column.

    Attributes: ``path`` (the file as given), ``line`` (1-based line number, or
    None for the file as a whole), ``column`` (the column's header name, or
    None), ``reason`` (the message without the location).
    """

    def __init__(
        self,
        path: Any,
        line: Optional[int],
        column: Optional[str],
        reason: str,
        col_index: Optional[int] = None,
    ) -> None:
        self.path = os.fspath(path) if isinstance(path, os.PathLike) else str(path)
        self.line = line
        self.column = column
        self.reason = reason
        where = self.path
        if line is not None:
            where += f", line {line}"
        if col_index is not None:
            where += f", column {_col_letter(col_index)}"
            if column:
                where += f" ({_cell(column, quote=False)})"
        elif column:
            where += f", column {_cell(column, quote=False)}"
        super().__init__(f"{where}: {reason}")


class TableWarning(UserWarning):
    """A table cell that is read but looks wrong; the message names file, line and column.

    Issued through :mod:`warnings` while a table is read, so that a caller can
    show it, silence it or turn it into an error (``quellmar run --strict``).
    Attributes as for :class:`TableError`.
    """

    def __init__(
        self,
        path: Any,
        line: Optional[int],
        column: Optional[str],
        reason: str,
        col_index: Optional[int] = None,
    ) -> None:
        located = TableError(path, line, column, reason, col_index)
        self.path, self.line, self.column, self.reason = (
            located.path, located.line, located.column, located.reason)
        super().__init__(str(located))


#: A cell whose value the loader reads holds at most this many characters
#: (the digits of any number, the longest name); a longer one is refused.
#: Comment rows and note cells have no limit.
MAX_CELL_CHARS = 131_072
#: Cell texts up to this many characters are shown whole in messages; a
#: longer one is cut to its first _SHOWN_HEAD characters.
_SHOWN_CHARS = 60
_SHOWN_HEAD = 40


def _cell(text: str, quote: bool = True) -> str:
    """A cell's text as a message shows it: quoted (as a Python literal) unless quote is
    false, and a long text cut to its first characters, '...' and its length."""
    if len(text) <= _SHOWN_CHARS:
        return repr(text) if quote else text
    head = text[:_SHOWN_HEAD]
    return f"{head!r}... ({len(text):,} characters)" if quote else f"{head}... ({len(text):,} characters)"


def _too_long(text: str) -> str:
    """Why a cell that is read and longer than MAX_CELL_CHARS is refused."""
    return (f"{_cell(text)} is longer than the {MAX_CELL_CHARS:,} characters that a value may have "
            "(only notes, in comment rows and comment cells, may be longer)")


def _col_letter(index: int) -> str:
    """Spreadsheet column letter of a 0-based column index (0 -> A, 26 -> AA)."""
    letters = ""
    index += 1
    while index:
        index, rem = divmod(index - 1, 26)
        letters = chr(ord("A") + rem) + letters
    return letters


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

#: A column (or a [global] key) of this name holds free notes: the model
#: never reads it and the loader checks nothing in it.
COMMENT = "comment"

#: Keys of the monthly tables in the global record; they are built from the
#: columns of [nmonths], a single [global] value cannot stand for one.
MONTHLY_KEYS = ("epan_depth_monthly", "epan_coef_monthly", "hamon_coef_monthly")
#: Every key of [global] that the model or the command reads: the Hamon
#: settings, the monthly tables, the basin's name (the title of a plot) and
#: a description of the table.
GLOBAL_KEYS = frozenset(GLOBAL_FLOAT_FIELDS | set(MONTHLY_KEYS) | {"basin", "note", COMMENT})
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

_TRUE = frozenset({"true", "yes", "1"})
_FALSE = frozenset({"false", "no", "0"})
_LIST_SPLIT = re.compile(r"[;,\s]+")
_SECTION = re.compile(r"^\[\s*([^\]]*?)\s*\]$")
_FAMILY = re.compile(r"^(source|resobs|fenhong)\s*\[\s*([+-]?\d+)\s*\]$", re.IGNORECASE)
_TIME = re.compile(
    r"^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})"
    r"(?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2}))?"
    r"(?:\s*([Zz]|[+-]\d{2}:?\d{2}))?)?$"
)
_OFFSET = re.compile(r"^([+-])(\d{2}):?(\d{2})$")
_ONE_HOUR = timedelta(hours=1)
#: Field size limit of the csv module while a table is read (the largest
#: that its C long takes on every platform).
_CSV_FIELD_LIMIT = min(sys.maxsize, 2**31 - 1)
#: Distinct cell texts of a forcing table whose values are kept for reuse.
_VALUE_CACHE_SIZE = 4096


# ---------------------------------------------------------------------------
# Reading rows
# ---------------------------------------------------------------------------

class _Row:
    """One non-blank row of a table: its first line number and its cells."""

    __slots__ = ("line", "cells")

    def __init__(self, line: int, cells: List[str]) -> None:
        self.line = line
        self.cells = cells


def _read_rows(path: Any, what: str) -> List[_Row]:
    """All the rows of :func:`_iter_rows`, for a table that is read as a whole."""
    with contextlib.closing(_iter_rows(path, what)) as rows:
        return list(rows)


def _iter_rows(path: Any, what: str) -> Iterator[_Row]:
    """The non-blank, non-comment rows of a CSV file, cells stripped, one at a time.

    A row is blank when all its cells are empty; a comment row starts with
    ``#`` in its first cell. A UTF-8 byte order mark is accepted. The file is
    decoded and parsed as it is read, so a table of any size is held one row
    at a time, and a bad row stops the reading where it stands. Close the
    generator (:func:`contextlib.closing`) to close the file when the caller
    stops early.
    """
    try:
        fh = open(path, "rb")
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"{what} not found", os.fspath(path)) from None
    except IsADirectoryError:
        raise TableError(path, None, None, f"is a folder, not a {what}") from None
    # Comment rows and note cells may be of any length; the cells that are
    # read are bounded by MAX_CELL_CHARS where they are read.
    if csv.field_size_limit() < _CSV_FIELD_LIMIT:
        csv.field_size_limit(_CSV_FIELD_LIMIT)
    with fh:
        # newline="": the csv module finds the ends of rows itself (a quoted
        # cell may hold a line break), counting \n, \r\n and \r as line ends.
        text = io.TextIOWrapper(fh, encoding="utf-8-sig", newline="")
        reader = csv.reader(text, strict=True)
        first_line = 1
        while True:
            try:
                cells = next(reader)
            except StopIteration:
                return
            except csv.Error as exc:
                raise TableError(path, first_line, None, f"is not valid CSV ({exc})") from None
            except UnicodeDecodeError:
                raise _not_utf8(path) from None
            cells = [c.strip() for c in cells]
            if any(cells) and not cells[0].startswith("#"):
                yield _Row(first_line, cells)
            first_line = reader.line_num + 1


def _not_utf8(path: Any) -> "TableError":
    """The error for a file that is not UTF-8 text, naming the line of its first bad byte.

    The text is decoded in blocks as it is read, so the decoder's position
    does not give the line; the file is read again, line by line, to find it.
    No UTF-8 sequence holds the byte of a line break, so each line decodes
    on its own exactly as it does within the whole text.
    """
    with open(path, "rb") as fh:
        for line, raw in enumerate(fh, 1):
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as exc:
                return TableError(
                    path, line, None,
                    f"is not UTF-8 text (byte 0x{raw[exc.start]:02x}); "
                    "save the table as 'CSV UTF-8'",
                )
    # The file changed while it was read.
    return TableError(path, None, None, "is not UTF-8 text; save the table as 'CSV UTF-8'")


class _Header:
    """The column names of a table section, with their positions."""

    def __init__(self, path: Any, row: _Row, what: str) -> None:
        self.path = path
        self.line = row.line
        names = list(row.cells)
        while names and not names[-1]:
            names.pop()
        if len(names) == 1 and ";" in names[0]:
            raise TableError(
                path, row.line, None,
                "the columns seem to be separated by ';'; save the table as "
                "comma-separated CSV",
            )
        self.names = names
        self.index: Dict[str, int] = {}
        for i, name in enumerate(names):
            if not name:
                continue
            if len(name) > MAX_CELL_CHARS:
                raise TableError(path, row.line, None, "column name " + _too_long(name), i)
            if name in self.index:
                first = self.index[name]
                raise TableError(
                    path, row.line, name,
                    f"duplicate column (also column {_col_letter(first)})", i,
                )
            self.index[name] = i
        if not self.index:
            raise TableError(path, row.line, None, f"{what} has no column names")

    def error(self, line: Optional[int], name: Optional[str], reason: str) -> TableError:
        """A TableError located at a line and (when known) a column by name."""
        return TableError(self.path, line, name, reason, self.index.get(name) if name else None)

    def warning(self, line: Optional[int], name: Optional[str], reason: str) -> "TableWarning":
        """A TableWarning located like :meth:`error`."""
        return TableWarning(self.path, line, name, reason, self.index.get(name) if name else None)

    def cells(self, row: _Row) -> Dict[str, str]:
        """The named cells of a data row.

        A value under a nameless column is an error, and so is a value longer
        than MAX_CELL_CHARS, except in the note column (``comment``).
        """
        out: Dict[str, str] = {}
        width = len(self.names)
        for i, value in enumerate(row.cells):
            if i >= width or not self.names[i]:
                if value:
                    # Past the header's last column: the row has more cells than
                    # the header names, most often from a comma inside a cell.
                    hint = ("; the row has more cells than the header: is there a decimal comma (0,5 for 0.5) "
                            "or an unquoted comma in a note?" if i >= width else "")
                    raise TableError(
                        self.path, row.line, None,
                        f"value {_cell(value)} in a column without a header name{hint}", i,
                    )
                continue
            out[self.names[i]] = value
        for name, value in out.items():
            if len(value) > MAX_CELL_CHARS and name != COMMENT:
                raise self.error(row.line, name, _too_long(value))
        return out

    def check_spelling(self, known: Iterable[str]) -> None:
        """Refuse a column that differs from a field name only in letter case."""
        by_lower = {name.lower(): name for name in known}
        for name in self.index:
            field = by_lower.get(name.lower())
            if field is not None and field != name:
                raise self.error(
                    self.line, name, f"field names are case-sensitive; write {field!r}"
                )

    def require(self, names: Iterable[str], what: str, known: Iterable[str] = ()) -> None:
        missing = [n for n in names if n not in self.index]
        if missing:
            known = frozenset(known)
            strangers = [n for n in self.index if n not in known]
            near = difflib.get_close_matches(missing[0], strangers, n=1)
            also = f" (also missing: {', '.join(missing[1:])})" if missing[1:] else ""
            if near:
                # The column the user most likely meant: its letter and header.
                raise TableError(
                    self.path, self.line, near[0],
                    f"{what} lacks the required column {missing[0]!r}{also}; is this column meant to be it?",
                    self.index[near[0]],
                )
            raise TableError(self.path, self.line, None, f"{what} lacks the required column {missing[0]!r}{also}")

    def check_known(self, known: Iterable[str], what: str) -> None:
        """Refuse a column that is no field of the section, suggesting the nearest field."""
        known = frozenset(known)
        for name in self.index:
            if name in known:
                continue
            raise self.error(
                self.line, name,
                _unknown_reason(f"column {_cell(name)} in {what}", name, known, f"a column named {COMMENT!r}"),
            )


def _unknown_reason(subject: str, name: str, known: frozenset, notes: str) -> str:
    """Why a column or key is refused, with the nearest known name when there is one."""
    near = difflib.get_close_matches(name, sorted(known), n=1)
    if near:
        return f"unknown {subject}; did you mean {near[0]!r}?"
    return f"unknown {subject}; the model reads no field of that name (keep notes in {notes})"


# ---------------------------------------------------------------------------
# Cell values
# ---------------------------------------------------------------------------

def _parse_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def _parse_int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        value = _parse_float(text)
        if not value.is_integer():
            raise
        return int(value)


def _parse_bool(text: str) -> bool:
    low = text.lower()
    if low in _TRUE:
        return True
    if low in _FALSE:
        return False
    raise ValueError(text)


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


# ---------------------------------------------------------------------------
# Parameter table
# ---------------------------------------------------------------------------

class _Section:
    def __init__(self, name: str, line: int) -> None:
        self.name = name
        self.line = line
        self.rows: List[_Row] = []


def _split_sections(path: Any, rows: List[_Row]) -> Dict[str, _Section]:
    sections: Dict[str, _Section] = {}
    current: Optional[_Section] = None
    for row in rows:
        match = _SECTION.match(row.cells[0])
        if match:
            name = match.group(1).lower()
            for i, extra in enumerate(row.cells[1:], 1):
                if extra:
                    raise TableError(
                        path, row.line, None,
                        f"a section line holds only the section name, found {_cell(extra)}", i,
                    )
            if name not in SECTIONS:
                raise TableError(
                    path, row.line, None,
                    f"unknown section [{_cell(match.group(1), quote=False)}]; the sections are "
                    + ", ".join(f"[{s}]" for s in SECTIONS), 0,
                )
            if name in sections:
                raise TableError(
                    path, row.line, None,
                    f"section [{name}] appears twice (first at line {sections[name].line})", 0,
                )
            current = sections[name] = _Section(name, row.line)
        elif current is None:
            raise TableError(
                path, row.line, None,
                "data before the first section; start the table with a section "
                "line such as [hru]", 0,
            )
        else:
            current.rows.append(row)
    for name in ("hru", "chan"):
        if name not in sections:
            raise TableError(path, None, None, f"the table has no [{name}] section")
    return sections


def _parse_global(path: Any, section: Optional[_Section]) -> Record:
    g: Record = {}
    if section is None:
        return g
    lines: Dict[str, int] = {}
    rows = section.rows
    if rows and [c.lower() for c in rows[0].cells[:2]] == ["key", "value"]:
        rows = rows[1:]
    for row in rows:
        key = row.cells[0]
        value = row.cells[1] if len(row.cells) > 1 else ""
        if not key:
            raise TableError(path, row.line, None, f"value {_cell(value)} without a key", 0)
        if key in lines:
            raise TableError(
                path, row.line, None,
                f"duplicate key {_cell(key)} in [global] (first at line {lines[key]})", 0,
            )
        lines[key] = row.line
        if key not in GLOBAL_KEYS:
            by_lower = {k.lower(): k for k in GLOBAL_KEYS}
            field = by_lower.get(key.lower())
            if field is not None:
                raise TableError(path, row.line, None, f"keys are case-sensitive; write {field!r}", 0)
            raise TableError(
                path, row.line, None,
                _unknown_reason(f"key {_cell(key)} in [global]", key, GLOBAL_KEYS, f"a row with the key {COMMENT!r}"),
                0,
            )
        if key in MONTHLY_KEYS:
            raise TableError(
                path, row.line, None,
                f"{key} is a table of twelve months; give it as the column "
                f"{key[:-len('_monthly')]!r} of the [nmonths] section",
                0,
            )
        if not value:
            continue
        if len(value) > MAX_CELL_CHARS and key not in _GLOBAL_NOTES:
            raise TableError(path, row.line, key, _too_long(value), 1)
        if key in GLOBAL_FLOAT_FIELDS:
            try:
                g[key] = _parse_float(value)
            except ValueError:
                raise TableError(
                    path, row.line, key, f"{_cell(value)} is not a finite number", 1
                ) from None
        else:
            try:
                g[key] = _parse_float(value)
            except ValueError:
                g[key] = value
    return g


def _parse_nmonths(path: Any, section: Optional[_Section], g: Record) -> None:
    """Monthly tables: each column c (but ``month``) becomes ``g[c + '_monthly']``."""
    if section is None:
        return
    if not section.rows:
        raise TableError(path, section.line, None, "[nmonths] needs a header row and twelve rows")
    header = _Header(path, section.rows[0], "[nmonths]")
    header.check_spelling(NMONTHS_FIELDS)
    header.check_known(NMONTHS_FIELDS, "[nmonths]")
    data = section.rows[1:]
    if len(data) != 12:
        line = data[12].line if len(data) > 12 else header.line
        raise TableError(path, line, None, f"[nmonths] needs twelve month rows, found {len(data)}")
    columns = [n for n in header.names if n and n not in ("month", COMMENT)]
    values: Dict[str, List[Tuple[int, float]]] = {c: [] for c in columns}
    seen: Dict[int, int] = {}
    for pos, row in enumerate(data, 1):
        cells = header.cells(row)
        month = pos
        if "month" in header.index:
            text = cells.get("month", "")
            try:
                month = _parse_int(text)
            except ValueError:
                raise header.error(row.line, "month", f"{_cell(text)} is not a month number 1 to 12") from None
            if not 1 <= month <= 12:
                raise header.error(row.line, "month", f"{_cell(text)} is not a month number 1 to 12")
            if month in seen:
                raise header.error(row.line, "month", f"month {month} appears twice (first at line {seen[month]})")
        seen[month] = row.line
        for col in columns:
            text = cells.get(col, "")
            if not text:
                raise header.error(row.line, col, "empty cell; a monthly table needs all twelve values")
            try:
                values[col].append((month, _parse_float(text)))
            except ValueError:
                raise header.error(row.line, col, f"{_cell(text)} is not a finite number") from None
    for col in columns:
        g[col + "_monthly"] = [v for _, v in sorted(values[col])]


def _parse_id_list(header: _Header, line: int, name: str, text: str) -> List[int]:
    out: List[int] = []
    for part in _LIST_SPLIT.split(text):
        if not part:
            continue
        try:
            out.append(_parse_int(part))
        except ValueError:
            raise header.error(
                line, name, f"{_cell(part)} is not a whole number (separate several with ';')"
            ) from None
    return out


def _parse_hrus(
    path: Any, section: _Section, notes: List["TableWarning"]
) -> Tuple[Dict[int, Record], Dict[int, int], _Header]:
    if not section.rows:
        raise TableError(path, section.line, None, "[hru] needs a header row and one row per HRU")
    header = _Header(path, section.rows[0], "[hru]")
    header.check_spelling(HRU_FLOAT_FIELDS | INT_FIELDS | BOOL_FIELDS | {"hru_psta"})
    header.require(HRU_REQUIRED, "[hru]", HRU_FIELDS)
    for name in header.index:
        if name in HRU_RESERVED:
            raise header.error(header.line, name, f"{name} is state that the model builds; remove the column")
    header.check_known(HRU_FIELDS, "[hru]")
    hrus: Dict[int, Record] = {}
    lines: Dict[int, int] = {}
    for row in section.rows[1:]:
        cells = header.cells(row)
        rec: Record = {}
        for name, text in cells.items():
            if text:
                rec[name] = _convert(header, row.line, name, text, HRU_FLOAT_FIELDS)
        for name in HRU_REQUIRED:
            if name not in rec:
                raise header.error(row.line, name, f"empty cell; every HRU needs {name}")
        hid = rec["hru_id"]
        if hid in hrus:
            raise header.error(row.line, "hru_id", f"duplicate HRU id {hid} (first at line {lines[hid]})")
        if rec.get("van_genutchen", True) and not rec.get("vg_alpha"):
            raise header.error(
                row.line, "vg_alpha",
                "vg_alpha must be non-zero when van_genutchen is true "
                "(or set van_genutchen to false and give bc_lambda and bc_psib)",
            )
        _check_hru_values(header, row.line, rec, cells, notes)
        hrus[hid] = rec
        lines[hid] = row.line
    if not hrus:
        raise TableError(path, header.line, None, "[hru] has no HRU rows")
    return hrus, lines, header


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


def _parse_chans(
    path: Any, section: _Section, hrus: Dict[int, Record], notes: List["TableWarning"]
) -> Tuple[Dict[str, Record], List[str], Dict[str, _ChanInfo]]:
    if not section.rows:
        raise TableError(path, section.line, None, "[chan] needs a header row and one row per reach")
    header = _Header(path, section.rows[0], "[chan]")
    header.check_spelling(
        CHAN_FLOAT_FIELDS | INT_FIELDS | TEXT_FIELDS | {"hru", "lat_inflow", "source_refs"}
    )
    header.require(CHAN_REQUIRED, "[chan]", CHAN_FIELDS)
    for name in header.index:
        if name in CHAN_RESERVED:
            hint = "downstream" if name == "upstream" else "lat_inflow"
            raise header.error(
                header.line, name, f"{name} is built by the loader from the {hint} column; remove the column"
            )
    header.check_known(CHAN_FIELDS, "[chan]")
    chan_db: Dict[str, Record] = {}
    info: Dict[str, _ChanInfo] = {}
    downstream: Dict[str, str] = {}
    owner: Dict[int, str] = {}  # HRU id -> the reach whose own HRU it is
    for row in section.rows[1:]:
        cells = header.cells(row)
        cid = cells.get("chan_id", "")
        if not cid:
            raise header.error(row.line, "chan_id", "empty cell; every reach needs a chan_id")
        if cid in chan_db:
            raise header.error(row.line, "chan_id", f"duplicate reach id {_cell(cid)} (first at line {info[cid].line})")
        rec: Record = {"name": cells.get("name") or cid}
        lateral_ids: List[int] = []
        for name, text in cells.items():
            if name in ("chan_id", "name") or not text:
                continue
            if name == "hru":
                try:
                    hid = _parse_int(text)
                except ValueError:
                    raise header.error(row.line, name, f"{_cell(text)} is not an HRU id") from None
                if hid not in hrus:
                    raise header.error(row.line, name, f"HRU {hid} is not in the [hru] section")
                if hid in owner:
                    first = owner[hid]
                    raise header.error(
                        row.line, name,
                        f"HRU {hid} is already the HRU of reach {_cell(first)} (line {info[first].line}); "
                        f"reaches {_cell(first)} and {_cell(cid)} would both advance it every hour, so its "
                        "water would be counted twice: give each reach an HRU of its own",
                    )
                rec["hru"] = hrus[hid]
                owner[hid] = cid
            elif name == "lat_inflow":
                lateral = []
                for hid in _parse_id_list(header, row.line, name, text):
                    if hid not in hrus:
                        raise header.error(row.line, name, f"HRU {hid} is not in the [hru] section")
                    lateral.append(hrus[hid])
                    lateral_ids.append(hid)
                rec["lateral_hrus"] = lateral
            elif name == "source_refs":
                refs = _parse_id_list(header, row.line, name, text)
                for k in refs:
                    if k < 1:
                        raise header.error(row.line, name, f"source number {k} is not 1 or more")
                rec["source_refs"] = refs
            elif name == "downstream":
                rec["downstream"] = text
                downstream[cid] = text
            else:
                rec[name] = _convert(header, row.line, name, text, CHAN_FLOAT_FIELDS)
        if "hru" not in rec:
            raise header.error(row.line, "hru", "empty cell; every reach needs its HRU id")
        own = rec["hru"]["hru_id"]
        for k, hid in enumerate(lateral_ids):
            if hid != own:
                raise header.error(
                    row.line, "lat_inflow",
                    f"reach {_cell(cid)} takes lateral inflow only from its own HRU {own}, "
                    f"but lat_inflow names HRU {hid}",
                )
            if k:
                raise header.error(
                    row.line, "lat_inflow",
                    f"HRU {hid} is listed twice; its runoff would enter reach {_cell(cid)} twice",
                )
        rec.setdefault("lateral_hrus", [])
        rec["upstream"] = []
        chan_db[cid] = rec
        info[cid] = _ChanInfo(row.line, header, cells)
    if not chan_db:
        raise TableError(path, header.line, None, "[chan] has no reach rows")

    for cid, down in downstream.items():
        if down not in chan_db:
            raise header.error(info[cid].line, "downstream", f"reach {_cell(down)} is not in the [chan] section")
        chan_db[down]["upstream"].append(cid)

    for cid, rec in chan_db.items():
        _check_type_fields(cid, rec, info[cid], notes)

    topo_order = _topological_order(path, chan_db, downstream, info)
    # Present the fields in a stable, readable order: links first, then the table's columns.
    for cid, rec in chan_db.items():
        links = {k: rec.pop(k) for k in ("name", "hru", "upstream", "lateral_hrus")}
        rest = dict(rec)
        rec.clear()
        rec.update(links)
        rec.update(rest)
    return chan_db, topo_order, info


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


def _topological_order(
    path: Any, chan_db: Dict[str, Record], downstream: Dict[str, str], info: Dict[str, _ChanInfo]
) -> List[str]:
    """Reach ids with every reach after its upstream reaches, else in file order."""
    order_of = {cid: i for i, cid in enumerate(chan_db)}
    pending = {cid: len(rec["upstream"]) for cid, rec in chan_db.items()}
    ready = [order_of[cid] for cid, n in pending.items() if n == 0]
    heapq.heapify(ready)
    ids = list(chan_db)
    topo: List[str] = []
    while ready:
        cid = ids[heapq.heappop(ready)]
        topo.append(cid)
        down = downstream.get(cid)
        if down is not None:
            pending[down] -= 1
            if pending[down] == 0:
                heapq.heappush(ready, order_of[down])
    if len(topo) < len(chan_db):
        done = set(topo)
        # Every reach left waits for an upstream reach that is also left, so
        # walking upstream from any of them must come round to a cycle.
        walk: List[str] = []
        seen: Dict[str, int] = {}
        cid = next(c for c in chan_db if c not in done)
        while cid not in seen:
            seen[cid] = len(walk)
            walk.append(cid)
            cid = next(u for u in chan_db[cid]["upstream"] if u not in done)
        cycle = walk[seen[cid]:][::-1]  # downstream direction
        start = min(cycle, key=order_of.__getitem__)
        k = cycle.index(start)
        cycle = cycle[k:] + cycle[:k]
        where = info[start]
        raise where.header.error(
            where.line, "downstream",
            "the reaches form a cycle: " + " -> ".join(_cell(c, quote=False) for c in cycle + [start]),
        )
    return topo


def _emit(notes: List[TableWarning]) -> None:
    """Issue the warnings of a table that passed its checks, attributed to the loader's caller.

    Called directly from the public loaders, so the caller's frame is three
    levels up: this function, the loader, its caller.
    """
    for note in notes:
        warnings.warn(note, stacklevel=3)


def _params_with_info(path: Any, notes: List[TableWarning]):
    rows = _read_rows(path, "parameter table")
    sections = _split_sections(path, rows)
    g = _parse_global(path, sections.get("global"))
    _parse_nmonths(path, sections.get("nmonths"), g)
    hrus, hru_lines, hru_header = _parse_hrus(path, sections["hru"], notes)
    chan_db, topo_order, chan_info = _parse_chans(path, sections["chan"], hrus, notes)
    return (g, hrus, chan_db, topo_order), (hru_lines, hru_header, chan_info)


def load_params(path: Any) -> Params:
    """Read a parameter table.

    Returns ``(g, hrus_by_id, chan_db, topo_order)``:

    * ``g``: the global record, from ``[global]`` (key, value rows) and
      ``[nmonths]`` (each column c becomes the twelve-entry list
      ``g[c + "_monthly"]``, January first);
    * ``hrus_by_id``: HRU id (int) -> HRU record, in file order;
    * ``chan_db``: reach id (text) -> channel record, in file order; each
      record's ``hru`` and ``lateral_hrus`` are the very records of
      ``hrus_by_id``, ``upstream`` lists the reaches whose ``downstream`` is
      this reach (in file order);
    * ``topo_order``: the reach ids, every reach after its upstream reaches,
      otherwise in file order.

    Raises :class:`TableError` for a table that cannot be used and
    :class:`FileNotFoundError` for a missing file; issues a
    :class:`TableWarning` for each cell that is read but looks wrong.
    """
    notes: List[TableWarning] = []
    params = _params_with_info(path, notes)[0]
    _emit(notes)
    return params


# ---------------------------------------------------------------------------
# Forcing table
# ---------------------------------------------------------------------------

def _parse_time(text: str) -> Tuple[datetime, Optional[timedelta]]:
    """A time of the forcing table: the naive date and time, and its UTC offset or None."""
    match = _TIME.match(text)
    if not match:
        raise ValueError("format")
    y, mo, d, h, mi, s = (int(x) if x else 0 for x in match.groups()[:6])
    naive = datetime(y, mo, d, h, mi, s)
    zone = match.group(7)
    if zone is None:
        return naive, None
    if zone in "Zz":
        return naive, timedelta(0)
    sign, hh, mm = _OFFSET.match(zone).groups()
    if int(hh) > 23 or int(mm) > 59:
        raise ValueError("offset")
    offset = timedelta(hours=int(hh), minutes=int(mm))
    return naive, -offset if sign == "-" else offset


def _offset_label(offset: Optional[timedelta]) -> str:
    """An offset as the table would write it: Z, +01:00, -05:30."""
    if offset is None:
        return "no offset"
    if not offset:
        return "Z"
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def _precip_with_info(path: Any):
    with contextlib.closing(_iter_rows(path, "forcing table")) as rows:
        return _parse_forcing(path, rows)


def _forcing_columns(header: "_Header"):
    """The roles of the forcing table's columns: the time column, the tmax,
    tmin and route_on columns (None when absent), the numbered families
    (family -> {k: column}) and the rain gauges, in column order."""
    lowered = {name.lower(): name for name in header.index}
    if "time" not in lowered:
        raise TableError(header.path, header.line, None, "the forcing table lacks the required column 'time'")
    time_col = lowered["time"]
    specials = {key: lowered.get(key) for key in ("tmax", "tmin", "route_on")}
    families: Dict[str, Dict[int, str]] = {"source": {}, "resobs": {}, "fenhong": {}}
    gauges: List[str] = []
    for name in header.index:
        if name in (time_col, *filter(None, specials.values())):
            continue
        match = _FAMILY.match(name)
        if match:
            family, digits = match.group(1).lower(), match.group(2)
            if len(digits.lstrip("+-0")) > 18:
                raise header.error(header.line, name, f"series number {_cell(digits, quote=False)} is too large")
            k = int(digits)
            if k < 1:
                raise header.error(header.line, name, "series numbers start at 1")
            if k in families[family]:
                raise header.error(
                    header.line, name, f"the same series as column {_cell(families[family][k])}"
                )
            families[family][k] = name
        else:
            gauges.append(name)
    if (specials["tmax"] is None) != (specials["tmin"] is None):
        have, lack = ("tmax", "tmin") if specials["tmax"] else ("tmin", "tmax")
        raise header.error(header.line, specials[have], f"a {have} column needs a {lack} column too")
    return time_col, specials, families, gauges


class _ForcingTimes:
    """The times of the forcing table's rows, checked as they are read: each
    a date and time, one hour after the one before, all with the same UTC
    offset (that of the first time) or none."""

    def __init__(self, header: "_Header", time_col: str):
        self.header = header
        self.time_col = time_col
        self.prev: Optional[datetime] = None
        self.table_offset: Optional[timedelta] = None
        self.zone: Optional[timezone] = None
        self.first_line = 0

    def read(self, line: int, text: str) -> datetime:
        header, time_col = self.header, self.time_col
        if len(text) > MAX_CELL_CHARS:
            raise header.error(line, time_col, _too_long(text))
        try:
            ts, offset = _parse_time(text)
        except ValueError:
            raise header.error(
                line, time_col,
                f"{_cell(text)} is not a date and time such as 2024-05-01 13:00 "
                "(with a UTC offset: 2024-05-01 13:00+01:00 or 2024-05-01T12:00Z)",
            ) from None
        if not self.first_line:
            self.first_line, self.table_offset = line, offset
            self.zone = None if offset is None else timezone(offset)
        elif offset != self.table_offset:
            raise header.error(line, time_col, self._offset_reason(text, offset))
        if self.zone is not None:
            ts = ts.replace(tzinfo=self.zone)
        prev = self.prev
        if prev is not None and ts - prev != _ONE_HOUR:
            raise header.error(
                line, time_col,
                f"time step is not one hour: {ts:%Y-%m-%d %H:%M} follows {prev:%Y-%m-%d %H:%M}",
            )
        self.prev = ts
        return ts

    def _offset_reason(self, text: str, offset: Optional[timedelta]) -> str:
        first_line, table_offset = self.first_line, self.table_offset
        if table_offset is None:
            reason = f"{_cell(text)} has a UTC offset, but the time at line {first_line} has none"
        elif offset is None:
            reason = (f"{_cell(text)} has no UTC offset, but the time at line {first_line} has "
                      f"{_offset_label(table_offset)}")
        else:
            reason = (f"{_cell(text)} has the UTC offset {_offset_label(offset)}, but the time at line "
                      f"{first_line} has {_offset_label(table_offset)}")
        return reason + "; every time of the table has the same offset, or none"


def _forcing_value(header: "_Header", line: int, name: str, text: str, is_int: bool) -> Any:
    """The value of a series cell (a whole number for route_on, else a finite float)."""
    if not text:
        raise header.error(line, name, "empty cell; every step needs a value")
    if len(text) > MAX_CELL_CHARS:
        raise header.error(line, name, _too_long(text))
    try:
        return _parse_int(text) if is_int else _parse_float(text)
    except ValueError:
        kind = "a whole number" if is_int else "a finite number"
        raise header.error(line, name, f"{_cell(text)} is not {kind}") from None


def _parse_forcing(path: Any, rows: Iterator[_Row]):
    """The forcing items and the header, from the rows as they are read."""
    first = next(rows, None)
    if first is None:
        raise TableError(path, None, None, "the forcing table is empty")
    header = _Header(path, first, "the forcing table")
    time_col, specials, families, gauges = _forcing_columns(header)

    timestamps: List[datetime] = []
    series: Dict[str, List[Any]] = {name: [] for name in header.index if name != time_col}
    route_on = specials["route_on"]
    gauge_set = set(gauges)
    # What each series column is, in the order its cells are checked: the
    # name, the position, the list its values go to, whether it holds whole
    # numbers, whether it is a rain gauge. Equal texts give equal values, so
    # each kind keeps the values of its texts seen so far (up to
    # _VALUE_CACHE_SIZE texts): a repeated text (dry hours, a constant flow)
    # costs a look-up, and its value is one shared float.
    float_cache: Dict[str, Any] = {}
    int_cache: Dict[str, Any] = {}
    plan = [
        (name, header.index[name], values, name == route_on, name in gauge_set,
         int_cache if name == route_on else float_cache)
        for name, values in series.items()
    ]
    time_index = header.index[time_col]
    width = len(header.names)
    nameless = [i for i, name in enumerate(header.names) if not name]
    times = _ForcingTimes(header, time_col)
    too_wet: set = set()
    for row in rows:
        cells = row.cells
        n = len(cells)
        if (n > width and any(cells[width:])) or any(i < n and cells[i] for i in nameless):
            header.cells(row)  # raises for the first value without a column name
        timestamps.append(times.read(row.line, cells[time_index] if time_index < n else ""))
        for name, index, values, is_int, is_gauge, cache in plan:
            text = cells[index] if index < n else ""
            value = cache.get(text)
            if value is None:
                value = _forcing_value(header, row.line, name, text, is_int)
                if len(cache) < _VALUE_CACHE_SIZE:
                    cache[text] = value
            if is_gauge and value < 0:
                raise header.error(
                    row.line, name,
                    f"negative precipitation {_cell(text, quote=False)}; write missing values as 0 or "
                    "fill them in",
                )
            if is_gauge and value > RAIN_WARN_MM_H and name not in too_wet:
                too_wet.add(name)  # once per gauge: its first such hour
                warnings.warn(header.warning(
                    row.line, name,
                    f"precipitation {_cell(text, quote=False)} mm in one hour is more than the wettest hours "
                    f"ever recorded (about {RAIN_WARN_MM_H:.0f} mm); is it in another unit, or a missing-data "
                    "mark? precipitation is in mm per hour",
                ), stacklevel=4)
            values.append(value)
    if not timestamps:
        raise TableError(path, header.line, None, "the forcing table has no time steps")
    return _forcing_items(timestamps, series, specials, families, gauges), (header, families)


def _forcing_items(timestamps, series, specials, families, gauges):
    """The forcing as load_precip returns it, from the series by column."""

    def family(key: str) -> Dict[int, List[float]]:
        return {k - 1: series[name] for k, name in sorted(families[key].items())}

    def optional(key: str) -> Optional[List[Any]]:
        name = specials[key]
        return series[name] if name else None

    return (
        timestamps,
        {name: series[name] for name in gauges},
        optional("tmax"),
        optional("tmin"),
        optional("route_on"),
        family("source"),
        family("resobs"),
        family("fenhong"),
    )


def load_precip(path: Any) -> Forcing:
    """Read a forcing table.

    Returns ``(timestamps, precip_by_psta, tmax_by_step, tmin_by_step,
    route_on_by_step, source_by_idx, resobs_by_idx, fenhong_by_idx)``:
    ``timestamps`` a list of hourly ``datetime`` objects (naive, or aware
    with the one fixed UTC offset that the table's times carry); ``precip_by_psta``
    gauge column name -> list of precipitation depths (mm per hour); the
    temperature lists (deg C) and the route flags (int) or None when their
    columns are absent; and for the numbered columns ``source[k]``,
    ``resObs[k]``, ``fenhong[k]`` (m3/s) dictionaries keyed by k - 1.

    Raises :class:`TableError` for a table that cannot be used and
    :class:`FileNotFoundError` for a missing file.
    """
    return _precip_with_info(path)[0]


# ---------------------------------------------------------------------------
# Both tables
# ---------------------------------------------------------------------------

def load_observed(path: Any, timestamps: Sequence[datetime], reaches: Optional[Sequence[Any]] = None):
    """Read an observed-discharge table (time, then one column of m3/s per
    reach id, blank = missing) onto the forcing's step times ``timestamps``;
    ``reaches``: the basin's reach ids, to check the columns against. Errors
    are :class:`TableError` (file, line, column). Needs NumPy; the table and
    its result are those of :func:`quellmar.io.observed.load_observed`."""
    from .io.observed import load_observed as load

    return load(path, timestamps, reaches)


def default_data_path(params_path: Any) -> str:
    """The forcing table used when none is given: data-test.csv beside the parameters."""
    return os.path.join(os.path.dirname(os.path.abspath(params_path)), DEFAULT_DATA_NAME)


def load_basin(params_path: Any, data_path: Any = None) -> Tuple[Params, Forcing]:
    """Read both tables and check that they fit together.

    Every gauge named by an HRU's ``hru_psta``, every ``source_refs`` number
    and every ``chan_res_obs`` and ``chan_fenhong`` column number must have
    its column in the forcing table; otherwise :class:`TableError` points at
    the parameter cell that names the missing series. A forcing column that
    is read as a rain gauge but that no HRU reads gives a
    :class:`TableWarning`, as do the doubtful cells of the parameter table.
    ``data_path`` defaults to ``data-test.csv`` in the folder of the
    parameter table.
    """
    if data_path is None:
        data_path = default_data_path(params_path)
    notes: List[TableWarning] = []
    params, (hru_lines, hru_header, chan_info) = _params_with_info(params_path, notes)
    forcing, (forcing_header, families) = _precip_with_info(data_path)
    _g, hrus, chan_db, _topo = params
    precip = forcing[1]
    data_name = os.path.basename(os.fspath(data_path))
    for hid, rec in hrus.items():
        gauge = rec["hru_psta"]
        if gauge not in precip:
            have = ", ".join(_cell(g, quote=False) for g in precip) or "none"
            raise hru_header.error(
                hru_lines[hid], "hru_psta",
                f"HRU {hid} reads gauge {_cell(gauge)}, which {data_name} does not have "
                f"(its gauge columns: {have})",
            )
    checks = (
        ("source_refs", "source", "takes external inflow"),
        ("chan_res_obs", "resobs", "releases the observed outflow"),
        ("chan_fenhong", "fenhong", "diverts the flow"),
    )
    spelled = {"source": "source", "resobs": "resObs", "fenhong": "fenhong"}
    for cid, rec in chan_db.items():
        where = chan_info[cid]
        for field, family, verb in checks:
            value = rec.get(field)
            if not value:
                continue
            for k in value if isinstance(value, list) else [value]:
                if k not in families[family]:
                    raise where.header.error(
                        where.line, field,
                        f"reach {_cell(cid)} {verb} {spelled[family]}[{k}], "
                        f"which {data_name} does not have",
                    )
    # Every other column of the forcing table is a rain gauge: one that no
    # HRU reads is most likely a series of another kind (observed flows, ...).
    read = {rec["hru_psta"] for rec in hrus.values()}
    for name in precip:
        if name not in read:
            notes.append(forcing_header.warning(
                forcing_header.line, name,
                f"column {_cell(name)} is read as a rain gauge, but no HRU reads it (no hru_psta names "
                "it) and it is none of the series time, tmax, tmin, route_on, source[k], resObs[k], "
                "fenhong[k]; the column is not used",
            ))
    _emit(notes)
    return params, forcing
