"""The runoff computations written as plain Python, statement by statement.

Used as an oracle: the extension must give the same bits, the same result
types, the same exceptions and leave records in the same state, for any
inputs, including ints, Fractions, None and text.
"""
import math


def green_ampt_infil(hru, net_rain_mm, dt_hour=1.0):
    Ks_ms = hru["conductivity"] / 3600000.0
    theta_s = hru["porosity"]
    theta_cur = hru.get("garto_theta_front", 0.0)
    recovery_h = hru.get("garto_recovery_h", 0.0) or 0.0
    recovering = bool(recovery_h) and net_rain_mm <= 0.0
    if recovering:
        decay = math.exp(-dt_hour / recovery_h)
        theta_dry = hru.get("garto_theta_dry", 0.0)
        theta_cur = theta_dry + (theta_cur - theta_dry) * decay
    delta_theta = max(theta_s - theta_cur, 1e-6)
    layer_m = hru.get("layer_depth_m", 1.0) or 1.0
    if hru.get("van_genutchen", True):
        vg_n = hru.get("vg_n", 0.0) or 0.0
        vg_alpha = hru.get("vg_alpha", 0.0) or 0.0
        m_vg = (vg_n - 1.0) / vg_n if vg_n > 1.0 else 0.5
        psi = ((1.0 / vg_alpha) * (0.046 * m_vg + 2.07 * m_vg * m_vg + 19.5 * m_vg ** 3)) / (
            1.0 + 4.7 * m_vg + 16.0 * m_vg * m_vg
        )
    else:
        lam = hru.get("bc_lambda", 0.0) or 0.0
        psib = hru.get("bc_psib", 0.0) or 0.0
        psi = (psib * (2.0 + 3.0 * lam)) / (1.0 + 3.0 * lam)
    F = hru.get("garto_F", 0.0)
    if recovering:
        F = F * decay
    front = max(F / delta_theta, 1e-6)
    fc_ms = Ks_ms * (1.0 + psi / front)
    fc_mmh = fc_ms * 3600.0 * 1000.0
    water_space_mm = max(delta_theta * layer_m * 1000.0 - F * 1000.0, 0.0)
    infil_mm = min(net_rain_mm, fc_mmh * dt_hour, water_space_mm)
    ppt_exc_mm = max(net_rain_mm - infil_mm, 0.0)
    hru["garto_F"] = F + infil_mm / 1000.0
    hru["garto_theta_front"] = min(theta_cur + infil_mm / 1000.0 / layer_m, theta_s)
    return infil_mm, ppt_exc_mm


def interflow_recession(coef_lin, coef_sq, inflow, storage, td, availh2o):
    inter_flow = 0.0
    if coef_lin < 1e-10 and inflow <= 0.0:
        c1 = coef_sq * storage
        inter_flow = storage * (c1 / (1.0 + c1))
    elif coef_sq < 1e-10:
        c2 = 1.0 - math.exp(-coef_lin * td)
        inter_flow = inflow * (1.0 - c2 / (coef_lin * td)) + storage * c2
    else:
        c3 = math.sqrt(coef_lin ** 2 + 4.0 * coef_sq * inflow / td)
        sos = storage - (c3 - coef_lin) / (2.0 * coef_sq)
        c1 = coef_sq * sos / c3
        c2 = 1.0 - math.exp(-c3 * td)
        inter_flow = inflow + (sos * (1.0 + c1) * c2) / (1.0 + c1 * c2)
    if inter_flow < 0.0:
        inter_flow = 0.0
    elif inter_flow > availh2o:
        inter_flow = availh2o
    storage = availh2o - inter_flow
    if storage < 1e-10:
        inter_flow += storage
        storage = 0.0
    return inter_flow, storage


def route_overland_wave(hru, sroff_mm, infil_dt_min=15.0):
    alpha = hru.get("ofp_alpha", 3.6656)
    m = hru.get("ofp_cmp", 1.3678)
    ndx = int(hru.get("ofp_ndx", 4) or 4)
    rt_min = hru.get("ofp_route_time", 15.0) or 15.0
    length_ft = (hru.get("ofp_length", 0.0) or 0.0) * 3.28084
    im2fs = hru.get("im2fs", 1.0)
    if length_ft <= 0:
        return 0.0, hru.get("ofp_h", [0.0] * (ndx + 1)), hru.get("ofp_q", [0.0] * (ndx + 1))
    dx = length_ft / ndx
    dts = rt_min * 60.0
    if dx <= 0:
        return 0.0, hru.get("ofp_h", [0.0] * (ndx + 1)), hru.get("ofp_q", [0.0] * (ndx + 1))
    dtdx = dts / dx
    dxdt = dx / dts
    dtdxm = dtdx * m
    ndels = max(int(round(60.0 / infil_dt_min)), 1)
    h = hru.get("ofp_h", [0.0] * (ndx + 1))
    q = hru.get("ofp_q", [0.0] * (ndx + 1))
    if len(h) != ndx + 1:
        h = [0.0] * (ndx + 1)
        q = [0.0] * (ndx + 1)
    pe = (sroff_mm / 25.4) / ndels
    pr = (im2fs * pe) / infil_dt_min if pe > 0 else 0.0
    qdt = dts * pr
    qdx = pr * dx
    qpj_last = 0.0
    for _ in range(ndels):
        hj = h[1]
        qj = q[1]
        hpj = hj + qdt - dtdx * qj
        if hpj <= 0.0:
            hpj = 0.0
            qpj = 0.0
        else:
            qpj = alpha * hpj ** m
        h[1] = hpj
        q[1] = qpj
        hm, qm, hpm, qpm = hj, qj, hpj, qpj
        for i1 in range(2, ndx + 1):
            hj2 = h[i1]
            qj2 = q[i1]
            theta = dtdxm * qj2 / hj2 if hj2 > 0 else 0.0
            if theta <= 1.0:
                hpj2 = hj2 - dtdx * (qj2 - qm) + qdt
                if hpj2 <= 0.0:
                    hpj2 = 0.0
                    qpj2 = 0.0
                else:
                    qpj2 = alpha * hpj2 ** m
            else:
                qpj2 = qpm + qdx - dxdt * (hpm - hm)
                if qpj2 <= 0.0:
                    qpj2 = 0.0
                    hpj2 = 0.0
                else:
                    hpj2 = (qpj2 / alpha) ** (1.0 / m)
            hm, qm, hpm, qpm = hj2, qj2, hpj2, qpj2
            h[i1] = hpj2
            q[i1] = qpj2
        qpj_last = q[ndx]
    hru["ofp_h"] = h
    hru["ofp_q"] = q
    return qpj_last / ndels, h, q


def calculate_hru_runoff(hru, precip, potential_et, deltim=1.0):
    s2g_max = float(hru.get("soil2gw_max", 0.0) or 0.0)
    td = deltim / 24.0
    gwsink_coef = hru["gwsink_coef"]
    gw0 = hru["gwstor_init"]
    ssr2gw = hru["ssr2gw_rate"]
    slow0 = hru.get("slow_stor", 0.0)
    pref0 = hru.get("pref_flow_stor", 0.0)
    soil0 = hru["initial_water_content"]

    avail = hru["initial_water_content"]
    et = min(potential_et, avail)
    hru["initial_water_content"] -= et

    net_rain = precip
    infil_to_soil, surface_runoff = green_ampt_infil(hru, net_rain, dt_hour=deltim)
    _ofp_hold = 0.0
    if hru.get("ofp_alpha", 0.0):
        _sroff_in = surface_runoff
        ndx_p = int(hru.get("ofp_ndx", 4) or 4)
        s_before = 0.0
        h_before = hru.get("ofp_h", ())
        if len(h_before) == ndx_p + 1:
            for i in range(1, ndx_p + 1):
                s_before = s_before + h_before[i]
        qpj_sum, h_after, _q = route_overland_wave(hru, surface_runoff)
        s_after = 0.0
        if len(h_after) == ndx_p + 1:
            for i in range(1, ndx_p + 1):
                s_after = s_after + h_after[i]
        if hru["hru_area"] > 0:
            if s_after == s_before:
                _ofp_hold = 0.0
            else:
                dts_p = (hru.get("ofp_route_time", 15.0) or 15.0) * 60.0
                im2fs_p = hru.get("im2fs", 1.0)
                _ofp_hold = (s_after - s_before) * ((25.4 * 15.0) / ((ndx_p * dts_p) * im2fs_p))
            surface_runoff = _sroff_in - _ofp_hold
        else:
            surface_runoff = 0.0
            _ofp_hold = _sroff_in

    infil = infil_to_soil / 25.4
    perv_pct = hru.get("perv_pct", 1.0)
    pref_flow_den = hru.get("pref_flow_den", 0.0)
    pref_flow_infil_in = infil * pref_flow_den * perv_pct
    cap_waterin_in = infil - pref_flow_infil_in

    sm_in = hru["initial_water_content"] / 25.4
    sm_max_in = hru["soil_moist_max"] / 25.4
    sr_max_in = hru["soil_rechr_max"] / 25.4
    new_sm_in = min(sm_in + cap_waterin_in, sm_max_in)
    excess_in = sm_in + cap_waterin_in - new_sm_in
    hru["initial_water_content"] = new_sm_in * 25.4
    hru["soil_rechr"] = min(new_sm_in, sr_max_in) * 25.4

    soil_to_gw_in = 0.0
    soil_to_ssr_in = 0.0
    if excess_in > 0.0:
        if hru["soil2gw"] == 1:
            soil_to_gw_in = min(s2g_max * td, excess_in)
        soil_to_ssr_in = max(0.0, excess_in - soil_to_gw_in)

    slow_stor_in = hru.get("slow_stor", 0.0) / 25.4
    availh2o_in = soil_to_ssr_in + slow_stor_in
    slow_flow_in, slow_stor_in = interflow_recession(
        hru["slowcoef_lin"], hru["slowcoef_sq"], soil_to_ssr_in, slow_stor_in, td, availh2o_in
    )
    ssr2gw_exp = hru.get("ssr2gw_exp", 1.0)
    ssr_to_gw_in = 0.0
    if slow_stor_in > 0.0 and ssr2gw > 1e-10:
        ssr_to_gw_in = ssr2gw * td * slow_stor_in ** ssr2gw_exp
        if ssr_to_gw_in > slow_stor_in:
            ssr_to_gw_in = slow_stor_in
        if ssr_to_gw_in < 0.0:
            ssr_to_gw_in = 0.0
        slow_stor_in -= ssr_to_gw_in
    hru["slow_stor"] = slow_stor_in * 25.4

    pref_stor_in = hru.get("pref_flow_stor", 0.0) / 25.4
    pref_stor_in += pref_flow_infil_in
    pref_max_in = hru.get("pref_flow_max", 0.0) / 25.4
    dunnian_in = max(0.0, pref_stor_in - pref_max_in)
    pref_stor_in -= dunnian_in
    pf_avail_in = pref_stor_in
    if pf_avail_in > 0.0:
        pref_flow_in, pref_stor_in = interflow_recession(
            hru.get("fastcoef_lin", 0.0), hru.get("fastcoef_sq", 0.0), 0.0, pref_stor_in, td, pf_avail_in
        )
    else:
        pref_flow_in = 0.0
    hru["pref_flow_stor"] = pref_stor_in * 25.4
    ssr_outflow = (slow_flow_in + pref_flow_in) * 25.4

    hru["gwstor_init"] += (soil_to_gw_in + ssr_to_gw_in) * 25.4
    gwres_flow = hru["gwstor_init"] * hru["gwflow_coef"] / 24.0
    hru["gwstor_init"] -= gwres_flow
    gwres_sink = hru["gwstor_init"] * gwsink_coef / 24.0
    hru["gwstor_init"] -= gwres_sink
    baseflow = gwres_flow + gwres_sink

    dunnian_mm = dunnian_in * 25.4
    total_q = surface_runoff + baseflow + ssr_outflow + dunnian_mm
    total_dsoil = hru["initial_water_content"] - soil0
    total_dgw = hru["gwstor_init"] - gw0
    total_dssr = hru.get("slow_stor", 0.0) - slow0 + (hru.get("pref_flow_stor", 0.0) - pref0) + _ofp_hold
    return (total_q, et, total_dsoil, total_dgw, total_dssr, surface_runoff, baseflow, ssr_outflow, dunnian_mm)


def basin_runoff(hrus, precip, potential_et, deltim=1.0):
    tq = tet = tds = tdg = tdssr = 0.0
    for hru in hrus:
        q, et, ds, dg, dssr, *_ = calculate_hru_runoff(hru, precip, potential_et, deltim=deltim)
        tq += q * hru["hru_area"]
        tet += et * hru["hru_area"]
        tds += ds * hru["hru_area"]
        tdg += dg * hru["hru_area"]
        tdssr += dssr * hru["hru_area"]
    return tq, tet, tds, tdg, tdssr
