"""Calibration and ensemble figures of the example basin.

    python bench/bench_calibrate.py [--evaluations 10000] [--members 10000] [--workers 2]

Prints, side by side: a calibration (differential evolution, 4 parameters,
objective KGE at the outlet against the example's synthetic observations
obs.csv, over its space.csv) with 1,000 and with N evaluations, end to end (reading the
tables to writing the outputs), and the cost per evaluation of each; the
N-evaluation calibration again on a local Dask cluster of --workers
single-threaded worker processes, once started by the calibration itself
(--scheduler local:N)
(end to end, the cluster's start included) and once on a cluster already
running (as with --scheduler), with the speed-up over one core and a check
that the trace is the same; a run of N ensemble members keeping the outlet
series, written to NetCDF. Runs on the threads of this process are in
bench_parallel.py.
"""
import argparse
import os
import sys
import tempfile
import time

from quellmar.workflows import calibrate as cal
from quellmar.workflows import ensemble as ens
from quellmar.io import results



def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--evaluations", type=int, default=10_000)
    ap.add_argument("--members", type=int, default=10_000)
    ap.add_argument("--workers", type=int, default=2)
    args = ap.parse_args()
    import quellmar

    params = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")
    with tempfile.TemporaryDirectory() as tmp:
        obs = os.path.join(os.path.dirname(params), "obs.csv")
        space = os.path.join(os.path.dirname(params), "space.csv")
        rows = []
        for n in (1000, args.evaluations):
            t = time.perf_counter()
            res = cal.calibrate(params, obs, space, calibration="2023-06-01:2023-06-16", validation="2023-06-17:",
                                budget=n, out=os.path.join(tmp, f"cal{n}"))
            wall = time.perf_counter() - t
            rows.append((n, len(res.trace), wall, res.metrics["calibration"]["kge"], res.metrics["validation"]["kge"]))
        print("calibration, one core (differential evolution, 4 parameters, calibration period 384 of 672 h)")
        print(f"{'budget':>8} {'evaluations':>12} {'seconds':>9} {'ms/evaluation':>14} {'KGE cal':>8} {'KGE val':>8}")
        for n, done, wall, kc, kv in rows:
            print(f"{n:>8} {done:>12} {wall:>9.2f} {1e3 * wall / done:>14.3f} {kc:>8.4f} {kv:>8.4f}")
        one_core, reference = rows[-1][2], res
        if args.workers:
            from dask.distributed import LocalCluster

            n = args.evaluations
            print(f"calibration of {n} evaluations on a local Dask cluster of {args.workers} single-threaded workers")
            t = time.perf_counter()
            on = cal.calibrate(params, obs, space, calibration="2023-06-01:2023-06-16", validation="2023-06-17:",
                               budget=n, out=os.path.join(tmp, "cal-started"), scheduler=f"local:{args.workers}")
            started = time.perf_counter() - t
            with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster:
                t = time.perf_counter()
                on_running = cal.calibrate(params, obs, space, calibration="2023-06-01:2023-06-16",
                                           validation="2023-06-17:", budget=n, out=os.path.join(tmp, "cal-running"),
                                           scheduler=cluster.scheduler_address)
                running = time.perf_counter() - t
            for what, wall, got in (("cluster started by the calibration", started, on),
                                    ("cluster already running", running, on_running)):
                same = (got.trace.tobytes() == reference.trace.tobytes()
                        and got.trace_objective.tobytes() == reference.trace_objective.tobytes())
                print(f"  {what:<36} {wall:>6.2f} s  {one_core / wall:>5.2f}x one core  "
                      f"trace {'identical' if same else 'DIFFERS'}")
        t = time.perf_counter()
        ds = ens.ensemble(params, space, n=args.members, sampler="lhs")
        run_s = time.perf_counter() - t
        nc = os.path.join(tmp, "ensemble.nc")
        results.write_netcdf(ds, nc)
        total = time.perf_counter() - t
        print(f"ensemble of {args.members} members, outlet series kept: run {run_s:.2f} s, with NetCDF "
              f"({os.path.getsize(nc) / 1e6:.1f} MB) {total:.2f} s")
        if args.workers:
            t = time.perf_counter()
            on = ens.ensemble(params, space, n=args.members, sampler="lhs", scheduler=f"local:{args.workers}")
            wall = time.perf_counter() - t
            same = on["outflow"].values.tobytes() == ds["outflow"].values.tobytes()
            print(f"  the same run on a local cluster of {args.workers} workers (its start included): {wall:.2f} s, "
                  f"{run_s / wall:.2f}x one core, outflow {'identical' if same else 'DIFFERS'}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
