"""Batched runs: runs per second of single runs and of run_many on one and
two threads, for the example basin and the synthetic basin; the Python
memory that run_many keeps when it keeps only per-member reductions; and the
resident size such a run_many adds at its highest on the synthetic basin of
20,000 and of 100,000 steps (each in a fresh process), which shows whether
the engine's own buffers grow with the steps.

    python bench/bench_many.py [members]
"""
import gc
import os
import subprocess
import sys
import threading
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
from synthetic import basin as synthetic_basin  # noqa: E402

import numpy as np  # noqa: E402

import quellmar  # noqa: E402
from quellmar import fast  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach", "params.csv")


def rate(fn, members, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return members / best


def figures(name, basin, field, members):
    values = np.linspace(2.0, 12.0, members)
    chan = {field: values}

    def singles():
        for v in values:
            basin.run(chan={field: v})

    single = rate(singles, members)
    serial = rate(lambda: basin.run_many(chan=chan, series=False, reduce=("peak",)), members)
    threaded = rate(lambda: basin.run_many(chan=chan, series=False, reduce=("peak",), threads=2), members)
    print(f"{name}: {basin.n_steps} steps x {len(basin.reaches)} reaches, {members} members")
    print(f"  single runs:            {single:9.1f} runs/s")
    print(f"  run_many, 1 thread:     {serial:9.1f} runs/s")
    print(f"  run_many, 2 threads:    {threaded:9.1f} runs/s  ({threaded / serial:.2f} x one thread)")


def kept_memory(basin, field, members):
    values = np.linspace(2.0, 12.0, members)
    gc.collect()
    tracemalloc.start()
    ens = basin.run_many(chan={field: values}, series=False, reduce=("peak", "volume"))
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del ens
    return current, peak


def _resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def rss_growth(steps):
    """Resident size that run_many (8 members on 2 threads, outlet peak and
    volume only) adds at its highest on the synthetic basin of `steps`
    hours, MB; sampled every millisecond while it runs (it releases the GIL)."""
    g, chan_db, order, forcing = synthetic_basin(100, steps)
    b = fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                     resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])
    del g, chan_db, forcing
    gc.collect()
    base = _resident_mb()
    highest = [base]
    done = threading.Event()

    def sample():
        while not done.is_set():
            highest[0] = max(highest[0], _resident_mb())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    b.run_many(hru={"soil_moist_max": np.linspace(80.0, 300.0, 8)}, reaches=order[-1], series=False,
               reduce=("peak", "volume"), threads=2)
    done.set()
    sampler.join()
    return highest[0] - base


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--rss":
        print(f"{rss_growth(int(sys.argv[2])):.1f}")
        return
    members = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    example = fast.from_files(EXAMPLE)
    figures("example basin", example, "res_k", members)
    g, chan_db, order, forcing = synthetic_basin(100, 1000)
    synthetic = fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                             resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])
    figures("synthetic basin", synthetic, "res_k", max(members // 10, 4))
    print("memory kept by run_many with reductions only (example basin):")
    for m in (members, 4 * members):
        current, peak = kept_memory(example, "res_k", m)
        print(f"  {m:6d} members: kept {current / 1024:8.1f} KiB, peak {peak / 1024:8.1f} KiB")
    print("resident size run_many adds with reductions only (synthetic basin, 8 members, 2 threads):")
    for steps in (20_000, 100_000):
        mb = subprocess.run([sys.executable, __file__, "--rss", str(steps)], capture_output=True, text=True,
                            check=True).stdout.strip()
        print(f"  {steps:6d} steps: {mb:>6} MB")


if __name__ == "__main__":
    main()
