// Muskingum routing of one reach over one step.
#include "callees.hpp"
#include "routing/routing.hpp"

#include <string>

QM_BEGIN_NAMESPACE

Num route_muskingum(const Num& K, const Num& X_in, const Num& dt, const Num& I, const Num& I_prev,
                    const Num& O_prev) {
    Num X = X_in;
    // Keep C0 non-negative: with 2KX above the step the weighting factor is
    // pulled back to just below dt / 2K.
    if ((2.0 * K) * X > dt) X = (dt / (2.0 * K)) * 0.99;
    Num denom = (2.0 * K) * (1.0 - X) + dt;
    if (denom <= 0) {
        std::string msg = "马斯京根参数非法：2K(1-X)+dt=" + denom.str() + " 必须>0（K=" + K.str() +
                          ", X=" + X.str() + ", dt=" + dt.str() + "）";
        raise(PyExc_ValueError, msg.c_str());
    }
    Num C0 = (dt - (2.0 * K) * X) / denom;
    Num C1 = (dt + (2.0 * K) * X) / denom;
    Num C2 = ((2.0 * K) * (1.0 - X) - dt) / denom;
    return (C0 * I + C1 * I_prev) + C2 * O_prev;
}

Num call_route_muskingum(const Num& K, const Num& X, const Num& dt, const Num& I, const Num& I_prev,
                         const Num& O_prev) {
    Ref fn = callees::route_muskingum.replacement();
    if (!fn) return route_muskingum(K, X, dt, I, I_prev, O_prev);
    Ref k = K.to_py(), x = X.to_py(), d = dt.to_py(), i = I.to_py(), ip = I_prev.to_py(),
        op = O_prev.to_py();
    return Num::steal(call(fn.get(), {k.get(), x.get(), d.get(), i.get(), ip.get(), op.get()}).release());
}

QM_END_NAMESPACE
