"""``quellmar calibrate``: calibrate parameters against observed discharge."""
from __future__ import annotations

import argparse
import os
import time
from typing import TextIO

from .. import dataio, writers
from ..metrics import shown
from .messages import warnings_as_lines, workflow_errors
from . import html
from .many import add_many_run_options, cluster_of, objectives, workflow_needs
from .options import add_params, pet_method
from .progress import CountProgress

#: The files a calibration writes in its --out folder.
OUT_FILES = ("params.csv", "trace.csv", "metrics.csv", "convergence.png", "hydrograph.png")


def add_parser(sub) -> None:
    cal = sub.add_parser(
        "calibrate", help="calibrate parameters against observed discharge",
        description="Search the parameters of a parameter-space table for the best fit of the outflow at "
                    "a reach to observed discharge; write the calibrated parameter table, the trace of "
                    "every evaluation, a convergence plot and the hydrographs of both periods.",
    )
    add_params(cal)
    cal.add_argument("--obs", metavar="OBS.csv", required=True, help="observed-discharge table")
    cal.add_argument("--space", metavar="SPACE.csv", required=True, help="parameter-space table")
    cal.add_argument("--objective", choices=objectives(), default="kge", help="what to optimise (default: kge)")
    cal.add_argument("--at", metavar="REACH",
                     help="reach to calibrate at (default: the only observed reach, or the outlet)")
    cal.add_argument("--calibration", metavar="START:END", help="calibration period (default: all of the forcing)")
    cal.add_argument("--validation", metavar="START:END", help="validation period (default: none)")
    cal.add_argument("--warm-up", metavar="SPAN",
                     help="hours from the forcing's first row that no figure counts, whole hours (48h) or days "
                          "(30d): each period starts after them at the earliest (default: none)")
    cal.add_argument("--budget", type=int, default=1000, metavar="N", help="evaluations at most (default: 1000)")
    cal.add_argument("--algorithm", choices=["de", "sceua", "dds"], default="de",
                     help="de: scipy's differential evolution (default); sceua, dds: spotpy's")
    cal.add_argument("--out", metavar="DIR", help="folder for the outputs")
    html.add_html_option(cal)
    add_many_run_options(cal)
    cal.set_defaults(handler=execute)


def _run_it_with(args: argparse.Namespace) -> str:
    """How to run the calibrated table: it has no forcing table beside it, so
    the command names the one it was calibrated on."""
    data = args.data if args.data is not None else dataio.default_data_path(args.params)
    if not os.path.isabs(args.params):
        try:
            data = os.path.relpath(data)
        except ValueError:  # another drive
            pass
    return f"quellmar run {os.path.join(args.out, 'params.csv')} --data {data}"


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    workflow_needs("numpy", "scipy", "matplotlib", *(("spotpy",) if args.algorithm != "de" else ()))
    html.check_html(args)
    from ..workflows import calibrate as cal

    started = time.monotonic()
    pet = pet_method(args)
    progress = CountProgress(err, "evaluations")
    try:
        with workflow_errors(), warnings_as_lines(err):
            result = cal.calibrate(args.params, args.obs, args.space, objective=args.objective, at=args.at,
                                   calibration=args.calibration, validation=args.validation,
                                   budget=args.budget, algorithm=args.algorithm, seed=args.seed, out=args.out,
                                   data=args.data, pet=pet, progress=progress, warm_up=args.warm_up,
                                   **cluster_of(args))
    finally:
        progress.close()
    out.write(f"quellmar: calibrated {len(result.space)} parameters at {result.reach} with {result.algorithm}, "
              f"{len(result.trace)} evaluations, {time.monotonic() - started:.2f} s: best {result.objective_name} "
              f"{shown(result.objective, '.4f')}\n")
    for name, value in result.best.items():
        out.write(f"  {name} = {value:.6g}\n")
    hours = result.observations.step_hours
    step_note = "" if hours == 1 else f" (mean flows of each step of {result.observations.step_text()})"
    for period, m in result.metrics.items():
        a, b = result.periods[period]
        out.write(f"  {period} {writers.time_text(result.timestamps[a])} to "
                  f"{writers.time_text(result.timestamps[b - 1])}: KGE {shown(m['kge'])}, NSE {shown(m['nse'])}, "
                  f"PBIAS {shown(m['pbias'], '.1f')} %, peak error {shown(m['peak_error'], '+.3f')} m3/s"
                  f"{step_note}\n")
    if html.write_calibration_report(args, result):
        out.write(f"  wrote {args.html}\n")
    if args.out:
        # Observations at a coarser step than the hour add the matched series at that step.
        files = OUT_FILES + (("matched.csv",) if result.observations.step_hours != 1 else ())
        out.write(f"  wrote {', '.join(os.path.join(args.out, n) for n in files)}\n")
        out.write(f"  run it with: {_run_it_with(args)}\n")
    return 0
