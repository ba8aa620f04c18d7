"""``--html FILE``: the interactive report of a command (:mod:`quellmar.report`),
its options, what it needs installed, and the call that writes it."""
from __future__ import annotations

import argparse
import importlib.util
import os
from typing import Any, Optional

from .messages import UsageError
from .options import STDOUT, check_folder

REPORT_INSTALL_HINT = 'pip install ".[report]"'


def add_html_option(p: argparse.ArgumentParser, run: bool = False) -> None:
    """--html; for ``run`` also what its charts show (--html-reach, --html-period)."""
    p.add_argument("--html", metavar="FILE.html",
                   help="also write an interactive report: one self-contained HTML file that opens offline "
                        f"in a browser (needs Bokeh: {REPORT_INSTALL_HINT})")
    if run:
        p.add_argument("--html-reach", metavar="REACH", action="append",
                       help="reach whose hydrograph the report draws (repeatable; default: the outlet)")
        p.add_argument("--html-period", metavar="START:END",
                       help="period the report's charts show, times or dates as in --calibration "
                            "(default: the whole run)")


def check_html(args: argparse.Namespace) -> None:
    """The report's path usable and Bokeh installed: before anything runs."""
    path = getattr(args, "html", None)
    if not path:
        if getattr(args, "html_reach", None) or getattr(args, "html_period", None):
            raise UsageError("--html-reach and --html-period choose what the report shows: give --html FILE too")
        return
    if path == STDOUT:
        raise UsageError("--html cannot be written to standard output ('-'): name a file")
    check_folder(path, "the report")
    for option in ("netcdf", "plot"):
        other = getattr(args, option, None)
        if other and other != STDOUT and os.path.abspath(other) == os.path.abspath(path):
            raise UsageError(f"--{option} and --html would both be written to {path}")
    missing = [m for m in ("numpy", "bokeh") if importlib.util.find_spec(m) is None]
    if missing:
        raise UsageError(f"--html needs {', '.join(missing)}; install it with: {REPORT_INSTALL_HINT}")


def _report_error(exc: Exception, option: str) -> UsageError:
    return UsageError(f"{option}: {exc}")


def check_run_choice(args: argparse.Namespace, topo_order, timestamps) -> None:
    """--html-reach and --html-period against the basin and its forcing, before the run."""
    if not args.html:
        return
    from ..report.run import ReportError, chosen_period, chosen_reaches

    try:
        chosen_reaches(list(topo_order), args.html_reach)
    except ReportError as exc:
        raise _report_error(exc, "--html-reach") from None
    if not args.state_in:  # with a state the run starts later: checked against the run's steps
        try:
            chosen_period(timestamps, args.html_period, "--html-period")
        except ReportError as exc:
            raise UsageError(str(exc)) from None


def _title(args: argparse.Namespace, g: Any) -> str:
    basin = g.get("basin") if isinstance(g, dict) else None
    if not isinstance(basin, str) or not basin:
        basin = os.path.splitext(os.path.basename(args.params))[0]
    return args.name or basin


def write_run_report(args: argparse.Namespace, params, forcing, pet: str, run, rain, stats, observed, water,
                     outputs) -> None:
    """The report of ``quellmar run``, staged with the run's other outputs. The
    budget is the run's (``water``), else drawn up for the report."""
    from .. import fast
    from ..report.run import ReportError, RunData, write_run

    g, _hrus, chan_db, topo_order = params
    if water is None and forcing is not None:
        from ..analysis.budget import budget_of_tables

        try:
            water = budget_of_tables(params, forcing, pet, args.state_in)
        except fast.FastPathError:
            water = None
    data = RunData(run.timestamps, list(topo_order), {cid: chan_db[cid].get("name", "") for cid in topo_order},
                   run.flow, rain, observed, stats, water, _title(args, g))
    try:
        write_run(data, args.html, args.html_reach, args.html_period, outputs, "--html-period")
    except ReportError as exc:
        raise UsageError(str(exc)) from None


def write_calibration_report(args: argparse.Namespace, result) -> Optional[str]:
    if not args.html:
        return None
    from ..report.workflows import calibration_report

    calibration_report(result, args.html)
    return args.html


def report_writer(args: argparse.Namespace, kind: str, ds):
    """For an ensemble or sensitivity run with --html: a function that stages
    its report in a set of outputs (None without --html)."""
    if not args.html:
        return None
    from ..report import workflows

    make = workflows.ensemble_report if kind == "ensemble" else workflows.sensitivity_report

    def write(outputs) -> None:
        try:
            make(ds, args.html, outputs=outputs)
        except workflows.ReportError as exc:
            raise UsageError(str(exc)) from None

    return write
