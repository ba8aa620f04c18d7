"""Speed and memory of simulate on the synthetic basin.

Prints, side by side from one run, microseconds per reach-step of simulate
(report sent to a discarding stream), of the plain-Python statement of the
same driver (tests/python_driver.py over quellmar.core's kernels; again with
the HRU water balance of tests/pymodel.py, so that only the routing kernels
are compiled; and the whole plain-Python statement, with the evapotranspiration
and routing of tests/pyrouting.py as well), the floor (building only the
result objects that simulate returns, with no computation), and the peak
memory of the returned results per reach-step.

    python bench/bench_simulate.py [reaches] [steps]
"""
import contextlib
import copy
import gc
import os
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from synthetic import basin  # noqa: E402

import pymodel  # noqa: E402
import pyrouting  # noqa: E402
import python_driver  # noqa: E402
from quellmar import core  # noqa: E402


class Discard:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


def run_simulate(g, chan_db, order, forcing, fn=core.simulate, out=None):
    with contextlib.redirect_stdout(out if out is not None else Discard()):
        return fn(g, chan_db, order, forcing["precip"], forcing["timestamps"],
                  resobs_by_idx=forcing["resobs_by_idx"], fenhong_by_idx=forcing["fenhong_by_idx"])


def run_python_statement(g, chan_db, order, forcing, every_function=False):
    """The Python driver with the HRU water balance of the Python statement,
    and with every other computation of it when `every_function` is set."""
    names = ["calculate_hru_runoff"]
    if every_function:
        names += [k for k, v in vars(pyrouting).items() if callable(v) and hasattr(core, k)]
    own = {k: getattr(core, k) for k in names}
    for k in names:
        setattr(core, k, getattr(pymodel if k == "calculate_hru_runoff" else pyrouting, k))
    try:
        return run_simulate(g, chan_db, order, forcing, python_driver.simulate)
    finally:
        for k, fn in own.items():
            setattr(core, k, fn)


def floor(chan_db, order, forcing):
    """Only the result objects: step records, reach results, HRU series lists."""
    stamps = forcing["timestamps"]
    names = {c: chan_db[c]["name"] for c in order}
    hru_records, records = {}, []
    x = 0.5
    for ts in stamps:
        step = {}
        for cid in order:
            rec = hru_records.setdefault(names[cid], {k: [] for k in ("ts", "q", "et", "dsoil", "dgw", "dssr", "outflow")})
            rec["ts"].append(ts)
            rec["q"].append(x + 1.0)
            rec["et"].append(x + 2.0)
            rec["dsoil"].append(x + 3.0)
            rec["dgw"].append(x + 4.0)
            rec["dssr"].append(x + 5.0)
            rec["outflow"].append(x + 6.0)
            step[cid] = {"name": names[cid], "precip": x, "upstream_in": x + 7.0, "external_in": 0.0,
                         "q_local": x + 1.0, "et": x + 2.0, "dsoil": x + 3.0, "dgw": x + 4.0, "dssr": x + 5.0,
                         "snowpack": 0.0, "dsnow": 0.0, "surface_runoff": x + 8.0, "baseflow": x + 9.0, "ssr_outflow": x + 10.0,
                         "drouting": x + 11.0, "outflow": x + 6.0, "bal": x + 12.0, "fenhong": 0.0,
                         "soil_moist_pct": x + 13.0, "area": x}
        records.append({"timestamp": ts, "steps": step})
    return records, hru_records


def best_of(fn, repeats=3, setup=lambda: None):
    times = []
    for _ in range(repeats):
        arg = setup()
        gc.collect()
        t0 = time.perf_counter()
        res = fn(arg)
        times.append(time.perf_counter() - t0)
        del res
    return min(times)


def main():
    n_reaches = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    n_steps = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    g, chan_db, order, forcing = basin(n_reaches, n_steps)
    work = n_reaches * n_steps

    def fresh_db():
        return copy.deepcopy(chan_db)

    t_sim = best_of(lambda db: run_simulate(g, db, order, forcing), setup=fresh_db)
    with open(os.devnull, "w") as devnull:
        t_sim_file = best_of(lambda db: run_simulate(g, db, order, forcing, out=devnull), setup=fresh_db)
    t_py = best_of(lambda db: run_simulate(g, db, order, forcing, python_driver.simulate), 2, fresh_db)
    t_py_runoff = best_of(lambda db: run_python_statement(g, db, order, forcing), 2, fresh_db)
    t_py_all = best_of(lambda db: run_python_statement(g, db, order, forcing, True), 2, fresh_db)
    t_floor = best_of(lambda _: floor(chan_db, order, forcing))

    fresh = copy.deepcopy(chan_db)
    gc.collect()
    tracemalloc.start()
    res = run_simulate(g, fresh, order, forcing)
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del res

    print(f"basin: {n_reaches} reaches x {n_steps} steps = {work} reach-steps")
    def us(t):
        return 1e6 * t / work

    print(f"simulate:                   {us(t_sim):8.3f} us per reach-step")
    print(f"simulate, report to a file: {us(t_sim_file):8.3f} us per reach-step")
    print(f"Python driver:              {us(t_py):8.3f} us per reach-step  ({t_py / t_sim:5.2f} x simulate)")
    print(f"Python driver and runoff:   {us(t_py_runoff):8.3f} us per reach-step  ({t_py_runoff / t_sim:5.2f} x simulate)")
    print(f"plain-Python statement:     {us(t_py_all):8.3f} us per reach-step  ({t_py_all / t_sim:5.2f} x simulate)")
    print(f"floor (results):            {us(t_floor):8.3f} us per reach-step  (simulate / floor {t_sim / t_floor:.2f})")
    print(f"results memory:             {current / work:8.0f} bytes per reach-step (peak during run {peak / work:.0f})")


if __name__ == "__main__":
    main()
