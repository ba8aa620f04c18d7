"""Every kind of array-engine run side by side, in one process, interleaved
(each figure the best of its rounds), on the example basin:

- a whole run, a run of the first half, a run of the second half by start=,
  a continued run from a state, each in microseconds per reach-step, with
  the path each took;
- a chain of one-step runs from a state (what BMI update and a forecast loop
  do): microseconds per step and its ratio to a whole run's step, through
  Basin.run and through the engine call alone, and the BMI component's update;
- ints in a number field (chan_lag written 2 in place of 2.0) against the
  same basin with floats, per reach-step, and run_many members with int
  override arrays (numpy.arange) against float arrays, ms per member, on one
  thread and on several.

    python bench/bench_run_kinds.py [rounds] [threads]
"""
import os
import shutil
import sys
import tempfile
import time

# NumPy's BLAS threads may spin on idle cores after a call, which takes cores
# from run_many's threads; this bench calls no BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quellmar  # noqa: E402
from quellmar import _engine, fast  # noqa: E402
from quellmar.bmi import QuellmarBmi  # noqa: E402

EXAMPLE = os.path.join(os.path.dirname(quellmar.__file__), "examples", "birkenbach")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else min(4, os.cpu_count() or 1)
    basin = fast.from_files(os.path.join(EXAMPLE, "params.csv"))
    g, _by_id, chan_db, order = quellmar.dataio.load_params(os.path.join(EXAMPLE, "params.csv"))
    reach = next(r for r in order if isinstance(chan_db[r].get("chan_lag"), float))
    forcing = quellmar.dataio.load_precip(os.path.join(EXAMPLE, "data-test.csv"))
    timestamps, precip, tmax, tmin, route_on, source, resobs, fenhong = forcing

    def prepared(lag):
        db = {r: dict(rec) for r, rec in chan_db.items()}
        db[reach]["chan_lag"] = lag
        return fast.prepare(g, db, order, precip, timestamps, tmax_by_step=tmax, tmin_by_step=tmin,
                            source_by_idx=source, resobs_by_idx=resobs, fenhong_by_idx=fenhong,
                            route_on_by_step=route_on)

    lag = chan_db[reach]["chan_lag"]
    floats, ints = prepared(float(lag)), prepared(int(lag))
    n, R = basin.n_steps, len(basin.reaches)
    half = n // 2
    mid_state = basin.run(steps=half).state
    config_dir = tempfile.mkdtemp()
    for name in ("params.csv", "data-test.csv"):
        shutil.copy(os.path.join(EXAMPLE, name), config_dir)
    config = os.path.join(config_dir, "basin.yaml")
    with open(config, "w", encoding="utf-8") as fh:
        fh.write("parameters: params.csv\nforcing: data-test.csv\n")
    model = QuellmarBmi()
    chain_steps = 200
    members = 64
    lags_int, lags_float = np.arange(members) % 4, (np.arange(members) % 4).astype(float)

    def chain():
        state = basin.run(steps=0).state
        for _ in range(chain_steps):
            state = basin.run(state=state, steps=1).state
        return _engine.last_run_path()

    def engine_chain():
        # The same chain through the engine call alone (what BMI update makes), without a Result per step.
        state = basin.run(steps=0).state
        for _ in range(chain_steps):
            _arrays, state = basin._steps_from(("outflow",), state, 1)
        return _engine.last_run_path()

    def bmi():
        model.initialize(config)
        t0 = time.perf_counter()
        for _ in range(chain_steps):
            model.update()
        return time.perf_counter() - t0

    cases = {
        "whole run": (lambda: basin.run(), n * R),
        "first half (steps=)": (lambda: basin.run(steps=half), half * R),
        "second half (start=)": (lambda: basin.run(start=half), (n - half) * R),
        "continued (state=)": (lambda: basin.run(state=mid_state), (n - half) * R),
        "one-step chain": (chain, chain_steps * R),
        "one-step chain, engine": (engine_chain, chain_steps * R),
        "chan_lag a float": (lambda: floats.run(), n * R),
        "chan_lag an int": (lambda: ints.run(), n * R),
    }
    best = {k: float("inf") for k in cases}
    paths = {}
    many = {}
    bmi_best = float("inf")
    for _ in range(rounds):
        for name, (fn, work) in cases.items():
            t, out = timed(fn)
            best[name] = min(best[name], t / work)
            paths[name] = out.path if isinstance(out, fast.Result) else out
        bmi_best = min(bmi_best, bmi() / chain_steps)
        for label, values in (("float array", lags_float), ("int array", lags_int)):
            for th in (1, threads):
                t, ens = timed(lambda: floats.run_many(chan={"chan_lag": {reach: values}}, threads=th,
                                                       series=False, reduce=("peak",)))
                key = (label, th)
                many[key] = min(many.get(key, float("inf")), t / members)
                paths[key] = ens.path

    print(f"example basin: {R} reaches x {n} steps; {rounds} rounds, best of each")
    for name in cases:
        print(f"  {name:24s} {1e6 * best[name]:8.3f} us per reach-step   path {paths[name][0]}")
    whole_step = best["whole run"] * R
    chain_step = best["one-step chain"] * R
    engine_step = best["one-step chain, engine"] * R
    print(f"  one step from a state:   {1e6 * chain_step:8.2f} us per step = {chain_step / whole_step:.2f} x a "
          f"whole run's step ({1e6 * whole_step:.2f} us); the engine call alone {1e6 * engine_step:.2f} us = "
          f"{engine_step / whole_step:.2f} x")
    print(f"  BMI update:              {1e6 * bmi_best:8.2f} us")
    print(f"  int chan_lag / float:    {best['chan_lag an int'] / best['chan_lag a float']:8.2f}")
    for label in ("float array", "int array"):
        one, more = many[(label, 1)], many[(label, threads)]
        print(f"  run_many, {label:11s}  {1e3 * one:7.3f} ms per member on 1 thread, {1e3 * more:7.3f} on "
              f"{threads} ({one / more:.2f} x)   path {paths[(label, threads)][0]}")
    print(f"  runs per second, 1 thread: {1 / many[('float array', 1)]:7.0f}")


if __name__ == "__main__":
    main()
