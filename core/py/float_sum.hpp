// The float part of the built-in sum(): a running total to which floats are
// added one by one, with Neumaier's compensation on interpreters whose sum
// compensates (3.12 on) and plainly otherwise. Plain doubles only, so every
// build (the general Num and the plain-double path) shares it.
#pragma once

#include <cmath>

namespace qm {

struct FloatSum {
    double total;
    bool compensated;
    double comp = 0.0;

    void add(double x) {
        if (compensated) {
            const double t = total + x;
            if (std::fabs(total) >= std::fabs(x)) comp += (total - t) + x;
            else comp += (x - t) + total;
            total = t;
        } else {
            total += x;
        }
    }
    // The sum, its compensation added when that is finite and not zero.
    double result() const { return (comp != 0.0 && std::isfinite(comp)) ? total + comp : total; }
};

}  // namespace qm
