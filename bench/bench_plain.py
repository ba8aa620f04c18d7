"""The array engine's two paths side by side on the synthetic basin, in one run.

Prints microseconds per reach-step for simulate (report sent to a discarding
stream), a fast run returning only outflow over Python numbers (the Num
path) and over plain doubles (the plain path), checks that the two paths
give the same bits, and compares two basins run one after the other with
the same two run at once in two threads (the plain path releases the GIL).
Then, for the synthetic basin, the shipped example and a one-HRU daily
catchment (`quellmar example --daily`, `quellmar init --area 48.5`), the
plain path with the values no step changes kept for the run against the
same run computing them at every use (`_engine._keep_fixed(False)`),
interleaved in this process, and whether the two give the same bits.

    python bench/bench_plain.py [reaches] [steps]
"""
import contextlib
import copy
import io
import os
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from bench_simulate import best_of, run_simulate  # noqa: E402
from synthetic import basin  # noqa: E402

from quellmar import _engine, fast  # noqa: E402


def timed(prepared, plain, repeats=7):
    was = _engine.set_plain_path(plain)
    try:
        t = best_of(lambda _: prepared.run(["outflow"]), repeats)
        path = _engine.last_run_path()
    finally:
        _engine.set_plain_path(was)
    return t, path


def example_basins(tmp):
    """The shipped example and the one-HRU daily catchment, prepared from their tables."""
    from quellmar import cli

    with contextlib.redirect_stdout(io.StringIO()):
        assert cli.main(["example", os.path.join(tmp, "ex")]) == 0
        assert cli.main(["example", os.path.join(tmp, "d"), "--daily"]) == 0
        assert cli.main(["init", os.path.join(tmp, "d", "basin"), "--gauge", os.path.join(tmp, "d", "gauge.csv"),
                         "--area", "48.5"]) == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the filled gaps of the forcing
        return [("example", fast.from_files(os.path.join(tmp, "ex", "params.csv"))),
                ("daily, one HRU", fast.from_files(os.path.join(tmp, "d", "basin", "params.csv")))]


def kept_against_recomputed(name, prepared, rounds=7):
    """Best times of the plain path computing the values no step changes at
    every use and keeping them, the two alternating; and the bits of each."""
    best = {False: float("inf"), True: float("inf")}
    out = {}
    try:
        for _ in range(rounds):
            for keep in (False, True):
                _engine._keep_fixed(keep)
                t0 = time.perf_counter()
                res = prepared.run(["outflow"])
                best[keep] = min(best[keep], time.perf_counter() - t0)
                assert _engine.last_run_path() == ("plain", None), _engine.last_run_path()
                out[keep] = res.outflow
    finally:
        _engine._keep_fixed(True)
    work = out[True].size
    same = np.array_equal(out[True].view(np.int64), out[False].view(np.int64))
    print(f"{name:<24} {work:>9} {1e6 * best[False] / work:>11.4f} {1e6 * best[True] / work:>9.4f} "
          f"{best[False] / best[True]:>7.2f} {str(same):>6}")


def main():
    n_reaches = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    n_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    work = n_reaches * n_steps

    def prepare(seed):
        g, chan_db, order, forcing = basin(n_reaches, n_steps, seed=seed)
        return fast.prepare(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                            resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])

    g, chan_db, order, forcing = basin(n_reaches, n_steps)
    t_sim = best_of(lambda db: run_simulate(g, db, order, forcing), setup=lambda: copy.deepcopy(chan_db))
    first, second = prepare(1), prepare(2)
    t_num, num_path = timed(first, False)
    t_plain, plain_path = timed(first, True)
    assert plain_path == ("plain", None), plain_path
    was = _engine.set_plain_path(False)
    num_out = first.run(["outflow"]).outflow
    _engine.set_plain_path(was)
    same = np.array_equal(first.run(["outflow"]).outflow.view(np.int64), num_out.view(np.int64))

    def serial():
        first.run(["outflow"])
        second.run(["outflow"])

    def threaded():
        threads = [threading.Thread(target=b.run, args=(["outflow"],)) for b in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    t_serial = best_of(lambda _: serial(), 7)
    t_threads = best_of(lambda _: threaded(), 7)

    print(f"basin: {n_reaches} reaches x {n_steps} steps = {work} reach-steps")
    print(f"simulate:                      {1e6 * t_sim / work:9.4f} us per reach-step")
    print(f"fast run, Num path:            {1e6 * t_num / work:9.4f} us per reach-step")
    print(f"fast run, plain path:          {1e6 * t_plain / work:9.4f} us per reach-step")
    print(f"Num path / plain path:         {t_num / t_plain:9.2f}")
    print(f"plain path bits = Num path's:  {same}")
    print(f"two basins, one thread:        {1e3 * t_serial:9.2f} ms")
    print(f"two basins, two threads:       {1e3 * t_threads:9.2f} ms  ({t_serial / t_threads:.2f}x, "
          f"{os.cpu_count()} cores)")

    print()
    print("plain path, us per reach-step: values no step changes computed at every use / kept for the run")
    print(f"{'basin':<24} {'reach-steps':>9} {'every use':>11} {'kept':>9} {'ratio':>7} {'same':>6}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # layers that fill up in the synthetic basin
        kept_against_recomputed(f"synthetic {n_reaches}x{n_steps}", first)
    with tempfile.TemporaryDirectory() as tmp:
        for name, prepared in example_basins(tmp):
            kept_against_recomputed(name, prepared, rounds=15)


if __name__ == "__main__":
    main()
