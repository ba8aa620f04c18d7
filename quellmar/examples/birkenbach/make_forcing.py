"""Make the forcing table data-test.csv of the Birkenbach example basin.

Four weeks of hourly, synthetic but plausible early-summer weather for two
rain gauges (north and south), with three storms: a long frontal rain on
days 4 and 5, a short thunderstorm over the south on day 13 and a moderate
rain on days 20 and 21. It also writes the daily temperature range, the
effluent of a sewage works (source[1]), the observed release of the Eschen
reservoir (resObs[1]) and the daytime irrigation intake (fenhong[1]).

Run it with ``python make_forcing.py [OUT.csv]``; edit the STORMS table to
try other weather. The result is deterministic.
"""
import math
import random
import sys
from datetime import datetime, timedelta
from pathlib import Path

START = datetime(2023, 6, 1)
HOURS = 28 * 24

#: (start hour, duration h, hour of peak within the storm, total mm north, total mm south)
STORMS = [
    (3 * 24 + 18, 30, 9, 68.0, 52.0),
    (12 * 24 + 14, 6, 2, 24.0, 43.0),
    (19 * 24 + 20, 20, 7, 36.0, 30.0),
]
#: Light showers: (hour, mm north, mm south)
SHOWERS = [(8 * 24 + 15, 1.8, 0.6), (9 * 24 + 16, 0.9, 2.2), (25 * 24 + 13, 3.1, 1.4)]


def storm_shape(duration, peak):
    """Weights of a skewed storm hyetograph, rising to its peak hour, summing to 1."""
    weights = []
    for h in range(duration):
        x = (h + 0.5) / (peak + 0.5)
        weights.append(x ** 2.2 * math.exp(2.2 * (1.0 - x)))
    total = sum(weights)
    return [w / total for w in weights]


def rain_series(rng):
    north = [0.0] * HOURS
    south = [0.0] * HOURS
    for start, duration, peak, tot_n, tot_s in STORMS:
        shape = storm_shape(duration, peak)
        lag_s = 1  # the storms move from south-west: the south gauge is an hour ahead
        for h, w in enumerate(shape):
            north[start + h] += tot_n * w * rng.uniform(0.75, 1.25)
            if 0 <= start + h - lag_s < HOURS:
                south[start + h - lag_s] += tot_s * w * rng.uniform(0.75, 1.25)
    for hour, n, s in SHOWERS:
        north[hour] += n
        south[hour] += s
    return [round(v, 1) for v in north], [round(v, 1) for v in south]


def wet_day(day):
    return any(start // 24 <= day <= (start + duration) // 24 for start, duration, *_ in STORMS)


def main(out):
    rng = random.Random(20230601)
    north, south = rain_series(rng)
    rows = ["time,north,south,tmax,tmin,source[1],resObs[1],fenhong[1]"]
    release = 1.2
    for i in range(HOURS):
        t = START + timedelta(hours=i)
        day = i // 24
        season = 1.5 * day / 28.0
        tmax = (17.5 if wet_day(day) else 23.0 + 2.0 * math.sin(day / 3.0)) + season
        tmin = (11.0 if wet_day(day) else 10.0 + 1.5 * math.cos(day / 4.0)) + season
        # Sewage works: 0.30 m3/s with a morning and an evening peak.
        hod = t.hour
        effluent = 0.30 + 0.06 * math.sin(2 * math.pi * (hod - 6) / 24) ** 2 + 0.04 * (hod in (8, 9, 20, 21))
        # Reservoir operators raise the release a few hours after a storm and
        # lower it step by step afterwards.
        target = 1.2
        for start, duration, _, tot_n, tot_s in STORMS:
            since = i - (start + duration // 2)
            if 6 <= since < 72:
                target = max(target, 1.2 + 0.12 * tot_s * math.exp(-(since - 6) / 30.0))
        release += (target - release) * 0.25
        # Irrigation intake from 06:00 to 20:00, not on rainy days.
        intake = 0.0 if wet_day(day) or not 6 <= hod < 20 else 0.8
        rows.append(
            f"{t:%Y-%m-%d %H:%M},{north[i]:.1f},{south[i]:.1f},{tmax:.1f},{tmin:.1f},"
            f"{effluent:.3f},{release:.2f},{intake:.2f}"
        )
    Path(out).write_text("\n".join(rows) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).with_name("data-test.csv"))
