// How an HRU step is made: through the module-level name
// `calculate_hru_runoff` (a replacement is called as Python calls it), and
// for the module's own function over plain doubles where that gives what the
// computation over Python numbers gives (records whose fields are all plain
// floats: the same kernel built over doubles, the record read once and the
// fields the step changed written back). The kernel itself
// (hru_balance.cpp) knows nothing of this choice.
#pragma once

#include "runoff/hru_balance.hpp"

QM_BEGIN_NAMESPACE

#if !defined(QM_PLAIN_NUM) && !defined(QM_FAST_NUM)
// The step `calculate_hru_runoff(hru, precip, potential_et, deltim)` made
// over plain doubles when it gives what the computation over Python numbers
// gives: the record is an exact dict whose fields are exact finite floats
// (ints and flags only where they are codes and truth values), the numbers
// are finite floats (the step length may be an int), there is no overland
// plane, and the infiltration and recession functions are the module's own.
// The fields the step wrote are then in the dict, each with its last value,
// those it added in the order of their first write, and `out` holds the
// nine depths. False (the record untouched) in every other case, and when
// the step meets a case left to the interpreter (an error among them): the
// computation over Python numbers makes the step then.
bool plain_hru_step(const Record& hru, const Num& precip, const Num& potential_et, const Num& deltim,
                    HruStep& out);
#endif

// The step of the module's own calculate_hru_runoff, over plain doubles
// where that gives the same, over Python numbers otherwise.
inline HruStep own_hru_step(const Record& hru, const Num& precip, const Num& potential_et, const Num& deltim) {
#if !defined(QM_PLAIN_NUM) && !defined(QM_FAST_NUM)
    HruStep s;
    if (plain_hru_step(hru, precip, potential_et, deltim, s)) return s;
#endif
    return calculate_hru_runoff(hru, precip, potential_et, deltim);
}

// `calculate_hru_runoff(hru, precip, potential_et, deltim=deltim)` through the
// module-level name; the result unpacked into exactly nine values.
HruStep call_calculate_hru_runoff(const Record& hru, const Num& precip, const Num& potential_et,
                                  const Num& deltim);

QM_END_NAMESPACE
