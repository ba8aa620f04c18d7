"""A run of the basin for the ``run`` command: through the array engine, or
through the model facade where the engine cannot be used (this input, or no
NumPy). Either way the run gives the same arrays, which the command then
summarises, draws and writes."""
from __future__ import annotations

import importlib.util
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .. import writers
from .messages import UsageError


class RunArrays:
    """What a run gives the command.

    ``outflow`` (m3/s) and ``q_local`` (mm/h) are steps x reaches, columns in
    ``reaches``: NumPy arrays from the engine, lists of rows from the facade.
    ``max_abs_bal`` is the largest |bal| (mm) of any reach and step (NaN when
    any is NaN); ``precip`` holds each reach's precipitation per step (mm)
    and ``areas`` its HRU area (km2), by reach id.
    """

    def __init__(self, timestamps: Sequence[Any], reaches: List[Any], outflow: Any, q_local: Any,
                 max_abs_bal: float, precip: Dict[Any, Sequence[float]], areas: Dict[Any, float]) -> None:
        self.timestamps = timestamps
        self.reaches = reaches
        self.outflow = outflow
        self.q_local = q_local
        self.max_abs_bal = max_abs_bal
        self.precip = precip
        self.areas = areas
        self._column = {cid: k for k, cid in enumerate(reaches)}

    def flow(self, cid: Any) -> Sequence[float]:
        """The outflow of reach ``cid`` per step (a view of the engine's array)."""
        k = self._column[cid]
        if hasattr(self.outflow, "shape"):
            return self.outflow[:, k]
        return [row[k] for row in self.outflow]

    def interval_runoff(self) -> Any:
        """The interval runoff as a flow, m3/s: (q_local x area) x 0.27778 per
        value, as the writer of the table forms it. The engine's array is
        turned into it in place (``q_local`` is not kept)."""
        areas = [self.areas[cid] for cid in self.reaches]
        if hasattr(self.q_local, "shape"):
            import numpy as np

            qj = self.q_local
            qj *= np.array(areas)
            qj *= writers.MMH_KM2_TO_CMS
        else:
            qj = [[q * a * writers.MMH_KM2_TO_CMS for q, a in zip(row, areas)] for row in self.q_local]
        self.q_local = None
        return qj


def engine_available() -> bool:
    return importlib.util.find_spec("numpy") is not None


def run_basin(params, held: list, pet: str, params_path: Any, data_path: Any, report: bool,
              state_in: Optional[str] = None, state_out: Optional[str] = None,
              outputs: Optional[writers.OutputSet] = None, keep_forcing: bool = False,
              period: Optional[Tuple[int, int]] = None, state_at: Optional[int] = None) -> RunArrays:
    """Run the basin of the loaded ``params`` on the forcing ``held[0]``.

    ``held`` is a list whose one item is the forcing. Unless ``keep_forcing``,
    the list is emptied once the engine has its copy, so that the series the
    rest of the command does not read can go. The facade reads the tables
    again from ``params_path`` and ``data_path``. ``period``: the forcing
    rows ``(first, stop)`` to run (None: all, or from the state on);
    ``state_at``: the row whose end state ``state_out`` saves (None: the
    run's last)."""
    _g, _hrus, chan_db, topo_order = params
    # Every reach's HRU area, km2: the field is read and never written by a
    # run, so the result's `area` of every step is this value.
    areas = {cid: chan_db[cid]["hru"]["hru_area"] for cid in topo_order}
    run = engine_arrays(params, held, pet, areas, report, state_in, state_out, outputs, keep_forcing, period,
                        state_at)
    if run is None:
        if period is not None:
            raise UsageError("--start and --end need the array engine, which cannot take this input")
        run = model_arrays(params_path, data_path, pet, areas)
    return run


def engine_arrays(params, held: list, pet: str, areas: Dict[Any, float], report: bool, state_in: Optional[str],
                  state_out: Optional[str], outputs: Optional[writers.OutputSet],
                  keep_forcing: bool, period: Optional[Tuple[int, int]] = None,
                  state_at: Optional[int] = None) -> Optional[RunArrays]:
    """The run through the array engine (the same numbers and report as
    simulate, with memory for the arrays it keeps only); None when the engine
    cannot take this input."""
    try:
        import numpy as np

        from .. import fast
    except ImportError:
        return None
    g, _hrus, chan_db, topo_order = params
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = held[0]
    reaches = list(topo_order)
    if not all(type(a) is float for a in areas.values()):
        return None
    try:
        basin = fast._prepare((g, chan_db, topo_order, precip, timestamps, tmax, tmin, pet, source,
                               resobs, fenhong, 9, route_on), keep_inputs=False)
        # The engine holds its own copy: of the forcing, only the times and the
        # precipitation (the basin rain of the summary and the plot) are read again.
        if not keep_forcing:
            held.clear()
            del tmax, tmin, route_on, source, resobs, fenhong
        if list(basin.reaches) != reaches:
            return None
        state = None
        if state_in:
            from ..io.state import load_state

            state = load_state(state_in, basin)
            if state.step >= basin.n_steps:
                raise UsageError(f"the state in {state_in} belongs to "
                                 f"{writers.time_text(state.time)}, the last row of the forcing: nothing to run")
        begin, steps = None, None
        if period is not None:
            first, stop = period
            begin = first if state is None else state.step
            if stop <= begin:
                raise UsageError(f"--end {writers.time_text(basin.timestamps[stop - 1])} is before the row the "
                                 f"state in {state_in} begins the run with "
                                 f"({writers.time_text(basin.timestamps[begin])})")
            steps = stop - begin
            begin = None if state is not None else begin
        res = basin.run(("outflow", "q_local", "bal"), report=report, state=state, start=begin, steps=steps)
        if state_out:
            from ..io.state import save_state

            kept = res.state
            if state_at is not None:
                first_run = state.step if state is not None else (begin or 0)
                if state_at < first_run:
                    raise UsageError(f"--state-at {writers.time_text(basin.timestamps[state_at])} is before the "
                                     f"run, which begins at {writers.time_text(basin.timestamps[first_run])}")
                # A run split at a step hands over the very state the single run has there.
                kept = basin.run(("outflow",), state=state, start=None if state is not None else first_run,
                                 steps=state_at + 1 - first_run).state
            save_state(state_out, kept, outputs)
    except fast.FastPathError:
        if state_in or state_out:
            raise UsageError("--state-in and --state-out need the array engine, which cannot take this input")
        return None
    if state is not None or period is not None:
        # The steps run: from the forcing row after the state's time, or the period's.
        first = state.step if state is not None else period[0]
        stop = period[1] if period is not None else len(basin.timestamps)
        precip = {k: v[first:stop] for k, v in precip.items()}
    bal = np.abs(res["bal"], out=res["bal"])  # in place: no second array of steps x reaches
    max_bal = float("nan") if np.isnan(bal).any() else max(float(bal.max()) if bal.size else 0.0, 0.0)
    # A step's precip of a reach is its gauge's value of that step.
    rain = {cid: precip[chan_db[cid]["hru"]["hru_psta"]] for cid in reaches}
    return RunArrays(res.timestamps, reaches, res["outflow"], res["q_local"], max_bal, rain, areas)


def model_arrays(params_path: Any, data_path: Any, pet: str, areas: Dict[Any, float]) -> RunArrays:
    """The run through the model facade (simulate and its step records), as
    the arrays of an engine run."""
    from ..quellmar_model import QuellmarModel

    model = QuellmarModel(params_path, data_path, pet)
    model.run()
    records, reaches = model.records, list(model.topo_order)
    outflow = [[rec["steps"][cid]["outflow"] for cid in reaches] for rec in records]
    q_local = [[rec["steps"][cid]["q_local"] for cid in reaches] for rec in records]
    max_bal = 0.0
    for rec in records:
        for res in rec["steps"].values():
            bal = abs(res["bal"])
            if bal > max_bal or math.isnan(bal):
                max_bal = bal
    precip = {cid: [rec["steps"][cid]["precip"] for rec in records] for cid in reaches}
    return RunArrays([rec["timestamp"] for rec in records], reaches, outflow, q_local, max_bal, precip, areas)
