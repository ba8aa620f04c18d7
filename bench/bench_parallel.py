"""Many runs on every core and on a cluster, side by side in one run.

    python bench/bench_parallel.py [--threads 1,2,4,8,all] [--evaluations 4000] [--members 100000]
                                   [--reaches 1000] [--skip calibration,ensemble,cluster]

1. Calibration of the example (differential evolution, 4 parameters, KGE at the outlet against
   obs.csv over the calibration period), ``--evaluations`` evaluations, in this process on each
   thread count of ``--threads`` (``all``: the cores available), with the speed-up over one thread,
   the per-core efficiency (speed-up / threads) and a check that the trace is the one-thread trace;
   also SCE-UA and DDS (one evaluation at a time) at the default (every core) against one core.
2. ``quellmar ensemble`` of ``--members`` members of the example to NetCDF (each in a fresh
   process, the command end to end): seconds, speed-up, per-core efficiency and the command's peak
   resident memory (MB), with a check that the files hold the same numbers.
3. A generation of 60 members of a synthetic basin of ``--reaches`` reaches: in this process on one
   thread, against a cluster of a ``dask scheduler`` and 3 single-threaded ``dask worker`` processes
   started here (the cluster already running, as with --scheduler), same bits.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from synthetic import basin as synthetic_basin  # noqa: E402

import numpy as np  # noqa: E402

import quellmar  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")
PARAMS = os.path.join(EXAMPLE, "params.csv")
OBS = os.path.join(EXAMPLE, "obs.csv")
SPACE = os.path.join(EXAMPLE, "space.csv")


def cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def thread_counts(text: str):
    out = []
    for part in text.split(","):
        n = cores() if part.strip() == "all" else int(part)
        if n not in out:
            out.append(n)
    return out


def calibration(threads, evaluations: int) -> None:
    from quellmar.workflows import calibrate as cal

    kw = dict(calibration="2023-06-01:2023-06-16", validation="2023-06-17:", budget=evaluations, seed=1)
    print(f"calibration of the example, differential evolution, {evaluations} evaluations, in this process")
    print(f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'per core':>9}  same trace")
    first = None
    for t in threads:
        best = float("inf")
        for _ in range(2):
            started = time.perf_counter()
            res = cal.calibrate(PARAMS, OBS, SPACE, workers=t, **kw)
            best = min(best, time.perf_counter() - started)
        if first is None:
            first = (best, res)
        same = (res.trace.tobytes() == first[1].trace.tobytes()
                and res.trace_objective.tobytes() == first[1].trace_objective.tobytes())
        print(f"{t:>8} {best:>9.3f} {first[0] / best:>9.2f} {first[0] / best / t:>9.0%}  {same}")
    for algorithm in ("sceua", "dds"):
        try:
            import spotpy  # noqa: F401
        except ImportError:
            break
        budget = min(evaluations, 2000)
        times = {}
        for t in (1, cores()):
            started = time.perf_counter()
            res = cal.calibrate(PARAMS, OBS, SPACE, workers=t, algorithm=algorithm,
                                **dict(kw, budget=budget))
            times[t] = (time.perf_counter() - started, res.trace.tobytes())
        print(f"  {algorithm}, {budget} evaluations, one at a time: {times[1][0]:.2f} s on one core, "
              f"{times[cores()][0]:.2f} s on {cores()} threads (the default), same trace "
              f"{times[1][1] == times[cores()][1]}")


def ensemble(threads, members: int) -> None:
    print(f"\nquellmar ensemble of {members:,} members of the example to NetCDF, each a fresh process")
    print(f"{'threads':>8} {'seconds':>9} {'speed-up':>9} {'per core':>9} {'peak MB':>9}  same numbers")
    code = ("import resource, sys, time\nfrom quellmar import cli\nt = time.perf_counter()\n"
            "rc = cli.main(sys.argv[1:])\nprint('BENCH', rc, time.perf_counter() - t, "
            "resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)\n")
    first = None
    with tempfile.TemporaryDirectory() as tmp:
        for t in threads:
            nc = os.path.join(tmp, f"e{t}.nc")
            argv = ["ensemble", PARAMS, "--space", SPACE, "--n", str(members), "--workers", str(t),
                    "--netcdf", nc]
            done = subprocess.run([sys.executable, "-c", code] + argv, capture_output=True, text=True, cwd=tmp)
            line = [x for x in done.stdout.splitlines() if x.startswith("BENCH")]
            if not line or line[0].split()[1] != "0":
                print(done.stdout, done.stderr)
                raise SystemExit(1)
            _, _, seconds, peak = line[0].split()
            seconds, peak = float(seconds), float(peak)
            same = None
            if first is None:
                first = (seconds, nc)
            else:
                same = _same_file(first[1], nc)
                os.unlink(nc)
            print(f"{t:>8} {seconds:>9.2f} {first[0] / seconds:>9.2f} {first[0] / seconds / t:>9.0%} "
                  f"{peak:>9.0f}  {'' if same is None else same}")


def _same_file(a: str, b: str) -> bool:
    import h5py

    with h5py.File(a, "r") as fa, h5py.File(b, "r") as fb:
        va, vb = fa["outflow"], fb["outflow"]
        step = max(va.chunks[0], 1) * 16
        return va.shape == vb.shape and all(
            va[k:k + step].tobytes() == vb[k:k + step].tobytes() for k in range(0, va.shape[0], step))


def cluster(reaches: int, steps: int = 720) -> None:
    from quellmar import fast
    from quellmar.workflows.cluster import ClusterRunner
    from quellmar.workflows.runner import LocalRunner

    g, chan_db, order, forcing = synthetic_basin(reaches, steps)
    basin = fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                         resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])
    outlet = [order[-1]]
    generation = [{"hru": {"soil_moist_max": float(v)}} for v in np.linspace(120.0, 260.0, 60)]
    local = LocalRunner(basin, outlet)
    started = time.perf_counter()
    here = local.series(generation)
    one = time.perf_counter() - started
    dask = os.path.join(os.path.dirname(sys.executable), "dask")
    with tempfile.TemporaryDirectory() as tmp:
        file = os.path.join(tmp, "scheduler.json")
        procs = [subprocess.Popen([dask, "scheduler", "--port", "0", "--no-dashboard", "--scheduler-file", file],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        try:
            while not os.path.exists(file) or not os.path.getsize(file):
                time.sleep(0.1)
            time.sleep(0.2)
            with open(file, encoding="utf-8") as fh:
                address = json.load(fh)["address"]
            procs += [subprocess.Popen([dask, "worker", address, "--nthreads", "1", "--no-dashboard"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(3)]
            with ClusterRunner(basin, outlet, scheduler=address) as runner:
                runner.client.wait_for_workers(3, timeout=60)
                runner.series(generation[:3])  # the basin on the workers, as in a search's first round
                rounds = []
                for _ in range(3):
                    started = time.perf_counter()
                    there = runner.series(generation)
                    rounds.append(time.perf_counter() - started)
                size = runner.batch(len(generation))
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                p.wait()
    wall = min(rounds)
    print(f"\na generation of 60 members of a {reaches}-reach basin ({steps} steps), outlet kept")
    print(f"  in this process, one thread:            {one:7.3f} s")
    print(f"  3 single-threaded dask worker processes: {wall:7.3f} s  ({one / wall:.2f} x one core, "
          f"{one / wall / 3:.0%} per worker; {size} members a task)  same bits {here.tobytes() == there.tobytes()}")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", default="1,2,4,8,all")
    ap.add_argument("--evaluations", type=int, default=4000)
    ap.add_argument("--members", type=int, default=100_000)
    ap.add_argument("--reaches", type=int, default=1000)
    ap.add_argument("--skip", default="")
    args = ap.parse_args()
    threads = thread_counts(args.threads)
    skip = set(filter(None, args.skip.split(",")))
    print(f"{cores()} cores available")
    if "calibration" not in skip:
        calibration(threads, args.evaluations)
    if "ensemble" not in skip:
        ensemble(threads, args.members)
    if "cluster" not in skip:
        cluster(args.reaches)


if __name__ == "__main__":
    main()
