// Area-weighted sums of one step over a set of HRUs.
#pragma once

#include "py/num.hpp"

#include <array>

QM_BEGIN_NAMESPACE

// Advances every HRU record of the iterable `hrus` by one step (through the
// module-level `calculate_hru_runoff`) and returns the sums over the HRUs of
// total outflow, evapotranspiration and the soil, groundwater and interflow
// storage changes, each depth times `hru_area` (mm km2 per step).
std::array<Num, 5> basin_runoff(PyObject* hrus, const Num& precip, const Num& potential_et,
                                const Num& deltim);

QM_END_NAMESPACE
