"""Speed of the channel-routing functions, in microseconds per call.

Run after installing the package:  python bench/bench_routing.py
"""
import timeit
from collections import deque

from quellmar import core


def per_call_us(stmt, number):
    best = min(timeit.repeat(stmt, number=number, repeat=5))
    return best / number * 1e6


def main():
    reach = {"chan_alpha": 0.5, "chan_cmp": 1.67, "chan_ndx": 10, "chan_length": 5000.0,
             "chan_route_time": 5, "upstream": []}
    areas = [0.0] * 11
    for _ in range(50):  # a wet reach, as in the middle of a run
        _, areas = core.route_kinematic_wave(reach, 10.0, areas, 1.0, 0.2)
    hist = deque([0.0] * 10, maxlen=2000)
    cunge = (10.0, 0.001, 0.035, 10.0, 20.0)
    rect = {"chan_type": 1, "chan_length": 10.0, "chan_slope": 0.001, "chan_rough": 0.035, "chan_width": 20.0}
    normal = {"chan_type": 101, "chan_length": 10.0, "chan_slope": 0.001, "chan_rough": 0.035, "chan_width": 20.0}

    rows = [
        ("route_muskingum", lambda: core.route_muskingum(2.4, 0.37, 1, 12.0, 10.0, 9.0), 200_000),
        ("route_kinematic_wave (chan_ndx 10, chan_route_time 5)",
         lambda: core.route_kinematic_wave(reach, 10.0, areas, 1.0, 0.2), 20_000),
        ("compute_muskingum_cunge_params", lambda: core.compute_muskingum_cunge_params(*cunge), 20_000),
        ("kinematic_wave_params (rating)", lambda: core.kinematic_wave_params(rect, 10.0), 100_000),
        ("kinematic_wave_params (normal depth)", lambda: core.kinematic_wave_params(normal, 10.0), 20_000),
        ("route_lag (2.0 h, deque)", lambda: core.route_lag(2.0, 5.0, hist), 200_000),
    ]
    for name, fn, number in rows:
        print(f"{name:55s} {per_call_us(fn, number):8.3f} us/call")


if __name__ == "__main__":
    main()
