"""Calibration of a five-year daily catchment on one core.

    python bench/bench_daily_calibrate.py [--evaluations 5000] [--years 5]

Makes a daily gauge record of --years years the way the shipped record's
script does (quellmar/examples/gauge/make_gauge.py: seeded rain and
temperatures, the discharge of the lumped basin with known parameters), turns
it into a basin with ``quellmar init``, and calibrates it against its daily
discharge (differential evolution, the five parameters of the written
space.csv, KGE of daily means) in this process, on one core. Prints, side by
side: the hours of the run, the evaluations, the time end to end (reading the
tables to the calibrated figures), the time per evaluation and per
evaluation-hour, and the best KGE.
"""
import argparse
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import time


def make_record(path: str, years: int) -> None:
    import quellmar

    script = os.path.join(os.path.dirname(quellmar.__file__), "examples", "gauge", "make_gauge.py")
    spec = importlib.util.spec_from_file_location("make_gauge", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.DAYS = int(round(365.25 * years))
    module.RAIN_GAPS = ()
    module.GAUGE_OUTAGE = range(0)
    module.main(path)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--evaluations", type=int, default=5000)
    ap.add_argument("--years", type=int, default=5)
    args = ap.parse_args()
    from quellmar import cli
    from quellmar.workflows import calibrate as cal

    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "gauge.csv")
        make_record(record, args.years)
        with contextlib.redirect_stdout(io.StringIO()):
            assert cli.main(["init", os.path.join(tmp, "basin"), "--gauge", record, "--area", "48.5"]) == 0
        basin = os.path.join(tmp, "basin")
        start = time.perf_counter()
        result = cal.calibrate(os.path.join(basin, "params.csv"), os.path.join(basin, "obs.csv"),
                               os.path.join(basin, "space.csv"), budget=args.evaluations, pet="hamon", workers=0)
        wall = time.perf_counter() - start
    hours = len(result.timestamps)
    n = len(result.trace)
    print(f"{'hours':>8} {'evaluations':>12} {'time s':>8} {'ms/eval':>8} {'ns/eval-hour':>13} {'best KGE':>9}")
    print(f"{hours:>8} {n:>12} {wall:>8.2f} {1000 * wall / n:>8.3f} {1e9 * wall / (n * hours):>13.1f} "
          f"{result.objective:>9.4f}")


if __name__ == "__main__":
    sys.exit(main())
