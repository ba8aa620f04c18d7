"""Small basins for the driver tests: HRU records, channel records of every
routing type, and hourly forcing."""
import datetime as dt

from hypothesis import strategies as st


def hru(hid, psta="g1", area=12.0, **extra):
    rec = {
        "hru_id": hid, "hru_psta": psta, "hru_area": area,
        "initial_water_content": 80.0, "soil_moist_max": 150.0, "soil_rechr_max": 50.0,
        "conductivity": 8.0, "porosity": 0.45, "vg_n": 1.5, "vg_alpha": 2.0,
        "garto_F": 0.01, "garto_theta_front": 0.2,
        "pref_flow_den": 0.1, "pref_flow_max": 2.0, "fastcoef_lin": 0.1, "fastcoef_sq": 0.8,
        "soil2gw": 1, "soil2gw_max": 0.2, "slow_stor": 3.0, "slowcoef_lin": 0.02, "slowcoef_sq": 0.3,
        "ssr2gw_rate": 0.1, "gwstor_init": 20.0, "gwflow_coef": 0.05, "gwsink_coef": 0.01,
    }
    rec.update(extra)
    return rec


# Channel fields of each routing type (besides name, hru, upstream, lateral_hrus).
TYPE_FIELDS = {
    101: {"chan_type": 101, "chan_length": 8.0, "chan_slope": 0.002, "chan_rough": 0.035,
          "chan_width": 15.0, "chan_thresh": 20.0},
    1: {"chan_type": 1, "chan_length": 6.0, "chan_slope": 0.001, "chan_rough": 0.04, "chan_width": 10.0,
        "chan_thresh": 5.0},
    3: {"chan_type": 3, "chan_length": 5.0, "chan_slope": 0.003, "chan_rough": 0.05,
        "chan_t3_lbratio": 2.0, "chan_t3_rbratio": 3.0},
    102: {"chan_type": 102, "chan_length": 4.0, "chan_alpha": 2.0, "chan_cmp": 1.5},
    4: {"chan_type": 4, "chan_alpha": 1.2, "chan_cmp": 1.67, "chan_ndx": 4, "chan_length": 3000.0,
        "chan_route_time": 30.0},
    5: {"chan_type": 5, "chan_lag": 2.0},
    51: {"chan_type": 51, "chan_lag": 1.0, "chan_q_init": 0.05},
    12: {"chan_type": 12, "chan_res_obs": 1},
    9: {"chan_type": 9, "res_k": 6.0},
    "x": {"chan_type": "4", "res_k": 3.0},  # an unknown code: linear reservoir
}


def chan(name, hru_rec, upstream=(), lateral=True, **fields):
    rec = {"name": name, "hru": hru_rec, "upstream": list(upstream),
           "lateral_hrus": [hru_rec] if lateral else []}
    rec.update(fields)
    return rec


def hours(n, start=dt.datetime(2024, 6, 30, 20)):
    return [start + dt.timedelta(hours=k) for k in range(n)]


def storm(n, peak=6, depth=12.0):
    """An hourly rain series with one storm centred on `peak`."""
    return [max(0.0, depth - 3.0 * abs(k - peak)) if abs(k - peak) < 4 else 0.0 for k in range(n)]


G = {
    "epan_depth_monthly": [2.0, 2.5, 3.5, 4.5, 5.5, 6.5, 7.0, 6.5, 5.0, 3.5, 2.5, 2.0],
    "epan_coef_monthly": [0.7] * 12,
    "hamon_coef_monthly": [0.55] * 12,
}


def every_type_basin(n=14):
    """A tree of one reach per routing type: four headwaters feeding a chain."""
    h = {k: hru(i, psta="g1" if i % 2 else "g2", area=5.0 + i) for i, k in enumerate(TYPE_FIELDS, start=1)}
    c = {}
    c["A"] = chan("a101", h[101], **TYPE_FIELDS[101])
    c["B"] = chan("b4", h[4], **TYPE_FIELDS[4])
    c["C"] = chan("c5", h[5], **TYPE_FIELDS[5])
    c["D"] = chan("d51", h[51], **TYPE_FIELDS[51])
    c["E"] = chan("e1", h[1], upstream=["A", "B"], **TYPE_FIELDS[1])
    c["F"] = chan("f3", h[3], upstream=["C", "D"], **TYPE_FIELDS[3])
    c["G"] = chan("g102", h[102], upstream=["E"], **TYPE_FIELDS[102])
    c["H"] = chan("h12", h[12], upstream=["F"], chan_fenhong=1, **TYPE_FIELDS[12])
    c["I"] = chan("i_x", h["x"], upstream=["G"], **TYPE_FIELDS["x"])
    c["J"] = chan("j9", h[9], upstream=["I", "H", "B"], chan_fenhong=2, **TYPE_FIELDS[9])
    order = ["A", "B", "C", "D", "E", "F", "G", "H", "I", "J"]
    forcing = {
        "timestamps": hours(n),
        "precip": {"g1": storm(n, 4, 14.0), "g2": storm(n, 7, 9.0)},
        "resobs_by_idx": {0: [1.5] * (n - 3)},
        "fenhong_by_idx": {0: [0.2] * n, 1: [50.0, 0.0, -0.3] + [0.4] * (n - 3)},
        "tmax_by_step": [24.0 + k % 5 for k in range(n)],
        "tmin_by_step": [12.0 + k % 3 for k in range(n)],
    }
    return G, c, order, forcing


# Random basins of every channel type (77: a code no type has, a linear
# reservoir), with and without overland planes, snow stores, diversions and
# upstream links, over either PET method, with air temperatures about
# freezing: for property tests of the engine against simulate.
@st.composite
def random_basins(draw):
    n = draw(st.integers(1, 6))
    kinds = draw(st.lists(st.sampled_from([101, 1, 3, 102, 4, 5, 51, 12, 9, 77]), min_size=n, max_size=n))
    c, order = {}, []
    for k in range(n):
        h = hru(k + 1, draw(st.sampled_from(["g1", "g2", "g3"])), draw(st.floats(0.5, 80.0)),
                initial_water_content=draw(st.floats(0.0, 200.0)), gwstor_init=draw(st.floats(0.0, 60.0)),
                slow_stor=draw(st.floats(0.0, 10.0)), vg_n=draw(st.floats(0.8, 3.0)),
                conductivity=draw(st.floats(0.5, 40.0)), pref_flow_den=draw(st.floats(0.0, 0.4)),
                garto_F=draw(st.floats(0.0, 0.05)), ssr2gw_exp=draw(st.sampled_from([1.0, 0.5, 2.0])),
                van_genutchen=draw(st.sampled_from([True, False, 0, 1.0])), bc_lambda=0.3, bc_psib=0.2)
        if draw(st.booleans()):
            h.update(garto_recovery_h=draw(st.floats(1.0, 300.0)), garto_theta_dry=draw(st.floats(0.0, 0.3)))
        if draw(st.booleans()):
            h.update(ofp_alpha=draw(st.floats(0.5, 5.0)), ofp_length=draw(st.floats(5.0, 200.0)),
                     ofp_ndx=draw(st.integers(1, 6)))
        if draw(st.booleans()):
            h.update(snow_ddf=draw(st.floats(0.01, 0.5)), snow_temp=draw(st.sampled_from([0.0, 1.0, -0.5])),
                     snow_whc=draw(st.sampled_from([0.0, 0.1])), snow_cfr=draw(st.sampled_from([0.0, 0.05])),
                     snow_swe=draw(st.sampled_from([0.0, 40.0])))
        ups = [f"r{j}" for j in range(k) if (j + 1) * 2 > k and draw(st.booleans())][:3]
        fields = dict(TYPE_FIELDS[kinds[k] if kinds[k] != 77 else 9])
        fields["chan_type"] = kinds[k]
        if kinds[k] in (9, 77):
            fields["res_k"] = draw(st.floats(0.5, 40.0))
        if kinds[k] in (5, 51):
            fields["chan_lag"] = draw(st.floats(0.0, 6.0))
        rec = chan(f"n{k}", h, upstream=ups, **fields)
        if draw(st.booleans()):
            rec["chan_fenhong"] = 1
        c[f"r{k}"] = rec
        order.append(f"r{k}")
    steps = draw(st.integers(1, 30))
    rain = {g: draw(st.lists(st.floats(0.0, 30.0), min_size=steps, max_size=steps)) for g in ("g1", "g2")}
    kwargs = dict(timestamps=hours(steps), pet_method=draw(st.sampled_from(["epan", "hamon"])),
                  tmax_by_step=draw(st.lists(st.floats(-5.0, 35.0), min_size=steps, max_size=steps)),
                  tmin_by_step=[-2.0] * steps,
                  resobs_by_idx={0: [2.0] * steps}, fenhong_by_idx={0: [0.5] * (steps // 2)})
    return (G, c, order, rain), kwargs


def seeded_basin(seed, steps=240):
    """A random basin for the water budget, drawn from `seed`: 6 to 9 reaches
    of every routing method (kinematic-storage reaches with threshold flows
    that the flow crosses, kinematic-wave reaches steep enough for the
    characteristic update), overland planes, infiltration recovery,
    diversions that at times take all a reach has, external inflows, an
    observed release; storms separated by dry spells. Returns the arguments
    of prepare and its keyword arguments."""
    import random

    rnd = random.Random(seed)
    kinds = [101, 1, 3, 102, 4, 4, 5, 51, 12, 9, 77]
    rnd.shuffle(kinds)
    kinds = kinds[:rnd.randint(6, 9)] + [1, 4]  # a threshold switch and a steep wave in every basin
    c, order = {}, []
    for k, kind in enumerate(kinds):
        h = hru(k + 1, rnd.choice(["g1", "g2"]), rnd.uniform(0.5, 40.0),
                initial_water_content=rnd.uniform(0.0, 150.0), gwstor_init=rnd.uniform(0.0, 60.0),
                slow_stor=rnd.uniform(0.0, 10.0), pref_flow_den=rnd.uniform(0.0, 0.4),
                conductivity=rnd.uniform(0.5, 20.0))
        if rnd.random() < 0.5:
            h.update(garto_recovery_h=rnd.uniform(5.0, 200.0), garto_theta_dry=rnd.uniform(0.05, 0.25))
        if rnd.random() < 0.5:
            h.update(ofp_alpha=rnd.uniform(0.5, 5.0), ofp_length=rnd.uniform(5.0, 200.0),
                     ofp_ndx=rnd.randint(1, 6))
        fields = dict(TYPE_FIELDS[kind if kind != 77 else 9])
        fields["chan_type"] = kind
        if kind in (9, 77):
            fields["res_k"] = rnd.uniform(0.5, 40.0)
        elif kind in (5, 51):
            fields["chan_lag"] = rnd.choice([0.0, 0.4, 1.0, 2.5, rnd.uniform(0.0, 8.0)])
        elif kind in (1, 3, 102):
            fields["chan_thresh"] = rnd.uniform(0.5, 30.0)
        elif kind == 4 and k == len(kinds) - 1:  # steep and short: the characteristic update
            fields.update(chan_alpha=rnd.uniform(2.0, 3.0), chan_cmp=1.67, chan_ndx=8,
                          chan_length=rnd.uniform(300.0, 600.0), chan_route_time=10.0)
        elif kind == 4:
            fields.update(chan_alpha=rnd.uniform(0.8, 3.0), chan_cmp=rnd.uniform(1.3, 1.7),
                          chan_ndx=rnd.randint(2, 8), chan_length=rnd.uniform(300.0, 4000.0),
                          chan_route_time=rnd.choice([2.0, 5.0, 7.0, 10.0, 15.0, 30.0]))
        ups = [f"r{j}" for j in range(k) if not any(f"r{j}" in c[o]["upstream"] for o in c)
               and rnd.random() < 0.5][:3]
        rec = chan(f"n{k}", h, upstream=ups, lateral=rnd.random() < 0.85 or k == 0, **fields)
        if rnd.random() < 0.4:
            rec["chan_fenhong"] = rnd.choice([1, 2])
        if rnd.random() < 0.3:
            rec["source_refs"] = [1]
        c[f"r{k}"] = rec
        order.append(f"r{k}")
    rain = {}
    for g in ("g1", "g2"):
        series = [0.0] * steps
        t = rnd.randint(0, 20)
        while t < steps:
            depth, width = rnd.uniform(3.0, 40.0), rnd.randint(2, 8)
            for j in range(width):
                if t + j < steps:
                    series[t + j] = depth * rnd.uniform(0.3, 1.0)
            t += width + rnd.randint(10, 60)
        rain[g] = series
    kwargs = dict(timestamps=hours(steps), resobs_by_idx={0: [rnd.uniform(0.0, 3.0) for _ in range(steps)]},
                  fenhong_by_idx={0: [rnd.uniform(0.1, 5.0) for _ in range(steps)],
                                  1: [rnd.choice([0.0, 80.0, -0.5, 1.0]) for _ in range(steps)]},
                  source_by_idx={0: [rnd.uniform(0.0, 4.0) for _ in range(steps)]})
    return (G, c, order, rain), kwargs
