"""``quellmar sensitivity``: Sobol' or Morris sensitivity of a fit or a flow figure."""
from __future__ import annotations

import argparse
import time
from typing import TextIO

from . import html
from .many import add_many_run_options, many_runs, objectives, workflow_needs, write_dataset, wrote
from .options import add_params, pet_method


def add_parser(sub) -> None:
    se = sub.add_parser(
        "sensitivity", help="Sobol' or Morris sensitivity of a fit or a flow figure",
        description="Sensitivity indices (SALib) of a per-run figure at a reach: a metric against observed "
                    "discharge (--obs) or the outflow's peak or volume.",
    )
    add_params(se)
    se.add_argument("--space", metavar="SPACE.csv", required=True, help="parameter-space table")
    se.add_argument("--method", choices=["sobol", "morris"], default="sobol", help="default: sobol")
    se.add_argument("--n", type=int, default=64, metavar="N",
                    help="base samples (sobol: N x (parameters + 2) runs) or trajectories (morris: "
                         "N x (parameters + 1) runs); default 64")
    se.add_argument("--at", metavar="REACH", help="reach (default: the outlet)")
    se.add_argument("--obs", metavar="OBS.csv", help="observed discharge: the figure is --objective against it")
    se.add_argument("--objective", choices=objectives(), help="with --obs (default: kge)")
    se.add_argument("--figure", choices=["peak", "volume"], help="without --obs: the outflow figure (default: peak)")
    se.add_argument("--warm-up", metavar="SPAN",
                    help="leave the first hours of the run out of the figure, whole hours (48h) or days (30d) "
                         "(default: none)")
    se.add_argument("--netcdf", metavar="FILE.nc", default="sensitivity.nc", help="output (default: sensitivity.nc)")
    se.add_argument("--plot", metavar="FILE.png", help="draw the indices as bars")
    html.add_html_option(se)
    add_many_run_options(se)
    se.set_defaults(handler=execute)


def execute(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    workflow_needs("numpy", "SALib", "xarray", "h5netcdf", *(("matplotlib",) if args.plot else ()))
    html.check_html(args)
    from .. import plot as figures
    from ..metrics import shown
    from ..workflows import ensemble as ens

    started = time.monotonic()
    ds = many_runs(args, err, ens.sensitivity, pet_method(args), method=args.method, n=args.n, seed=args.seed,
                   reach=args.at, obs=args.obs, objective=args.objective, figure=args.figure,
                   warm_up=args.warm_up)
    names = [str(v) for v in ds["parameter"].values]
    keys = ("S1", "ST") if args.method == "sobol" else ("mu_star", "sigma")

    def draw(outputs):
        errors = {k: ds[f"{k}_conf"].values for k in keys if f"{k}_conf" in ds}
        unit = ("share of the variance" if args.method == "sobol" else
                f"change of {ds.attrs['figure']}, bound to bound")
        figures.sensitivity_bars(names, {k: ds[k].values for k in keys}, args.plot, outputs, errors=errors,
                                 title=f"{args.method} indices of {ds.attrs['figure']} at "
                                       f"{ds['reach'].values[0]} ({ds.sizes['member']} runs)", ylabel=unit)

    write_dataset(ds, args.netcdf, args.plot, draw, html.report_writer(args, "sensitivity", ds))
    out.write(f"quellmar: {args.method} sensitivity of {ds.attrs['figure']} at {ds['reach'].values[0]}, "
              f"{ds.sizes['member']} runs, {time.monotonic() - started:.2f} s" + wrote(args) + "\n")
    for k, name in enumerate(names):
        # Each index with the half-width of its 95 % confidence interval, where the method gives one.
        parts = []
        for key in keys:
            conf = f" +/- {shown(ds[key + '_conf'].values[k])}" if key + "_conf" in ds else ""
            parts.append(f"{key} {shown(ds[key].values[k])}{conf}")
        out.write(f"  {name}: " + ", ".join(parts) + "\n")
    return 0
