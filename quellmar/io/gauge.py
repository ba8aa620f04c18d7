"""A gauge's record: one table of a catchment's rain, air temperatures and
discharge at one regular step, as a hydrologist keeps it (ISO or day-first
dates, ``,`` or ``;`` separators, decimal commas, blank or ``NaN`` gaps).

:func:`read_gauge` reads it for ``quellmar init``, which writes a lumped
basin from it.
"""
from __future__ import annotations

import math
from datetime import datetime, timedelta
from typing import Any, Dict, List, Optional, Sequence

from .observed import _MISSING, _parse_obs_time, _Table, _UNIT
from .steps import STEPS, step_text
from .tables import TableError, _read_rows, _sniff_delimiter

__all__ = ["Gauge", "read_gauge", "COLUMN_NAMES"]

WHAT = "gauge table"
_HOUR = timedelta(hours=1)

#: The column names each series is looked for under when no name is given
#: (any letter case; a unit in brackets after the name is read apart).
COLUMN_NAMES = {
    "rain": ("rain", "precip", "precipitation", "prcp", "p", "rr"),
    "tmax": ("tmax", "tx"),
    "tmin": ("tmin", "tn"),
    "flow": ("flow", "discharge", "q", "runoff", "streamflow"),
}


class Gauge:
    """A gauge table as read: ``times`` (one per row, a regular ``step``),
    ``series`` by role (``rain`` mm per step, ``tmax``/``tmin`` deg C,
    ``flow`` in its own ``flow_unit``), None where missing, and the names of
    the columns they came from (``columns``)."""

    def __init__(self, path: str, times: List[datetime], step: timedelta, series: Dict[str, List[Optional[float]]],
                 columns: Dict[str, str], flow_unit: Optional[str], lines: List[int]) -> None:
        self.path, self.times, self.step, self.series = path, times, step, series
        self.columns, self.flow_unit, self.lines = columns, flow_unit, lines

    def gaps(self, role: str) -> List[tuple]:
        """The runs of missing values of a series as (first row, rows)."""
        out, run = [], None
        for k, v in enumerate(self.series[role]):
            if v is None:
                if run is None:
                    run = [k, 0]
                    out.append(run)
                run[1] += 1
            else:
                run = None
        return [tuple(r) for r in out]


def _find(header: List[str], role: str, given: Optional[str], path: Any, line: int) -> Optional[int]:
    """The position of a role's column: the one named ``given``, else the first of its usual names."""
    bare = [(_UNIT.match(h).group(1).strip() if _UNIT.match(h) else h) for h in header]
    if given is not None:
        for k, name in enumerate(bare):
            if name == given or header[k] == given:
                return k
        raise TableError(path, line, None, f"the {WHAT} has no column {given!r} (its columns: {', '.join(header)})")
    names = COLUMN_NAMES[role]
    for k, name in enumerate(bare):
        if k and name.lower() in names:
            return k
    return None


def read_gauge(path: Any, rain: Optional[str] = None, tmax: Optional[str] = None, tmin: Optional[str] = None,
               flow: Optional[str] = None) -> Gauge:
    """Read a gauge table: its times in the first column (of any name), then the columns of
    rain, tmax and tmin, and discharge, found by the names given or their
    usual names (:data:`COLUMN_NAMES`). Rain and discharge are required.
    Errors are :class:`TableError` (file, line, column)."""
    import os

    delimiter = _sniff_delimiter(path)
    rows = [(r.line, r.cells) for r in _read_rows(path, WHAT, delimiter)]
    if not rows:
        raise TableError(path, None, None, f"the {WHAT} is empty")
    table = _Table(path, rows, delimiter)
    head_line, header = table.head_line, table.header
    if len(header) < 2:
        raise TableError(path, head_line, None, f"the {WHAT} needs a time column first, then its series")
    roles: Dict[str, int] = {}
    for role, given in (("rain", rain), ("tmax", tmax), ("tmin", tmin), ("flow", flow)):
        k = _find(header, role, given, path, head_line)
        if k is not None:
            roles[role] = k
    for role, option in (("rain", "--rain"), ("flow", "--flow")):
        if role not in roles:
            raise TableError(path, head_line, None, f"no {role} column found (looked for "
                                                    f"{', '.join(COLUMN_NAMES[role])}); name it with {option} COLUMN")
    if ("tmax" in roles) != ("tmin" in roles):
        have = "tmax" if "tmax" in roles else "tmin"
        raise table.error(head_line, roles[have], f"a {have} column needs a {'tmin' if have == 'tmax' else 'tmax'} "
                                                  "column too")
    unit_match = _UNIT.match(header[roles["flow"]])
    flow_unit = " ".join(unit_match.group(2).split()) if unit_match else None
    times: List[datetime] = []
    lines: List[int] = []
    series: Dict[str, List[Optional[float]]] = {role: [] for role in roles}
    step: Optional[timedelta] = None
    for line, cells in rows[1:]:
        try:
            ts, offset = _parse_obs_time(cells[0])
        except ValueError:
            raise table.error(line, 0, f"{cells[0]!r} is not a date and time such as 2024-05-01 or "
                                       "2024-05-01 13:00, or a day-first date such as 01.05.2024") from None
        if offset is not None:
            raise table.error(line, 0, f"{cells[0]!r} has a UTC offset; write the gauge's own clock times")
        if times:
            d = ts - times[-1]
            if d <= timedelta(0):
                what = "the same time as" if not d else "earlier than"
                raise table.error(line, 0, f"{cells[0]!r} is {what} the row before: the rows go forward one "
                                           "step at a time")
            if step is None:
                if d not in STEPS or d < _HOUR:
                    raise table.error(line, 0, f"the step of {d} from the row before is not one this table may "
                                               "have (whole hours that fit a day: 1, 2, 3, 4, 6, 8, 12 or 24)")
                step = d
            elif d != step:
                raise table.error(line, 0, f"time step is not {step_text(step)}: {ts:%Y-%m-%d %H:%M} follows "
                                           f"{times[-1]:%Y-%m-%d %H:%M} (the step of the first two rows); "
                                           "write a row, blank, for each missing step")
        times.append(ts)
        lines.append(line)
        for role, k in roles.items():
            text = cells[k] if k < len(cells) else ""
            if not text or text.lower() in _MISSING:
                series[role].append(None)
                continue
            try:
                v = table.number(text)
            except ValueError:
                v = math.nan
            if not math.isfinite(v):
                raise table.error(line, k, f"{text!r} is not a finite number; leave the cell blank when nothing was "
                                           "measured")
            if role in ("rain", "flow") and v < 0:
                raise table.error(line, k, f"negative {role} {text}; leave the cell blank when nothing was measured")
            series[role].append(v)
    if len(times) < 2:
        raise TableError(path, head_line, None, f"the {WHAT} needs at least two rows (its step is that of the first two)")
    columns = {role: header[k] for role, k in roles.items()}
    gauge = Gauge(os.fspath(path), times, step, series, columns, flow_unit, lines)
    gauge.column_index = dict(roles)
    return gauge


def flow_factor(unit: Optional[str], area_km2: float, step: timedelta) -> float:
    """m³/s per unit of a flow column: m3/s, l/s, or mm per step over the catchment."""
    low = (unit or "m3/s").lower().replace(" ", "")
    if low in ("m3/s", "m³/s", "cumecs"):
        return 1.0
    if low == "l/s":
        return 1e-3
    if low == "mm":
        return area_km2 * 1000.0 / step.total_seconds()
    raise ValueError(low)


def annual(values: Sequence[Optional[float]], step: timedelta) -> Optional[float]:
    """The mean annual total (per 365.25 days) of a series of amounts per step, over its given values."""
    seen = [v for v in values if v is not None]
    if not seen:
        return None
    years = len(seen) * step.total_seconds() / (365.25 * 86400.0)
    return math.fsum(seen) / years
