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
Nothing is returned until a whole table has been read and checked.
"""
from __future__ import annotations

import csv
import errno
import heapq
import io
import math
import os
import re
from datetime import datetime, timedelta
from typing import Any, Dict, Iterable, List, Optional, Tuple

__all__ = [
    "TableError",
    "load_params",
    "load_precip",
    "load_basin",
    "DEFAULT_DATA_NAME",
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
                where += f" ({column})"
        elif column:
            where += f", column {column}"
        super().__init__(f"{where}: {reason}")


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

#: Fields each channel type needs, with what they mean (for the message).
#: Codes not listed here (including 9, the type of a reach without chan_type)
#: are linear reservoirs.
TYPE_NEEDS: Dict[Any, Tuple[str, Tuple[Tuple[str, str], ...]]] = {
    101: ("Muskingum-Cunge", (
        ("chan_length", "reach length, km"),
        ("chan_slope", "bed slope, m/m"),
        ("chan_rough", "Manning roughness"),
        ("chan_width", "bottom width, m"),
    )),
    1: ("kinematic-wave storage constant", (("chan_length", "reach length, km"),)),
    3: ("kinematic-wave storage constant", (("chan_length", "reach length, km"),)),
    102: ("kinematic-wave storage constant", (("chan_length", "reach length, km"),)),
    4: ("kinematic-wave channel", (
        ("chan_alpha", "rating coefficient"),
        ("chan_cmp", "rating exponent"),
        ("chan_ndx", "number of sub-reaches"),
        ("chan_length", "reach length, m"),
        ("chan_route_time", "sub-step, minutes"),
    )),
    5: ("lag", ()),
    51: ("lag with base flow", ()),
    12: ("observed reservoir release", (("chan_res_obs", "resObs column number"),)),
}
LINEAR_RESERVOIR = ("linear reservoir", (("res_k", "storage constant, hours"),))
DEFAULT_CHAN_TYPE = 9

SECTIONS = ("global", "nmonths", "hru", "chan")

_TRUE = frozenset({"true", "yes", "1"})
_FALSE = frozenset({"false", "no", "0"})
_LIST_SPLIT = re.compile(r"[;,\s]+")
_SECTION = re.compile(r"^\[\s*([^\]]*?)\s*\]$")
_FAMILY = re.compile(r"^(source|resobs|fenhong)\s*\[\s*([+-]?\d+)\s*\]$", re.IGNORECASE)
_TIME = re.compile(
    r"^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})"
    r"(?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$"
)
_ONE_HOUR = timedelta(hours=1)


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
    """The non-blank, non-comment rows of a CSV file, cells stripped.

    A row is blank when all its cells are empty; a comment row starts with
    ``#`` in its first cell. A UTF-8 byte order mark is accepted.
    """
    try:
        with open(path, "rb") as fh:
            data = fh.read()
    except FileNotFoundError:
        raise FileNotFoundError(errno.ENOENT, f"{what} not found", os.fspath(path)) from None
    except IsADirectoryError:
        raise TableError(path, None, None, f"is a folder, not a {what}") from None
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        line = data.count(b"\n", 0, exc.start) + 1
        raise TableError(
            path, line, None,
            f"is not UTF-8 text (byte 0x{data[exc.start]:02x}); "
            "save the table as 'CSV UTF-8'",
        ) from None
    rows: List[_Row] = []
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    first_line = 1
    while True:
        try:
            cells = next(reader)
        except StopIteration:
            break
        except csv.Error as exc:
            raise TableError(path, first_line, None, f"is not valid CSV ({exc})") from None
        cells = [c.strip() for c in cells]
        if any(cells) and not cells[0].startswith("#"):
            rows.append(_Row(first_line, cells))
        first_line = reader.line_num + 1
    return rows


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

    def cells(self, row: _Row) -> Dict[str, str]:
        """The named cells of a data row; a value under a nameless column is an error."""
        out: Dict[str, str] = {}
        width = len(self.names)
        for i, value in enumerate(row.cells):
            if i >= width or not self.names[i]:
                if value:
                    raise TableError(
                        self.path, row.line, None,
                        f"value {value!r} in a column without a header name", i,
                    )
                continue
            out[self.names[i]] = value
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

    def require(self, names: Iterable[str], what: str) -> None:
        missing = [n for n in names if n not in self.index]
        if missing:
            raise TableError(
                self.path, self.line, missing[0],
                f"{what} lacks the required column {missing[0]!r}"
                + (f" (also missing: {', '.join(missing[1:])})" if missing[1:] else ""),
            )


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
        raise header.error(line, name, f"{text!r} is not {kind}") from None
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
                        f"a section line holds only the section name, found {extra!r}", i,
                    )
            if name not in SECTIONS:
                raise TableError(
                    path, row.line, None,
                    f"unknown section [{match.group(1)}]; the sections are "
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
            raise TableError(path, row.line, None, f"value {value!r} without a key", 0)
        if key in lines:
            raise TableError(
                path, row.line, None,
                f"duplicate key {key!r} in [global] (first at line {lines[key]})", 0,
            )
        lines[key] = row.line
        if not value:
            continue
        if key in GLOBAL_FLOAT_FIELDS:
            try:
                g[key] = _parse_float(value)
            except ValueError:
                raise TableError(
                    path, row.line, key, f"{value!r} is not a finite number", 1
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
    data = section.rows[1:]
    if len(data) != 12:
        line = data[12].line if len(data) > 12 else header.line
        raise TableError(path, line, None, f"[nmonths] needs twelve month rows, found {len(data)}")
    columns = [n for n in header.names if n and n != "month"]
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
                raise header.error(row.line, "month", f"{text!r} is not a month number 1 to 12") from None
            if not 1 <= month <= 12:
                raise header.error(row.line, "month", f"{text!r} is not a month number 1 to 12")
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
                raise header.error(row.line, col, f"{text!r} is not a finite number") from None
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
                line, name, f"{part!r} is not a whole number (separate several with ';')"
            ) from None
    return out


def _parse_hrus(path: Any, section: _Section) -> Tuple[Dict[int, Record], Dict[int, int], _Header]:
    if not section.rows:
        raise TableError(path, section.line, None, "[hru] needs a header row and one row per HRU")
    header = _Header(path, section.rows[0], "[hru]")
    header.check_spelling(HRU_FLOAT_FIELDS | INT_FIELDS | BOOL_FIELDS | {"hru_psta"})
    header.require(HRU_REQUIRED, "[hru]")
    for name in header.index:
        if name in HRU_RESERVED:
            raise header.error(header.line, name, f"{name} is state that the model builds; remove the column")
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
        hrus[hid] = rec
        lines[hid] = row.line
    if not hrus:
        raise TableError(path, header.line, None, "[hru] has no HRU rows")
    return hrus, lines, header


class _ChanInfo:
    """Where a reach was read from, for messages that point at its cells."""

    __slots__ = ("line", "header")

    def __init__(self, line: int, header: _Header) -> None:
        self.line = line
        self.header = header


def _parse_chans(
    path: Any, section: _Section, hrus: Dict[int, Record]
) -> Tuple[Dict[str, Record], List[str], Dict[str, _ChanInfo]]:
    if not section.rows:
        raise TableError(path, section.line, None, "[chan] needs a header row and one row per reach")
    header = _Header(path, section.rows[0], "[chan]")
    header.check_spelling(
        CHAN_FLOAT_FIELDS | INT_FIELDS | TEXT_FIELDS | {"hru", "lat_inflow", "source_refs"}
    )
    header.require(CHAN_REQUIRED, "[chan]")
    for name in header.index:
        if name in CHAN_RESERVED:
            hint = "downstream" if name == "upstream" else "lat_inflow"
            raise header.error(
                header.line, name, f"{name} is built by the loader from the {hint} column; remove the column"
            )
    chan_db: Dict[str, Record] = {}
    info: Dict[str, _ChanInfo] = {}
    downstream: Dict[str, str] = {}
    for row in section.rows[1:]:
        cells = header.cells(row)
        cid = cells.get("chan_id", "")
        if not cid:
            raise header.error(row.line, "chan_id", "empty cell; every reach needs a chan_id")
        if cid in chan_db:
            raise header.error(row.line, "chan_id", f"duplicate reach id {cid!r} (first at line {info[cid].line})")
        rec: Record = {"name": cells.get("name") or cid}
        for name, text in cells.items():
            if name in ("chan_id", "name") or not text:
                continue
            if name == "hru":
                try:
                    hid = _parse_int(text)
                except ValueError:
                    raise header.error(row.line, name, f"{text!r} is not an HRU id") from None
                if hid not in hrus:
                    raise header.error(row.line, name, f"HRU {hid} is not in the [hru] section")
                rec["hru"] = hrus[hid]
            elif name == "lat_inflow":
                lateral = []
                for hid in _parse_id_list(header, row.line, name, text):
                    if hid not in hrus:
                        raise header.error(row.line, name, f"HRU {hid} is not in the [hru] section")
                    lateral.append(hrus[hid])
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
        rec.setdefault("lateral_hrus", [])
        rec["upstream"] = []
        chan_db[cid] = rec
        info[cid] = _ChanInfo(row.line, header)
    if not chan_db:
        raise TableError(path, header.line, None, "[chan] has no reach rows")

    for cid, down in downstream.items():
        if down not in chan_db:
            raise header.error(info[cid].line, "downstream", f"reach {down!r} is not in the [chan] section")
        chan_db[down]["upstream"].append(cid)

    for cid, rec in chan_db.items():
        _check_type_fields(cid, rec, info[cid])

    topo_order = _topological_order(path, chan_db, downstream, info)
    # Present the fields in a stable, readable order: links first, then the table's columns.
    for cid, rec in chan_db.items():
        links = {k: rec.pop(k) for k in ("name", "hru", "upstream", "lateral_hrus")}
        rest = dict(rec)
        rec.clear()
        rec.update(links)
        rec.update(rest)
    return chan_db, topo_order, info


def _check_type_fields(cid: str, rec: Record, where: _ChanInfo) -> None:
    ctype = rec.get("chan_type", DEFAULT_CHAN_TYPE)
    label, needs = TYPE_NEEDS.get(ctype, LINEAR_RESERVOIR)
    for name, meaning in needs:
        if name not in rec:
            raise where.header.error(
                where.line, name,
                f"reach {cid!r} of channel type {ctype} ({label}) needs {name} ({meaning})",
            )
    if ctype == 12 and rec["chan_res_obs"] < 1:
        raise where.header.error(
            where.line, "chan_res_obs",
            f"reach {cid!r} of channel type 12 needs chan_res_obs of 1 or more (its resObs column)",
        )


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
            "the reaches form a cycle: " + " -> ".join(cycle + [start]),
        )
    return topo


def _params_with_info(path: Any):
    rows = _read_rows(path, "parameter table")
    sections = _split_sections(path, rows)
    g = _parse_global(path, sections.get("global"))
    _parse_nmonths(path, sections.get("nmonths"), g)
    hrus, hru_lines, hru_header = _parse_hrus(path, sections["hru"])
    chan_db, topo_order, chan_info = _parse_chans(path, sections["chan"], hrus)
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
    :class:`FileNotFoundError` for a missing file.
    """
    return _params_with_info(path)[0]


# ---------------------------------------------------------------------------
# Forcing table
# ---------------------------------------------------------------------------

def _parse_time(text: str) -> datetime:
    match = _TIME.match(text)
    if not match:
        raise ValueError("format")
    y, mo, d, h, mi, s = (int(x) if x else 0 for x in match.groups())
    return datetime(y, mo, d, h, mi, s)


def _precip_with_info(path: Any):
    rows = _read_rows(path, "forcing table")
    if not rows:
        raise TableError(path, None, None, "the forcing table is empty")
    header = _Header(path, rows[0], "the forcing table")
    lowered = {name.lower(): name for name in header.index}
    if "time" not in lowered:
        raise TableError(path, header.line, None, "the forcing table lacks the required column 'time'")
    time_col = lowered["time"]
    specials = {key: lowered.get(key) for key in ("tmax", "tmin", "route_on")}
    families: Dict[str, Dict[int, str]] = {"source": {}, "resobs": {}, "fenhong": {}}
    gauges: List[str] = []
    for name in header.index:
        if name in (time_col, *filter(None, specials.values())):
            continue
        match = _FAMILY.match(name)
        if match:
            family, k = match.group(1).lower(), int(match.group(2))
            if k < 1:
                raise header.error(header.line, name, "series numbers start at 1")
            if k in families[family]:
                raise header.error(
                    header.line, name, f"the same series as column {families[family][k]!r}"
                )
            families[family][k] = name
        else:
            gauges.append(name)
    if (specials["tmax"] is None) != (specials["tmin"] is None):
        have, lack = ("tmax", "tmin") if specials["tmax"] else ("tmin", "tmax")
        raise header.error(header.line, specials[have], f"a {have} column needs a {lack} column too")

    timestamps: List[datetime] = []
    series: Dict[str, List[Any]] = {name: [] for name in header.index if name != time_col}
    ints = {specials["route_on"]} if specials["route_on"] else set()
    gauge_set = set(gauges)
    prev: Optional[datetime] = None
    for row in rows[1:]:
        cells = header.cells(row)
        text = cells.get(time_col, "")
        try:
            ts = _parse_time(text)
        except ValueError:
            raise header.error(
                row.line, time_col, f"{text!r} is not a date and time such as 2024-05-01 13:00"
            ) from None
        if prev is not None and ts - prev != _ONE_HOUR:
            raise header.error(
                row.line, time_col,
                f"time step is not one hour: {ts:%Y-%m-%d %H:%M} follows {prev:%Y-%m-%d %H:%M}",
            )
        prev = ts
        timestamps.append(ts)
        for name, values in series.items():
            text = cells.get(name, "")
            if not text:
                raise header.error(row.line, name, "empty cell; every step needs a value")
            try:
                value: Any = _parse_int(text) if name in ints else _parse_float(text)
            except ValueError:
                kind = "a whole number" if name in ints else "a finite number"
                raise header.error(row.line, name, f"{text!r} is not {kind}") from None
            if name in gauge_set and value < 0:
                raise header.error(
                    row.line, name,
                    f"negative precipitation {text}; write missing values as 0 or fill them in",
                )
            values.append(value)
    if not timestamps:
        raise TableError(path, header.line, None, "the forcing table has no time steps")

    def family(key: str) -> Dict[int, List[float]]:
        return {k - 1: series[name] for k, name in sorted(families[key].items())}

    def optional(key: str) -> Optional[List[Any]]:
        name = specials[key]
        return series[name] if name else None

    forcing = (
        timestamps,
        {name: series[name] for name in gauges},
        optional("tmax"),
        optional("tmin"),
        optional("route_on"),
        family("source"),
        family("resobs"),
        family("fenhong"),
    )
    return forcing, (header, families)


def load_precip(path: Any) -> Forcing:
    """Read a forcing table.

    Returns ``(timestamps, precip_by_psta, tmax_by_step, tmin_by_step,
    route_on_by_step, source_by_idx, resobs_by_idx, fenhong_by_idx)``:
    ``timestamps`` a list of hourly ``datetime`` objects; ``precip_by_psta``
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

def default_data_path(params_path: Any) -> str:
    """The forcing table used when none is given: data-test.csv beside the parameters."""
    return os.path.join(os.path.dirname(os.path.abspath(params_path)), DEFAULT_DATA_NAME)


def load_basin(params_path: Any, data_path: Any = None) -> Tuple[Params, Forcing]:
    """Read both tables and check that they fit together.

    Every gauge named by an HRU's ``hru_psta``, every ``source_refs`` number
    and every ``chan_res_obs`` and ``chan_fenhong`` column number must have
    its column in the forcing table; otherwise :class:`TableError` points at
    the parameter cell that names the missing series. ``data_path`` defaults
    to ``data-test.csv`` in the folder of the parameter table.
    """
    if data_path is None:
        data_path = default_data_path(params_path)
    params, (hru_lines, hru_header, chan_info) = _params_with_info(params_path)
    forcing, (_, families) = _precip_with_info(data_path)
    _g, hrus, chan_db, _topo = params
    precip = forcing[1]
    data_name = os.path.basename(os.fspath(data_path))
    for hid, rec in hrus.items():
        gauge = rec["hru_psta"]
        if gauge not in precip:
            have = ", ".join(precip) or "none"
            raise hru_header.error(
                hru_lines[hid], "hru_psta",
                f"HRU {hid} reads gauge {gauge!r}, which {data_name} does not have "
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
                        f"reach {cid!r} {verb} {spelled[family]}[{k}], "
                        f"which {data_name} does not have",
                    )
    return params, forcing
