// Muskingum-Cunge parameters of a rectangular reach: normal depth at the
// design discharge by Manning's equation (SI units), kinematic-wave celerity
// at that depth, K as the travel time of the reach and X from the Cunge
// weighting.
#include "callees.hpp"
#include "routing/routing.hpp"
#include "units.hpp"

#include <string>

QM_BEGIN_NAMESPACE

namespace {

const Num kTwoThirds = 0.6666666666666666;
const Num kFiveThirds = 1.6666666666666667;

// Area (m2) and hydraulic radius (m) of a rectangle of width B at depth y.
struct Section {
    Num A, R;
};
Section manning_A_R(const Num& B, const Num& y) {
    Num A = B * y;
    Num P = B + 2.0 * y;
    Num R = (P > 0) ? A / P : Num(0.0);
    return {A, R};
}

// Manning residual A R^(2/3) - Q n / sqrt(S0); its root is the normal depth.
Num manning_residual(const Num& B, const Num& cnst, const Num& y) {
    Section s = manning_A_R(B, y);
    return s.A * pow(s.R, kTwoThirds) - cnst;
}

}  // namespace

std::pair<Num, Num> muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                           const Num& chan_rough, const Num& Q0,
                                           const Num& chan_width, const Num& dt_hour) {
    Num L = chan_length_km * units::kMPerKm;  // m
    if (L <= 0 || chan_slope <= 0 || chan_rough <= 0 || Q0 <= 0) {
        std::string msg =
            "Muskingum-Cunge 需要 chan_length>0, chan_slope>0, chan_rough>0, 设计流量 Q0>0（取 "
            "chan_thresh）；当前 L=" +
            chan_length_km.str() + ", S0=" + chan_slope.str() + ", n=" + chan_rough.str() +
            ", Q0=" + Q0.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    if (chan_width <= 0) {
        std::string msg =
            "Muskingum-Cunge (chan_type=101) 需要 chan_width>0（矩形断面底宽，单位 m）；当前 chan_width=" +
            chan_width.str() + "（缺失或为负）";
        raise(PyExc_ValueError, msg.c_str());
    }
    const Num& B = chan_width;
    Num cnst = (Q0 * chan_rough) / py_sqrt(chan_slope);

    Num y = bisect_normal_depth([&](const Num& ym) { return manning_residual(B, cnst, ym) > 0; });
    Section s = manning_A_R(B, y);

    Num c = (((1.0 / chan_rough) * py_sqrt(chan_slope)) * kFiveThirds) * pow(s.R, kTwoThirds);  // m/s
    Num K_sec = L / c;
    Num K_h = K_sec / units::kSecondsPerHour;
    Num X = 0.5 * (1.0 - (Q0 * dt_hour) / ((K_h * s.A) * c));
    X = py_max(0.0, py_min(0.5, X));
    return {K_h, X};
}

std::pair<Num, Num> call_muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                                const Num& chan_rough, const Num& Q0,
                                                const Num& chan_width) {
    Ref fn = callees::compute_muskingum_cunge_params.replacement();
    if (!fn) return muskingum_cunge_params(chan_length_km, chan_slope, chan_rough, Q0, chan_width, 1.0);
    Ref l = chan_length_km.to_py(), s = chan_slope.to_py(), n = chan_rough.to_py(), q = Q0.to_py(),
        w = chan_width.to_py();
    Ref r = call(fn.get(), {l.get(), s.get(), n.get(), q.get(), w.get()});
    std::vector<Ref> kx = unpack(r.get(), 2);
    return {Num::from(kx[0].get()), Num::from(kx[1].get())};
}

QM_END_NAMESPACE
