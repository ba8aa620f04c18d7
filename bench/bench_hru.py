"""Microseconds per `calculate_hru_runoff` call on a full HRU record of exact
floats, without and with the overland plane (median of many repeats).

Wet and dry hours alternate so that every storage keeps moving. For scale,
the cost of the cheapest call into the module (`compute_epan_pet`, three
floats in, one float out) is printed too: the part of a step that is only
the Python call and its argument binding.
"""
import statistics
import sys
import time

from quellmar import core

RECORD = dict(
    hru_id=1, hru_psta="g1", hru_area=12.5,
    initial_water_content=100.0, soil_moist_max=150.0, soil_rechr_max=50.0, soil_rechr=50.0,
    conductivity=10.0, porosity=0.45, garto_theta_front=0.2, garto_F=0.01, layer_depth_m=1.0,
    van_genutchen=True, vg_n=1.5, vg_alpha=2.0, bc_lambda=0.3, bc_psib=0.2,
    perv_pct=0.9, pref_flow_den=0.1, pref_flow_stor=1.0, pref_flow_max=2.0, fastcoef_lin=0.1,
    fastcoef_sq=0.8, soil2gw=1.0, soil2gw_max=0.2, slow_stor=5.0, slowcoef_lin=0.02, slowcoef_sq=0.3,
    ssr2gw_rate=0.1, ssr2gw_exp=1.0, gwstor_init=20.0, gwflow_coef=0.05, gwsink_coef=0.01,
)
PLANE = dict(ofp_alpha=3.6656, ofp_cmp=1.3678, ofp_ndx=4, ofp_route_time=15.0, ofp_length=100.0, im2fs=1.0)

CALLS, REPEATS = 2000, 41


def median_us(run):
    """Median over REPEATS of the time per call of `run(CALLS)`, net of the bare loop."""
    def timed(fn):
        samples = []
        for _ in range(REPEATS):
            t0 = time.perf_counter()
            fn(CALLS)
            samples.append((time.perf_counter() - t0) / CALLS * 1e6)
        return statistics.median(samples)

    def bare(n):
        for i in range(n):
            pass

    return timed(run) - timed(bare)


def step_loop(record, wet_mm):
    hru = dict(record)
    step = core.calculate_hru_runoff

    def run(n):
        for i in range(n):
            step(hru, wet_mm if i & 1 else 0.0, 0.1, 1.0)

    return run


def call_floor(n):
    f = core.compute_epan_pet
    for i in range(n):
        f(10.0, 1.3, 1.0)


def main():
    print(f"Python {sys.version.split()[0]}; median of {REPEATS} x {CALLS} calls, loop overhead removed")
    rows = [
        ("calculate_hru_runoff, no overland plane", step_loop(RECORD, 2.0)),
        ("calculate_hru_runoff, plane of 4 segments", step_loop(dict(RECORD, **PLANE), 60.0)),
        ("calculate_hru_runoff, plane of 16 segments", step_loop(dict(RECORD, **dict(PLANE, ofp_ndx=16)), 60.0)),
        ("compute_epan_pet (call and binding only)", call_floor),
    ]
    # warm up (clock ramp-up, caches) before anything is measured
    t_end = time.perf_counter() + 1.0
    while time.perf_counter() < t_end:
        rows[0][1](CALLS)
    for label, run in rows:
        print(f"  {label:<44} {median_us(run):7.3f} us/call")


if __name__ == "__main__":
    main()
