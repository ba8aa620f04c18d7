"""Periods of a run, as the commands and the Python API take them: the
first and the last forcing row to run (``--start``/``--end``,
:meth:`quellmar.fast.Basin.period`), the time a state is saved at
(``--state-at``) and a warm-up left out of the fit figures (``--warm-up``).

A time is a :class:`datetime.datetime` or a text as in the forcing table
(``2023-06-05 13:00``, with or without a UTC offset) or a date alone
(``2023-06-05``). A start is the first row at or after it; an end (and a
time to save a state at) the last row at or before it, and a date alone as
an end means the end of that day (its 23:00 row). Both ends are included:
``--start 2023-06-02 --end 2023-06-03`` runs the 48 rows from
2023-06-02 00:00 to 2023-06-03 23:00.
"""
from __future__ import annotations

import bisect
import re
from datetime import datetime, timedelta, timezone
from typing import Any, Optional, Sequence, Tuple

from .io.tables import _parse_time

__all__ = ["period_of", "step_at", "warm_up_steps", "PeriodError"]

_SPAN = re.compile(r"^\s*(\d{1,9})\s*([hd]?)\s*$", re.IGNORECASE)


class PeriodError(ValueError):
    """A period, time or span that does not fit the forcing; the message
    names the option or argument and says why."""


def _when(value: Any, timestamps: Sequence[datetime], what: str) -> Tuple[datetime, bool]:
    """The time ``value`` (a datetime or a text) on the forcing's clock, and
    whether it is a date alone."""
    first = timestamps[0]
    if isinstance(value, datetime):
        if (value.tzinfo is None) != (first.tzinfo is None):
            has = "has a UTC offset" if value.tzinfo is not None else "has no UTC offset"
            other = "have none" if first.tzinfo is None else "have one"
            raise PeriodError(f"{what} {value} {has}, but the forcing times {other}")
        return value, False
    text = str(value).strip()
    try:
        ts, offset = _parse_time(text)
    except ValueError:
        raise PeriodError(f"{what} {text!r} is not a date and time such as 2023-06-05 13:00 or a date such as "
                          "2023-06-05") from None
    date_only = ":" not in text
    if offset is None:
        return ts.replace(tzinfo=first.tzinfo), date_only
    if first.tzinfo is None:
        raise PeriodError(f"{what} {text!r} has a UTC offset, but the forcing times have none")
    return ts.replace(tzinfo=timezone(offset)), date_only


def _span_text(timestamps: Sequence[datetime]) -> str:
    return f"{timestamps[0]:%Y-%m-%d %H:%M} to {timestamps[-1]:%Y-%m-%d %H:%M}"


def _outside(what: str, value: Any, timestamps: Sequence[datetime]) -> PeriodError:
    return PeriodError(f"{what} {_shown(value)} is outside the forcing, which runs from {_span_text(timestamps)}")


def _first_row(timestamps: Sequence[datetime], value: Any, what: str) -> int:
    """The first row at or after a start (a time before the first row or
    after the last is outside the forcing)."""
    t, _ = _when(value, timestamps, what)
    if t < timestamps[0] or t > timestamps[-1]:
        raise _outside(what, value, timestamps)
    return bisect.bisect_left(timestamps, t)


def _last_row(timestamps: Sequence[datetime], value: Any, what: str) -> int:
    """The last row at or before an end; a date alone is the end of its day.
    A time before the first row or after the last (a date after the last
    row's day) is outside the forcing."""
    t, date_only = _when(value, timestamps, what)
    if t > timestamps[-1]:
        raise _outside(what, value, timestamps)
    if date_only:
        t = t + timedelta(hours=23)
    k = bisect.bisect_right(timestamps, t) - 1
    if k < 0:
        raise _outside(what, value, timestamps)
    return k


def period_of(timestamps: Sequence[datetime], start: Any = None, end: Any = None,
              names: Tuple[str, str] = ("start", "end")) -> Tuple[int, int]:
    """The forcing rows from ``start`` through ``end`` as ``(first, stop)``,
    stop exclusive (the whole forcing when both are None). ``names`` are the
    option or argument names for the messages. A time outside the forcing,
    and an end before the start, are a :class:`PeriodError`."""
    if len(timestamps) == 0:
        raise PeriodError("the forcing has no rows")
    first = 0 if start is None else _first_row(timestamps, start, names[0])
    stop = len(timestamps) if end is None else _last_row(timestamps, end, names[1]) + 1
    if stop <= first:
        raise PeriodError(f"{names[1]} {_shown(end)} is before {names[0]} {_shown(start)}: the period "
                          "holds no row of the forcing")
    return first, stop


def step_at(timestamps: Sequence[datetime], when: Any, what: str = "state time") -> int:
    """The index of the row a state saved at ``when`` ends with: the last row
    at or before it (a date alone: that day's last row)."""
    return _last_row(timestamps, when, what)


def warm_up_steps(span: Optional[Any], what: str = "--warm-up") -> int:
    """The hours of a warm-up: a whole number of hours (``48``, ``48h``) or
    of days (``30d``); None is none (0)."""
    if span is None:
        return 0
    if isinstance(span, bool):
        raise PeriodError(f"{what} must be hours such as 48h or days such as 30d, found {span!r}")
    if isinstance(span, int):
        if span < 0:
            raise PeriodError(f"{what} must not be negative, found {span}")
        return span
    match = _SPAN.match(str(span))
    if not match:
        raise PeriodError(f"{what} {str(span)!r} is not a span of whole hours such as 48h or of days such as 30d")
    count, unit = int(match.group(1)), match.group(2).lower()
    return count * 24 if unit == "d" else count


def _shown(value: Any) -> str:
    if isinstance(value, datetime):
        return f"{value:%Y-%m-%d %H:%M}"
    return repr(str(value).strip())
