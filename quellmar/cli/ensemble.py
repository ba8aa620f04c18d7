"""``quellmar ensemble``: run an ensemble sampled from a parameter space."""
from __future__ import annotations

import argparse
import time
from typing import TextIO

from .._engine import QUANTITIES
from . import html
from .many import add_many_run_options, many_runs, workflow_needs, write_dataset, wrote
from .options import add_params, pet_method


def add_parser(sub) -> None:
    en = sub.add_parser(
        "ensemble", help="run an ensemble sampled from a parameter space",
        description="Sample the parameter-space table, run every member and write the outflow (and the "
                    "chosen further quantities) at the chosen reaches (member x time x reach, parameters as "
                    "member coordinates) to NetCDF.",
    )
    add_params(en)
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
    html.add_html_option(en)
    add_many_run_options(en)
    en.set_defaults(handler=execute)


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    workflow_needs("numpy", "scipy", "xarray", "h5netcdf", *(("matplotlib",) if args.plot else ()))
    html.check_html(args)
    from .. import plot as figures
    from ..metrics import shown
    from ..workflows import ensemble as ens

    started = time.monotonic()
    pet = pet_method(args)
    ds = many_runs(args, err, ens.ensemble, pet, n=args.n, sampler=args.sampler, seed=args.seed,
                   reaches=args.at or None, obs=args.obs, quantities=("outflow", *(args.quantity or ())))
    import numpy as np

    reach = str(ds["reach"].values[0])

    def draw(outputs):
        from ..workflows.common import Loaded

        times = Loaded(args.params, args.data, pet).timestamps
        obs = ds["observed_outflow"].sel(reach=reach).values if "observed_outflow" in ds else None
        figures.ensemble_band(times, ds["outflow"].sel(reach=reach).values, args.plot, outputs, observed=obs,
                              reach=reach)

    write_dataset(ds, args.netcdf, args.plot, draw, html.report_writer(args, "ensemble", ds))
    peaks = ds["outflow"].sel(reach=reach).max("time").values
    out.write(f"quellmar: ensemble of {ds.sizes['member']} members ({args.sampler}), {ds.sizes['time']} steps, "
              f"{time.monotonic() - started:.2f} s: peak at {reach} {shown(np.percentile(peaks, 5))} to "
              f"{shown(np.percentile(peaks, 95))} m3/s (5-95 %)" + wrote(args) + "\n")
    return 0
