"""The ``quellmar`` command: run a basin, or copy the example basin to start from.

::

    quellmar run PARAMS [--data FILE] [--pet {epan,hamon}] [--outlet FILE]
                 [--qj FILE] [--name NAME] [--report FILE] [--quiet]
                 [--plot FILE.png] [--obs OBS.csv] [--netcdf FILE.nc]
                 [--strict] [--debug]
    quellmar calibrate PARAMS --obs OBS.csv --space SPACE.csv [--objective kge] [--at REACH]
                 [--calibration START:END] [--validation START:END] [--budget N]
                 [--algorithm {de,sceua,dds}] [--out DIR]
    quellmar ensemble PARAMS --space SPACE.csv [--n N] [--sampler {lhs,sobol,halton,random}]
                 [--at REACH] [--obs OBS.csv] [--netcdf FILE.nc] [--plot FILE.png]
    quellmar sensitivity PARAMS --space SPACE.csv [--method {sobol,morris}] [--n N] [--at REACH]
                 [--obs OBS.csv --objective kge | --figure {peak,volume}] [--netcdf FILE.nc] [--plot FILE.png]
    quellmar example DIR [--force]
    quellmar --version

``python -m quellmar`` is the same command. Bad input ends the command with
exit status 1 and a one-line message on standard error; no output file is
written or changed then. Values in the tables that look wrong but can be
used are reported as warnings on standard error (``--strict`` makes them
errors). ``--outlet -`` or ``--qj -`` writes that table to standard output;
the run report then goes only to ``--report`` and the summary to standard
error.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import math
import os
import sys
import time
import warnings
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from . import __version__, dataio, writers
from ._engine import QUANTITIES

__all__ = ["main", "summarize", "plot_hydrograph", "copy_example"]

EXAMPLE_BASIN = "birkenbach"
PLOT_INSTALL_HINT = 'pip install ".[plot]"'
#: A progress bar appears only once a run has taken this long (seconds).
PROGRESS_AFTER_S = 0.5
#: Lines of the run report before the first step line.
REPORT_HEADER_LINES = 4
#: The output path that means standard output.
STDOUT = "-"


class UsageError(Exception):
    """A problem with the command line or its files that ends the command with status 1."""


# ---------------------------------------------------------------------------
# Run report and progress
# ---------------------------------------------------------------------------

class _Progress:
    """A one-line progress bar on a terminal, redrawn at most ten times a second."""

    def __init__(self, stream: TextIO, total: int, unit: str = "steps") -> None:
        self.stream = stream
        self.unit = unit
        self.total = max(total, 1)
        self.start = time.monotonic()
        self.last_draw = 0.0
        self.shown = False

    def update(self, done: int) -> None:
        now = time.monotonic()
        if now - self.start < PROGRESS_AFTER_S or now - self.last_draw < 0.1:
            return
        self.last_draw = now
        frac = min(max(done, 0) / self.total, 1.0)
        width = 30
        filled = int(frac * width)
        bar = "#" * filled + "-" * (width - filled)
        text = f"\r[{bar}] {frac:4.0%}  {done}/{self.total} {self.unit}"
        if 0 < done < self.total:
            left = (now - self.start) * (self.total - done) / done
            text += f"  ETA {_duration(left)}"
        self.stream.write(text)
        self.stream.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            self.stream.write("\r" + " " * 79 + "\r")
            self.stream.flush()


def _duration(seconds: float) -> str:
    """A remaining time for the progress bar: ``42 s``, ``3 min 05 s``, ``2 h 07 min``."""
    s = int(seconds + 0.5)
    if s < 60:
        return f"{s} s"
    if s < 3600:
        return f"{s // 60} min {s % 60:02d} s"
    return f"{s // 3600} h {s % 3600 // 60:02d} min"


class _ReportSink:
    """Stands in for ``sys.stdout`` during a run: passes the report on, counts its lines.

    A report reader that goes away (a closed pipe, as with ``| head``) stops
    the report, not the run: the tables are still written.
    """

    def __init__(self, target: Optional[TextIO], progress: Optional[_Progress]) -> None:
        self.target = target
        self.progress = progress
        self.lines = 0
        self.closed_pipe = False

    def write(self, text: str) -> int:
        if self.target is not None:
            try:
                self.target.write(text)
            except BrokenPipeError:
                self.target = None
                self.closed_pipe = True
        if self.progress is not None:
            n = text.count("\n")
            if n:
                self.lines += n
                self.progress.update(self.lines - REPORT_HEADER_LINES)
        return len(text)

    def flush(self) -> None:
        if self.target is not None:
            try:
                self.target.flush()
            except BrokenPipeError:
                self.target = None
                self.closed_pipe = True


# ---------------------------------------------------------------------------
# Summary
# ---------------------------------------------------------------------------

def _reaches_with_own_hru(chan_db: Dict[Any, Any], topo_order: Sequence[Any]) -> List[Any]:
    """The reaches of ``topo_order`` that carry an HRU no earlier reach carries
    (an HRU shared by two reaches counts once in the basin)."""
    seen = set()
    reaches = []
    for cid in topo_order:
        hru = chan_db[cid]["hru"]
        if id(hru) not in seen:
            seen.add(id(hru))
            reaches.append(cid)
    return reaches


def basin_rain_series(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
                      topo_order: Sequence[Any]) -> List[float]:
    """Area-weighted precipitation of the basin per step, mm.

    The basin is the set of HRUs that the routed reaches carry (an HRU shared
    by two reaches counts once).
    """
    reaches = _reaches_with_own_hru(chan_db, topo_order)
    series = []
    for record in records:
        steps = record["steps"]
        volume = 0.0
        area = 0.0
        for cid in reaches:
            res = steps[cid]
            volume += res["precip"] * res["area"]
            area += res["area"]
        series.append(volume / area if area > 0 else 0.0)
    return series


def summarize(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
              topo_order: Sequence[Any]) -> Dict[str, Any]:
    """Figures of a run: steps, reaches, outlet peak and its time, basin rain, largest |bal|."""
    outlet = topo_order[-1] if len(topo_order) else None
    peak = None
    peak_time = None
    max_bal = 0.0
    for record in records:
        steps = record["steps"]
        for res in steps.values():
            bal = abs(res["bal"])
            if bal > max_bal or math.isnan(bal):
                max_bal = bal
        if outlet is not None:
            q = steps[outlet]["outflow"]
            if peak is None or q > peak:
                peak, peak_time = q, record["timestamp"]
    rain = basin_rain_series(records, chan_db, topo_order) if outlet is not None else []
    return {
        "steps": len(records),
        "reaches": len(topo_order),
        "outlet": outlet,
        "peak": peak,
        "peak_time": peak_time,
        "rain_mm": math.fsum(rain),
        "max_abs_bal": max_bal,
    }


def basin_rain_columns(reaches: Sequence[Any], precip: Dict[Any, Sequence[float]], areas: Sequence[float],
                       chan_db: Dict[Any, Any], topo_order: Sequence[Any], steps: int) -> List[float]:
    """:func:`basin_rain_series` from each reach's precipitation series and
    HRU area: the same sums in the same order, per step."""
    import numpy as np

    col = {cid: k for k, cid in enumerate(reaches)}
    picked = _reaches_with_own_hru(chan_db, topo_order)
    volume = np.zeros(steps)
    total = np.zeros(steps)
    for cid in picked:
        area = areas[col[cid]]
        volume += np.asarray(precip[cid][:steps], dtype=np.float64) * area
        total += area
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(total > 0, volume / np.where(total > 0, total, 1.0), 0.0).tolist()


def summarize_columns(timestamps: Sequence[Any], reaches: Sequence[Any], outflow: Any, max_abs_bal: float,
                      rain_mm: float, topo_order: Sequence[Any]) -> Dict[str, Any]:
    """:func:`summarize` from the outflow array of an array-engine run (steps x
    reaches, columns in ``reaches``), the largest |bal| and the basin rain."""
    outlet = topo_order[-1] if len(topo_order) else None
    peak = None
    peak_time = None
    if outlet is not None:
        for ts, q in zip(timestamps, outflow[:, list(reaches).index(outlet)].tolist()):
            if peak is None or q > peak:
                peak, peak_time = q, ts
    return {
        "steps": len(timestamps),
        "reaches": len(topo_order),
        "outlet": outlet,
        "peak": peak,
        "peak_time": peak_time,
        "rain_mm": rain_mm,
        "max_abs_bal": max_abs_bal,
    }


def _summary_line(s: Dict[str, Any], wall: float, outputs: Sequence[str]) -> str:
    parts = [f"{s['steps']} steps", f"{s['reaches']} reaches"]
    if s["peak"] is not None:
        when = writers.time_text(s["peak_time"])
        parts.append(f"outlet {s['outlet']} peak {s['peak']:.3f} m3/s at {when}")
    parts.append(f"basin rain {s['rain_mm']:.1f} mm")
    parts.append(f"max |bal| {s['max_abs_bal']:.2e} mm")
    if "budget_residual" in s:
        parts.append(f"budget residual {s['budget_residual']:.3g} m3")
    parts.append(f"{wall:.2f} s")
    line = "quellmar: " + ", ".join(parts)
    if outputs:
        line += "; wrote " + ", ".join(outputs)
    return line


def _metrics_line(reach: Any, sim: Sequence[float], observed: Any) -> str:
    """One summary line of the fit at an observed reach."""
    import numpy as np

    from . import metrics

    obs = observed.series(reach)
    n = observed.count(reach)
    head = f"quellmar: observed {reach}: {n} of {len(obs)} steps"
    if n == 0:
        return head + ", no metrics"
    m = metrics.evaluate(np.asarray(sim, dtype=np.float64), obs)
    return (head + f", NSE {m['nse']:.3f}, log-NSE {m['log_nse']:.3f}, KGE {m['kge']:.3f} "
            f"(r {m['r']:.3f}, alpha {m['alpha']:.3f}, beta {m['beta']:.3f}), KGE' {m['kge_prime']:.3f}, "
            f"PBIAS {m['pbias']:.1f} %, RMSE {m['rmse']:.3f} m3/s, MAE {m['mae']:.3f} m3/s, "
            f"peak error {m['peak_error']:+.3f} m3/s, peak time error {m['peak_time_error']:+.0f} h, "
            f"volume error {m['volume_error']:+.4g} m3")


# ---------------------------------------------------------------------------
# Plot
# ---------------------------------------------------------------------------

def matplotlib_available() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def plot_hydrograph(records: Sequence[Dict[str, Any]], chan_db: Dict[Any, Any],
                    topo_order: Sequence[Any], path: Any, title: str = "") -> None:
    """Draw the reach outflows over time and the basin rain as bars from the top.

    The outlet (last reach of ``topo_order``) is drawn bold, the upstream
    reaches thin. Needs matplotlib (``pip install ".[plot]"``); the image
    format follows the file extension (PNG for ``.png``).
    """
    times = [r["timestamp"] for r in records]
    rain = basin_rain_series(records, chan_db, topo_order)
    flows = {cid: [r["steps"][cid]["outflow"] for r in records] for cid in topo_order}
    draw_hydrograph(times, flows, rain, chan_db, topo_order, path, title)


def draw_hydrograph(times: Sequence[Any], flows: Dict[Any, Sequence[float]], rain: Sequence[float],
                    chan_db: Dict[Any, Any], topo_order: Sequence[Any], path: Any, title: str = "",
                    outputs: Optional[writers.OutputSet] = None, observed: Any = None) -> None:
    """:func:`plot_hydrograph` from the series themselves: the outflow of every
    reach by id, m³/s, and the basin rain, mm per hour, per step. With
    ``outputs`` the image is staged in that set of outputs; ``observed`` (a
    :class:`quellmar.io.observed.Observed`) adds each observed series as
    dots in the colour of its reach."""
    from matplotlib.figure import Figure  # deferred: an optional dependency
    import matplotlib.dates as mdates

    rain = list(rain)
    fig = Figure(figsize=(12, 5.5), dpi=110)
    ax = fig.add_subplot(1, 1, 1)
    outlet = topo_order[-1]
    upstream = [cid for cid in topo_order if cid != outlet]
    # Line colours that stay apart from the blue of the rain bars.
    palette = ["tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown",
               "tab:pink", "tab:olive", "tab:cyan", "tab:gray"]
    top = 0.0
    for k, cid in enumerate(upstream):
        q = list(flows[cid])
        top = max([top] + q)
        ax.plot(times, q, linewidth=1.0, alpha=0.9, color=palette[k % len(palette)],
                label=f"{cid} {chan_db[cid]['name']}")
    q_out = list(flows[outlet])
    top = max([top] + q_out)
    ax.plot(times, q_out, color="black", linewidth=2.2,
            label=f"{outlet} {chan_db[outlet]['name']} (outlet)")
    if observed is not None:
        colour = {cid: palette[k % len(palette)] for k, cid in enumerate(upstream)}
        colour[outlet] = "black"
        for cid in observed.reaches:
            q_obs = observed.series(cid)
            if q_obs.size and (q_obs == q_obs).any():
                top = max(top, float(q_obs[q_obs == q_obs].max()))
            # Open dots with a white face, drawn over the lines, so that they
            # show where they sit on the simulated line of their reach.
            ax.plot(times, q_obs, linestyle="none", marker="o", markersize=3.0, markeredgewidth=0.8,
                    markerfacecolor="white", color=colour.get(cid, "tab:red"), zorder=3,
                    label=f"{cid} observed")
    ax.set_ylabel("outflow (m³/s)")
    # A step labelled t: the rain of the hour starting at t, the outflow at its end.
    ax.set_xlabel("time t: rain of the hour from t, outflow at the end of that hour")
    ax.set_ylim(0.0, top * 1.6 if top > 0 else 1.0)
    ax.grid(True, alpha=0.3)
    locator = mdates.AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    if times:
        ax.set_xlim(times[0], times[-1])

    bars = ax.twinx()
    bars.bar(times, rain, width=1.0 / 24.0, align="edge", color="#3b75c4", alpha=0.45,
             label="basin rain (area-weighted)")
    rain_top = max(rain + [0.0])
    bars.set_ylim(rain_top * 3.0 if rain_top > 0 else 1.0, 0.0)
    bars.set_ylabel("basin rain (mm/h)")
    handles, labels = ax.get_legend_handles_labels()
    h2, l2 = bars.get_legend_handles_labels()
    ax.legend(handles + h2, labels + l2, loc="upper left", bbox_to_anchor=(1.08, 1.0),
              fontsize="small", frameon=False)
    if title:
        ax.set_title(title)
    fig.subplots_adjust(left=0.06, right=0.74, top=0.92, bottom=0.1)
    fmt = os.path.splitext(os.fspath(path))[1].lstrip(".").lower() or "png"
    if outputs is not None:
        with outputs.file(path, binary=True) as fh:
            fig.savefig(fh, format=fmt)
        return
    with writers.atomic_output(path, binary=True) as fh:
        fig.savefig(fh, format=fmt)


# ---------------------------------------------------------------------------
# Commands
# ---------------------------------------------------------------------------

def _check_folder(path: Optional[str], what: str) -> None:
    if path is None or path == STDOUT:
        return
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"the folder for {what} {path!r} does not exist: {folder}")
    if os.path.isdir(path):
        raise UsageError(f"{what} {path!r} is a folder")


def _one_line(text: str) -> str:
    return " ".join(str(text).split())


def _where_it_stopped(exc: BaseException, steps: Optional[int]) -> str:
    """`` at reach R3 (Linden), step 12 of 744 (2024-05-01 11:00)`` from the
    context a failed run attaches to its exception; empty without one."""
    ctx = getattr(exc, "quellmar_context", None)
    if not isinstance(ctx, dict) or not isinstance(ctx.get("step"), int):
        return ""
    text = " at"
    reach = ctx.get("reach")
    if reach is not None:
        text += f" reach {reach}"
        name = ctx.get("name")
        if isinstance(name, str) and name:
            text += f" ({name})"
        text += ","
    text += f" step {ctx['step'] + 1}"
    if steps:
        text += f" of {steps}"
    if ctx.get("time") is not None:
        text += f" ({writers.time_text(ctx['time'])})"
    return text


def _model_error(exc: BaseException, steps: Optional[int] = None) -> str:
    """A one-line text for an error raised by the model while it ran: where
    it stopped (reach, step and time), then the error as raised."""
    if isinstance(exc, KeyError) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        key = exc.args[0]
        text = key if any(ch.isspace() for ch in key) else f"missing field {key!r}"
    else:
        text = str(exc) or type(exc).__name__
    return f"the run stopped{_where_it_stopped(exc, steps)}: {type(exc).__name__}: {text}"


def _load(args: argparse.Namespace, err: TextIO):
    """Read and cross-check both tables; warnings go to ``err`` (errors with --strict)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", dataio.TableWarning)
        try:
            loaded = dataio.load_basin(args.params, args.data)
        except FileNotFoundError as exc:
            default = dataio.default_data_path(args.params)
            if args.data is None and exc.filename == default:
                raise UsageError(
                    f"forcing table not found: {default} (looked for beside the parameter "
                    f"table); name the forcing table with --data FILE"
                ) from exc
            raise
    seen = set()
    for w in caught:
        if not issubclass(w.category, dataio.TableWarning):
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
            continue
        text = _one_line(w.message)
        if text in seen:
            continue
        seen.add(text)
        if args.strict:
            raise UsageError(f"{text} (a warning, made an error by --strict)")
        err.write(f"quellmar: warning: {text}\n")
    return loaded


class _RunResult:
    """What a run gives the command: the tables as rows of floats, the figures
    of the summary and the series of the plot."""

    def __init__(self, timestamps, reaches, outflow, qj, stats, flows, rain) -> None:
        self.timestamps = timestamps
        self.reaches = reaches
        self.outflow = outflow  # steps x reaches: rows of the outlet table
        self.qj = qj            # steps x reaches: rows of the interval-runoff table
        self.stats = stats
        self.flows = flows      # reach id -> outflow series, for the plot (made on demand)
        self.rain = rain        # () -> basin rain per step, for the plot


def _run_engine(args: argparse.Namespace, params, held: list, report: bool,
                outputs: Optional[writers.OutputSet] = None, keep_forcing: bool = False) -> Optional[_RunResult]:
    """The run through the array engine (the same numbers and report as simulate,
    with memory for the arrays it keeps only); None when the engine cannot take
    this input, which then runs through the model facade.

    ``held`` is a list whose one item is the forcing. Unless ``keep_forcing``,
    the list is emptied once the engine has its copy, so that the series the
    rest of the command does not read can go."""
    try:
        import numpy as np

        from . import fast
    except ImportError:
        return None
    g, _hrus, chan_db, topo_order = params
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = held[0]
    reaches = list(topo_order)
    # Every reach's HRU area, km2: the field is read and never written by a run,
    # so the result's `area` of every step is this value.
    areas = [chan_db[cid]["hru"]["hru_area"] for cid in reaches]
    if not all(type(a) is float for a in areas):
        return None
    state_in = getattr(args, "state_in", None)
    state_out = getattr(args, "state_out", None)
    try:
        basin = fast._prepare((g, chan_db, topo_order, precip, timestamps, tmax, tmin, args.pet, source,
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
            from .io.state import load_state

            state = load_state(state_in, basin)
            if state.step >= basin.n_steps:
                raise UsageError(f"the state in {state_in} belongs to "
                                 f"{writers.time_text(state.time)}, the last row of the forcing: nothing to run")
        res = basin.run(("outflow", "q_local", "bal"), report=report, state=state)
        if state_out:
            from .io.state import save_state

            save_state(state_out, res.state, outputs)
    except fast.FastPathError:
        if state_in or state_out:
            raise UsageError("--state-in and --state-out need the array engine, which cannot take this input")
        return None
    timestamps = res.timestamps
    if state is not None:
        # The steps run: from the forcing row after the state's time.
        first = state.step
        precip = {k: v[first:] for k, v in precip.items()}
    outflow = res["outflow"]
    # Interval runoff as a flow, as the writer forms it per value:
    # (q_local x area) x 0.27778, computed in place.
    qj = res["q_local"]
    qj *= np.array(areas)
    qj *= writers.MMH_KM2_TO_CMS
    # The basin rain from the gauges' series: a step's precip of a reach is
    # its gauge's value of that step.
    rain_cols = {cid: precip[chan_db[cid]["hru"]["hru_psta"]] for cid in reaches}

    def rain() -> List[float]:
        return basin_rain_columns(reaches, rain_cols, areas, chan_db, topo_order, len(timestamps))

    bal = np.abs(res["bal"], out=res["bal"])  # in place: no second array of steps x reaches
    max_bal = float("nan") if np.isnan(bal).any() else max(float(bal.max()) if bal.size else 0.0, 0.0)
    del bal, res
    stats = summarize_columns(timestamps, reaches, outflow, max_bal, math.fsum(rain()) if reaches else 0.0,
                              topo_order)
    flows = {cid: outflow[:, k] for k, cid in enumerate(reaches)}
    return _RunResult(timestamps, reaches, outflow, qj, stats, flows, rain)


def _engine_available() -> bool:
    return importlib.util.find_spec("numpy") is not None


def _run_model(args: argparse.Namespace) -> _RunResult:
    """The run through the model facade (simulate and its step records)."""
    from .quellmar_model import QuellmarModel

    model = QuellmarModel(args.params, args.data, args.pet)
    model.run()
    records, order = model.records, list(model.topo_order)
    outflow = [[rec["steps"][cid]["outflow"] for cid in order] for rec in records]
    qj = [[rec["steps"][cid]["q_local"] * rec["steps"][cid]["area"] * writers.MMH_KM2_TO_CMS for cid in order]
          for rec in records]
    stats = summarize(records, model.chan_db, model.topo_order)
    flows = {cid: [rec["steps"][cid]["outflow"] for rec in records] for cid in order}
    return _RunResult([rec["timestamp"] for rec in records], order, outflow, qj, stats, flows,
                      lambda: basin_rain_series(records, model.chan_db, model.topo_order))


def _cmd_run(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    started = time.monotonic()
    _check_folder(args.outlet, "the outlet table")
    _check_folder(args.qj, "the interval-runoff table")
    _check_folder(args.report, "the run report")
    _check_folder(args.plot, "the plot")
    _check_folder(args.state_out, "the state file")
    _check_folder(args.netcdf, "the NetCDF file")
    _check_folder(args.budget, "the budget table")
    if STDOUT in (args.report, args.plot, args.state_out, args.netcdf, args.budget):
        raise UsageError("only --outlet and --qj can be written to standard output ('-')")
    if args.netcdf:
        missing = [m for m in ("numpy", "xarray", "h5netcdf") if importlib.util.find_spec(m) is None]
        if missing:
            raise UsageError(f"--netcdf needs {', '.join(missing)}; install it with: pip install \".[workflows]\"")
    options = [("--outlet", args.outlet), ("--qj", args.qj), ("--report", args.report), ("--plot", args.plot),
               ("--state-out", args.state_out), ("--netcdf", args.netcdf), ("--budget", args.budget)]
    seen: Dict[str, str] = {}
    for option, p in options:
        if not p:
            continue
        key = p if p == STDOUT else os.path.abspath(p)
        if key in seen:
            where = "standard output" if p == STDOUT else p
            raise UsageError(f"{seen[key]} and {option} would both be written to {where}")
        seen[key] = option
    if args.plot and not matplotlib_available():
        raise UsageError(f"--plot needs matplotlib; install it with: {PLOT_INSTALL_HINT}")
    if args.obs and importlib.util.find_spec("numpy") is None:
        raise UsageError('--obs needs NumPy; install it with: pip install ".[fast]"')
    # A table on standard output keeps standard output for the table alone.
    to_stdout = STDOUT in (args.outlet, args.qj)
    summary_out = err if to_stdout else out

    # Read and cross-check both tables first: a broken table is reported with
    # its file, line and column before anything runs.
    params, forcing = _load(args, err)
    observed = None
    if args.obs:
        from .io.observed import load_observed

        observed = load_observed(args.obs, forcing[0], params[3])
    try:
        from . import quellmar_model  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the model is not available in this installation ({exc})") from exc

    steps = len(forcing[0])
    if (args.state_in or args.state_out or args.budget) and not _engine_available():
        raise UsageError('--state-in and --state-out need NumPy: pip install ".[fast]"')
    progress = None
    report_to_terminal = (args.report is None and not args.quiet and not to_stdout
                          and _isatty(out))
    if _isatty(err) and not report_to_terminal:
        progress = _Progress(err, steps)
    # Every file of the run is written beside its target and put in place
    # only when all are complete: a failed or interrupted run changes none.
    with writers.OutputSet() as outputs, contextlib.ExitStack() as stack:
        if args.report:
            target: Optional[TextIO] = stack.enter_context(outputs.file(args.report))
        elif args.quiet or to_stdout:
            target = None
        else:
            target = out
        sink = _ReportSink(target, progress)
        try:
            with contextlib.redirect_stdout(sink), warnings.catch_warnings():  # type: ignore[type-var]
                # The model reads the tables again: their warnings were shown.
                warnings.simplefilter("ignore", dataio.TableWarning)
                # Without --budget, nothing after the run reads the whole forcing:
                # `held` alone keeps it, until the engine has its copy.
                held = [forcing]
                if not args.budget:
                    del forcing
                run = _run_engine(args, params, held, report=target is not None or progress is not None,
                                  outputs=outputs, keep_forcing=bool(args.budget))
                del held
                if run is None:
                    run = _run_model(args)
        except (UsageError, dataio.TableError, FileNotFoundError):
            raise  # a state file that cannot be used: its own message
        except Exception as exc:  # noqa: BLE001 - any failure of the run is one line
            if args.debug:
                raise
            raise UsageError(_model_error(exc, steps)) from exc
        finally:
            if progress is not None:
                progress.close()
        stack.close()  # the report file is complete

        # Without --name each table is named after its file, extension dropped.
        tables = ((args.outlet, run.outflow, "outlet"), (args.qj, run.qj, "QJ"))
        for path, rows, _ in tables:
            if path != STDOUT:
                writers.write_columns_csv(path, run.timestamps, run.reaches, rows,
                                          args.name or writers.sim_name_for(path), outputs)
        if args.plot:
            g = params[0]
            basin = g.get("basin") if isinstance(g, dict) else None
            if not isinstance(basin, str) or not basin:
                basin = os.path.splitext(os.path.basename(args.params))[0]
            title = args.name or basin
            draw_hydrograph(run.timestamps, run.flows, run.rain(), params[2], params[3], args.plot,
                            title=f"{title}: hourly outflow and basin rain", outputs=outputs,
                            observed=observed)
        if args.netcdf:
            _write_run_netcdf(args, params, run, observed, outputs)
        if args.budget:
            from .analysis.budget import budget_of_tables

            water = budget_of_tables(params, forcing, args.pet, args.state_in)
            water.write_csv(args.budget, outputs)
            for text in water.warnings:
                err.write(f"quellmar: warning: {text}\n")
    # A table on standard output last: a reader that stops early (`| head`)
    # costs no table written to a file.
    for path, rows, default in tables:
        if path == STDOUT:
            writers.write_columns_csv(out, run.timestamps, run.reaches, rows, args.name or default)
    written = ["standard output" if p == STDOUT else p for p in (args.outlet, args.qj)]
    if args.plot:
        written.append(args.plot)
    if args.netcdf:
        written.append(args.netcdf)
    if args.report:
        written.append(args.report)
    if args.state_out:
        written.append(args.state_out)
    if args.budget:
        written.append(args.budget)
        run.stats["budget_residual"] = water.basin["residual"]
    line = _summary_line(run.stats, time.monotonic() - started, written) + "\n"
    if observed is not None:
        line += "".join(_metrics_line(cid, run.flows[cid], observed) + "\n" for cid in observed.reaches)
    try:
        summary_out.write(line)
        summary_out.flush()
    except BrokenPipeError:
        sink.closed_pipe = True
    if sink.closed_pipe:
        raise BrokenPipeError(32, "the reader of standard output went away")
    return 0


def _write_run_netcdf(args: argparse.Namespace, params, run: _RunResult, observed, outputs) -> None:
    """The run's outflow and interval runoff (and the observed series) as a NetCDF file."""
    import numpy as np

    from .io import results

    arrays = {"outflow": np.asarray(run.outflow, dtype=np.float64).reshape(len(run.timestamps), len(run.reaches)),
              "interval_runoff": np.asarray(run.qj, dtype=np.float64).reshape(len(run.timestamps),
                                                                             len(run.reaches))}
    ds = results.result_to_xarray(run.reaches, run.timestamps, arrays,
                                  {"title": args.name or os.path.splitext(os.path.basename(args.params))[0],
                                   "parameter_table": os.path.basename(args.params)})
    ds["interval_runoff"].attrs.update(units="m3 s-1", long_name="runoff of the reach's own HRU as the mean "
                                                                 "flow of the hour (the QJ table)")
    if observed is not None:
        ds["observed_outflow"] = (("time", "obs_reach"), observed.values,
                                  {"units": "m3 s-1", "long_name": "observed outflow, NaN where missing",
                                   "source_file": os.path.basename(observed.path)})
        ds = ds.assign_coords(obs_reach=("obs_reach", [str(r) for r in observed.reaches]))
    results.write_netcdf(ds, args.netcdf, outputs)


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, ValueError):
        return False


def example_files(basin: str = EXAMPLE_BASIN) -> List[Tuple[str, bytes]]:
    """The files of a shipped example basin, as (name, content) pairs."""
    from importlib.resources import files

    folder = files("quellmar") / "examples" / basin
    out = []
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        if entry.is_file() and not entry.name.startswith((".", "__")):
            out.append((entry.name, entry.read_bytes()))
    return out


def copy_example(dest: Any, force: bool = False, basin: str = EXAMPLE_BASIN) -> List[str]:
    """Copy the example basin into the folder ``dest`` (created when missing).

    Files already there with the example's content are left as they are, so
    copying twice is harmless; a file that differs (an edited copy) is not
    overwritten unless ``force``. Returns the paths of the example's files.
    """
    dest = os.fspath(dest)
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise UsageError(f"{dest!r} exists and is not a folder")
    files = example_files(basin)
    targets = [os.path.join(dest, name) for name, _ in files]

    def differs(target: str, content: bytes) -> bool:
        with open(target, "rb") as fh:
            return fh.read() != content

    clash = [t for (_, c), t in zip(files, targets) if os.path.exists(t) and differs(t, c)]
    if clash and not force:
        raise UsageError(
            f"{clash[0]!r} already exists; choose another folder or add --force to overwrite"
        )
    os.makedirs(dest, exist_ok=True)
    for (name, content), target in zip(files, targets):
        with writers.atomic_output(target, binary=True) as fh:
            fh.write(content)
    return targets


def _cmd_example(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    written = copy_example(args.dir, force=args.force)
    params = os.path.join(args.dir, "params.csv")
    out.write(
        f"copied the example basin '{EXAMPLE_BASIN}' to {args.dir}: "
        + ", ".join(os.path.basename(p) for p in written)
        + f"\nrun it with: quellmar run {params}\n"
    )
    return 0


class _CountProgress:
    """A progress bar over evaluations or tasks, on a terminal only."""

    def __init__(self, stream: TextIO, what: str) -> None:
        self.stream = stream
        self.what = what
        self.bar: Optional[_Progress] = None

    def __call__(self, done: int, total: int) -> None:
        if not _isatty(self.stream):
            return
        if self.bar is None:
            self.bar = _Progress(self.stream, total, self.what)
        self.bar.total = max(total, 1)
        self.bar.update(done)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _workflow_needs(*modules: str) -> None:
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        raise UsageError(f"this command needs {', '.join(missing)}; install it with: pip install \".[workflows]\"")


@contextlib.contextmanager
def _warnings_as_lines(err: TextIO):
    """Warnings raised in the block (the tables', a sampler's) written to
    ``err`` as one ``quellmar: warning:`` line each, once per text."""
    with warnings.catch_warnings(record=True) as caught:  # the filters in force decide what is shown
        try:
            yield
        finally:
            seen = set()
            for w in caught:
                text = _one_line(w.message)
                if text not in seen:
                    seen.add(text)
                    err.write(f"quellmar: warning: {text}\n")


def _cmd_calibrate(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    _workflow_needs("numpy", "scipy", "matplotlib", *(("spotpy",) if args.algorithm != "de" else ()))
    from .workflows import calibrate as cal

    started = time.monotonic()
    progress = _CountProgress(err, "evaluations")
    try:
        with _warnings_as_lines(err):
            result = cal.calibrate(args.params, args.obs, args.space, objective=args.objective, at=args.at,
                                   calibration=args.calibration, validation=args.validation,
                                   budget=args.budget, algorithm=args.algorithm, seed=args.seed, out=args.out,
                                   data=args.data, pet=args.pet, progress=progress, **_cluster_of(args))
    except ValueError as exc:
        if isinstance(exc, dataio.TableError):
            raise
        raise UsageError(str(exc)) from exc
    finally:
        progress.close()
    out.write(f"quellmar: calibrated {len(result.space)} parameters at {result.reach} with {result.algorithm}, "
              f"{len(result.trace)} evaluations, {time.monotonic() - started:.2f} s: best {result.objective_name} "
              f"{result.objective:.4f}\n")
    for name, value in result.best.items():
        out.write(f"  {name} = {value:.6g}\n")
    for period, m in result.metrics.items():
        a, b = result.periods[period]
        out.write(f"  {period} {writers.time_text(result.timestamps[a])} to "
                  f"{writers.time_text(result.timestamps[b - 1])}: KGE {m['kge']:.3f}, NSE {m['nse']:.3f}, "
                  f"PBIAS {m['pbias']:.1f} %, peak error {m['peak_error']:+.3f} m3/s\n")
    if args.out:
        names = ("params.csv", "trace.csv", "metrics.csv", "convergence.png", "hydrograph.png")
        out.write(f"  wrote {', '.join(os.path.join(args.out, n) for n in names)}\n")
        # The calibrated table has no forcing table beside it: say which one it runs on.
        data = args.data if args.data is not None else dataio.default_data_path(args.params)
        if not os.path.isabs(args.params):
            try:
                data = os.path.relpath(data)
            except ValueError:  # another drive
                pass
        out.write(f"  run it with: quellmar run {os.path.join(args.out, 'params.csv')} --data {data}\n")
    return 0


def _write_dataset(ds, netcdf: str, plot: Optional[str], draw) -> None:
    from .io import results

    with writers.OutputSet() as outputs:
        results.write_netcdf(ds, netcdf, outputs)
        if plot:
            draw(outputs)


def _many_runs(args: argparse.Namespace, err: TextIO, workflow, **options):
    """An ensemble or a sensitivity run of the command's basin and space: output
    folders checked first, progress over members (or cluster tasks), a
    workflow's ValueError reported as the command's one-line error."""
    for path, what in ((args.netcdf, "the NetCDF file"), (args.plot, "the plot")):
        _check_folder(path, what)
    where = _cluster_of(args)
    progress = _CountProgress(err, "tasks" if where["workers"] or where["scheduler"] else "members")
    try:
        with _warnings_as_lines(err):
            return workflow(args.params, args.space, data=args.data, pet=args.pet, progress=progress,
                            **options, **where)
    except ValueError as exc:
        if isinstance(exc, dataio.TableError):
            raise
        raise UsageError(str(exc)) from exc
    finally:
        progress.close()


def _cmd_ensemble(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    _workflow_needs("numpy", "scipy", "xarray", "h5netcdf", *(("matplotlib",) if args.plot else ()))
    from . import plot as figures
    from .workflows import ensemble as ens

    started = time.monotonic()
    ds = _many_runs(args, err, ens.ensemble, n=args.n, sampler=args.sampler, seed=args.seed,
                    reaches=args.at or None, obs=args.obs, quantities=("outflow", *(args.quantity or ())))
    import numpy as np

    reach = str(ds["reach"].values[0])

    def draw(outputs):
        obs = ds["observed_outflow"].sel(reach=reach).values if "observed_outflow" in ds else None
        figures.ensemble_band(_times_of(args), ds["outflow"].sel(reach=reach).values,
                              args.plot, outputs, observed=obs, reach=reach)

    _write_dataset(ds, args.netcdf, args.plot, draw)
    peaks = ds["outflow"].sel(reach=reach).max("time").values
    out.write(f"quellmar: ensemble of {ds.sizes['member']} members ({args.sampler}), {ds.sizes['time']} steps, "
              f"{time.monotonic() - started:.2f} s: peak at {reach} {np.percentile(peaks, 5):.3f} to "
              f"{np.percentile(peaks, 95):.3f} m3/s (5-95 %); wrote {args.netcdf}"
              + (f", {args.plot}" if args.plot else "") + "\n")
    return 0


def _times_of(args: argparse.Namespace):
    from .workflows.common import Loaded

    return Loaded(args.params, args.data, args.pet).timestamps


def _cmd_sensitivity(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    _workflow_needs("numpy", "SALib", "xarray", "h5netcdf", *(("matplotlib",) if args.plot else ()))
    from . import plot as figures
    from .workflows import ensemble as ens

    started = time.monotonic()
    ds = _many_runs(args, err, ens.sensitivity, method=args.method, n=args.n, seed=args.seed, reach=args.at,
                    obs=args.obs, objective=args.objective, figure=args.figure)
    names = [str(v) for v in ds["parameter"].values]
    keys = ("S1", "ST") if args.method == "sobol" else ("mu_star", "sigma")

    def draw(outputs):
        errors = {k: ds[f"{k}_conf"].values for k in keys if f"{k}_conf" in ds}
        unit = ("share of the variance" if args.method == "sobol" else
                f"change of {ds.attrs['figure']}, bound to bound")
        figures.sensitivity_bars(names, {k: ds[k].values for k in keys}, args.plot, outputs, errors=errors,
                                 title=f"{args.method} indices of {ds.attrs['figure']} at "
                                       f"{ds['reach'].values[0]} ({ds.sizes['member']} runs)", ylabel=unit)

    _write_dataset(ds, args.netcdf, args.plot, draw)
    out.write(f"quellmar: {args.method} sensitivity of {ds.attrs['figure']} at {ds['reach'].values[0]}, "
              f"{ds.sizes['member']} runs, {time.monotonic() - started:.2f} s; wrote {args.netcdf}"
              + (f", {args.plot}" if args.plot else "") + "\n")
    for k, name in enumerate(names):
        # Each index with the half-width of its 95 % confidence interval, where the method gives one.
        parts = []
        for key in keys:
            conf = f" +/- {ds[key + '_conf'].values[k]:.3f}" if key + "_conf" in ds else ""
            parts.append(f"{key} {ds[key].values[k]:.3f}{conf}")
        out.write(f"  {name}: " + ", ".join(parts) + "\n")
    return 0


def _cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def _cluster_of(args: argparse.Namespace) -> Dict[str, Any]:
    """The --workers and --scheduler of a many-run command, checked. Without
    either, a local cluster of one worker per core, where there is more than
    one core and Dask is installed (otherwise this process: the same bits)."""
    if args.workers and args.scheduler:
        raise UsageError("give --workers (a local Dask cluster) or --scheduler (a running one), not both")
    workers = args.workers
    if workers is None:
        workers = 0
        if not args.scheduler and _cores() > 1 and all(importlib.util.find_spec(m) for m in ("dask", "distributed")):
            workers = _cores()
    if workers or args.scheduler:
        _workflow_needs("dask", "distributed")
    return {"workers": workers, "scheduler": args.scheduler}


def _worker_count(text: str) -> int:
    if text.strip().lower() == "auto":
        return _cores()
    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of workers (0 or more, or auto)")
    return n


def _add_many_run_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--data", metavar="FILE",
                   help=f"forcing table (default: {dataio.DEFAULT_DATA_NAME} beside PARAMS)")
    p.add_argument("--pet", choices=["epan", "hamon"], default="epan",
                   help="potential evapotranspiration method (default: epan)")
    p.add_argument("--seed", type=int, default=1, help="seed of the random numbers (default: 1)")
    p.add_argument("--workers", type=_worker_count, default=None, metavar="N",
                   help="run the members on a local Dask cluster of N single-threaded worker processes; "
                        "default ('auto'): one per core; 0: in this process, on one core, which starts "
                        "quicker for small jobs")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the members on the running Dask cluster whose scheduler is at ADDRESS "
                        "(such as tcp://10.0.0.5:8786)")
    p.add_argument("--debug", action="store_true",
                   help="show the Python traceback of a failure instead of one line")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quellmar",
        description="Hourly rainfall-runoff and channel-routing model of a river basin.",
    )
    parser.add_argument("--version", action="version", version=f"quellmar {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    run = sub.add_parser(
        "run", help="run a basin and write its outlet and interval-runoff tables",
        description="Run a basin: read its parameter and forcing tables, simulate every hour, "
                    "write the outlet table and the interval-runoff table.",
    )
    run.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")
    run.add_argument("--data", metavar="FILE",
                     help=f"forcing table (default: {dataio.DEFAULT_DATA_NAME} beside PARAMS)")
    run.add_argument("--pet", choices=["epan", "hamon"], default="epan",
                     help="potential evapotranspiration method (default: epan)")
    run.add_argument("--outlet", metavar="FILE", default="outlet.csv",
                     help="outlet table: outflow of every reach, m3/s (default: outlet.csv; "
                          "'-' for standard output)")
    run.add_argument("--qj", metavar="FILE", default="QJ.csv",
                     help="interval-runoff table: local runoff of every reach, m3/s "
                          "(default: QJ.csv; '-' for standard output)")
    run.add_argument("--name", metavar="NAME",
                     help="simulation name in the table headers (default: each table's file name)")
    run.add_argument("--report", metavar="FILE",
                     help="write the per-step run report to FILE instead of standard output")
    run.add_argument("--quiet", action="store_true", help="do not print the per-step run report")
    run.add_argument("--plot", metavar="FILE.png",
                     help=f"draw a hydrograph (needs matplotlib: {PLOT_INSTALL_HINT})")
    run.add_argument("--state-in", metavar="FILE",
                     help="start from a saved state: the run begins at the forcing row one hour after "
                          "the state's time")
    run.add_argument("--state-out", metavar="FILE",
                     help="save the basin's state at the end of the run (for a later --state-in)")
    run.add_argument("--obs", metavar="OBS.csv",
                     help="observed-discharge table: adds the fit at every observed reach to the "
                          "summary and the observed series to --plot")
    run.add_argument("--netcdf", metavar="FILE.nc",
                     help="also write the outflow and interval runoff of every reach as a NetCDF-4 file "
                          '(needs xarray and h5netcdf: pip install ".[workflows]")')
    run.add_argument("--budget", metavar="FILE",
                     help="write the run's water budget per reach (CSV, m3) and show the basin residual")
    run.add_argument("--strict", action="store_true",
                     help="treat warnings about the tables as errors")
    run.add_argument("--debug", action="store_true",
                     help="show the Python traceback of a failure instead of one line")
    run.set_defaults(handler=_cmd_run)

    from .metrics import METRICS

    cal = sub.add_parser(
        "calibrate", help="calibrate parameters against observed discharge",
        description="Search the parameters of a parameter-space table for the best fit of the outflow at "
                    "a reach to observed discharge; write the calibrated parameter table, the trace of "
                    "every evaluation, a convergence plot and the hydrographs of both periods.",
    )
    cal.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")
    cal.add_argument("--obs", metavar="OBS.csv", required=True, help="observed-discharge table")
    cal.add_argument("--space", metavar="SPACE.csv", required=True, help="parameter-space table")
    cal.add_argument("--objective", choices=list(METRICS), default="kge", help="what to optimise (default: kge)")
    cal.add_argument("--at", metavar="REACH",
                     help="reach to calibrate at (default: the only observed reach, or the outlet)")
    cal.add_argument("--calibration", metavar="START:END", help="calibration period (default: all of the forcing)")
    cal.add_argument("--validation", metavar="START:END", help="validation period (default: none)")
    cal.add_argument("--budget", type=int, default=1000, metavar="N", help="evaluations at most (default: 1000)")
    cal.add_argument("--algorithm", choices=["de", "sceua", "dds"], default="de",
                     help="de: scipy's differential evolution (default); sceua, dds: spotpy's")
    cal.add_argument("--out", metavar="DIR", help="folder for the outputs")
    _add_many_run_options(cal)
    cal.set_defaults(handler=_cmd_calibrate)

    en = sub.add_parser(
        "ensemble", help="run an ensemble sampled from a parameter space",
        description="Sample the parameter-space table, run every member and write the outflow (and the "
                    "chosen further quantities) at the chosen reaches (member x time x reach, parameters as "
                    "member coordinates) to NetCDF.",
    )
    en.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")
    en.add_argument("--space", metavar="SPACE.csv", required=True, help="parameter-space table")
    en.add_argument("--n", type=int, default=100, metavar="N", help="members (default: 100)")
    en.add_argument("--sampler", choices=["lhs", "sobol", "halton", "random"], default="lhs",
                    help="scipy.stats.qmc sampler (default: lhs)")
    en.add_argument("--at", metavar="REACH", action="append",
                    help="reach whose outflow is kept (repeatable; default: the outlet)")
    en.add_argument("--quantity", metavar="Q", action="append", choices=list(QUANTITIES),
                    help="a reach result kept besides the outflow (repeatable): one of " + ", ".join(QUANTITIES))
    en.add_argument("--obs", metavar="OBS.csv", help="observed discharge, kept beside the ensemble and plotted")
    en.add_argument("--netcdf", metavar="FILE.nc", default="ensemble.nc", help="output (default: ensemble.nc)")
    en.add_argument("--plot", metavar="FILE.png", help="draw the ensemble band at the first reach")
    _add_many_run_options(en)
    en.set_defaults(handler=_cmd_ensemble)

    se = sub.add_parser(
        "sensitivity", help="Sobol' or Morris sensitivity of a fit or a flow figure",
        description="Sensitivity indices (SALib) of a per-run figure at a reach: a metric against observed "
                    "discharge (--obs) or the outflow's peak or volume.",
    )
    se.add_argument("params", metavar="PARAMS", help="parameter table (CSV)")
    se.add_argument("--space", metavar="SPACE.csv", required=True, help="parameter-space table")
    se.add_argument("--method", choices=["sobol", "morris"], default="sobol", help="default: sobol")
    se.add_argument("--n", type=int, default=64, metavar="N",
                    help="base samples (sobol: N x (parameters + 2) runs) or trajectories (morris: "
                         "N x (parameters + 1) runs); default 64")
    se.add_argument("--at", metavar="REACH", help="reach (default: the outlet)")
    se.add_argument("--obs", metavar="OBS.csv", help="observed discharge: the figure is --objective against it")
    se.add_argument("--objective", choices=list(METRICS), default="kge", help="with --obs (default: kge)")
    se.add_argument("--figure", choices=["peak", "volume"], help="without --obs: the outflow figure (default: peak)")
    se.add_argument("--netcdf", metavar="FILE.nc", default="sensitivity.nc", help="output (default: sensitivity.nc)")
    se.add_argument("--plot", metavar="FILE.png", help="draw the indices as bars")
    _add_many_run_options(se)
    se.set_defaults(handler=_cmd_sensitivity)

    ex = sub.add_parser(
        "example", help="copy the example basin into a folder to start from",
        description="Copy the example basin (parameter table, forcing table, a synthetic observed outflow "
                    "at the outlet, a parameter-space table to calibrate, and the scripts that made the "
                    "forcing and the observations) into DIR.",
    )
    ex.add_argument("dir", metavar="DIR", help="destination folder (created when missing)")
    ex.add_argument("--force", action="store_true", help="overwrite files that exist")
    ex.set_defaults(handler=_cmd_example)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the ``quellmar`` command; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    out, err = sys.stdout, sys.stderr
    try:
        return args.handler(args, out, err)
    except BrokenPipeError:
        # The reader of standard output went away (as with `| head`): stop quietly.
        with contextlib.suppress(OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (UsageError, dataio.TableError, writers.OutputError) as exc:
        err.write(f"quellmar: error: {_one_line(exc)}\n")
        return 1
    except OSError as exc:
        text = f"{exc.strerror}: {exc.filename}" if exc.strerror and exc.filename else str(exc)
        err.write(f"quellmar: error: {_one_line(text)}\n")
        return 1
    except KeyboardInterrupt:
        err.write("\nquellmar: interrupted\n")
        return 130
    except Exception as exc:  # noqa: BLE001 - a fault of quellmar itself
        if getattr(args, "debug", False):
            raise
        err.write(f"quellmar: internal error: {type(exc).__name__}: {_one_line(exc)} "
                  f"(run again with --debug to see where)\n")
        return 1
