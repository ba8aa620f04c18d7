// Nonlinear recession of one interflow reservoir over one step.
#pragma once

#include "py/num.hpp"

#include <utility>

QM_BEGIN_NAMESPACE

// coef_lin ** 2 as a caller that keeps it may give it: `make(arg)` is
// called where the recession needs the square (and only there), and must
// give the bits of pow(coef_lin, 2); without `make` the square is computed.
struct LinSquare {
    Num (*make)(const void*) = nullptr;
    const void* arg = nullptr;
};

// dS/dt = inflow - (coef_lin*S + coef_sq*S^2) in closed form; returns
// (outflow of the step, storage left). Depth units are the caller's; `td`
// is the step length in days; `availh2o` caps the outflow.
std::pair<Num, Num> interflow_recession(const Num& coef_lin, const Num& coef_sq, const Num& inflow,
                                        const Num& storage, const Num& td, const Num& availh2o,
                                        const LinSquare& square = {});

// The same call made through the module-level name `_interflow_recession`
// with six positional arguments; the result unpacked into exactly two values.
// `square` serves the module's own function only.
std::pair<Num, Num> call_interflow_recession(const Num& coef_lin, const Num& coef_sq, const Num& inflow,
                                             const Num& storage, const Num& td, const Num& availh2o,
                                             const LinSquare& square = {});

QM_END_NAMESPACE
