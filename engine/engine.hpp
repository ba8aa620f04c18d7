// The array engine: a basin prepared once from the same inputs as
// simulate, run many times on records held in C++, its results kept as
// arrays of doubles.
#pragma once

#include "driver/simulate.hpp"

namespace qm {


// The reach-result quantities the engine can keep, in result-key order.
extern const char* const kQuantities[];
extern const int kNumQuantities;

// prepare(...) with the thirteen arguments of simulate; returns
// (basin capsule, info dict).
Ref engine_prepare(const SimulateArgs& a);
// run(basin, quantities, hru_overrides, chan_overrides, report); returns
// (dict quantity -> bytearray of float64, steps x columns, hru states).
Ref engine_run(PyObject* capsule, PyObject* quantities, PyObject* hru_overrides, PyObject* chan_overrides,
               bool report);

}  // namespace qm
