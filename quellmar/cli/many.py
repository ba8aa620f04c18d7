"""What the many-run commands (calibrate, ensemble, sensitivity) share: their
common options, where the members run (this process or a Dask cluster), the
packages they need, and the run of a workflow with its progress and errors."""
from __future__ import annotations

import argparse
import importlib.util
import os
from typing import Any, Dict, List, Optional, TextIO

from .. import writers
from .messages import UsageError, warnings_as_lines, workflow_errors
from .options import add_debug, add_forcing_options, check_folder
from .progress import CountProgress


def cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def worker_count(text: str) -> int:
    if text.strip().lower() == "auto":
        return cores()
    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of workers (0 or more, or auto)")
    return n


def add_many_run_options(p: argparse.ArgumentParser) -> None:
    add_forcing_options(p)
    p.add_argument("--seed", type=int, default=1, help="seed of the random numbers (default: 1)")
    p.add_argument("--workers", type=worker_count, default=None, metavar="N",
                   help="run the members on a local Dask cluster of N single-threaded worker processes; "
                        "default ('auto'): one per core; 0: in this process, on one core, which starts "
                        "quicker for small jobs")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run the members on the running Dask cluster whose scheduler is at ADDRESS "
                        "(such as tcp://10.0.0.5:8786)")
    add_debug(p)


def objectives() -> Optional[List[str]]:
    """The metrics an objective may name; None without NumPy, which the
    metrics need (the command then says that it needs NumPy)."""
    try:
        from ..metrics import METRICS
    except ImportError:
        return None
    return list(METRICS)


def workflow_needs(*modules: str) -> None:
    missing = [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        raise UsageError(f"this command needs {', '.join(missing)}; install it with: pip install \".[workflows]\"")


def cluster_of(args: argparse.Namespace) -> Dict[str, Any]:
    """The --workers and --scheduler of a many-run command, checked. Without
    either, a local cluster of one worker per core, where there is more than
    one core and Dask is installed (otherwise this process: the same bits)."""
    if args.workers and args.scheduler:
        raise UsageError("give --workers (a local Dask cluster) or --scheduler (a running one), not both")
    workers = args.workers
    if workers is None:
        workers = 0
        if not args.scheduler and cores() > 1 and all(importlib.util.find_spec(m) for m in ("dask", "distributed")):
            workers = cores()
    if workers or args.scheduler:
        workflow_needs("dask", "distributed")
    return {"workers": workers, "scheduler": args.scheduler}


def many_runs(args: argparse.Namespace, err: TextIO, workflow, pet: str, **options):
    """An ensemble or a sensitivity run of the command's basin and space: output
    folders checked first, progress over members (or cluster tasks), a
    workflow's ValueError reported as the command's one-line error."""
    for path, what in ((args.netcdf, "the NetCDF file"), (args.plot, "the plot")):
        check_folder(path, what)
    where = cluster_of(args)
    progress = CountProgress(err, "tasks" if where["workers"] or where["scheduler"] else "members")
    try:
        with workflow_errors(), warnings_as_lines(err):
            return workflow(args.params, args.space, data=args.data, pet=pet, progress=progress,
                            **options, **where)
    finally:
        progress.close()


def write_dataset(ds, netcdf: str, plot: Optional[str], draw, report=None) -> None:
    """The dataset as NetCDF and, with ``plot``, its figure (``draw(outputs)``),
    and the report (``report(outputs)``, when given), put in place together."""
    from ..io import results

    with writers.OutputSet() as outputs:
        results.write_netcdf(ds, netcdf, outputs)
        if plot:
            draw(outputs)
        if report is not None:
            report(outputs)


def wrote(args: argparse.Namespace) -> str:
    """``; wrote FILE.nc, FILE.png`` of the summary line."""
    return f"; wrote {args.netcdf}" + "".join(f", {p}" for p in (args.plot, getattr(args, "html", None)) if p)

