"""Make gauge.csv, the synthetic daily record of the Lindbach, a fictional catchment of 48.5 km2.

Three years (2020 to 2022) of daily rain, tmax, tmin and discharge, kept as
a gauging office would send them: day-first dates, ';' separators, decimal
commas, the discharge in l/s, and blank cells where nothing was measured
(rain on two days, the gauge for eleven days in spring 2021).

* Rain: a wet day follows a wet day with probability 0.6 and a dry day with
  probability 0.3; a wet day's rain is drawn from a gamma distribution of
  mean 7 mm (shape 0.8); seeded random numbers.
* Temperatures: a yearly cycle (daily mean 9 deg C, +/- 8 deg C, warmest in
  mid-July), a daily range of 6 to 12 deg C, and a little seeded noise.
* Discharge: the daily mean flows of the lumped basin that `quellmar init`
  writes from such a record, run with the parameters of TRUE, plus 2 %
  measurement noise. Calibrating its space.csv against gauge.csv should give
  back values near TRUE: the tutorial (docs/tutorial.md) does that.

Run it with ``python make_gauge.py [OUT.csv]`` (needs quellmar with NumPy).
The result is deterministic.
"""
import math
import sys
import tempfile
from datetime import date, timedelta
from pathlib import Path

import numpy as np

from quellmar import fast
from quellmar.cli import init

HERE = Path(__file__).resolve().parent
AREA_KM2 = 48.5
START, DAYS = date(2020, 1, 1), 1096
#: The parameters that made the discharge (the basin's defaults are soil_moist_max 150 mm,
#: conductivity 3 mm/h, slowcoef_lin 0.05 /h, gwflow_coef 0.022 /h, res_k 24 h).
TRUE = {"soil_moist_max": 220.0, "conductivity": 1.5, "slowcoef_lin": 0.03, "gwflow_coef": 0.008, "res_k[R1]": 36.0}
RAIN_GAPS = (200, 731)
GAUGE_OUTAGE = range(470, 481)


class Record:
    """The record in the shape quellmar.io.gauge.read_gauge gives it, for init's writers."""

    def __init__(self, times, rain, tmax, tmin):
        self.times, self.step = times, timedelta(days=1)
        self.series = {"rain": rain, "tmax": tmax, "tmin": tmin}


def weather(rng):
    rain, tmax, tmin, wet = [], [], [], False
    for k in range(DAYS):
        wet = rng.random() < (0.6 if wet else 0.3)
        rain.append(round(float(rng.gamma(0.8, 7.0 / 0.8)), 1) if wet else 0.0)
        day = START + timedelta(days=k)
        mean = 9.0 + 8.0 * math.cos(2 * math.pi * (day.timetuple().tm_yday - 196) / 365.25) + rng.normal(0, 1.5)
        half = (6.0 + 6.0 * rng.random()) / 2
        tmax.append(round(mean + half, 1))
        tmin.append(round(mean - half, 1))
    return rain, tmax, tmin


def daily_flow(record):
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "params.csv").write_text(init.params_text("Lindbach", AREA_KM2, True, False, "make_gauge.py"),
                                           encoding="utf-8")
        (folder / "data-test.csv").write_text(init.forcing_text(record), encoding="utf-8")
        basin = fast.from_files(str(folder / "params.csv"), pet_method="hamon")
        hru = {k: v for k, v in TRUE.items() if "[" not in k}
        run = basin.run(hru=hru, chan={"res_k": {"R1": TRUE["res_k[R1]"]}})
        q = run.outflow[:, run.column("R1")]
    return q.reshape(DAYS, 24).mean(axis=1)


def main(out=HERE / "gauge.csv"):
    rng = np.random.default_rng(20200101)
    rain, tmax, tmin = weather(rng)
    times = [START + timedelta(days=k) for k in range(DAYS)]
    from datetime import datetime

    record = Record([datetime(t.year, t.month, t.day) for t in times], rain, tmax, tmin)
    flow = daily_flow(record) * (1.0 + rng.normal(0.0, 0.02, DAYS))

    def comma(v, digits):
        return f"{v:.{digits}f}".replace(".", ",")

    lines = ["# Lindbach at Mühlau: synthetic daily record made by make_gauge.py (see there); 48.5 km2",
             "Datum;rain;tmax;tmin;Q [l/s]"]
    for k, t in enumerate(times):
        p = "" if k in RAIN_GAPS else comma(rain[k], 1)
        q = "" if k in GAUGE_OUTAGE else comma(flow[k] * 1000.0, 0)
        lines.append(f"{t:%d.%m.%Y};{p};{comma(tmax[k], 1)};{comma(tmin[k], 1)};{q}")
    Path(out).write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(*sys.argv[1:])
