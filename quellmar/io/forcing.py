"""The forcing table: one row per step (an hour, or another regular step
that :mod:`quellmar.io.steps` turns into hours), a time column, the rain
gauges' precipitation (mm per step), optionally air temperatures (tmax,
tmin, deg C) and the routing switch (route_on), the numbered series of
external inflows, observed reservoir releases and diversions (source[k],
resObs[k], fenhong[k], m3/s), and the potential evapotranspiration of a
gauge (pet[GAUGE], mm per hour, read by the PET method "series").

The table is parsed as it is read, one row at a time, so a forcing of any
length is held only as its values; :func:`load_precip` returns them.
"""
from __future__ import annotations

import contextlib
import itertools
import re
import warnings
from datetime import datetime, timedelta, timezone
from typing import Any, Dict, Iterator, List, Optional, Tuple

from . import steps
from .rules import RAIN_WARN_MM_H
from .steps import ForcingMethods, step_text
from .tables import (
    MAX_CELL_CHARS, TableError, TableWarning, _cell, _emit, _Header, _iter_rows, _offset_label,
    _parse_float, _parse_int, _parse_time, _Row, _too_long,
)

__all__ = ["load_precip", "Forcing", "FillWarning"]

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


class FillWarning(TableWarning):
    """Missing values of a forcing column were filled by the table's fill
    policy: ``count`` values of the column ``column``, the first at ``line``."""

    def __init__(self, path: Any, line: int, column: str, reason: str, col_index: Optional[int],
                 count: int, policy: str) -> None:
        super().__init__(path, line, column, reason, col_index)
        self.count = count
        self.policy = policy


def _precip_with_info(path: Any, g: Optional[Dict[str, Any]] = None):
    """The forcing items and (header, families, notes): ``notes`` the
    warnings of filled gaps, for the caller to issue. ``g``: the parameter
    table's [global] record, whose forcing keys say how the table is made
    hourly and its gaps filled."""
    with contextlib.closing(_iter_rows(path, "forcing table")) as rows:
        return _parse_forcing(path, rows, ForcingMethods(g))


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

    def __init__(self, header: "_Header", time_col: str, step: timedelta = _ONE_HOUR):
        self.header = header
        self.time_col = time_col
        self.step = step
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
        if prev is not None and ts - prev != self.step:
            if self.step == _ONE_HOUR:
                raise header.error(
                    line, time_col,
                    f"time step is not one hour: {ts:%Y-%m-%d %H:%M} follows {prev:%Y-%m-%d %H:%M}",
                )
            if ts <= prev:
                what = "the same time as" if ts == prev else "earlier than"
                raise header.error(
                    line, time_col,
                    f"{ts:%Y-%m-%d %H:%M} is {what} the row before ({prev:%Y-%m-%d %H:%M}); the rows go "
                    f"forward one step of {step_text(self.step)} at a time",
                )
            raise header.error(
                line, time_col,
                f"time step is not {step_text(self.step)}: {ts:%Y-%m-%d %H:%M} follows {prev:%Y-%m-%d %H:%M} "
                f"(the table's step is that of its first two rows; every row is one step after the row before)",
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


def _first_step(rows: List[_Row], time_index: int) -> timedelta:
    """The step of the table: that of its first two rows when it is one of
    :data:`steps.STEPS`, else an hour (the check of the rows then says what is
    wrong with the times)."""
    if len(rows) < 2:
        return _ONE_HOUR
    try:
        t0, t1 = (_parse_time(r.cells[time_index] if time_index < len(r.cells) else "")[0] for r in rows)
    except ValueError:
        return _ONE_HOUR
    step = t1 - t0
    return step if step in steps.STEPS else _ONE_HOUR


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


def _parse_forcing(path: Any, rows: Iterator[_Row], methods: ForcingMethods):
    """The forcing items and (header, families, notes), from the rows as they are read."""
    first = next(rows, None)
    if first is None:
        raise TableError(path, None, None, "the forcing table is empty")
    header = _Header(path, first, "the forcing table")
    time_col, specials, families, gauges = _forcing_columns(header)
    if methods.fill == "gauge":
        _check_fill_gauges(header, methods, gauges)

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
    # The step of the table, from its first two rows (read ahead).
    ahead = list(itertools.islice(rows, 2))
    step = _first_step(ahead, time_index)
    rows = itertools.chain(ahead, rows)
    times = _ForcingTimes(header, time_col, step)
    hourly = step == _ONE_HOUR
    fills = methods.fills
    # The line of each row, for the messages about filled gaps and steps.
    lines: Optional[List[int]] = None if hourly and not fills else []
    # The wettest rain a step can hold without a warning: that of the wettest
    # hours for each hour of the step (an hour's for a shorter step).
    wet_limit = RAIN_WARN_MM_H * max(1, step // _ONE_HOUR)
    too_wet: set = set()
    for row in rows:
        cells = row.cells
        n = len(cells)
        if (n > width and any(cells[width:])) or any(i < n and cells[i] for i in nameless):
            header.cells(row)  # raises for the first value without a column name
        timestamps.append(times.read(row.line, cells[time_index] if time_index < n else ""))
        if lines is not None:
            lines.append(row.line)
        for name, index, values, is_int, is_gauge, cache in plan:
            text = cells[index] if index < n else ""
            value = cache.get(text)
            if value is None:
                if fills and not is_int and (not text or text.lower() in steps.MISSING_TEXTS):
                    values.append(None)  # a gap, filled below
                    continue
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
            if is_gauge and value > wet_limit and name not in too_wet:
                too_wet.add(name)  # once per gauge: its first such hour
                warnings.warn(header.warning(row.line, name, _too_wet_reason(text, step)), stacklevel=4)
            values.append(value)
    if not timestamps:
        raise TableError(path, header.line, None, "the forcing table has no time steps")
    notes: List[TableWarning] = []
    if fills:
        notes = _fill_gaps(header, series, gauge_set, methods, lines)
    if not hourly:
        timestamps = _to_hours(header, time_col, step, timestamps, series, lines, specials, gauge_set, methods)
    return _forcing_items(timestamps, series, specials, families, gauges), (header, families, notes)


def _too_wet_reason(text: str, step: timedelta) -> str:
    if step == _ONE_HOUR:
        return (f"precipitation {_cell(text, quote=False)} mm in one hour is more than the wettest hours "
                f"ever recorded (about {RAIN_WARN_MM_H:.0f} mm); is it in another unit, or a missing-data "
                "mark? precipitation is in mm per hour")
    hours = max(1, step // _ONE_HOUR)
    return (f"precipitation {_cell(text, quote=False)} mm in {step_text(step)} is more than "
            f"{RAIN_WARN_MM_H * hours:.0f} mm, about the wettest hours ever recorded for each of its hours; is it "
            "in another unit, or a missing-data mark? precipitation is in mm per step of the table")


def _check_fill_gauges(header: "_Header", methods: ForcingMethods, gauges: List[str]) -> None:
    """Every gauge that fill_gauges names, on either side, a rain gauge of the table."""
    have = set(gauges)
    for gauge, other in methods.fill_gauges.items():
        for name in (gauge, other):
            if name not in have:
                raise header.error(
                    header.line, None,
                    f"the parameter table's fill_gauges names gauge {_cell(name)}, which this table does not "
                    f"have (its gauge columns: {', '.join(_cell(g, quote=False) for g in gauges) or 'none'})",
                )


def _fill_gaps(header: "_Header", series: Dict[str, List[Any]], gauge_set: set, methods: ForcingMethods,
               lines: List[int]) -> List[TableWarning]:
    """Fill the gaps (None) of every series by the table's fill policy, at
    the table's own step; a FillWarning for each column with filled values.
    A gap the policy cannot fill is refused at its first cell."""
    policy = methods.fill
    # Gauges are filled from their neighbours' values as the table gives them.
    given = {name: list(series[name]) for name in set(methods.fill_gauges.values())} if policy == "gauge" else {}
    notes: List[TableWarning] = []
    for name, values in series.items():
        runs = steps.gaps(values)
        if not runs:
            continue
        is_gauge = name in gauge_set
        for a, b in runs:
            if policy in ("zero", "gauge") and not is_gauge:
                raise header.error(
                    lines[a], name,
                    f"empty cell; forcing_fill {policy} fills only the rain gauges' gaps, and every step needs a "
                    f"{name} value (forcing_fill linear interpolates them)",
                )
            if policy == "zero":
                values[a:b] = [0.0] * (b - a)
            elif policy == "gauge":
                other = methods.fill_gauges.get(name)
                if other is None:
                    raise header.error(
                        lines[a], name,
                        f"empty cell, and fill_gauges names no gauge to fill {_cell(name)} from "
                        f"(add {name}:NEIGHBOUR)",
                    )
                source = given[other]
                for k in range(a, b):
                    if source[k] is None:
                        raise header.error(
                            lines[k], name,
                            f"empty cell, and gauge {_cell(other)}, which fills {_cell(name)}, has no value "
                            "at this step either",
                        )
                    values[k] = source[k]
            else:
                if a == 0 or b == len(values):
                    end = "first" if a == 0 else "last"
                    raise header.error(
                        lines[a], name,
                        f"empty cell in a gap that reaches the {end} row; linear filling needs a value on "
                        "either side of a gap",
                    )
                if b - a > methods.max_gap:
                    raise header.error(
                        lines[a], name,
                        f"a gap of {b - a} missing values (lines {lines[a]} to {lines[b - 1]}) is longer than "
                        f"fill_max_gap {methods.max_gap} allows",
                    )
                steps.fill_linear(values, a, b)
        count = sum(b - a for a, b in runs)
        how = {"linear": "by linear interpolation", "zero": "with 0",
               "gauge": f"from gauge {_cell(methods.fill_gauges.get(name, ''))}"}[policy]
        first = runs[0][0]
        notes.append(FillWarning(
            header.path, lines[first], name,
            f"{count} missing {'value' if count == 1 else 'values'} filled {how} (forcing_fill {policy}); the "
            "first at this line", header.index.get(name), count, policy,
        ))
    return notes


def _to_hours(header: "_Header", time_col: str, step: timedelta, timestamps: List[datetime],
              series: Dict[str, List[Any]], lines: List[int], specials: Dict[str, Optional[str]],
              gauge_set: set, methods: ForcingMethods) -> List[datetime]:
    """Turn the series of a table of another step into hours, in place; the hours' times."""
    temperature = methods.temperature
    tnames = [specials["tmax"], specials["tmin"]] if specials["tmax"] else []
    route_on = specials["route_on"]

    def refuse_method(kinds: tuple, which: str) -> None:
        if tnames and temperature is not None and temperature not in kinds:
            raise header.error(
                header.line, time_col,
                f"the table's step is {step_text(step)}; the parameter table's temperature_hours "
                f"{temperature!r} is for a step {which} (with this step: {' or '.join(kinds)})",
            )

    if step > _ONE_HOUR:
        hours = step // _ONE_HOUR
        refuse_method(steps.TEMPERATURE_COARSE, "shorter than an hour")
        if tnames and temperature == "diurnal" and step != timedelta(days=1):
            raise header.error(
                header.line, time_col,
                f"the table's step is {step_text(step)}; temperature_hours 'diurnal' shapes the hours of a "
                "daily table (write held)",
            )
        start_hours = [t.hour for t in timestamps]
        shares = steps.rain_shares(hours, methods.rain_profile)
        for name in [n for n in series if n in gauge_set]:
            hourly, dry = steps.spread_rain(series[name], hours, start_hours, shares)
            if dry is not None:
                raise header.error(
                    lines[dry], name,
                    f"the rain of this row falls in the hours from {timestamps[dry]:%H:%M}, whose rain_profile "
                    "weights are all 0: it would be lost",
                )
            series[name] = hourly
        if tnames and temperature == "diurnal":
            shaped, bad = steps.diurnal(series[tnames[0]], series[tnames[1]], start_hours)
            if bad is not None:
                raise header.error(lines[bad], tnames[0], "tmax below tmin: the day's temperatures cannot be "
                                                          "shaped between them")
            series[tnames[0]], series[tnames[1]] = shaped, list(shaped)
        for name, values in series.items():
            if name not in gauge_set and not (tnames and temperature == "diurnal" and name in tnames):
                series[name] = steps.held(values, hours)
        return [t + _ONE_HOUR * j for t in timestamps for j in range(hours)]

    per = _ONE_HOUR // step
    refuse_method(steps.TEMPERATURE_FINE, "longer than an hour")
    start = timestamps[0]
    if start.minute or start.second:
        raise header.error(
            lines[0], time_col,
            f"a table of {step_text(step)} starts on the hour, so that its rows make whole hours "
            f"({start:%Y-%m-%d %H:%M} does not)",
        )
    left = len(timestamps) % per
    if left:
        last = timestamps[len(timestamps) - left]
        raise header.error(
            lines[-1], time_col,
            f"the last hour, from {last:%Y-%m-%d %H:%M}, has {left} of its {per} rows of {step_text(step)}; "
            "the table ends with a whole hour",
        )
    mean_t = temperature == "mean"
    for name, values in series.items():
        if name in gauge_set:
            series[name] = steps.hour_sums(values, per)
        elif tnames and name == tnames[0]:
            series[name] = steps.hour_means(values, per) if mean_t else steps.hour_max(values, per)
        elif tnames and name == tnames[1]:
            series[name] = steps.hour_means(values, per) if mean_t else steps.hour_min(values, per)
        elif name == route_on:
            flags, bad = steps.hour_flags(values, per)
            if bad is not None:
                raise header.error(lines[bad], name, "route_on differs from the row at the start of its hour; "
                                                     "the rows of one hour take one route flag")
            series[name] = flags
        else:
            series[name] = steps.hour_means(values, per)
    return timestamps[::per]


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


def load_precip(path: Any, g: Optional[Dict[str, Any]] = None) -> Forcing:
    """Read a forcing table, at any of the steps that :mod:`quellmar.io.steps`
    takes, as the model's hours.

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

    ``g``: the [global] record of the parameter table, whose keys
    ``rain_profile``, ``temperature_hours``, ``forcing_fill``, ``fill_max_gap``
    and ``fill_gauges`` say how a table of another step is made hourly and how
    gaps are filled (a :class:`FillWarning` for each column with filled
    values). Without them, rain is shared out evenly, temperatures are held,
    and a missing value is refused.

    Raises :class:`TableError` for a table that cannot be used and
    :class:`FileNotFoundError` for a missing file.
    """
    forcing, (_header, _families, notes) = _precip_with_info(path, g)
    _emit(notes)
    return forcing



#: The [global] keys of the parameter table that load_precip follows: a
#: caller that holds the table's record passes it when it gives one.
load_precip.global_keys = steps.FORCING_KEYS
