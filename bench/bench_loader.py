"""Peak memory and time of reading a large forcing table.

Writes a forcing table of 1.5 million hours for 10 gauges (about 170 MB) to a
temporary folder, then reads it in a fresh Python process for each case and
prints, side by side, the table's size, the peak memory of the process and
the time:

* ``valid``: the whole table is read;
* ``bad last row``: the last row has a text cell in a gauge column, so the
  whole table is read before the error;
* ``bad first row``: the first data row has the bad cell, so the loader can
  stop at once.

Each case is measured twice: with ``resource.getrusage`` (the process's peak
resident memory, ``ru_maxrss``, with the time of a plain run) and with
:mod:`tracemalloc` (the peak of the memory that Python allocated while
loading; slower, so its time is not shown).

    python bench/bench_loader.py                    # the installed quellmar.dataio
    python bench/bench_loader.py --dataio OLD.py    # another copy of dataio.py
    python bench/bench_loader.py --rows 200000      # a smaller table
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta

N_ROWS = 1_500_000
N_GAUGES = 10

# Run in the child: load the table and print what was measured as JSON.
CHILD = r"""
import importlib.util, json, resource, sys, time, tracemalloc
source, path, traced = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
if source:
    found = importlib.util.spec_from_file_location("dataio_under_test", source)
    dataio = importlib.util.module_from_spec(found)
    found.loader.exec_module(dataio)
else:
    from quellmar import dataio
base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if traced:
    tracemalloc.start()
start = time.perf_counter()
outcome = "read"
try:
    forcing = dataio.load_precip(path)
    outcome = f"read {len(forcing[0])} steps"
except dataio.TableError as exc:
    outcome = "TableError at line %s" % exc.line
seconds = time.perf_counter() - start
traced_peak = tracemalloc.get_traced_memory()[1] if traced else None
print(json.dumps({
    "seconds": seconds,
    "maxrss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
    "base_kb": base_kb,
    "traced_peak": traced_peak,
    "outcome": outcome,
}))
"""


def write_table(path, rows):
    """A forcing table of hourly rain at N_GAUGES gauges."""
    rng = random.Random(20240501)
    # Mostly dry hours, as rain records are, with showers of a few mm, each
    # written with its own digits (so that few texts repeat but the dry ones).
    dry = "0.000000"
    step = timedelta(hours=1)
    t = datetime(1900, 1, 1)
    with open(path, "w", encoding="utf-8", newline="") as fh:
        fh.write("time," + ",".join(f"gauge{k:02d}" for k in range(N_GAUGES)) + "\n")
        chunk = []
        for _ in range(rows):
            cells = [f"{rng.uniform(0.0, 12.0):.6f}" if rng.random() < 0.3 else dry for _ in range(N_GAUGES)]
            chunk.append(f"{t:%Y-%m-%d %H:%M}," + ",".join(cells) + "\n")
            t += step
            if len(chunk) == 10000:
                fh.write("".join(chunk))
                chunk = []
        fh.write("".join(chunk))


def spoil(line):
    """A data row with a text cell in a gauge column."""
    cells = line.split(b",")
    cells[1 + N_GAUGES // 2] = b"n/a"
    return b",".join(cells)


def with_bad_row(source, target, where):
    """A copy of the table whose first or last data row has a bad cell."""
    with open(source, "rb") as src, open(target, "wb") as dst:
        header = src.readline()
        dst.write(header)
        if where == "first":
            dst.write(spoil(src.readline()))
            shutil.copyfileobj(src, dst, 1 << 20)
            return
        size = os.path.getsize(source)
        src.seek(max(len(header), size - 4096))
        tail = src.read()
        last = tail.rindex(b"\n", 0, len(tail) - 1) + 1
        src.seek(len(header))
        remaining = size - len(tail) + last - len(header)
        while remaining:
            block = src.read(min(remaining, 1 << 20))
            dst.write(block)
            remaining -= len(block)
        dst.write(spoil(tail[last:]))


def measure(path, source, traced):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, source or "", path, "1" if traced else "0"],
        check=True, capture_output=True, text=True,
    ).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=N_ROWS, help="hours of the table (default %(default)s)")
    parser.add_argument("--dataio", default="", help="a dataio.py file to measure instead of quellmar.dataio")
    parser.add_argument("--no-trace", action="store_true", help="skip the tracemalloc runs")
    args = parser.parse_args()
    print(f"forcing table: {args.rows:,} rows x {N_GAUGES} gauges; loader: {args.dataio or 'quellmar.dataio'}")
    print(f"{'case':<14} {'table MB':>9} {'peak RSS MB':>12} {'x table':>8} {'traced MB':>10} "
          f"{'x table':>8} {'time s':>8}  outcome")
    with tempfile.TemporaryDirectory() as folder:
        valid = os.path.join(folder, "valid.csv")
        write_table(valid, args.rows)
        for label, where in (("valid", None), ("bad last row", "last"), ("bad first row", "first")):
            path = valid
            if where:
                path = os.path.join(folder, f"bad-{where}.csv")
                with_bad_row(valid, path, where)
            size = os.path.getsize(path) / 1e6
            plain = measure(path, args.dataio, traced=False)
            rss = plain["maxrss_kb"] * 1024 / 1e6  # ru_maxrss is in KiB on Linux
            if args.no_trace:
                traced_cols = f"{'-':>10} {'-':>8}"
            else:
                traced = measure(path, args.dataio, traced=True)["traced_peak"] / 1e6
                traced_cols = f"{traced:>10.1f} {traced / size:>8.2f}"
            print(f"{label:<14} {size:>9.1f} {rss:>12.1f} {rss / size:>8.2f} {traced_cols} "
                  f"{plain['seconds']:>8.2f}  {plain['outcome']}", flush=True)
            if where:
                os.remove(path)

if __name__ == "__main__":
    main()
