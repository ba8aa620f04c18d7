// Kinematic-wave storage constant of a reach: the travel time of the reach
// at the wave celerity that belongs to a design discharge, either from a
// rating Q = alpha A^m (from the record, or derived for rectangular and
// triangular reaches with Manning's equation in English units) or, without
// a valid rating, from the normal depth by Manning's equation in SI units.
#include "callees.hpp"
#include "routing/routing.hpp"
#include "units.hpp"

#include <string>

QM_BEGIN_NAMESPACE

namespace kinematic_keys {
Key chan_alpha{"chan_alpha"}, chan_cmp{"chan_cmp"}, chan_length{"chan_length"};
}

namespace {

Key& k_chan_length = kinematic_keys::chan_length;
Key& k_chan_alpha = kinematic_keys::chan_alpha;
Key& k_chan_cmp = kinematic_keys::chan_cmp;
Key k_chan_type{"chan_type"};
Key k_chan_slope{"chan_slope"};
Key k_chan_rough{"chan_rough"};
Key k_chan_width{"chan_width"};
Key k_chan_t3_lbratio{"chan_t3_lbratio"};
Key k_chan_t3_rbratio{"chan_t3_rbratio"};
Key k_chan_thresh{"chan_thresh"};

const Num kTwoThirds = 0.6666666666666666;
const Num kFiveThirds = 1.6666666666666667;

struct Section {
    Num A, R;  // area m2, hydraulic radius m
};

// Normal depth by bisection on a rectangle of width B ("rect") or on the
// symmetric triangle with the mean side slope of the reach (any other
// shape); returns area and hydraulic radius at that depth.
Section solve_y(const Record& chan, const Num& B, const Num& cnst, bool rect) {
    Num z;
    if (!rect) {
        Num zL = chan.get(k_chan_t3_lbratio, 1.0);
        if (!zL.truthy()) zL = 0.0;
        Num zR = chan.get(k_chan_t3_rbratio, 1.0);
        if (!zR.truthy()) zR = 0.0;
        z = 0.5 * (zL + zR);
        if (z <= 0) z = 1.0;
    }
    auto AR = [&](const Num& y) -> Section {
        if (rect) {
            Num A = B * y;
            Num P = B + 2.0 * y;
            return {A, A / P};
        }
        Num A = (z * y) * y;
        Num P = (2.0 * py_sqrt(1.0 + z * z)) * y;
        return {A, A / P};
    };
    Num y = bisect_normal_depth([&](const Num& ym) {
        Section s = AR(ym);
        return s.A * pow(s.R, kTwoThirds) > cnst;
    });
    return AR(y);
}

// The design discharge: Q0, else the record's threshold flow, else 10 m3/s.
Num design_discharge(const Record& chan, const Num& Q0_in) {
    Num Q0 = Q0_in;
    if (Q0.is_none() || Q0 <= 0) Q0 = chan.get(k_chan_thresh, 10.0);
    if (Q0 <= 0) Q0 = 10.0;
    return Q0;
}

}  // namespace

std::pair<Num, Num> kinematic_wave_params(const Record& chan, const Num& Q0_in) {
    Num L = chan.get(k_chan_length, 0.0) * units::kMPerKm;  // km -> m
    if (L <= 0) {
        Num shown = Num::steal(chan.get_obj(k_chan_length, nullptr).release());
        std::string msg = "运动波需要 chan_length>0；当前 " + shown.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    Num alpha = chan.get(k_chan_alpha, 0.0);
    Num m = chan.get(k_chan_cmp, 0.0);
    Num ctype = chan.get(k_chan_type, 1);

    if (ctype == 3) {
        // Triangular section: rating from the two side slopes.
        Num S0 = chan.get(k_chan_slope, 0.0);
        Num n = chan.get(k_chan_rough, 0.0);
        Num zL = chan.get_or(k_chan_t3_lbratio, 0.0);
        Num zR = chan.get_or(k_chan_t3_rbratio, 0.0);
        if (S0 > 0 && n > 0 && zL > 0 && zR > 0) {
            Num x1 = zL + zR;
            Num x2 = zL * zL + 1.0;
            Num x3 = zR * zR + 1.0;
            alpha = ((1.18 * py_sqrt(S0)) / n) *
                    pow(py_sqrt(x1) / (py_sqrt(x2) + py_sqrt(x3)), kTwoThirds);
            m = 1.33;
        }
    } else if (ctype == 1) {
        // Wide rectangle: rating from the bottom width in feet.
        Num S0 = chan.get(k_chan_slope, 0.0);
        Num n = chan.get(k_chan_rough, 0.0);
        Num B_ft = chan.get(k_chan_width, 0.0) * units::kFtPerM;
        if (S0 > 0 && n > 0 && B_ft > 0) {
            alpha = (1.49 * py_sqrt(S0)) / (n * pow(B_ft, 0.6667));
            m = 1.67;
        }
    }

    if (alpha > 0 && m > 0) {
        Num Q0 = design_discharge(chan, Q0_in);
        Num A0 = pow(Q0 / alpha, 1.0 / m);        // area carrying Q0
        Num c = (alpha * m) * pow(A0, m - 1.0);  // dQ/dA at A0
        Num K_h = (L / c) / units::kSecondsPerHour;
        return {K_h, c};
    }

    Num S0 = chan.get(k_chan_slope, 0.0);
    Num n = chan.get(k_chan_rough, 0.0);
    Num B = chan.get(k_chan_width, 0.0);  // m
    if (S0 <= 0 || n <= 0 || B <= 0) {
        std::string msg = "运动波几何反算需要 chan_slope>0, chan_rough>0, chan_width>0；当前 S0=" +
                          S0.str() + ", n=" + n.str() + ", B=" + B.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    Num Q0 = design_discharge(chan, Q0_in);
    Num cnst = (Q0 * n) / py_sqrt(S0);
    Section s = solve_y(chan, B, cnst, !(ctype == 3));
    Num c = (((1.0 / n) * py_sqrt(S0)) * kFiveThirds) * pow(s.R, kTwoThirds);  // m/s
    Num K_h = (L / c) / units::kSecondsPerHour;
    return {K_h, c};
}

std::pair<Num, Num> call_kinematic_wave_params(const Record& chan, const Num& Q0) {
    Ref fn = callees::kinematic_wave_params.replacement();
    if (!fn) return kinematic_wave_params(chan, Q0);
    Ref q = Q0.to_py();
    Ref r = call(fn.get(), {chan.obj()}, {{"Q0", q.get()}});
    std::vector<Ref> kc = unpack(r.get(), 2);
    return {Num::from(kc[0].get()), Num::from(kc[1].get())};
}

QM_END_NAMESPACE
