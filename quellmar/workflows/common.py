"""What calibration, ensembles and sensitivity share: reading a basin with
its forcing (also cut short), periods of the forcing, the runner, and the
rules their arguments and observations are checked by (the command checks
its options by the same rules: :class:`ArgumentError` names the parameter,
and :meth:`ArgumentError.option_text` the option)."""
from __future__ import annotations

import math
import numbers
import os
import re
import warnings
from datetime import datetime, timedelta
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .. import dataio, fast

_TIME = (r"\d{4}[-/.]\d{1,2}[-/.]\d{1,2}(?:[T ]+\d{1,2}:\d{2}(?::\d{2})?"
         r"(?:\s*(?:[Zz]|[+-]\d{2}:?\d{2}))?)?")
_PERIOD = re.compile(rf"^\s*({_TIME})?\s*:\s*({_TIME})?\s*$")


class Loaded:
    """A basin's tables as read: ``params`` and ``forcing`` as
    :func:`quellmar.dataio.load_basin` returns them, and the paths."""

    def __init__(self, params_path, data_path, pet: Optional[str]) -> None:
        self.params_path = os.fspath(params_path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", dataio.TableWarning)
            self.params, self.forcing = dataio.load_basin(params_path, data_path, pet_method=pet)
        self.data_path = data_path
        # The method given, else the table's [global] pet_method, else the pan method.
        self.pet = pet or dataio.table_pet_method(self.params[0]) or "epan"
        dataio.check_pet_method(self.params[0], self.pet, params_path)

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


def after_warm_up(period: Tuple[int, int], warm_up: Any, timestamps: Sequence[datetime],
                  name: str) -> Tuple[int, int]:
    """A period of steps ``(start, stop)`` of a run from the forcing's first
    row without its warm-up: it starts at step ``warm_up`` (hours, or a span
    such as ``"30d"``) at the earliest. A warm-up that covers the whole
    period is an :class:`ArgumentError`."""
    from ..periods import PeriodError, warm_up_steps

    try:
        w = warm_up_steps(warm_up, "warm_up")
    except PeriodError:
        raise ArgumentError("warm_up", warm_up, "a warm-up is whole hours such as 48h or days such as 30d, "
                            "not negative") from None
    first, stop = max(period[0], w), period[1]
    if stop - first < 2:
        raise ArgumentError("warm_up", warm_up, f"{w} hours of warm-up leave {max(stop - first, 0)} step(s) of "
                            f"the {name} period ({period_text(timestamps, period)}) for its figures")
    return first, stop


def period_text(timestamps: Sequence[datetime], period: Tuple[int, int]) -> str:
    return f"{timestamps[period[0]]:%Y-%m-%d %H:%M} to {timestamps[period[1] - 1]:%Y-%m-%d %H:%M}"


def describer(space, X):
    """``describe(k)``: member k's parameters as ``name=value`` pairs, for the error of a failed member."""
    return lambda k: ", ".join(f"{name}={float(v)!r}" for name, v in zip(space.names, X[k]))


def make_runner(basin, reaches, workers=None, scheduler=None, progress=None,
                batch_size: Optional[int] = None, quantity="outflow"):
    """The runner of many members, keeping ``quantity`` (a name, or a tuple
    of names) at ``reaches``: in this process on ``workers`` engine threads
    (0 or None: one) without a scheduler, or on the Dask cluster at
    ``scheduler`` (an address, or ``local`` / ``local:N`` for a cluster of N
    worker processes on this machine, started for the run)."""
    if scheduler is None:
        from .runner import LocalRunner

        return LocalRunner(basin, reaches, quantity=quantity, threads=check_workers(workers), progress=progress)
    import importlib.util

    if importlib.util.find_spec("distributed") is None:
        raise ValueError('runs on a Dask cluster (--scheduler) need dask.distributed; install it '
                         'with: pip install ".[workflows]"')
    from .cluster import ClusterRunner

    return ClusterRunner(basin, reaches, quantity=quantity, scheduler=scheduler, progress=progress,
                         batch_size=batch_size)


def with_threads(workers: Any, threads: Any) -> Any:
    """The engine threads of a workflow: ``workers``, or, from callers of the
    earlier form that ran in this process with ``workers=0``, their
    ``threads`` (the engine threads each batch of runs took)."""
    if threads is None or workers not in (0, None):
        return workers
    return threads


def check_workers(workers: Any) -> int:
    """The engine threads of runs in this process: a whole number, 0 or None for one."""
    if workers is None:
        return 1
    if isinstance(workers, bool) or not isinstance(workers, numbers.Integral) or workers < 0:
        raise ArgumentError("workers", workers, "the workers are a number of threads, 0 or more")
    return max(int(workers), 1)


# ---------------------------------------------------------------------------
# Rules for the arguments of the workflows
# ---------------------------------------------------------------------------

class ArgumentError(ValueError):
    """A value a workflow cannot take. ``str()`` names the parameter
    (``seed=-1: ...``), :meth:`option_text` the command's option of the same
    name (``--seed -1: ...``); ``others`` are further parameter names the
    reason mentions as ``{name}``, given as parameters or options in turn."""

    def __init__(self, name: str, value: Any, reason: str, others: Sequence[str] = ()) -> None:
        self.name, self.value, self.reason, self.others = name, value, reason, tuple(others)
        super().__init__(f"{name}={value!r}: {self._reason(lambda n: n)}")

    def _reason(self, spell) -> str:
        return self.reason.format(**{n: spell(n) for n in self.others})

    @staticmethod
    def option(name: str) -> str:
        return "--" + name.replace("_", "-")

    def option_text(self) -> str:
        return f"{self.option(self.name)} {self.value}: {self._reason(self.option)}"

    def __reduce__(self):
        return (type(self), (self.name, self.value, self.reason, self.others))


#: The seeds the samplers and optimisers take: 0 to 2**32 - 1.
SEED_MAX = 2 ** 32 - 1


def check_seed(seed: Any) -> int:
    """The seed of the random numbers, a whole number from 0 to :data:`SEED_MAX`."""
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or not 0 <= seed <= SEED_MAX:
        raise ArgumentError("seed", seed, f"the seed is a whole number from 0 to {SEED_MAX}")
    return int(seed)


def check_count(name: str, n: Any, least: int, what: str) -> int:
    """A count such as the members of an ensemble: a whole number of at least
    ``least``; ``what`` says what needs them (``an ensemble needs at least 1
    member``)."""
    if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < least:
        raise ArgumentError(name, n, what)
    return int(n)


#: Evaluations the first phase of an algorithm takes at the least (spotpy's
#: DDS looks for its starting point among max(5, budget / 200) random sets
#: and then needs one evaluation more).
def least_budget(algorithm: str) -> int:
    return 6 if algorithm == "dds" else 1


def check_budget(algorithm: str, budget: Any) -> int:
    """The number of evaluations of a calibration, at least what the algorithm's first phase takes."""
    least = least_budget(algorithm)
    if isinstance(budget, bool) or not isinstance(budget, numbers.Integral) or budget < least:
        if least == 1:
            why = "the budget is a number of evaluations, at least 1"
        else:
            why = (f"{algorithm} needs a budget of at least {least} evaluations (it looks for its starting "
                   f"point among {least - 1} random parameter sets first)")
        raise ArgumentError("budget", budget, why)
    return int(budget)


#: Bytes a member costs besides its series: its parameter values, positions
#: and override dict.
MEMBER_BYTES = 1024


def _memory_free() -> Optional[int]:
    """Bytes of memory this process could still take without swapping (None where unknown)."""
    try:
        with open("/proc/meminfo", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None


def size_text(n: float) -> str:
    """Bytes as ``3.2 GB``, ``29 TB`` (powers of 1000)."""
    for unit in ("bytes", "kB", "MB", "GB", "TB", "PB"):
        if n < 1000 or unit == "PB":
            return f"{n:.0f} {unit}" if unit == "bytes" else f"{n:.3g} {unit}"
        n /= 1000.0
    return f"{n:.3g} PB"  # pragma: no cover - the loop returns


def check_memory(name: str, value: Any, members: int, steps: int, series: int, per: int = 1,
                 fewer: str = "members", other: str = "keep fewer reaches or quantities") -> None:
    """Whether ``members`` runs keeping ``series`` series of ``steps`` float64
    values each fit in the memory that is free, before any is made;
    ``per`` members come of each unit of ``value`` (``fewer`` names them;
    ``other`` is another way to need less)."""
    free = _memory_free()
    member = steps * series * 8 + MEMBER_BYTES
    need = members * member
    if free is None or need <= free:
        return
    fit = max(free // (member * per), 0)
    runs = f"{members:,} runs" if per > 1 else f"{members:,} members"
    raise ArgumentError(name, value, (
        f"{runs} of {steps:,} steps keeping {series} series each would take {size_text(need)} of memory, "
        f"and {size_text(free)} is free; run at most about {fit:,} {fewer} at a time (runs with different "
        f"seeds add up to a larger sample)" + (f", or {other}" if other else "")))


def check_streamed_memory(name: str, value: Any, members: int, figures: int) -> None:
    """Whether an ensemble whose series go to a file block by block fits in the memory that is
    free: it keeps ``figures`` float64 values of each member (its parameters and its reductions)
    besides :data:`MEMBER_BYTES`, whatever its steps."""
    free = _memory_free()
    member = figures * 8 + MEMBER_BYTES
    need = members * member
    if free is None or need <= free:
        return
    raise ArgumentError(name, value, (
        f"{members:,} members keeping {figures} figures each (their parameters and per-member reductions; "
        f"the series go to the file as they come) would take {size_text(need)} of memory, and "
        f"{size_text(free)} is free; run at most about {max(free // member, 0):,} members at a time (runs "
        f"with different seeds add up to a larger sample)"))


# ---------------------------------------------------------------------------
# Observations: what a figure needs of them, and whether they look right
# ---------------------------------------------------------------------------

class FigureWarning(UserWarning):
    """Some members or evaluations gave no figure (NaN or infinite)."""


class ObservationWarning(UserWarning):
    """Observed discharge that looks wrong: too large for its river or its rain."""


def check_objective(objective: str, series, reach: Any, obs: Any, during: str = "") -> None:
    """An ``ArgumentError`` naming ``obs`` when the observed ``series`` at
    ``reach`` leaves the metric ``objective`` undefined for every run
    (``during``: the period, as `` over the calibration period (...)``)."""
    from .. import metrics

    why = metrics.undefined_reason(objective, series)
    if why is None:
        return
    usable = [m for m in metrics.METRICS if metrics.undefined_reason(m, series) is None]
    hint = f"; these can be formed: {', '.join(usable)}" if usable else ""
    raise ArgumentError("obs", _shown_path(obs),
                        f"no run's {objective} at {reach} can be formed{during}: {why}{hint}")


def _shown_path(obs: Any) -> Any:
    path = getattr(obs, "path", obs)
    return os.fspath(path) if isinstance(path, (str, os.PathLike)) else path


def undefined_count_text(count: int, total: int, figure: str, reach: Any, what: str = "members") -> str:
    return (f"{count} of {total} {what} gave no {figure} at {reach} (NaN or infinite: a simulated series "
            f"without spread, or a figure too large to hold)")


#: Flows beyond any measured at any river, m3/s.
MAX_PLAUSIBLE_FLOW = 1.0e6
#: Observed volume over the water that rain and inflows bring in the same
#: hours beyond which the observations are taken for a unit mix-up.
MAX_RUNOFF_RATIO = 10.0


def _upstream(chan_db: Dict[Any, Any], reach: Any) -> List[Any]:
    out, todo, seen = [], [reach], set()
    while todo:
        cid = todo.pop()
        if cid in seen:
            continue
        seen.add(cid)
        out.append(cid)
        todo.extend(chan_db[cid].get("upstream") or [])
    return out


def observation_warnings(params, forcing, observed, reaches: Optional[Sequence[Any]] = None) -> List[str]:
    """Texts of what looks wrong in the observed discharge at ``reaches``
    (default: every observed reach), from the basin's tables as
    :func:`quellmar.dataio.load_basin` returns them: a flow beyond any
    river's, or more water passing the reach over the observed hours than
    :data:`MAX_RUNOFF_RATIO` times what falls as rain on its upstream area
    and enters it as external inflow over the same hours (the first to the
    last observed step): flows in l/s given as m3/s look like that."""
    import numpy as np

    _g, _hrus, chan_db, _topo = params
    ts, precip, source = forcing[0], forcing[1], forcing[5]
    out = []
    for reach in (observed.reaches if reaches is None else reaches):
        if reach not in observed.reaches or reach not in chan_db:
            continue
        q = np.asarray(observed.series(reach), dtype=np.float64)
        seen = np.flatnonzero(np.isfinite(q))
        if seen.size == 0:
            continue
        with np.errstate(all="ignore"):
            big = int(np.argmax(np.where(np.isfinite(q), np.abs(q), -1.0)))
            if abs(q[big]) > MAX_PLAUSIBLE_FLOW:
                out.append(f"the observed discharge at {reach} reaches {q[big]:.4g} m3/s "
                           f"({_time_of(ts[big])}), beyond any river's: the observations look implausible "
                           f"(check their unit and decimal separator)")
                continue
            a, b = int(seen[0]), int(seen[-1]) + 1
            hrus: Dict[int, Any] = {}
            refs: List[int] = []
            for cid in _upstream(chan_db, reach):
                rec = chan_db[cid]
                for hru in [rec["hru"]] + list(rec.get("lateral_hrus") or []):
                    if isinstance(hru, dict):
                        hrus[id(hru)] = hru
                refs.extend(rec.get("source_refs") or [])
            area = math.fsum(float(h["hru_area"]) for h in hrus.values())
            # mm over km2 is 1000 m3; an inflow series is m3/s over the hour.
            water = math.fsum(float(np.nansum(np.asarray(precip[h["hru_psta"]][a:b], dtype=np.float64)))
                              * float(h["hru_area"]) * 1000.0 for h in hrus.values()
                              if h.get("hru_psta") in precip)
            water += math.fsum(float(np.nansum(np.asarray(source[k - 1][a:b], dtype=np.float64))) * 3600.0
                               for k in refs if (k - 1) in (source or {}))
            # The hours without an observation count at the mean of those with one.
            passed = float(np.nanmean(q[a:b])) * (b - a) * 3600.0
        if water > 0 and passed > MAX_RUNOFF_RATIO * water:
            ratio = passed / water
            hint = ("are the flows in l/s rather than m3/s?" if ratio < 1e5
                    else "the observations look implausible")
            out.append(f"the observed discharge at {reach} carries {ratio:.3g} times the water that rain and "
                       f"inflows bring to its {area:g} km2 upstream area from {_time_of(ts[a])} to "
                       f"{_time_of(ts[b - 1])} ({passed:.3g} m3 against {water:.3g} m3): {hint}")
    return out


def warn_observations(params, forcing, observed, reaches: Optional[Sequence[Any]] = None) -> None:
    """:func:`observation_warnings` as warnings (:class:`ObservationWarning`)."""
    for text in observation_warnings(params, forcing, observed, reaches):
        warnings.warn(text, ObservationWarning)


def _time_of(t: Any) -> str:
    from ..writers import time_text

    return time_text(t)
