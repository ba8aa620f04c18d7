"""What calibration, ensembles and sensitivity share: reading a basin with
its forcing (also cut short), periods of the forcing, and the runner."""
from __future__ import annotations

import os
import re
import warnings
from datetime import datetime, timedelta
from typing import Any, Optional, Sequence, Tuple

from .. import dataio, fast

_TIME = (r"\d{4}[-/.]\d{1,2}[-/.]\d{1,2}(?:[T ]+\d{1,2}:\d{2}(?::\d{2})?"
         r"(?:\s*(?:[Zz]|[+-]\d{2}:?\d{2}))?)?")
_PERIOD = re.compile(rf"^\s*({_TIME})?\s*:\s*({_TIME})?\s*$")


class Loaded:
    """A basin's tables as read: ``params`` and ``forcing`` as
    :func:`quellmar.dataio.load_basin` returns them, and the paths."""

    def __init__(self, params_path, data_path, pet: str) -> None:
        self.params_path = os.fspath(params_path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", dataio.TableWarning)
            self.params, self.forcing = dataio.load_basin(params_path, data_path)
        self.data_path = data_path
        self.pet = pet

    @property
    def timestamps(self):
        return self.forcing[0]

    @property
    def chan_db(self):
        return self.params[2]

    @property
    def topo_order(self):
        return self.params[3]

    def basin(self, steps: Optional[int] = None) -> "fast.Basin":
        """The basin prepared over the first ``steps`` steps of the forcing
        (all by default). The model runs forward in time, so these steps give
        the same numbers as in a run over the whole forcing."""
        g, _hrus, chan_db, topo = self.params
        ts, precip, tmax, tmin, route_on, source, resobs, fenhong = self.forcing
        n = len(ts) if steps is None else steps

        def cut(series):
            return None if series is None else list(series[:n])

        def cut_map(mapping):
            return {k: list(v[:n]) for k, v in mapping.items()}

        return fast.prepare(g, chan_db, topo, cut_map(precip), list(ts[:n]), cut(tmax), cut(tmin), self.pet,
                            cut_map(source), cut_map(resobs), cut_map(fenhong), 9, cut(route_on))


def _time(text: str, timestamps: Sequence[datetime], end: bool) -> datetime:
    from ..io.observed import _parse_time

    ts, offset = _parse_time(text.strip())
    date_only = ":" not in text
    if date_only and end:
        ts = ts + timedelta(hours=23)
    first = timestamps[0]
    if offset is None and first.tzinfo is not None:
        ts = ts.replace(tzinfo=first.tzinfo)
    elif offset is not None:
        from datetime import timezone

        ts = ts.replace(tzinfo=timezone(offset))
        if first.tzinfo is None:
            raise ValueError(f"{text.strip()!r} has a UTC offset, but the forcing times have none")
    return ts


def parse_period(text: Optional[str], timestamps: Sequence[datetime], what: str) -> Optional[Tuple[int, int]]:
    """A period ``START:END`` of the forcing as step indices ``(start, stop)``
    (stop exclusive). START and END are times as in the forcing table, or
    dates (END a date: through the last hour of that day); either may be
    left out (from the first, to the last step). Both ends are included."""
    if text is None:
        return None
    match = _PERIOD.match(text)
    if not match:
        raise ValueError(f"{what} {text!r} is not START:END (times such as 2023-06-01 00:00 or dates such as "
                         "2023-06-01, either end may be left out)")
    start_text, end_text = match.groups()
    try:
        start = 0
        stop = len(timestamps)
        if start_text:
            t0 = _time(start_text, timestamps, end=False)
            start = next((k for k, t in enumerate(timestamps) if t >= t0), len(timestamps))
        if end_text:
            t1 = _time(end_text, timestamps, end=True)
            stop = next((k for k, t in enumerate(timestamps) if t > t1), len(timestamps))
    except ValueError as exc:
        raise ValueError(f"{what} {text!r}: {exc}") from None
    if stop - start < 2:
        raise ValueError(f"{what} {text!r} holds {max(stop - start, 0)} step(s) of the forcing, which runs "
                         f"from {timestamps[0]:%Y-%m-%d %H:%M} to {timestamps[-1]:%Y-%m-%d %H:%M}")
    return start, stop


def period_text(timestamps: Sequence[datetime], period: Tuple[int, int]) -> str:
    return f"{timestamps[period[0]]:%Y-%m-%d %H:%M} to {timestamps[period[1] - 1]:%Y-%m-%d %H:%M}"


def describer(space, X):
    """``describe(k)``: member k's parameters as ``name=value`` pairs, for the error of a failed member."""
    return lambda k: ", ".join(f"{name}={float(v)!r}" for name, v in zip(space.names, X[k]))


def make_runner(basin, reaches, workers=None, scheduler=None, threads: int = 1, progress=None,
                batch_size: Optional[int] = None, quantity="outflow"):
    """The runner of many members, keeping ``quantity`` (a name, or a tuple
    of names) at ``reaches``: in this process (``workers`` 0 or None and no
    scheduler) or on a Dask cluster (a local one of ``workers`` processes,
    or the one at ``scheduler``)."""
    if scheduler is None and not workers:
        from .runner import LocalRunner

        return LocalRunner(basin, reaches, quantity=quantity, threads=threads, progress=progress)
    import importlib.util

    if importlib.util.find_spec("distributed") is None:
        raise ValueError('runs on a Dask cluster (--workers, --scheduler) need dask.distributed; install it '
                         'with: pip install ".[workflows]"')
    from .cluster import ClusterRunner

    return ClusterRunner(basin, reaches, quantity=quantity, workers=workers, scheduler=scheduler,
                         progress=progress, batch_size=batch_size)
