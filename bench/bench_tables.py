"""Speed of reading the tables and writing the result tables.

Builds a synthetic basin of 200 reaches (a chain of ten trees) with one year
of hourly forcing for 20 gauges in a temporary folder, then prints the time
to load each table and to write the two result tables from fake step records
of the same size.

    python bench/bench_tables.py
"""
import math
import os
import tempfile
import time
from datetime import datetime, timedelta

from quellmar import dataio, writers

N_REACHES = 200
N_GAUGES = 20
N_STEPS = 365 * 24


def write_params(path):
    cols = list(dataio.HRU_REQUIRED) + ["vg_alpha"]
    lines = ["[hru]", ",".join(cols)]
    for i in range(1, N_REACHES + 1):
        vals = {"hru_id": str(i), "hru_psta": f"g{i % N_GAUGES}", "hru_area": "25.0", "soil2gw": "1",
                "porosity": "0.45", "soil_moist_max": "150.0", "soil_rechr_max": "50.0",
                "initial_water_content": "80.0", "gwflow_coef": "0.05", "gwsink_coef": "0.01"}
        lines.append(",".join(vals.get(c, "1.5") for c in cols))
    lines += ["[chan]", "chan_id,name,hru,downstream,lat_inflow,chan_type,res_k"]
    for i in range(1, N_REACHES + 1):
        down = f"R{i // 2}" if i > 1 else ""
        lines.append(f"R{i},reach {i},{i},{down},{i},9,4.0")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")


def write_forcing(path):
    t0 = datetime(2023, 1, 1)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("time," + ",".join(f"g{k}" for k in range(N_GAUGES)) + ",tmax,tmin\n")
        for i in range(N_STEPS):
            t = t0 + timedelta(hours=i)
            rain = ",".join(f"{max(0.0, 3 * math.sin(i / 17 + k)):.1f}" for k in range(N_GAUGES))
            fh.write(f"{t:%Y-%m-%d %H:%M},{rain},20.0,10.0\n")


def timed(label, fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    print(f"{label:<42} {time.perf_counter() - start:8.3f} s")
    return result


def main():
    with tempfile.TemporaryDirectory() as folder:
        params = os.path.join(folder, "params.csv")
        forcing = os.path.join(folder, "data-test.csv")
        write_params(params)
        write_forcing(forcing)
        print(f"basin: {N_REACHES} reaches, {N_GAUGES} gauges, {N_STEPS} hourly steps")
        _, _, chan_db, topo = timed("load_params", dataio.load_params, params)
        ts = timed("load_precip", dataio.load_precip, forcing)[0]
        timed("load_basin (both, cross-checked)", dataio.load_basin, params, forcing)
        records = [
            {"timestamp": t, "steps": {cid: {"outflow": 1.0 / (k + 1), "q_local": 0.1, "area": 25.0}
                                       for k, cid in enumerate(topo)}}
            for t in ts
        ]
        cells = N_STEPS * N_REACHES
        start = time.perf_counter()
        writers.write_outlet_csv(records, chan_db, topo, {}, os.path.join(folder, "outlet.csv"))
        dt = time.perf_counter() - start
        print(f"{'write_outlet_csv':<42} {dt:8.3f} s  ({dt / cells * 1e9:.0f} ns per value)")
        timed("write_qj_csv", writers.write_qj_csv, records, chan_db, topo, {},
              os.path.join(folder, "QJ.csv"))


if __name__ == "__main__":
    main()
