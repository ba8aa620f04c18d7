"""The forcing table: one row per hour, a time column, the rain gauges'
precipitation (mm per hour), optionally air temperatures (tmax, tmin, deg C)
and the routing switch (route_on), the numbered series of external
inflows, observed reservoir releases and diversions (source[k], resObs[k],
fenhong[k], m3/s), and the potential evapotranspiration of a gauge
(pet[GAUGE], mm per hour, read by the PET method "series").

The table is parsed as it is read, one row at a time, so a forcing of any
length is held only as its values; :func:`load_precip` returns them.
"""
from __future__ import annotations

import contextlib
import re
import warnings
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Iterator, List, Optional, Tuple

from .rules import RAIN_WARN_MM_H
from .tables import (
    MAX_CELL_CHARS, TableError, _cell, _Header, _iter_rows, _offset_label, _parse_float, _parse_int,
    _parse_time, _Row, _too_long,
)

__all__ = ["load_precip", "Forcing"]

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

_FAMILY = re.compile(r"^(source|resobs|fenhong)\s*\[\s*([+-]?\d+)\s*\]$", re.IGNORECASE)
#: A gauge's potential-evapotranspiration column: pet[GAUGE].
_PET_COLUMN = re.compile(r"^pet\s*\[\s*(.*?)\s*\]$", re.IGNORECASE)
_ONE_HOUR = timedelta(hours=1)
#: Distinct cell texts of a forcing table whose values are kept for reuse.
_VALUE_CACHE_SIZE = 4096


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
    families: Dict[str, Dict[Any, str]] = {"source": {}, "resobs": {}, "fenhong": {}, "pet": {}}
    gauges: List[str] = []
    for name in header.index:
        if name in (time_col, *filter(None, specials.values())):
            continue
        pet = _PET_COLUMN.match(name)
        if pet:
            gauge = pet.group(1)
            if not gauge:
                raise header.error(header.line, name, "a PET column names its gauge: pet[GAUGE]")
            if gauge in families["pet"]:
                raise header.error(header.line, name, f"the same series as column {_cell(families['pet'][gauge])}")
            families["pet"][gauge] = name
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
    pet_set = set(families["pet"].values())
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
            if not is_gauge and value < 0 and name in pet_set:
                raise header.error(
                    row.line, name,
                    f"negative potential evapotranspiration {_cell(text, quote=False)}; it is a depth, mm per hour",
                )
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

    # A gauge's PET series is kept beside its rain, under the key pet[GAUGE].
    rain = {name: series[name] for name in gauges}
    rain.update((f"pet[{gauge}]", series[name]) for gauge, name in families["pet"].items())
    return (
        timestamps,
        rain,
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
    gauge column name -> list of precipitation depths (mm per hour), and
    for each ``pet[GAUGE]`` column the key ``"pet[GAUGE]"`` -> that gauge's
    potential evapotranspiration (mm per hour); the
    temperature lists (deg C) and the route flags (int) or None when their
    columns are absent; and for the numbered columns ``source[k]``,
    ``resObs[k]``, ``fenhong[k]`` (m3/s) dictionaries keyed by k - 1.

    Raises :class:`TableError` for a table that cannot be used and
    :class:`FileNotFoundError` for a missing file.
    """
    return _precip_with_info(path)[0]

