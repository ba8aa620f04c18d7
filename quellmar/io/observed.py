"""The observed-discharge table: measured outflow of some reaches, m³/s.

::

    time,R8,R3
    2023-06-01 00:00,0.912,0.35
    2023-06-01 01:00,,0.35

A ``time`` column and one column per reach id; a blank cell is a missing
value. Times are written as in the forcing table (with the same UTC offset,
or none) and each must be one of the forcing's step times; rows need not be
contiguous, but they go forward in time. The value of a row labelled ``t``
is compared with the outflow at the end of the hour that starts at ``t``,
as the outlet table labels it.
"""
from __future__ import annotations

import math
import os
from datetime import datetime, timezone
from typing import Any, List, Optional, Sequence

from .tables import TableError, _parse_time, _read_rows

__all__ = ["Observed", "load_observed"]

WHAT = "observed-discharge table"


class Observed:
    """Observed discharge on the forcing's steps.

    ``reaches``: the reach ids of the table's columns, in table order;
    ``values``: an array of shape ``(steps, len(reaches))``, m³/s, NaN where
    nothing was observed (every forcing step has a row, observed or not);
    ``timestamps``: the forcing's step times; ``path``: the file.
    """

    def __init__(self, path: str, reaches: List[Any], timestamps: Sequence[datetime], values: Any) -> None:
        self.path = path
        self.reaches = reaches
        self.timestamps = list(timestamps)
        self.values = values

    def series(self, reach: Any):
        """The observed series of one reach id, NaN where missing."""
        return self.values[:, self.reaches.index(reach)]

    def count(self, reach: Any) -> int:
        """Number of steps with an observation at a reach."""
        import numpy as np

        return int(np.isfinite(self.series(reach)).sum())

    def window(self, start: int, stop: int) -> "Observed":
        """The same table over the forcing steps ``start:stop``."""
        return Observed(self.path, self.reaches, self.timestamps[start:stop], self.values[start:stop])

    def __repr__(self) -> str:
        return f"<quellmar.io.observed.Observed {self.path}: {', '.join(map(str, self.reaches))}>"


def _rows(path: Any) -> List[tuple]:
    """(line, cells) of the table's non-blank, non-comment rows, as the loaders read them."""
    return [(row.line, row.cells) for row in _read_rows(path, WHAT)]


class _Table:
    """The rows of an observed-discharge table, with its file and header, for located errors."""

    def __init__(self, path: Any, rows: List[tuple]) -> None:
        self.path = path
        self.rows = rows
        self.head_line, header = rows[0]
        while header and not header[-1]:
            header = header[:-1]
        self.header = list(header)

    def error(self, line: int, col: Optional[int], reason: str) -> TableError:
        header = self.header
        name = header[col] if col is not None and col < len(header) else None
        return TableError(self.path, line, name, reason, col)

    def reach_ids(self, reaches: Optional[Sequence[Any]]) -> List[Any]:
        """The reach ids of the columns after ``time``, checked against the basin's reaches."""
        path, head_line, header = self.path, self.head_line, self.header
        if not header or header[0].lower() != "time":
            raise TableError(path, head_line, header[0] if header else None, "the first column must be 'time'", 0)
        known = None if reaches is None else {str(r): r for r in reaches}
        ids: List[Any] = []
        for k, name in enumerate(header[1:], start=1):
            if not name:
                raise self.error(head_line, k, "empty column name; name each column after a reach id")
            if name in header[1:k]:
                raise self.error(head_line, k, f"reach {name!r} has two columns")
            if known is not None and name not in known:
                raise self.error(head_line, k, f"no reach {name!r} in the basin (its reaches: "
                                               f"{', '.join(map(str, reaches))})")
            ids.append(known[name] if known is not None else name)
        if not ids:
            raise TableError(path, head_line, None,
                             "the table has no reach column: add one column per observed reach id")
        return ids


def _row_time(table: _Table, line: int, text: str, aware: bool, prev: Optional[datetime]) -> datetime:
    """The time of a row, checked: a time of the forcing's kind, after the row before."""
    try:
        ts, offset = _parse_time(text)
    except ValueError:
        raise table.error(line, 0, f"{text!r} is not a date and time such as 2024-05-01 13:00 "
                                   "(with a UTC offset: 2024-05-01 13:00+01:00)") from None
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
    """A row's discharges into ``out`` (the row of the step), blank cells left NaN."""
    for j in range(n_ids):
        cell = cells[j + 1] if j + 1 < len(cells) else ""
        if not cell:
            continue
        try:
            v = float(cell)
        except ValueError:
            v = math.nan
        if not math.isfinite(v):
            raise table.error(line, j + 1, f"{cell!r} is not a finite number; leave the cell blank when "
                                           "nothing was observed")
        if v < 0:
            raise table.error(line, j + 1, f"negative discharge {cell}")
        out[j] = v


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
        rows = _rows(path)
    except FileNotFoundError:
        import errno

        raise FileNotFoundError(errno.ENOENT, f"{WHAT} not found", shown) from None
    if not rows:
        raise TableError(path, None, None, f"the {WHAT} is empty")
    table = _Table(path, rows)
    ids = table.reach_ids(reaches)
    times = list(timestamps)
    if not times:
        raise TableError(path, None, None, "the forcing has no steps to compare with")
    aware = times[0].tzinfo is not None
    step_of = {t: k for k, t in enumerate(times)}
    values = np.full((len(times), len(ids)), np.nan)
    width = len(table.header)
    prev = None
    for line, cells in rows[1:]:
        extra = [c for c in cells[width:] if c]
        if extra:
            raise table.error(line, width, f"a value {extra[0]!r} beyond the last named column")
        prev = _row_time(table, line, cells[0], aware, prev)
        k = _step_of(table, line, cells[0], prev, step_of, times)
        _read_values(table, line, cells, len(ids), values[k])
    if len(rows) == 1:
        raise TableError(path, table.head_line, None, f"the {WHAT} has no rows")
    return Observed(shown, ids, times, values)
