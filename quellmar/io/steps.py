"""Forcing at another time step than the model's hour, and gaps in it.

The model steps one hour at a time. A forcing table may be written at any
regular step that fits the hour: 1, 2, 3, 4, 5, 6, 10, 12, 15, 20 or 30
minutes, or 1, 2, 3, 4, 6, 8, 12 or 24 hours. Its step is that of its first
two rows. A row labelled t holds the forcing from t to t + step, so

* a coarser row gives the hours t, t + 1 h, ..., t + step - 1 h: its rain
  total is shared out over them (evenly, or by the weights of a within-day
  profile, ``[global] rain_profile``), and its tmax and tmin are held over
  them, or, for a daily table with ``temperature_hours`` ``diurnal``, the
  hours follow a diurnal shape that keeps the day's extremes;
* the finer rows of one hour give that hour: rain summed, tmax the largest
  and tmin the smallest of the hour's values (``extremes``, the default) or
  both the means of theirs (``mean``).

Flows (``source[k]``, ``resObs[k]``, ``fenhong[k]``, m3/s) are rates: held
over the hours of a coarser row, averaged over the rows of a finer hour;
``route_on`` is held, and the rows of one hour must agree on it.

Missing values (an empty cell, ``NaN`` or ``NA``) are refused unless the
parameter table names a fill policy (``[global] forcing_fill``): ``linear``
(interpolated between the values either side of a gap of at most
``fill_max_gap`` rows), ``zero`` (rain only) or ``gauge`` (rain only, from the
gauge that ``fill_gauges`` names beside it). Gaps are filled at the table's
own step, before it is made hourly.
"""
from __future__ import annotations

import math
from datetime import timedelta
from typing import Any, Dict, List, Optional, Sequence, Tuple

__all__ = ["FORCING_KEYS", "ForcingMethods", "step_text", "STEPS"]

_HOUR = timedelta(hours=1)
_DAY = timedelta(days=1)
#: The steps a forcing table may have: those that fit a whole number of
#: times into an hour, and the whole hours that fit into a day.
STEPS = tuple([timedelta(minutes=m) for m in (1, 2, 3, 4, 5, 6, 10, 12, 15, 20, 30)]
              + [timedelta(hours=h) for h in (1, 2, 3, 4, 6, 8, 12, 24)])

#: Hours of the diurnal shape: the day's lowest temperature at 06:00, its
#: highest at 15:00, a half cosine rising between them and another falling
#: from 15:00 to 06:00.
T_LOW_HOUR = 6
T_HIGH_HOUR = 15

#: Values a missing forcing cell may hold (besides an empty cell), in any letter case.
MISSING_TEXTS = frozenset({"nan", "na"})

#: The [global] keys of the parameter table that say how the forcing is read.
FORCING_KEYS = ("rain_profile", "temperature_hours", "forcing_fill", "fill_max_gap", "fill_gauges")
TEMPERATURE_COARSE = ("held", "diurnal")
TEMPERATURE_FINE = ("extremes", "mean")
FILL_POLICIES = ("linear", "zero", "gauge")


def step_text(step: timedelta) -> str:
    """A step as a message says it: ``one hour``, ``3 hours``, ``one day``, ``15 minutes``."""
    if step == _HOUR:
        return "one hour"
    if step == _DAY:
        return "one day"
    seconds = int(step.total_seconds())
    if seconds % 3600 == 0:
        return f"{seconds // 3600} hours"
    if seconds % 60 == 0:
        return f"{seconds // 60} minutes" if seconds != 60 else "one minute"
    return f"{seconds} seconds"


def steps_text() -> str:
    minutes = ", ".join(str(int(s.total_seconds()) // 60) for s in STEPS if s < _HOUR)
    hours = ", ".join(str(int(s.total_seconds()) // 3600) for s in STEPS if s >= _HOUR)
    return f"{minutes} minutes or {hours} hours"


class ForcingMethods:
    """How a forcing table is turned into the model's hours, from the
    [global] record of the parameter table (the keys of FORCING_KEYS, as
    :func:`key_value` has read them). Without them: even rain, held
    temperatures (extremes of a finer table), and no fill."""

    def __init__(self, g: Optional[Dict[str, Any]] = None) -> None:
        g = g or {}
        self.rain_profile: Optional[Tuple[float, ...]] = g.get("rain_profile")
        self.temperature: Optional[str] = g.get("temperature_hours")
        self.fill: Optional[str] = g.get("forcing_fill")
        self.max_gap: Optional[int] = g.get("fill_max_gap")
        self.fill_gauges: Dict[str, str] = dict(g.get("fill_gauges") or {})

    @property
    def fills(self) -> bool:
        return self.fill is not None


def key_value(key: str, value: Any) -> Any:
    """The value of a forcing key of [global] from its cell's text (or the
    number the table reader made of it); a ValueError says why it is refused."""
    text = value if isinstance(value, str) else repr(value)
    if key == "rain_profile":
        parts = [p for p in text.replace(";", " ").split() if p]
        if len(parts) != 24:
            raise ValueError(f"rain_profile takes 24 weights, one for each hour from 00:00 to 23:00 "
                             f"(separated by spaces or ';'), not {len(parts)}")
        weights = []
        for p in parts:
            try:
                w = float(p)
            except ValueError:
                raise ValueError(f"rain_profile weight {p!r} is not a number") from None
            if not math.isfinite(w) or w < 0:
                raise ValueError(f"rain_profile weight {p!r} is not a finite number of 0 or more")
            weights.append(w)
        if not any(weights):
            raise ValueError("rain_profile weights are all 0: no hour would get rain")
        return tuple(weights)
    if key == "temperature_hours":
        known = TEMPERATURE_COARSE + TEMPERATURE_FINE
        if text not in known:
            raise ValueError(f"{text!r} is not a way to make hourly temperatures; write held or diurnal (a table "
                             f"with a step longer than an hour) or extremes or mean (a shorter step)")
        return text
    if key == "forcing_fill":
        if text not in FILL_POLICIES:
            raise ValueError(f"{text!r} is not a fill policy; write linear, zero or gauge (or leave the key out "
                             f"to refuse missing values)")
        return text
    if key == "fill_max_gap":
        try:
            n = float(text)
        except ValueError:
            n = math.nan
        if not (math.isfinite(n) and n.is_integer() and n >= 1):
            raise ValueError(f"fill_max_gap {text!r} is not a whole number of rows of 1 or more")
        return int(n)
    if key == "fill_gauges":
        pairs: Dict[str, str] = {}
        for part in text.replace(";", " ").split():
            gauge, sep, other = part.partition(":")
            if not sep or not gauge or not other:
                raise ValueError(f"fill_gauges {part!r} is not GAUGE:NEIGHBOUR (such as valley:hill, pairs "
                                 "separated by spaces or ';')")
            if gauge == other:
                raise ValueError(f"fill_gauges {part!r} fills a gauge from itself")
            if gauge in pairs:
                raise ValueError(f"fill_gauges names gauge {gauge!r} twice")
            pairs[gauge] = other
        if not pairs:
            raise ValueError("fill_gauges is empty; write GAUGE:NEIGHBOUR pairs such as valley:hill")
        return pairs
    raise KeyError(key)  # pragma: no cover - only the keys above are passed


def check_methods(g: Dict[str, Any]) -> Optional[Tuple[str, str]]:
    """The key and the reason when the forcing keys of [global] do not fit
    together (a fill policy without what it needs), else None."""
    fill = g.get("forcing_fill")
    if fill == "linear" and "fill_max_gap" not in g:
        return "forcing_fill", "linear filling needs fill_max_gap, the longest gap (in rows) it may fill"
    if fill == "gauge" and "fill_gauges" not in g:
        return "forcing_fill", "filling from a gauge needs fill_gauges, such as valley:hill (gaps of valley from hill)"
    for key, needs in (("fill_max_gap", "linear"), ("fill_gauges", "gauge")):
        if key in g and fill != needs:
            return key, f"{key} is read only with forcing_fill {needs}"
    return None


# ---------------------------------------------------------------------------
# Coarser steps: one row to several hours
# ---------------------------------------------------------------------------

def rain_shares(hours: int, profile: Optional[Sequence[float]]) -> Optional[List[Optional[List[float]]]]:
    """The weights of the hours of a row of ``hours`` hours, by the clock hour
    the row starts at (index 0 to 23), each list summing to 1 as nearly as
    floats do (None where the row's hours all have weight 0); None for an
    even share."""
    if profile is None:
        return None
    out = []
    for start in range(24):
        w = [profile[(start + j) % 24] for j in range(hours)]
        total = math.fsum(w)
        out.append(None if total == 0 else [x / total for x in w])
    return out


def spread_rain(values: Sequence[float], hours: int, start_hours: Sequence[int],
                shares: Optional[List[List[float]]]) -> Tuple[List[float], Optional[int]]:
    """The hourly rain of rows of ``hours`` hours each: ``values[i]`` shared
    out over its hours, evenly (``value / hours``) or by the row's weights.
    Returns the hourly values and the index of the first wet row whose
    hours all have weight 0 (which cannot keep its rain), or None."""
    out: List[float] = []
    extend = out.extend
    if shares is None:
        for v in values:
            h = v / hours
            extend([h] * hours)
        return out, None
    for i, v in enumerate(values):
        w = shares[start_hours[i]]
        if w is None:
            if v:
                return out, i
            extend([0.0] * hours)
            continue
        extend([v * x for x in w])
    return out, None


def held(values: Sequence[Any], hours: int) -> List[Any]:
    """Each value held over the ``hours`` hours of its row."""
    out: List[Any] = []
    extend = out.extend
    for v in values:
        extend([v] * hours)
    return out


def diurnal_fraction(hour: int) -> float:
    """Where the temperature of a clock hour (0 to 23) lies between the day's
    lowest (0, at 06:00) and highest (1, at 15:00): a half cosine rising from
    06:00 to 15:00, another falling from 15:00 to 06:00."""
    rise = T_HIGH_HOUR - T_LOW_HOUR
    if T_LOW_HOUR <= hour <= T_HIGH_HOUR:
        return (1.0 - math.cos(math.pi * (hour - T_LOW_HOUR) / rise)) / 2.0
    fall = 24 - rise
    return (1.0 + math.cos(math.pi * ((hour - T_HIGH_HOUR) % 24) / fall)) / 2.0


def diurnal(tmax: Sequence[float], tmin: Sequence[float], start_hours: Sequence[int]) -> Tuple[List[float], Optional[int]]:
    """The hourly temperatures of daily rows by the diurnal shape: each hour's
    value is both its tmax and its tmin, the day's tmin at 06:00 and its tmax
    at 15:00 exactly, every other hour between them. Returns the hourly
    values and the index of the first row with tmax below tmin, or None."""
    fractions = [diurnal_fraction(h) for h in range(24)]
    out: List[float] = []
    append = out.append
    for i, (hi, lo) in enumerate(zip(tmax, tmin)):
        if hi < lo:
            return out, i
        span = hi - lo
        for j in range(24):
            f = fractions[(start_hours[i] + j) % 24]
            if f == 0.0:
                append(lo)
            elif f == 1.0:
                append(hi)
            else:
                append(min(max(lo + span * f, lo), hi))
    return out, None


# ---------------------------------------------------------------------------
# Finer steps: the rows of one hour to that hour
# ---------------------------------------------------------------------------

def hour_sums(values: Sequence[float], per: int) -> List[float]:
    return [sum(values[k:k + per]) for k in range(0, len(values), per)]


def hour_means(values: Sequence[float], per: int) -> List[float]:
    return [sum(values[k:k + per]) / per for k in range(0, len(values), per)]


def hour_max(values: Sequence[float], per: int) -> List[float]:
    return [max(values[k:k + per]) for k in range(0, len(values), per)]


def hour_min(values: Sequence[float], per: int) -> List[float]:
    return [min(values[k:k + per]) for k in range(0, len(values), per)]


def hour_flags(values: Sequence[int], per: int) -> Tuple[List[int], Optional[int]]:
    """The route flag of each hour, which its rows must agree on; the index
    of the first row that differs from its hour's first row, or None."""
    out = []
    for k in range(0, len(values), per):
        first = values[k]
        for j in range(k + 1, k + per):
            if values[j] != first:
                return out, j
        out.append(first)
    return out, None


# ---------------------------------------------------------------------------
# Gaps
# ---------------------------------------------------------------------------

def gaps(values: Sequence[Optional[float]]) -> List[Tuple[int, int]]:
    """The runs of missing values (None) as (first, stop) indices."""
    out = []
    k, n = 0, len(values)
    while k < n:
        if values[k] is None:
            start = k
            while k < n and values[k] is None:
                k += 1
            out.append((start, k))
        else:
            k += 1
    return out


def fill_linear(values: List[Optional[float]], a: int, b: int) -> None:
    """Fill values[a:b] on the straight line between values[a - 1] and values[b]."""
    left, right = values[a - 1], values[b]
    span = b - (a - 1)
    for k in range(a, b):
        values[k] = left + (right - left) * (k - (a - 1)) / span
