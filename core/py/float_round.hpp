// round() of a float: the nearest whole number, halves to even, as
// float.__round__ computes it. C's round() takes halves away from zero
// whatever the floating-point rounding mode in force, and a halfway case
// then moves to its even neighbour. Plain doubles only, so every build (the
// general Num and the plain-double path) shares it.
#pragma once

#include <cmath>

namespace qm {

inline double round_half_even(double x) {
    double r = std::round(x);
    if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
    return r;
}

}  // namespace qm
