"""Speed and memory of array-mode runs on the synthetic basin.

Prints microseconds per reach-step for simulate (report sent to a
discarding stream), for a fast run returning only outflow, and for the
compute-only floor (the same engine loop keeping no quantity, so nothing
but the computation over the arrays held in C++); and the memory that a
fast run returning only outflow allocates per reach-step.

    python bench/bench_fast.py [reaches] [steps]
"""
import copy
import gc
import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
from bench_simulate import best_of, run_simulate  # noqa: E402
from synthetic import basin  # noqa: E402

from quellmar import fast  # noqa: E402


def main():
    n_reaches = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    n_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    g, chan_db, order, forcing = basin(n_reaches, n_steps)
    work = n_reaches * n_steps
    kw = dict(resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])

    t_sim = best_of(lambda db: run_simulate(g, db, order, forcing), setup=lambda: copy.deepcopy(chan_db))

    t0 = time.perf_counter()
    prepared = fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"], **kw)
    t_prep = time.perf_counter() - t0
    t_fast = best_of(lambda _: prepared.run(["outflow"]), 7)
    t_floor = best_of(lambda _: prepared.run([]), 7)

    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    res = prepared.run(["outflow"])
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del res

    print(f"basin: {n_reaches} reaches x {n_steps} steps = {work} reach-steps (prepare {t_prep * 1e3:.1f} ms)")
    print(f"simulate:                  {1e6 * t_sim / work:9.4f} us per reach-step")
    print(f"fast run, outflow only:    {1e6 * t_fast / work:9.4f} us per reach-step")
    print(f"compute-only floor:        {1e6 * t_floor / work:9.4f} us per reach-step")
    print(f"fast / floor:              {t_fast / t_floor:9.3f}")
    print(f"simulate / fast:           {t_sim / t_fast:9.1f}")
    print(f"fast run memory (outflow): {(peak - base) / work:9.2f} bytes per reach-step "
          f"(kept after the run {(current - base) / work:.2f})")


if __name__ == "__main__":
    main()
