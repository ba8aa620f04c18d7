"""The observed-discharge table: measured outflow of some reaches.

::

    time,R8,R3
    2023-06-01 00:00,0.912,0.35
    2023-06-01 01:00,,0.35

A ``time`` (or ``date``) column and one column per reach id, in m³/s unless
the header says otherwise (``R8 [l/s]``, ``R8 [mm 12.5 km2]``: a depth per
step over a catchment of that area); a blank cell (or ``NaN``, ``NA``) is a
missing value. Times are written as in the forcing table (with the same UTC
offset, or none), or as day-first dates (``31.12.2024``, ``31/12/2024
13:00``); the columns may be separated by ``;`` instead of ``,``, and then
numbers may have a decimal comma.

The table's step is one hour, unless its time header names another
(``time [1 day]``, ``time [6 hours]``) or every time is a date without a
clock time (one day). A row labelled ``t`` holds the mean flow of the step
from ``t`` to ``t + step`` (at the hourly step, the flow at the end of the
hour that starts at ``t``, as the outlet table labels it); it is compared
with the mean of the outlet table's rows ``t`` to ``t + step - 1 h``. Rows need
not be contiguous, but they go forward in time, a whole number of steps
after the first, and each row's hours are hours of the forcing.
"""
from __future__ import annotations

import math
import os
import re
from datetime import datetime, timedelta, timezone
from typing import Any, List, Optional, Sequence, Tuple

from .tables import TableError, _parse_time, _read_rows, _sniff_delimiter

__all__ = ["Observed", "load_observed", "UNITS", "write_matched"]

WHAT = "observed-discharge table"
_HOUR = timedelta(hours=1)

#: The units a column of the table may be in, by the text in its header's
#: brackets (spaces and letter case aside), with the factor to m³/s. A depth
#: per step (``mm A km2``) is turned into the mean flow of the step by the
#: area A.
UNITS = {"m3/s": 1.0, "m³/s": 1.0, "cumecs": 1.0, "l/s": 1e-3}
#: The same as a multiplier and a divisor, so that a value in l/s is divided
#: by 1000 (1940.6 l/s is 1.9406 m³/s, as written).
_SCALES = {"m3/s": (1.0, 1.0), "m³/s": (1.0, 1.0), "cumecs": (1.0, 1.0), "l/s": (1.0, 1000.0)}
_UNIT = re.compile(r"^(.*?)\s*\[([^\]]*)\]$")
_DEPTH = re.compile(r"^mm\s+(\S+)\s*km(?:2|²)$")
_STEP = re.compile(r"^(\d+)?\s*(h|hours?|d|days?)$")
_DAY_FIRST = re.compile(
    r"^(\d{1,2})[./-](\d{1,2})[./-](\d{4})(?:[T ]+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$")
#: Cells that mean that nothing was observed, besides an empty one (any letter case).
_MISSING = frozenset({"nan", "na"})


class Observed:
    """Observed discharge on the forcing's steps, and at its own step.

    ``reaches``: the reach ids of the table's columns, in table order;
    ``values``: an array of shape ``(steps, len(reaches))``, m³/s, NaN where
    nothing was observed (every forcing step has a row, observed or not; at a
    coarser step each observation is held over the hours of its step);
    ``timestamps``: the forcing's step times; ``path``: the file.

    At the table's own step (``step_hours`` hours, 1 for an hourly table):
    ``step_times``, the start of every step from the first row's to the last
    row's; ``step_values``, their observations (steps x reaches, NaN where
    missing); ``first``, the forcing step where the first of them starts.
    :meth:`at_step` makes the same steps of a simulated series.
    """

    def __init__(self, path: str, reaches: List[Any], timestamps: Sequence[datetime], values: Any,
                 step_hours: int = 1, first: int = 0, step_values: Any = None) -> None:
        self.path = path
        self.reaches = reaches
        self.timestamps = list(timestamps)
        self.values = values
        self.step_hours = step_hours
        self.first = first
        self.step_values = values if step_values is None else step_values
        if step_hours == 1 and step_values is None:
            self.step_times = self.timestamps
        else:
            self.step_times = [self.timestamps[first + k * step_hours] for k in range(len(self.step_values))]

    def series(self, reach: Any):
        """The observed series of one reach id on the forcing's steps, NaN where missing."""
        return self.values[:, self.reaches.index(reach)]

    def step_series(self, reach: Any):
        """The observed series of one reach id at the table's step, NaN where missing."""
        return self.step_values[:, self.reaches.index(reach)]

    def count(self, reach: Any) -> int:
        """Number of steps (of the table) with an observation at a reach."""
        import numpy as np

        return int(np.isfinite(self.step_series(reach)).sum())

    def step_range(self, start: int = 0, stop: Optional[int] = None) -> Tuple[int, int]:
        """The table's steps ``(k0, k1)`` (k1 exclusive) whose hours all lie in
        the forcing steps ``start:stop``."""
        n = len(self.step_values)
        stop = len(self.timestamps) if stop is None else stop
        h, first = self.step_hours, self.first
        k0 = min(max(-(-(start - first) // h), 0), n)
        k1 = max(min((stop - first) // h, n), k0)
        return k0, k1

    def at_step(self, sim: Any, k0: int = 0, k1: Optional[int] = None):
        """The simulated series ``sim`` (..., forcing steps from the first) at
        the table's steps ``k0:k1``: the mean of each step's hours (the series
        itself for an hourly table)."""
        import numpy as np

        k1 = len(self.step_values) if k1 is None else k1
        h = self.step_hours
        a, b = self.first + k0 * h, self.first + k1 * h
        sim = np.asarray(sim, dtype=np.float64)[..., a:b]
        if h == 1:
            return sim
        return sim.reshape(sim.shape[:-1] + (k1 - k0, h)).mean(axis=-1)

    def step_text(self) -> str:
        """The table's step as a text: ``one hour``, ``one day``, ``6 hours``."""
        return _step_text(self.step_hours)

    def at_midsteps(self) -> "Observed":
        """The same table for a figure: each observation on the middle hour of
        its step only (NaN on its other hours), so that a day's mean is drawn
        once, at noon; an hourly table itself."""
        import numpy as np

        h = self.step_hours
        if h == 1:
            return self
        values = np.full_like(self.values, np.nan)
        k = np.arange(len(self.step_values))
        values[self.first + k * h + h // 2] = self.step_values
        return Observed(self.path, self.reaches, self.timestamps, values, h, self.first, self.step_values)

    def window(self, start: int, stop: int) -> "Observed":
        """The same table over the forcing steps ``start:stop``."""
        if self.step_hours == 1 and self.step_values is self.values:
            return Observed(self.path, self.reaches, self.timestamps[start:stop], self.values[start:stop])
        k0, k1 = self.step_range(start, stop)
        first = self.first + k0 * self.step_hours - start
        return Observed(self.path, self.reaches, self.timestamps[start:stop], self.values[start:stop],
                        self.step_hours, first, self.step_values[k0:k1])

    def __repr__(self) -> str:
        return f"<quellmar.io.observed.Observed {self.path}: {', '.join(map(str, self.reaches))}>"


def _step_text(hours: int) -> str:
    if hours == 1:
        return "one hour"
    if hours == 24:
        return "one day"
    if hours % 24 == 0:
        return f"{hours // 24} days"
    return f"{hours} hours"


def _rows(path: Any, delimiter: str = ",") -> List[tuple]:
    """(line, cells) of the table's non-blank, non-comment rows, as the loaders read them."""
    return [(row.line, row.cells) for row in _read_rows(path, WHAT, delimiter)]


class _Table:
    """The rows of an observed-discharge table, with its file and header, for located errors."""

    def __init__(self, path: Any, rows: List[tuple], delimiter: str = ",") -> None:
        self.path = path
        self.rows = rows
        self.delimiter = delimiter
        self.head_line, header = rows[0]
        while header and not header[-1]:
            header = header[:-1]
        self.header = list(header)
        self.factors: List[Tuple[float, float]] = []

    def error(self, line: int, col: Optional[int], reason: str) -> TableError:
        header = self.header
        name = header[col] if col is not None and col < len(header) else None
        return TableError(self.path, line, name, reason, col)

    def number(self, text: str) -> float:
        """A number of the table: with ``;`` separators, a decimal comma reads as a point."""
        if self.delimiter == ";" and "," in text and "." not in text:
            text = text.replace(",", ".")
        return float(text)

    def step(self) -> Optional[int]:
        """The step that the time header names (``time [1 day]``), in hours, or None."""
        name = self.header[0]
        match = _UNIT.match(name)
        if not match:
            return None
        text = match.group(2).strip().lower()
        found = _STEP.match(text)
        if not found:
            raise self.error(self.head_line, 0, f"{match.group(2)!r} is not a step such as 1 day, 6 hours or "
                                                "1 hour")
        count = int(found.group(1) or 1)
        hours = count * (24 if found.group(2).startswith("d") else 1)
        if hours < 1:
            raise self.error(self.head_line, 0, "the step of the table is at least one hour")
        return hours

    def reach_ids(self, reaches: Optional[Sequence[Any]], step_hours_of=None) -> List[Any]:
        """The reach ids of the columns after ``time``, checked against the basin's
        reaches, and the factor of each column's unit to m³/s (``factors``;
        ``step_hours_of()`` gives the table's step for a depth per step)."""
        path, head_line, header = self.path, self.head_line, self.header
        first = _UNIT.match(header[0]).group(1) if header and _UNIT.match(header[0]) else (header[0] if header else "")
        if not header or first.lower() not in ("time", "date"):
            raise TableError(path, head_line, header[0] if header else None,
                             "the first column must be 'time' (or 'date')", 0)
        known = None if reaches is None else {str(r): r for r in reaches}
        ids: List[Any] = []
        names: List[str] = []
        for k, cell in enumerate(header[1:], start=1):
            name, factor = self._unit(k, cell, step_hours_of)
            if not name:
                raise self.error(head_line, k, "empty column name; name each column after a reach id")
            if name in names:
                raise self.error(head_line, k, f"reach {name!r} has two columns")
            if known is not None and name not in known:
                raise self.error(head_line, k, f"no reach {name!r} in the basin (its reaches: "
                                               f"{', '.join(map(str, reaches))})")
            names.append(name)
            ids.append(known[name] if known is not None else name)
            self.factors.append(factor)
        if not ids:
            raise TableError(path, head_line, None,
                             "the table has no reach column: add one column per observed reach id")
        return ids

    def _unit(self, k: int, cell: str, step_hours_of) -> Tuple[str, Tuple[float, float]]:
        """A column's reach id and the multiplier and divisor from its unit to m³/s."""
        match = _UNIT.match(cell)
        if not match:
            return cell, (1.0, 1.0)
        name, unit = match.group(1).strip(), " ".join(match.group(2).split())
        low = unit.lower()
        compact = low.replace(" ", "")
        if compact in _SCALES:
            return name, _SCALES[compact]
        depth = _DEPTH.match(low)
        if depth is None:
            raise self.error(self.head_line, k, f"unknown unit {unit!r}; write m3/s, l/s or mm A km2 (a depth per "
                                                "step over a catchment of A km2), such as R8 [l/s]")
        try:
            area = self.number(depth.group(1))
        except ValueError:
            area = math.nan
        if not math.isfinite(area) or area <= 0:
            raise self.error(self.head_line, k, f"the catchment area in {unit!r} must be a number of km2 above 0")
        # mm over A km2 in one step of h hours, as the mean flow of the step (m³/s).
        return name, (area * 1000.0, step_hours_of() * 3600.0)


def _parse_obs_time(text: str) -> Tuple[datetime, Optional[timedelta]]:
    """A time of the table: as in the forcing table, or a day-first date (with a clock time or not)."""
    try:
        return _parse_time(text)
    except ValueError:
        match = _DAY_FIRST.match(text)
        if not match:
            raise
        d, mo, y, h, mi, s = (int(x) if x else 0 for x in match.groups())
        return datetime(y, mo, d, h, mi, s), None


def _row_time(table: _Table, line: int, text: str, aware: bool, prev: Optional[datetime]) -> datetime:
    """The time of a row, checked: a time of the forcing's kind, after the row before."""
    try:
        ts, offset = _parse_obs_time(text)
    except ValueError:
        raise table.error(line, 0, f"{text!r} is not a date and time such as 2024-05-01 13:00 "
                                   "(with a UTC offset: 2024-05-01 13:00+01:00) or a day-first date such as "
                                   "01.05.2024") from None
    if (offset is None) == aware:
        raise table.error(line, 0, f"{text!r} has {'no' if offset is None else 'a'} UTC offset, but the "
                                   f"forcing times have {'one' if aware else 'none'}; write the times as the "
                                   "forcing table does")
    if offset is not None:
        ts = ts.replace(tzinfo=timezone(offset))
    if prev is not None and ts <= prev:
        raise table.error(line, 0, f"{text!r} does not come after the time of the row before")
    return ts


def _step_of(table: _Table, line: int, text: str, ts: datetime, step_of: dict, times: List[datetime]) -> int:
    """The forcing step whose time a row's time is."""
    k = step_of.get(ts)
    if k is None:
        if ts < times[0] or ts > times[-1]:
            where = (f"outside the forcing, which runs from {times[0]:%Y-%m-%d %H:%M} "
                     f"to {times[-1]:%Y-%m-%d %H:%M}")
        else:
            where = "not one of the forcing's hourly step times"
        raise table.error(line, 0, f"{text!r} is {where}")
    return k


def _read_values(table: _Table, line: int, cells: List[str], n_ids: int, out: Any) -> None:
    """A row's discharges (m³/s) into ``out`` (the row of the step), missing cells left NaN."""
    factors = table.factors
    for j in range(n_ids):
        cell = cells[j + 1] if j + 1 < len(cells) else ""
        if not cell or cell.lower() in _MISSING:
            continue
        try:
            v = table.number(cell)
        except ValueError:
            v = math.nan
        if not math.isfinite(v):
            raise table.error(line, j + 1, f"{cell!r} is not a finite number; leave the cell blank when "
                                           "nothing was observed")
        if v < 0:
            raise table.error(line, j + 1, f"negative discharge {cell}")
        times, per = factors[j]
        out[j] = v if (times, per) == (1.0, 1.0) else v * times / per


def _date_only(text: str) -> bool:
    return ":" not in text


def load_observed(path: Any, timestamps: Sequence[datetime], reaches: Optional[Sequence[Any]] = None) -> Observed:
    """Read an observed-discharge table onto the forcing's step times.

    ``timestamps``: the forcing's times (as :func:`quellmar.dataio.load_precip`
    returns them); ``reaches``: the basin's reach ids, to check the columns
    against. Raises :class:`quellmar.dataio.TableError` (file, line, column)
    for a table that cannot be used and FileNotFoundError for a missing file.
    """
    import numpy as np

    shown = os.fspath(path)
    try:
        delimiter = _sniff_delimiter(path)
        rows = _rows(path, delimiter)
    except FileNotFoundError:
        import errno

        raise FileNotFoundError(errno.ENOENT, f"{WHAT} not found", shown) from None
    if not rows:
        raise TableError(path, None, None, f"the {WHAT} is empty")
    table = _Table(path, rows, delimiter)
    declared = table.step() if table.header else None
    data = rows[1:]
    if declared is not None:
        hours = declared
    elif data and all(_date_only(cells[0]) for _line, cells in data if cells):
        hours = 24
    else:
        hours = 1
    ids = table.reach_ids(reaches, lambda: hours)
    times = list(timestamps)
    if not times:
        raise TableError(path, None, None, "the forcing has no steps to compare with")
    aware = times[0].tzinfo is not None
    step_of = {t: k for k, t in enumerate(times)}
    if len(rows) == 1:
        raise TableError(path, table.head_line, None, f"the {WHAT} has no rows")
    width = len(table.header)
    if hours == 1:
        values = np.full((len(times), len(ids)), np.nan)
        prev = None
        for line, cells in data:
            extra = [c for c in cells[width:] if c]
            if extra:
                raise table.error(line, width, f"a value {extra[0]!r} beyond the last named column")
            prev = _row_time(table, line, cells[0], aware, prev)
            k = _step_of(table, line, cells[0], prev, step_of, times)
            _read_values(table, line, cells, len(ids), values[k])
        return Observed(shown, ids, times, values)
    return _load_coarse(table, shown, ids, times, aware, step_of, hours)


def _load_coarse(table: _Table, shown: str, ids: List[Any], times: List[datetime], aware: bool, step_of: dict,
                 hours: int) -> Observed:
    """The rows of a table whose step is ``hours`` hours, each the mean of its step."""
    import numpy as np

    step = _HOUR * hours
    label = _step_text(hours)
    width = len(table.header)
    found: List[Tuple[int, int, List[str]]] = []  # (forcing step of the row's start, line, cells)
    prev: Optional[datetime] = None
    first_time: Optional[datetime] = None
    for line, cells in table.rows[1:]:
        extra = [c for c in cells[width:] if c]
        if extra:
            raise table.error(line, width, f"a value {extra[0]!r} beyond the last named column")
        ts = _row_time(table, line, cells[0], aware, None)
        if prev is not None:
            if ts == prev:
                raise table.error(line, 0, f"{cells[0]!r} is the time of the row before: each step of {label} has one row")
            if ts < prev:
                raise table.error(line, 0, f"{cells[0]!r} does not come after the time of the row before")
            if ts < prev + step:
                raise table.error(line, 0, f"{cells[0]!r} falls in the step of {label} of the row before "
                                           f"(from {prev:%Y-%m-%d %H:%M}): the steps of the rows overlap")
        if first_time is None:
            first_time = ts
        elif (ts - first_time) % step:
            raise table.error(line, 0, f"{cells[0]!r} is not a whole number of steps of {label} after the first "
                                       f"row ({first_time:%Y-%m-%d %H:%M}): the table's steps are not regular")
        start = step_of.get(ts)
        if start is None or start + hours > len(times):
            raise table.error(line, 0, f"the step of {label} from {ts:%Y-%m-%d %H:%M} is not within the forcing, which runs "
                                       f"from {times[0]:%Y-%m-%d %H:%M} to {times[-1]:%Y-%m-%d %H:%M} (hourly)")
        found.append((start, line, cells))
        prev = ts
    first = found[0][0]
    n_steps = (found[-1][0] - first) // hours + 1
    step_values = np.full((n_steps, len(ids)), np.nan)
    for start, line, cells in found:
        _read_values(table, line, cells, len(ids), step_values[(start - first) // hours])
    values = np.full((len(times), len(ids)), np.nan)
    values[first:first + n_steps * hours] = np.repeat(step_values, hours, axis=0)
    return Observed(shown, ids, times, values, hours, first, step_values)


def write_matched(fh: Any, observed: Observed, sim_of, notes: Sequence[str] = (),
                  reaches: Optional[Sequence[Any]] = None) -> None:
    """The observed and simulated series at the observations' step, side by
    side, as CSV to the text file ``fh``: ``time`` (the start of each step),
    then ``R observed`` and ``R simulated`` (m³/s; the model's mean flow of the
    step) for each observed reach R, blank where nothing was observed;
    ``notes`` first, as comment rows. ``sim_of(reach)``: the reach's hourly
    outflow over the forcing; ``reaches``: the reaches to write (default:
    every observed reach)."""
    from ..writers import time_text

    reaches = observed.reaches if reaches is None else list(reaches)
    for note in notes:
        fh.write(f"# {note}\n")
    fh.write(",".join(["time"] + [f"{r} {kind}" for r in reaches for kind in ("observed", "simulated")])
             + "\n")
    columns = []
    for r in reaches:
        columns.append(observed.step_series(r).tolist())
        columns.append(observed.at_step(sim_of(r)).tolist())
    for k, t in enumerate(observed.step_times):
        cells = [time_text(t)]
        for j in range(0, len(columns), 2):
            o = columns[j][k]
            cells.append("" if o != o else repr(o))
            cells.append(repr(columns[j + 1][k]))
        fh.write(",".join(cells) + "\n")
