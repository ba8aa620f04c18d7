"""Make the synthetic "observed" outlet series obs.csv of the Birkenbach example.

The series is the model's own outflow at the outlet R8, run on params.csv and
data-test.csv with the parameters of TRUE changed, plus measurement noise
(3 % of the flow, normally distributed, seeded) and a two-day gauge outage
(blank cells). Calibrating the fields of space.csv against it should give
back values near TRUE: the tutorial (docs/tutorial.md) does just that.

Run it with ``python make_obs.py [OUT.csv]`` beside params.csv and
data-test.csv (needs quellmar with NumPy). The result is deterministic.
"""
import sys
from pathlib import Path

import numpy as np

from quellmar import fast

HERE = Path(__file__).resolve().parent

#: The values that made the observations, one per row of space.csv. The
#: table's own values are soil_moist_max 130 to 175 mm and conductivity 2.2
#: to 5.5 mm/h (HRU by HRU), res_k of R2 5.0 h and chan_rough 0.035 to 0.045.
TRUE = {
    "soil_moist_max": 150.0,    # every HRU, mm
    "conductivity": 3.0,        # every HRU, mm/h
    "res_k[R2]": 8.0,           # the Haselbach's linear reservoir, h (the table's 5.0 x 1.6)
    "chan_rough": 0.05,         # every Muskingum-Cunge and kinematic-storage reach, Manning's n
}
OVERRIDES = {
    "hru": {"soil_moist_max": TRUE["soil_moist_max"], "conductivity": TRUE["conductivity"]},
    "chan": {"res_k": {"R2": TRUE["res_k[R2]"]}, "chan_rough": TRUE["chan_rough"]},
}
NOISE = 0.03                 # standard deviation of the relative measurement error
OUTAGE = (15 * 24 + 6, 17 * 24 + 6)   # hours of the forcing without a reading (gauge out of order)
SEED = 20230616


def main(out):
    basin = fast.from_files(str(HERE / "params.csv"), str(HERE / "data-test.csv"))
    q = basin.run(hru=OVERRIDES["hru"], chan=OVERRIDES["chan"]).outflow[:, basin.reaches.index("R8")]
    rng = np.random.default_rng(SEED)
    noisy = q * (1.0 + NOISE * rng.standard_normal(q.size))
    rows = ["# Synthetic observed outflow of the Birkenbach outlet (m3/s), made by make_obs.py: the model's",
            "# outflow with " + ", ".join(f"{k} = {v!r}" for k, v in TRUE.items()) + f", {NOISE:.0%} noise,",
            "# and blanks for a gauge outage.",
            "time,R8"]
    for k, (t, v) in enumerate(zip(basin.timestamps, noisy.tolist())):
        cell = "" if OUTAGE[0] <= k < OUTAGE[1] else f"{max(v, 0.0):.3f}"
        rows.append(f"{t:%Y-%m-%d %H:%M},{cell}")
    Path(out).write_text("\n".join(rows) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else HERE / "obs.csv")
