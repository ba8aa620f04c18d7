"""A synthetic basin for benchmarks: a binary-ish tree of reaches that mixes
every channel type, with hourly forcing from two gauges."""
import datetime as dt
import math
import random

TYPES = [101, 1, 3, 102, 4, 5, 51, 12, 9, 9]


def hru(hid, psta, area):
    return {
        "hru_id": hid, "hru_psta": psta, "hru_area": area,
        "initial_water_content": 90.0, "soil_moist_max": 160.0, "soil_rechr_max": 55.0,
        "conductivity": 6.0, "porosity": 0.44, "vg_n": 1.45, "vg_alpha": 1.8,
        "garto_F": 0.005, "garto_theta_front": 0.18, "layer_depth_m": 1.2,
        "pref_flow_den": 0.08, "pref_flow_max": 3.0, "fastcoef_lin": 0.12, "fastcoef_sq": 0.6,
        "soil2gw": 1, "soil2gw_max": 0.15, "slow_stor": 2.0, "slowcoef_lin": 0.03, "slowcoef_sq": 0.25,
        "ssr2gw_rate": 0.08, "gwstor_init": 25.0, "gwflow_coef": 0.04, "gwsink_coef": 0.005,
    }


def channel(kind, name, h, upstream):
    rec = {"name": name, "hru": h, "upstream": upstream, "lateral_hrus": [h], "chan_type": kind}
    if kind == 101:
        rec.update(chan_length=9.0, chan_slope=0.0015, chan_rough=0.035, chan_width=18.0, chan_thresh=25.0)
    elif kind in (1, 3, 102):
        rec.update(chan_length=6.0, chan_slope=0.002, chan_rough=0.04, chan_width=12.0,
                   chan_t3_lbratio=2.0, chan_t3_rbratio=2.5, chan_alpha=1.5, chan_cmp=1.6, chan_thresh=3.0)
    elif kind == 4:
        rec.update(chan_alpha=1.3, chan_cmp=1.67, chan_ndx=4, chan_length=4000.0, chan_route_time=30.0)
    elif kind in (5, 51):
        rec.update(chan_lag=2.0, chan_q_init=0.02)
    elif kind == 12:
        rec.update(chan_res_obs=1)
    else:
        rec.update(res_k=7.5)
    return rec


def basin(n_reaches=100, n_steps=1000, seed=1):
    rng = random.Random(seed)
    chan_db, order = {}, []
    for k in range(n_reaches):
        cid = f"R{k:03d}"
        h = hru(k + 1, "g1" if k % 2 else "g2", round(rng.uniform(8.0, 40.0), 2))
        # Reach k drains into reach (k - 1) // 2: reaches are listed upstream first
        # by reversing the order at the end.
        ups = [f"R{j:03d}" for j in (2 * k + 1, 2 * k + 2) if j < n_reaches]
        chan_db[cid] = channel(TYPES[k % len(TYPES)], f"r{k}", h, ups)
        if k % 17 == 5:
            chan_db[cid]["chan_fenhong"] = 1
    order = list(reversed(list(chan_db)))
    start = dt.datetime(2024, 5, 1)
    stamps = [start + dt.timedelta(hours=i) for i in range(n_steps)]

    def rain(phase):
        return [max(0.0, 8.0 * math.sin((i + phase) / 37.0) ** 9) + (0.4 if (i + phase) % 53 < 3 else 0.0)
                for i in range(n_steps)]

    g = {"epan_depth_monthly": [2.0, 2.4, 3.2, 4.1, 5.2, 6.0, 6.6, 6.1, 4.8, 3.5, 2.5, 2.0],
         "epan_coef_monthly": [0.72] * 12}
    forcing = {
        "timestamps": stamps,
        "precip": {"g1": rain(0), "g2": rain(11)},
        "resobs_by_idx": {0: [2.5 + 0.5 * math.sin(i / 24.0) for i in range(n_steps)]},
        "fenhong_by_idx": {0: [0.3] * n_steps},
    }
    return g, chan_db, order, forcing
