"""Memory and time of a long run of the example basin.

Writes a forcing table of STEPS hours (the example's forcing repeated with new
times) and runs, each in its own process so that its peak resident size can
be read: `quellmar run --quiet` (the array engine, tables written from arrays)
and, side by side, the model facade (`QuellmarModel.run()` and its table
writers, which keep every step record).

    python bench/bench_long_run.py [steps]
"""
import os
import resource
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta

import quellmar
from quellmar import cli

FACADE = """
import sys
from quellmar.quellmar_model import QuellmarModel
m = QuellmarModel(sys.argv[1], sys.argv[2]).run()
m.write_outlet_csv("outlet.csv")
m.write_qj_csv("QJ.csv")
"""


def long_forcing(src, dest, steps):
    lines = open(src, encoding="utf-8").read().splitlines()
    head = [ln for ln in lines if ln.startswith("#") or ln.lower().startswith("time")]
    rows = [ln for ln in lines if ln and ln not in head]
    start = datetime(2000, 1, 1)
    with open(dest, "w", encoding="utf-8") as fh:
        fh.write("\n".join(head) + "\n")
        for k in range(steps):
            cells = rows[k % len(rows)].split(",")
            cells[0] = (start + timedelta(hours=k)).strftime("%Y-%m-%d %H:%M")
            fh.write(",".join(cells) + "\n")


def measured(argv, cwd):
    """Wall time and peak resident size (MB) of a command run in its own process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t0 = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    # ru_maxrss of the children is the largest of any child so far: run the
    # smaller command first.
    return wall, max(peak, before) / 1024.0


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    with tempfile.TemporaryDirectory() as folder:
        cli.copy_example(os.path.join(folder, "basin"))
        params = os.path.join(folder, "basin", "params.csv")
        data = os.path.join(folder, "long.csv")
        long_forcing(os.path.join(folder, "basin", "data-test.csv"), data, steps)
        size = os.path.getsize(data) / 1e6
        print(f"example basin, {steps} hourly steps; forcing table {size:.1f} MB "
              f"(quellmar {quellmar.__version__})")
        wall, peak = measured([sys.executable, "-m", "quellmar", "run", params, "--data", data, "--quiet"], folder)
        print(f"  quellmar run (array engine):   {wall:7.2f} s, peak {peak:8.1f} MB")
        wall, peak = measured([sys.executable, "-c", FACADE, params, data], folder)
        print(f"  model facade (step records):   {wall:7.2f} s, peak {peak:8.1f} MB")


if __name__ == "__main__":
    main()
