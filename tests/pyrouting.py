"""A plain-Python statement of the evapotranspiration and channel-routing
functions of quellmar.core, with their signatures: the tests use it as an
oracle, alone or in place of the extension's functions inside the Python
driver (tests/python_driver.py)."""
import math


def compute_epan_pet(epan_depth, epan_coef, deltim=1.0):
    potet_day = (epan_depth / 25.4) * epan_coef
    return potet_day * (deltim / 24.0)


def compute_hamon_pet(hamon_coef, tavg_c, deltim=1.0):
    tavg = max(tavg_c, 0.0)
    ee = 0.6108 * math.exp((17.27 * tavg) / (tavg + 237.3))
    daylength = 12.0
    pet_day = ((hamon_coef * (ee * 0.75006)) * daylength) * 0.03937
    return pet_day * (deltim / 24.0)


def route_muskingum(K, X, dt, I, I_prev, O_prev):
    if (2.0 * K) * X > dt:
        X = (dt / (2.0 * K)) * 0.99
    denom = (2.0 * K) * (1.0 - X) + dt
    if denom <= 0:
        raise ValueError("马斯京根参数非法：2K(1-X)+dt=" + str(denom) + " 必须>0（K=" + str(K)
                         + ", X=" + str(X) + ", dt=" + str(dt) + "）")
    C0 = (dt - (2.0 * K) * X) / denom
    C1 = (dt + (2.0 * K) * X) / denom
    C2 = ((2.0 * K) * (1.0 - X) - dt) / denom
    return (C0 * I + C1 * I_prev) + C2 * O_prev


def compute_muskingum_cunge_params(chan_length_km, chan_slope, chan_rough, Q0, chan_width=0.0, dt_hour=1.0):
    L = chan_length_km * 1000.0
    if L <= 0 or chan_slope <= 0 or chan_rough <= 0 or Q0 <= 0:
        raise ValueError(
            "Muskingum-Cunge 需要 chan_length>0, chan_slope>0, chan_rough>0, 设计流量 Q0>0（取 chan_thresh）；当前 L="
            + str(chan_length_km) + ", S0=" + str(chan_slope) + ", n=" + str(chan_rough) + ", Q0=" + str(Q0))
    if chan_width <= 0:
        raise ValueError("Muskingum-Cunge (chan_type=101) 需要 chan_width>0（矩形断面底宽，单位 m）；当前 chan_width="
                         + str(chan_width) + "（缺失或为负）")
    B = chan_width
    const = (Q0 * chan_rough) / math.sqrt(chan_slope)

    def manning_A_R(y):
        A = B * y
        P = B + 2.0 * y
        return A, (A / P if P > 0 else 0.0)

    def f(y):
        A, R = manning_A_R(y)
        return A * R ** (2 / 3) - const

    ylo, yhi = 0.0001, 50.0
    for _ in range(80):
        ymid = (yhi + ylo) * 0.5
        if f(ymid) > 0:
            yhi = ymid
        else:
            ylo = ymid
    A, R = manning_A_R((yhi + ylo) * 0.5)
    c = (((1.0 / chan_rough) * math.sqrt(chan_slope)) * (5 / 3)) * R ** (2 / 3)
    K_h = (L / c) / 3600.0
    X = 0.5 * (1.0 - (Q0 * dt_hour) / ((K_h * A) * c))
    return K_h, max(0.0, min(0.5, X))


def kinematic_wave_params(chan, Q0=None):
    L = chan.get("chan_length", 0.0) * 1000.0
    if L <= 0:
        raise ValueError("运动波需要 chan_length>0；当前 " + str(chan.get("chan_length")))
    alpha = chan.get("chan_alpha", 0.0)
    m = chan.get("chan_cmp", 0.0)
    ctype = chan.get("chan_type", 1)
    if ctype == 3:
        S0, n = chan.get("chan_slope", 0.0), chan.get("chan_rough", 0.0)
        zL = chan.get("chan_t3_lbratio", 0.0) or 0.0
        zR = chan.get("chan_t3_rbratio", 0.0) or 0.0
        if S0 > 0 and n > 0 and zL > 0 and zR > 0:
            x1, x2, x3 = zL + zR, zL * zL + 1.0, zR * zR + 1.0
            alpha = ((1.18 * math.sqrt(S0)) / n) * (math.sqrt(x1) / (math.sqrt(x2) + math.sqrt(x3))) ** (2 / 3)
            m = 1.33
    elif ctype == 1:
        S0, n = chan.get("chan_slope", 0.0), chan.get("chan_rough", 0.0)
        B_ft = chan.get("chan_width", 0.0) * 3.28084
        if S0 > 0 and n > 0 and B_ft > 0:
            alpha = (1.49 * math.sqrt(S0)) / (n * B_ft ** 0.6667)
            m = 1.67

    def design(Q0):
        if Q0 is None or Q0 <= 0:
            Q0 = chan.get("chan_thresh", 10.0)
        if Q0 <= 0:
            Q0 = 10.0
        return Q0

    if alpha > 0 and m > 0:
        Q0 = design(Q0)
        A0 = (Q0 / alpha) ** (1.0 / m)
        c = (alpha * m) * A0 ** (m - 1.0)
        return (L / c) / 3600.0, c
    S0, n, B = chan.get("chan_slope", 0.0), chan.get("chan_rough", 0.0), chan.get("chan_width", 0.0)
    if S0 <= 0 or n <= 0 or B <= 0:
        raise ValueError("运动波几何反算需要 chan_slope>0, chan_rough>0, chan_width>0；当前 S0="
                         + str(S0) + ", n=" + str(n) + ", B=" + str(B))
    Q0 = design(Q0)
    const = (Q0 * n) / math.sqrt(S0)
    if ctype == 3:
        zL = chan.get("chan_t3_lbratio", 1.0) or 0.0
        zR = chan.get("chan_t3_rbratio", 1.0) or 0.0
        z = 0.5 * (zL + zR)
        if z <= 0:
            z = 1.0

        def AR(y):
            A = (z * y) * y
            return A, A / ((2.0 * math.sqrt(1.0 + z * z)) * y)
    else:
        def AR(y):
            A = B * y
            return A, A / (B + 2.0 * y)
    ylo, yhi = 0.0001, 50.0
    for _ in range(80):
        ym = (yhi + ylo) * 0.5
        A, R = AR(ym)
        if A * R ** (2 / 3) > const:
            yhi = ym
        else:
            ylo = ym
    _, R = AR((yhi + ylo) * 0.5)
    c = (((1.0 / n) * math.sqrt(S0)) * (5 / 3)) * R ** (2 / 3)
    return (L / c) / 3600.0, c


def route_kinematic_wave(chan, inflow_cms, A_arr, ql_surf_cms=0.0, ql_base_cms=0.0):
    """The channel scheme with node 0 carried over between calls and the
    lateral inflow shared over the sub-steps like the upstream inflow."""
    alpha, m = chan.get("chan_alpha", 0.0), chan.get("chan_cmp", 0.0)
    if alpha <= 0 or m <= 0:
        raise ValueError("运动波需要 chan_alpha>0 且 chan_cmp>0；当前 alpha=" + str(alpha) + ", m=" + str(m))
    ndx = int(chan.get("chan_ndx", 0) or 0)
    if ndx <= 0:
        raise ValueError("运动波需要 chan_ndx>0；当前 " + str(ndx))
    L_m = chan.get("chan_length", 0.0)
    if L_m <= 0:
        raise ValueError("运动波需要 chan_length>0；当前 " + str(chan.get("chan_length")))
    rt_min = chan.get("chan_route_time", 0.0)
    if rt_min <= 0:
        raise ValueError("运动波需要 chan_route_time>0；当前 " + str(rt_min))
    if len(A_arr) != ndx + 1:
        A_arr = [0.0] * (ndx + 1)
    dx = (3.28084 * L_m) / ndx
    dts = rt_min * 60.0
    if dx <= 0:
        raise ValueError("运动波 dx 必须 > 0；当前 dx=" + str(dx))
    dtdx = dts / dx
    ndels = max(int(round(60.0 / rt_min)), 1)
    inflow_per_cfs = (inflow_cms / 0.028317) / ndels
    ql_surf = ql_surf_cms if ql_surf_cms > 0 else 0.0
    ql_base = ql_base_cms if ql_base_cms > 0 else 0.0
    ql_per_surf = (((ql_surf / 0.028317) / (3.28084 * L_m)) * dts) / ndels if ql_surf > 0 else 0.0
    ql_per_base = (((ql_base / 0.028317) / (3.28084 * L_m)) * dts) / ndels if ql_base > 0 else 0.0
    ql_per = ql_per_surf + ql_per_base

    def q_of(A):
        return 0.0 if A <= 0 else alpha * A ** m

    qout_sum_cfs = 0.0
    for _ in range(ndels):
        qpm = inflow_per_cfs
        am = A_arr[0]
        qm = q_of(am)
        apm = (qpm / alpha) ** (1.0 / m) if qpm > 0 else 0.0
        A_arr[0] = apm
        theta_m = ((dtdx * m) * qm) / am if am > 0 else 0.0
        for i1 in range(1, ndx + 1):
            aj = A_arr[i1]
            qj = q_of(aj)
            theta = ((dtdx * m) * qj) / aj if aj > 0 else 0.0
            if theta <= 1.0 and theta_m <= 1.0:
                apj = (aj + ql_per) + dtdx * (qm - qj)
                if apj <= 0.0:
                    apj = 0.0
                qpj = alpha * apj ** m
            else:
                ql_ft2s_per = ql_per / dts if ql_per > 0 else 0.0
                qpj = (qpm + ql_ft2s_per * dx) - (dx / dts) * (apm - am)
                if qpj <= 0.0:
                    apj = qpj = 0.0
                else:
                    apj = (qpj / alpha) ** (1.0 / m)
            theta_m, am, qm, apm, qpm = theta, aj, qj, apj, qpj
            A_arr[i1] = apj
        qout_sum_cfs = qout_sum_cfs + qpj
    return qout_sum_cfs * 0.028317, A_arr


def route_lag(lag_hours, total_in, hist):
    """Pure translation over the caller's history; a fractional lag reads
    linearly between the two whole-step values around it."""
    hist.append(total_in)
    idx = int(round(lag_hours))
    if idx <= 0:
        return total_in, hist
    n = len(hist)
    if n > idx:
        frac = lag_hours - idx
        older = hist[-idx - 1]
        if frac == 0:
            return float(older), hist
        if frac < 0:
            newer = hist[-idx] if idx > 1 else total_in
            return float(older + (-frac) * (newer - older)), hist
        if n > idx + 1:
            return float(older + frac * (hist[-idx - 2] - older)), hist
        return float(older), hist
    return hist[0], hist
