"""Batched runs: runs per second of single runs and of run_many on one and
two threads, for the example basin and the synthetic basin; the Python
memory that run_many keeps when it keeps only per-member reductions; and the
resident size such a run_many adds at its highest on the synthetic basin of
20,000 and of 100,000 steps (each in a fresh process), which shows whether
the engine's own buffers grow with the steps; and how run_many of the
example basin scales over threads (1, 2, 4, 8, at most the cores available):
runs per second, speed-up over one thread and per-core efficiency (speed-up /
threads), measured in a separate warm process per build, thread count by
thread count in turn. With --baseline DIR, a directory holding another build
of the quellmar package (an installed copy of it), that build is measured the
same way side by side, and the results of both are checked to be the same bits.
As the ceiling that threads of one process can reach on the machine, the
same members are also split over as many independent processes of one
thread, run at once (the slowest gives the time).

    python bench/bench_many.py [members] [--baseline DIR] [--threads 1,2,4,8]
"""
import gc
import hashlib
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


def serve(members):
    """Answers lines of a thread count on stdin with the best of three
    run_many calls on that many threads (seconds) and a digest of the
    members' outlet peaks, on the example basin of the build it imports."""
    example = fast.from_files(EXAMPLE)
    ks = np.linspace(2.0, 12.0, members)
    example.run_many(chan={"res_k": ks}, series=False, reduce=("peak",))  # warm
    print(quellmar.__file__, flush=True)
    for line in sys.stdin:
        threads, share = (int(x) for x in line.split())
        best, digest = float("inf"), None
        for _ in range(3):
            gc.collect()
            t0 = time.perf_counter()
            ens = example.run_many(chan={"res_k": ks[:share]}, series=False, reduce=("peak", "volume"),
                                   threads=threads)
            best = min(best, time.perf_counter() - t0)
            digest = hashlib.sha256(ens["outflow", "peak"].tobytes() + ens["outflow", "volume"].tobytes()).hexdigest()
        print(best, digest, flush=True)


def _server(members, path=None):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    if path:
        env["PYTHONPATH"] = os.pathsep.join([path] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.Popen([sys.executable, __file__, "--serve", str(members)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env, cwd=os.path.dirname(os.path.abspath(__file__)))
    where = proc.stdout.readline().strip()
    return proc, where


def _ask(proc, threads, share):
    proc.stdin.write(f"{threads} {share}\n")
    proc.stdin.flush()


def _answer(proc):
    seconds, digest = proc.stdout.readline().split()
    return float(seconds), digest


def _processes_at_once(procs, members):
    """The members split over the processes, one thread each, all at once: the slowest's best."""
    share = members // len(procs)
    for proc in procs:
        _ask(proc, 1, share)
    return max(_answer(proc)[0] for proc in procs) * members / (share * len(procs))


def thread_scaling(members, threads, baseline=None, rounds=3):
    builds = [("this build", None)] + ([("baseline", baseline)] if baseline else [])
    servers = [(name,) + _server(members, path) for name, path in builds]
    spare = [_server(members)[0] for _ in range(max(threads) - 1)]
    best = {(name, t): (float("inf"), None) for name, _ in builds for t in threads}
    apart = {t: float("inf") for t in threads}
    try:
        for _ in range(rounds):  # every build at every thread count in turn, best of the rounds
            for t in threads:
                for name, proc, _where in servers:
                    _ask(proc, t, members)
                    seconds, digest = _answer(proc)
                    if seconds < best[name, t][0]:
                        best[name, t] = (seconds, digest)
                apart[t] = min(apart[t], _processes_at_once([servers[0][1]] + spare[:t - 1], members))
    finally:
        for proc in [p for _name, p, _where in servers] + spare:
            proc.stdin.close()
            proc.wait()
    print(f"run_many of the example basin, {members} members (res_k), outlet peak and volume kept, "
          f"{cores()} cores available")
    for name, _proc, where in servers:
        print(f"  {name}: {where}")
    head = f"{'threads':>8}"
    for name, _ in builds:
        head += f" | {name + ' ms':>15} {'runs/s':>8} {'speed-up':>8} {'per core':>8}"
    print(head + f" | {'processes ms':>12} {'per core':>8} | same bits")
    digests = set()
    for t in threads:
        row = f"{t:>8}"
        for name, _ in builds:
            seconds, digest = best[name, t]
            one = best[name, threads[0]][0] * threads[0]
            digests.add(digest)
            row += f" | {seconds * 1e3:>15.1f} {members / seconds:>8.0f} {one / seconds:>8.2f} {one / seconds / t:>8.0%}"
        one = best["this build", threads[0]][0] * threads[0]
        print(row + f" | {apart[t] * 1e3:>12.1f} {one / apart[t] / t:>8.0%} | {len(digests) == 1}")


def cores() -> int:
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--rss":
        print(f"{rss_growth(int(sys.argv[2])):.1f}")
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--serve":
        serve(int(sys.argv[2]))
        return
    args = sys.argv[1:]
    baseline, threads = None, "1,2,4,8"
    if "--baseline" in args:
        at = args.index("--baseline")
        baseline = args[at + 1]
        del args[at:at + 2]
    if "--threads" in args:
        at = args.index("--threads")
        threads = args[at + 1]
        del args[at:at + 2]
    members = int(args[0]) if args else 200
    counts = [t for t in (int(x) for x in threads.split(",")) if t <= cores()]
    thread_scaling(max(members, 480), counts, baseline)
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
