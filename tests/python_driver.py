"""A plain-Python statement of the simulation driver, used by the tests as an
oracle: it calls the same module functions of quellmar.core (looked up at
each call) and must give the very results, types and report text that
quellmar.core.simulate gives."""
import collections
import math
import warnings as _warnings

from quellmar import core

_OWN = (core.calculate_hru_runoff, core._green_ampt_infil)


def _layer_full(hru, net_rain, dt_hour):
    """Whether the infiltration step of `hru` (its record before the step) finds no room left in
    its layer: the room as the step works it out, a plain number at or below 0 mm. None when that
    cannot be told: a replaced step or infiltration, or a room that is not a plain number."""
    if (core.calculate_hru_runoff, core._green_ampt_infil) != _OWN:
        return None
    try:
        theta = hru.get("garto_theta_front", 0.0)
        recovery_h = hru.get("garto_recovery_h", 0.0) or 0.0
        recovering = bool(recovery_h) and net_rain <= 0.0
        F = hru.get("garto_F", 0.0)
        if recovering:
            decay = math.exp(-dt_hour / recovery_h)
            theta_dry = hru.get("garto_theta_dry", 0.0)
            theta = theta_dry + (theta - theta_dry) * decay
            F = F * decay
        delta_theta = max(hru["porosity"] - theta, 1e-6)
        layer_m = hru.get("layer_depth_m", 1.0) or 1.0
        room = max(delta_theta * layer_m * 1000.0 - F * 1000.0, 0.0)
    except Exception:  # noqa: BLE001 - the step itself meets the same failure
        return None
    if type(room) not in (int, float) or not room <= 0.0:
        return None
    return bool(recovery_h)


def _warn_layer_full(hru, reach, when, recovers):
    hru_id = hru.get("hru_id")
    who = f"HRU {hru_id}" if hru_id is not None else f"the HRU of reach {reach}"
    if recovers:
        text = (f"{who}: the infiltration layer is full at {when}: until dry hours let it recover, all rain runs "
                f"off as surface runoff and the soil takes in no water; a shorter garto_recovery_h or a deeper "
                f"layer_depth_m keeps room in the layer")
    else:
        text = (f"{who}: the infiltration layer is full from {when} on: all rain runs off as surface runoff from "
                f"then on and the soil takes in no more water, so evapotranspiration stops once the soil has dried; "
                f"set garto_recovery_h in the [hru] table (hours, for example 96 for a loam) to let the layer "
                f"recover between storms")
    w = core.LayerFullWarning(text)
    w.hru, w.reach, w.time = hru_id, reach, when
    core.warnings.warn(w)


def lag_history_length(lag):
    """The values a lag history keeps: 2000, or the lag in whole steps plus 2 for a longer lag (at
    most 100,000 h)."""
    if isinstance(lag, bool) or not isinstance(lag, (int, float)) or not math.isfinite(lag):
        return 2000
    idx = int(round(lag))
    return idx + 2 if idx + 2 > 2000 and idx <= 100000 else 2000


def snowpack_step(hru, precip, tavg, dt_hour):
    """One hour of an HRU's degree-day snow store: (water reaching the soil, pack, change of the pack)."""
    ddf = hru["snow_ddf"]
    t_snow = hru.get("snow_temp", 0.0)
    swe0 = hru.get("snow_swe", 0.0)
    liq0 = hru.get("snow_liquid", 0.0)
    if tavg <= t_snow:
        snowfall, rain = precip, 0.0
    else:
        snowfall, rain = 0.0, precip
    swe = swe0 + snowfall
    melt = refreeze = 0.0
    if tavg > t_snow:
        melt = min(ddf * (tavg - t_snow) * dt_hour, swe)
        swe = swe - melt
    elif tavg < t_snow:
        refreeze = min(hru.get("snow_cfr", 0.0) * ddf * (t_snow - tavg) * dt_hour, liq0)
        swe = swe + refreeze
    liq = liq0 - refreeze + melt + rain
    release = max(liq - hru.get("snow_whc", 0.0) * swe, 0.0)
    liq = liq - release
    hru["snow_swe"] = swe
    hru["snow_liquid"] = liq
    return release, swe + liq, (swe + liq) - (swe0 + liq0)


def simulate(g, chan_db, topo_order, precip, timestamps=None, tmax_by_step=None, tmin_by_step=None,
             pet_method="epan", source_by_idx=None, resobs_by_idx=None, fenhong_by_idx=None,
             chan_type=9, route_on_by_step=None):
    dt_hour = 1
    hamon_monthly = epan_depth_monthly = epan_coef_monthly = None
    use_step_temp = False
    fallback_tavg = 15.0
    ts_width = 20
    if pet_method == "hamon":
        hamon_monthly = g.get("hamon_coef_monthly")
        if hamon_monthly is None:
            hamon_monthly = [g.get("hamon_coef", 0.1651)] * 12
        if tmax_by_step and tmin_by_step:
            use_step_temp = len(tmax_by_step) > 0
        fallback_tavg = g.get("tavg_c", 15.0)
    elif pet_method == "epan":
        epan_depth_monthly = g.get("epan_depth_monthly")
        epan_coef_monthly = g.get("epan_coef_monthly")
        if epan_depth_monthly is None or epan_coef_monthly is None:
            raise KeyError("nmonths 段缺少 epan_depth 或 epan_coef 列，无法用蒸发皿法计算潜在蒸散")
    elif pet_method != "series":
        raise ValueError("未知 pet_method: " + repr(pet_method) + "（应为 'hamon'、'epan' 或 'series'）")

    S = {c: 0.0 for c in chan_db}
    out = {c: 0.0 for c in chan_db}
    I_prev = {c: 0.0 for c in chan_db}
    O_prev = {c: 0.0 for c in chan_db}
    A = {c: [0.0] * (max(1, int(chan_db[c].get("chan_ndx", 1))) + 1) for c in chan_db}
    hist = {c: collections.deque([0.0], maxlen=lag_history_length(chan_db[c].get("chan_lag", 0.0)))
            for c in chan_db}
    hru_records, records = {}, []
    filled = []  # (HRU record, reach, time label, recovers): the first step that found its layer full
    if resobs_by_idx is None:
        resobs_by_idx = {}
    if fenhong_by_idx is None:
        fenhong_by_idx = {}
    missing = [c for c, ch in chan_db.items()
               if ch.get("chan_type") == 12 and ch.get("chan_res_obs", 0) > 0
               and ch["chan_res_obs"] - 1 not in resobs_by_idx]
    if missing:
        core.warnings.warn("河道(chan_resObs) " + str(missing) + " 配置了水库观测出流 (chan_type=12)，"
                           "但降雨文件中缺少对应的 resObs[ ] 列（当前仅解析到 " + str(sorted(resobs_by_idx.keys()))
                           + " 列），出流将全部按 0 处理。请检查数据文件是否漏写 resObs 列。")
    n_steps = len(timestamps)
    print("=== 河道拓扑级联模型（逐小时，共 " + str(n_steps) + " 步，dt=" + str(dt_hour) + "h）===")
    print("河道拓扑顺序: " + str(topo_order))
    print("时刻".ljust(ts_width) + "".join(format(chan_db[c]["name"], "<12") for c in topo_order))
    print("-" * (ts_width + 12 * len(topo_order)))

    for i, ts in enumerate(timestamps):
        step = {}
        month = ts.month
        if pet_method == "hamon":
            tavg = 0.5 * (tmax_by_step[i] + tmin_by_step[i]) if use_step_temp else fallback_tavg
            pet = core.compute_hamon_pet(hamon_monthly[month - 1], tavg, deltim=dt_hour)
        elif pet_method == "series":
            pet = 0.0
        else:
            pet = core.compute_epan_pet(epan_depth_monthly[month - 1], epan_coef_monthly[month - 1], deltim=dt_hour)
        for cid in topo_order:
            chan = chan_db[cid]
            hru = chan["hru"]
            p = precip.get(hru["hru_psta"], [0.0] * n_steps)[i]
            water, pack, dpack, snow = p, 0.0, 0.0, bool(hru.get("snow_ddf", 0.0))
            if snow:
                if tmax_by_step and tmin_by_step and len(tmax_by_step) > 0:
                    t_step = 0.5 * (tmax_by_step[i] + tmin_by_step[i])
                else:
                    t_step = g.get("tavg_c", 15.0)
                water, pack, dpack = snowpack_step(hru, p, t_step, dt_hour)
            hru_pet = pet
            if pet_method == "series":
                key = "pet[" + str(hru["hru_psta"]) + "]"
                series = precip.get(key)
                if series is None:
                    raise ValueError("pet_method 'series' reads the PET series " + key + " of gauge "
                                     + repr(hru["hru_psta"]) + ", which precip does not have")
                hru_pet = series[i]
            if "pet_factor" in hru:
                hru_pet = hru_pet * hru["pet_factor"]
            before = dict(hru)
            q_local, et, ds, dg, dssr, surf_q, base_q, ssr_q, dunnian_q = core.calculate_hru_runoff(
                hru, water, hru_pet, deltim=dt_hour)
            recovers = _layer_full(before, water, dt_hour)
            if recovers is not None and not any(h is hru for h, *_ in filled):
                label = ts.strftime("%Y-%m-%d %H:%M") if hasattr(ts, "strftime") else str(ts)
                filled.append((hru, cid, label, recovers))
            area = hru["hru_area"]
            up = sum(out[u] for u in chan["upstream"])
            ext = 0.0
            if source_by_idx:
                for sref in chan.get("source_refs", []):
                    series = source_by_idx.get(sref - 1)
                    if series is not None and i < len(series):
                        ext += series[i]
            route_on = 1
            if route_on_by_step is not None and i < len(route_on_by_step):
                route_on = route_on_by_step[i]
            lat = 0.0
            for lh in chan.get("lateral_hrus", []):
                if lh["hru_id"] != hru["hru_id"]:
                    raise ValueError("河道 " + str(cid) + " 的 lat_inflow=" + str(lh["hru_id"])
                                     + " 指向了非自身 HRU；项目约定 lat_inflow 仅允许配置为自身序号")
                lq = ((surf_q + dunnian_q) + base_q) + ssr_q if route_on == 1 else q_local
                lat += (lq * lh["hru_area"]) * 0.27778
            total = (up + lat) + ext

            ctype = chan.get("chan_type", chan_type)
            if ctype == 101:
                Q0 = chan.get("chan_thresh", 10.0)
                if Q0 <= 0:
                    Q0 = 10.0
                K, X = core.compute_muskingum_cunge_params(chan["chan_length"], chan["chan_slope"],
                                                           chan["chan_rough"], Q0, chan.get("chan_width", 0.0))
                outflow = core.route_muskingum(K, X, dt_hour, total, I_prev[cid], O_prev[cid])
                dS = total - outflow
                S[cid] += dS
                I_prev[cid], O_prev[cid] = total, outflow
            elif ctype == 1 or ctype == 3 or (ctype != 4 and ctype == 102):
                K, _ = core.kinematic_wave_params(chan, Q0=chan.get("chan_thresh", 10.0))
                K = 0.0 if K <= 0 else K
                thresh = chan.get("chan_thresh", 0.0)
                was_below = thresh > 0 and I_prev[cid] < thresh
                if thresh > 0 and total < thresh:
                    # Below the threshold flow: the inflow at once, with what the reach held.
                    held = 0.0 if was_below else K * (0.0 * I_prev[cid] + (1.0 - 0.0) * O_prev[cid]) + 0.5 * (
                        I_prev[cid] - O_prev[cid])
                    outflow = total + held
                else:
                    # Back above it, the reach fills again from empty.
                    outflow = core.route_muskingum(K, 0.0, dt_hour, total, 0.0 if was_below else I_prev[cid],
                                                   0.0 if was_below else O_prev[cid])
                dS = total - outflow
                S[cid] += dS
                I_prev[cid], O_prev[cid] = total, outflow
            elif ctype == 4:
                inflow = up + ext
                sl = bl = 0.0
                for lh in chan.get("lateral_hrus", []):
                    s_, b_ = surf_q + dunnian_q, base_q + ssr_q
                    sl += (s_ * lh["hru_area"]) * 0.27778
                    bl += (b_ * lh["hru_area"]) * 0.27778
                outflow, A[cid] = core.route_kinematic_wave(chan, inflow, A[cid], ql_surf_cms=sl, ql_base_cms=bl)
                dS = total - outflow
                S[cid] += dS
                I_prev[cid], O_prev[cid] = total, outflow
            elif ctype == 5:
                outflow, hist[cid] = core.route_lag(chan.get("chan_lag", 0.0), total, hist[cid])
                dS = total - outflow
                S[cid] += dS
            elif ctype == 51:
                lagged, hist[cid] = core.route_lag(chan.get("chan_lag", 0.0), up + ext, hist[cid])
                outflow = (lagged + lat) + chan.get("chan_q_init", 0.0) / 0.028317
                dS = total - outflow
                S[cid] += dS
            elif ctype == 12:
                res_idx = chan.get("chan_res_obs", 0)
                outflow = 0.0
                if res_idx and res_idx - 1 in resobs_by_idx:
                    series = resobs_by_idx[res_idx - 1]
                    outflow = series[i] if i < len(series) else 0.0
                dS = total - outflow
                S[cid] += dS
            else:
                rk = math.exp(-dt_hour / chan["res_k"])
                outflow = (1 - rk) * (S[cid] + total)
                S_new = rk * (S[cid] + total)
                dS = S_new - S[cid]
                S[cid] = S_new
            fen = 0.0
            fidx = chan.get("chan_fenhong", 0)
            if fidx and fidx - 1 in fenhong_by_idx:
                series = fenhong_by_idx[fidx - 1]
                fen = series[i] if i < len(series) else 0.0
            if fen:
                outflow = outflow - fen if outflow - fen > 0.0 else 0.0
                dS = total - outflow
            out[cid] = outflow

            def to_mmh(x):
                return x / (area * 0.27778) if area > 0 else 0.0
            up_m, ext_m, out_m, dr_m = to_mmh(up), to_mmh(ext), to_mmh(outflow), to_mmh(dS)
            stored = (((out_m + et) + ds) + dg) + dssr
            if snow:
                stored = stored + dpack
            bal = ((p + up_m) + ext_m) - (stored + dr_m)
            rec = hru_records.setdefault(chan["name"], {k: [] for k in ("ts", "q", "et", "dsoil", "dgw", "dssr", "outflow")})
            for k, v in zip(("ts", "q", "et", "dsoil", "dgw", "dssr", "outflow"), (ts, q_local, et, ds, dg, dssr, outflow)):
                rec[k].append(v)
            sm_max = hru.get("soil_moist_max", 0.0)
            smp = hru["initial_water_content"] / sm_max if sm_max > 0 else 0.0
            step[cid] = {"name": chan["name"], "precip": p, "upstream_in": up, "external_in": ext,
                         "q_local": q_local, "et": et, "dsoil": ds, "dgw": dg, "dssr": dssr,
                         "surface_runoff": surf_q, "baseflow": base_q, "ssr_outflow": ssr_q, "drouting": dS,
                         "outflow": outflow, "bal": bal, "fenhong": fen, "soil_moist_pct": smp,
                         "area": hru["hru_area"]}
            label = ts.strftime("%Y-%m-%d %H:%M") if hasattr(ts, "strftime") else str(ts)
            if cid == topo_order[0]:
                print(f"{label.ljust(ts_width)}{outflow:12.3f}", end="")
            else:
                print(f"{outflow:12.3f}", end="")
            if cid == topo_order[-1]:
                print("   平衡: " + "  ".join(
                    f"{chan_db[c]['name']}={step[c]['bal']:+.2e}" + (" [WARN]" if not abs(step[c]["bal"]) < 1e-06 else "")
                    for c in topo_order))
        records.append({"timestamp": ts, "steps": step})
    print("=== 模拟结束 ===")
    for hru, cid, label, recovers in filled:
        _warn_layer_full(hru, cid, label, recovers)
    return records, hru_records
