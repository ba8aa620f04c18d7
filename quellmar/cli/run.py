"""``quellmar run``: run a basin and write its outlet and interval-runoff tables."""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import time
import warnings
from typing import Any, Dict, List, Optional, TextIO, Tuple

from .. import dataio, writers
from ..analysis.rain import basin_rain
from ..io.forcing import FillWarning
from . import engine, html
from .messages import UsageError, model_error, one_line, run_warnings, warn
from .options import PLOT_INSTALL_HINT, STDOUT, add_debug, add_forcing_options, add_params, check_folder, pet_method
from .progress import Progress, ReportSink, isatty
from .summary import filled_line, metrics_line, summarize, summary_line

#: The output options of a run, with what each names in a message.
OUTPUTS = (("outlet", "--outlet", "the outlet table"), ("qj", "--qj", "the interval-runoff table"),
           ("report", "--report", "the run report"), ("plot", "--plot", "the plot"),
           ("state_out", "--state-out", "the state file"), ("netcdf", "--netcdf", "the NetCDF file"),
           ("budget", "--budget", "the budget table"), ("html", "--html", "the report"),
           ("matched", "--matched", "the matched series"))


def add_parser(sub) -> None:
    run = sub.add_parser(
        "run", help="run a basin and write its outlet and interval-runoff tables",
        description="Run a basin: read its parameter and forcing tables, simulate every hour, "
                    "write the outlet table and the interval-runoff table.",
    )
    add_params(run)
    add_forcing_options(run)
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
                     help="save the basin's state at the end of the run, or at --state-at (for a later "
                          "--state-in)")
    run.add_argument("--state-at", metavar="TIME",
                     help="with --state-out: save the state at the end of the forcing row of TIME (the last "
                          "row at or before it; a date alone: its last row), as a run with --end TIME ends")
    run.add_argument("--start", metavar="TIME",
                     help="run from this forcing row (the first at or after TIME, such as 2023-06-05 13:00; a "
                          "date alone: its 00:00), the basin starting as the parameter table sets it "
                          "(default: the first row)")
    run.add_argument("--end", metavar="TIME",
                     help="run through this forcing row, included (the last at or before TIME; a date alone: "
                          "through its 23:00; default: the last row)")
    run.add_argument("--warm-up", metavar="SPAN",
                     help="with --obs: leave the first SPAN of the run out of the fit figures, whole hours "
                          "(48h) or days (30d); the tables and the plot keep every step (default: none)")
    run.add_argument("--obs", metavar="OBS.csv",
                     help="observed-discharge table: adds the fit at every observed reach to the "
                          "summary and the observed series to --plot")
    run.add_argument("--matched", metavar="FILE",
                     help="with --obs: write the observed and simulated flows side by side at the observations' "
                          "step (CSV, m3/s; the fit of each reach in its comment rows)")
    run.add_argument("--netcdf", metavar="FILE.nc",
                     help="also write the outflow and interval runoff of every reach as a NetCDF-4 file "
                          '(needs xarray and h5netcdf: pip install ".[workflows]")')
    run.add_argument("--budget", metavar="FILE",
                     help="write the run's water budget per reach (CSV, m3) and show the basin residual")
    html.add_html_option(run, run=True)
    run.add_argument("--strict", action="store_true",
                     help="treat warnings about the tables as errors")
    add_debug(run)
    run.set_defaults(handler=execute)


def matplotlib_available() -> bool:
    return importlib.util.find_spec("matplotlib") is not None


def _check_outputs(args: argparse.Namespace) -> None:
    """Every output path usable, no two outputs on one file, and what the
    chosen outputs need installed: all before anything is read."""
    for attr, _option, what in OUTPUTS:
        check_folder(getattr(args, attr), what)
    if args.matched and not args.obs:
        raise UsageError("--matched writes the observed and simulated flows side by side: give --obs too")
    if STDOUT in (args.report, args.plot, args.state_out, args.netcdf, args.budget, args.matched):
        raise UsageError("only --outlet and --qj can be written to standard output ('-')")
    if args.netcdf:
        missing = [m for m in ("numpy", "xarray", "h5netcdf") if importlib.util.find_spec(m) is None]
        if missing:
            raise UsageError(f"--netcdf needs {', '.join(missing)}; install it with: pip install \".[workflows]\"")
    seen: Dict[str, str] = {}
    for attr, option, _what in OUTPUTS:
        p = getattr(args, attr)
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
    html.check_html(args)
    if args.state_at and not args.state_out:
        raise UsageError("--state-at names when --state-out saves the state; give --state-out FILE too")
    if args.start and args.state_in:
        raise UsageError("--start and --state-in both say where the run begins; the state begins it at the row "
                         "after its time, so leave out --start")
    if args.warm_up is not None and not args.obs:
        raise UsageError("--warm-up leaves the first hours out of the fit figures of --obs; give --obs OBS.csv too")


def load_tables(args: argparse.Namespace, err: TextIO, filled: Optional[Dict[str, int]] = None):
    """Read and cross-check both tables; warnings go to ``err`` (errors with --strict).
    ``filled`` gets the number of filled forcing values of each column."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", dataio.TableWarning)
        try:
            loaded = dataio.load_basin(args.params, args.data, pet_method=args.pet)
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
        if filled is not None and isinstance(w.message, FillWarning):
            filled[w.message.column] = w.message.count
        text = one_line(w.message)
        if text in seen:
            continue
        seen.add(text)
        if args.strict:
            raise UsageError(f"{text} (a warning, made an error by --strict)")
        warn(err, text)
    return loaded


def _check_model(args: argparse.Namespace) -> None:
    try:
        from .. import quellmar_model  # noqa: F401
    except ImportError as exc:
        raise UsageError(f"the model is not available in this installation ({exc})") from exc
    if (args.state_in or args.state_out or args.budget) and not engine.engine_available():
        raise UsageError('--state-in and --state-out need NumPy: pip install ".[fast]"')
    if (args.start or args.end) and not engine.engine_available():
        raise UsageError('--start and --end need NumPy: pip install ".[fast]"')


def _report_target(args: argparse.Namespace, out: TextIO, outputs: writers.OutputSet,
                   stack: contextlib.ExitStack, to_stdout: bool) -> Optional[TextIO]:
    """Where the per-step report goes: its file (staged with the outputs),
    standard output, or nowhere."""
    if args.report:
        return stack.enter_context(outputs.file(args.report))
    if args.quiet or to_stdout:
        return None
    return out


def _simulate(args: argparse.Namespace, params, held: list, pet: str, sink: ReportSink, report: bool,
              outputs: writers.OutputSet, steps: int, period: Optional[Tuple[int, int]],
              state_at: Optional[int]) -> engine.RunArrays:
    """The run on the forcing ``held[0]``, its report going to ``sink``; a
    failure of the run is one line."""
    try:
        with contextlib.redirect_stdout(sink), warnings.catch_warnings():  # type: ignore[type-var]
            # The model reads the tables again: their warnings were shown.
            warnings.simplefilter("ignore", dataio.TableWarning)
            return engine.run_basin(params, held, pet, args.params, args.data, report, state_in=args.state_in,
                                    state_out=args.state_out, outputs=outputs,
                                    keep_forcing=bool(args.budget or args.html),
                                    period=period, state_at=state_at)
    except (UsageError, dataio.TableError, FileNotFoundError):
        raise  # a state file that cannot be used: its own message
    except Exception as exc:  # noqa: BLE001 - any failure of the run is one line
        if args.debug:
            raise
        raise UsageError(model_error(exc, steps)) from exc


def _plot_title(args: argparse.Namespace, g: Any) -> str:
    basin = g.get("basin") if isinstance(g, dict) else None
    if not isinstance(basin, str) or not basin:
        basin = os.path.splitext(os.path.basename(args.params))[0]
    return f"{args.name or basin}: hourly outflow and basin rain"


def _write_run_netcdf(args: argparse.Namespace, run: engine.RunArrays, qj: Any, observed, outputs) -> None:
    """The run's outflow and interval runoff (and the observed series) as a NetCDF file."""
    import numpy as np

    from ..io import results

    shape = (len(run.timestamps), len(run.reaches))
    arrays = {"outflow": np.asarray(run.outflow, dtype=np.float64).reshape(shape),
              "interval_runoff": np.asarray(qj, dtype=np.float64).reshape(shape)}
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


def _write_files(args: argparse.Namespace, params, forcing, pet: str, run: engine.RunArrays,
                 tables: List[Tuple[str, Any, str]], rain: List[float], observed, outputs: writers.OutputSet,
                 err: TextIO, period: Optional[Tuple[int, int]] = None):
    """Stage the tables bound for files, the plot, the NetCDF file and the
    budget in ``outputs``; the budget (or None)."""
    # Without --name each table is named after its file, extension dropped.
    for path, rows, _ in tables:
        if path != STDOUT:
            writers.write_columns_csv(path, run.timestamps, run.reaches, rows,
                                      args.name or writers.sim_name_for(path), outputs)
    if args.plot:
        from .. import plot

        flows = {cid: run.flow(cid) for cid in run.reaches}
        plot.draw_hydrograph(run.timestamps, flows, rain, params[2], params[3], args.plot,
                             title=_plot_title(args, params[0]), outputs=outputs,
                             observed=None if observed is None else observed.at_midsteps())
    if args.netcdf:
        _write_run_netcdf(args, run, tables[1][1], observed, outputs)
    if args.matched:
        from ..io.observed import write_matched

        with outputs.file(args.matched) as fh:
            write_matched(fh, observed, run.flow,
                          [metrics_line(cid, run.flow(cid), observed)[len("quellmar: "):] for cid in observed.reaches])
    if not args.budget:
        return None
    from ..analysis.budget import budget_of_tables

    water = budget_of_tables(params, forcing, pet, args.state_in, period)
    water.write_csv(args.budget, outputs)
    for text in water.warnings:
        warn(err, text)
    return water


def _written(args: argparse.Namespace) -> List[str]:
    """The outputs of the run as the summary names them."""
    written = ["standard output" if p == STDOUT else p for p in (args.outlet, args.qj)]
    written += [p for p in (args.plot, args.netcdf, args.report, args.state_out, args.budget, args.html,
                            args.matched) if p]
    return written


def _summary(args: argparse.Namespace, stats: Dict[str, Any], wall: float, run: engine.RunArrays,
             observed, filled: Dict[str, int], warm_up: int) -> str:
    """The summary line of the run, the line of the filled forcing values (when
    there are), and the line of the fit at every observed reach (over the steps
    after the warm-up)."""
    text = summary_line(stats, wall, _written(args)) + "\n"
    if filled:
        text += filled_line(filled) + "\n"
    if observed is not None:
        scored = observed.window(warm_up, len(run.timestamps)) if warm_up else observed
        text += "".join(metrics_line(cid, run.flow(cid)[warm_up:], scored) + "\n" for cid in observed.reaches)
    return text


def _period(args: argparse.Namespace, timestamps) -> Tuple[Optional[Tuple[int, int]], Optional[int], int]:
    """The rows --start and --end name (None: the whole forcing, as without
    them), the row --state-at names, and the hours of --warm-up."""
    from ..periods import PeriodError, period_of, step_at, warm_up_steps

    try:
        period = None
        if args.start is not None or args.end is not None:
            period = period_of(timestamps, args.start, args.end, ("--start", "--end"))
        state_at = None if args.state_at is None else step_at(timestamps, args.state_at, "--state-at")
        warm_up = warm_up_steps(args.warm_up)
    except PeriodError as exc:
        raise UsageError(str(exc)) from None
    first, stop = period if period is not None else (0, len(timestamps))
    if state_at is not None and not first <= state_at < stop:
        raise UsageError(f"--state-at {args.state_at!r} is outside the run, which runs from "
                         f"{writers.time_text(timestamps[first])} to {writers.time_text(timestamps[stop - 1])}")
    return period, state_at, warm_up


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    started = time.monotonic()
    _check_outputs(args)
    # A table on standard output keeps standard output for the table alone.
    to_stdout = STDOUT in (args.outlet, args.qj)
    summary_out = err if to_stdout else out

    # Read and cross-check both tables first: a broken table is reported with
    # its file, line and column before anything runs.
    filled: Dict[str, int] = {}
    params, forcing = load_tables(args, err, filled)
    observed = None
    if args.obs:
        from ..io.observed import load_observed

        from ..workflows.common import observation_warnings

        observed = load_observed(args.obs, forcing[0], params[3])
        for text in observation_warnings(params, forcing, observed):
            warn(err, text)
    _check_model(args)
    html.check_run_choice(args, params[3], forcing[0])
    pet = pet_method(args, params[0])
    period, state_at, warm_up = _period(args, forcing[0])
    if observed is not None and period is not None:
        observed = observed.window(*period)

    steps = len(forcing[0]) if period is None else period[1] - period[0]
    # Without --budget, nothing after the run reads the whole forcing: `held`
    # alone keeps it, until the engine has its copy.
    held = [forcing]
    budget_forcing = forcing if args.budget or args.html else None
    del forcing
    report_to_terminal = args.report is None and not args.quiet and not to_stdout and isatty(out)
    progress = Progress(err, steps) if isatty(err) and not report_to_terminal else None
    # Every file of the run is written beside its target and put in place
    # only when all are complete: a failed or interrupted run changes none.
    with writers.OutputSet() as outputs, contextlib.ExitStack() as stack:
        target = _report_target(args, out, outputs, stack, to_stdout)
        sink = ReportSink(target, progress)
        # The run's own warnings (a layer found full) after the progress bar is gone.
        with run_warnings(err):
            try:
                run = _simulate(args, params, held, pet, sink, target is not None or progress is not None,
                                outputs, steps, period, state_at)
            finally:
                if progress is not None:
                    progress.close()
        del held
        stack.close()  # the report file is complete
        if observed is not None and len(observed.timestamps) != len(run.timestamps):
            # A run from a state: the observations of the steps it ran.
            skip = len(observed.timestamps) - len(run.timestamps)
            observed = observed.window(skip, len(observed.timestamps))
        if warm_up >= len(run.timestamps):
            raise UsageError(f"--warm-up {args.warm_up} covers the whole run of {len(run.timestamps)} hours; "
                             "nothing is left for the fit figures")

        tables = [(args.outlet, run.outflow, "outlet"), (args.qj, run.interval_runoff(), "QJ")]
        rain = basin_rain(run.precip, run.areas, params[2], params[3], len(run.timestamps))
        stats = summarize(run.timestamps, params[3], run.flow, rain, run.max_abs_bal)
        water = _write_files(args, params, budget_forcing, pet, run, tables, rain, observed, outputs, err,
                             period)
        if args.html:
            html.write_run_report(args, params, budget_forcing, pet, run, rain, stats, observed, water, outputs)
    # A table on standard output last: a reader that stops early (`| head`)
    # costs no table written to a file.
    for path, rows, default in tables:
        if path == STDOUT:
            writers.write_columns_csv(out, run.timestamps, run.reaches, rows, args.name or default)
    if water is not None:
        stats["budget_residual"] = water.basin["residual"]
    text = _summary(args, stats, time.monotonic() - started, run, observed, filled, warm_up)
    try:
        summary_out.write(text)
        summary_out.flush()
    except BrokenPipeError:
        sink.closed_pipe = True
    if sink.closed_pipe:
        raise BrokenPipeError(32, "the reader of standard output went away")
    return 0
