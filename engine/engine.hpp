// The array engine: a basin prepared once from the same inputs as
// simulate, run many times on records held in C++, its results kept as
// arrays of doubles.
#pragma once

#include "driver/simulate.hpp"

QM_BEGIN_NAMESPACE


// prepare(...) with the thirteen arguments of simulate; returns
// (basin capsule, info dict).
Ref engine_prepare(const SimulateArgs& a);
// run(basin, quantities, hru_overrides, chan_overrides, report); returns
// (dict quantity -> bytearray of float64, steps x columns; the end records).
// engine_states(end records) gives the end state of every HRU record, as dicts.
// state: the end records of an earlier run (or None); start: the first step
// (-1: the state's next step, or 0); steps: how many (-1: to the end);
// keep_state: kept for callers; every run keeps the routing state at its end;
// totals: each quantity summed over the steps, in step order, into one row
// (chan_held: its value at the end).
Ref engine_run(PyObject* capsule, PyObject* quantities, PyObject* hru_overrides, PyObject* chan_overrides,
               bool report, PyObject* state, Py_ssize_t start, Py_ssize_t steps, bool keep_state,
               bool totals = false);
Ref engine_states(PyObject* end_capsule);
// A state as plain Python values ({"next_step", "reaches": [...], "hrus": [...]})
// and back (validated against the basin).
Ref engine_state_export(PyObject* end_capsule);
Ref engine_next_step(PyObject* end_capsule);
// The parts of a reach's state as saved: ((key, "number", "profile" or
// "history"), ...), in the saved order.
Ref engine_state_parts();
Ref engine_state_import(PyObject* capsule, PyObject* data);
// What every reach's channel holds in a state (None: at the start), m3/s x h,
// one float per result column, with a run's channel overrides.
Ref engine_channel_held(PyObject* capsule, PyObject* state, PyObject* chan_overrides);
// run_many(basin, quantities, members, columns, reductions, series, threads):
// members is a sequence of (hru_overrides, chan_overrides) as run takes
// them; returns {quantity: bytearray of float64, members x steps x kept
// columns} (with series) and {(quantity, reduction): bytearray, members x
// kept columns} (int64 for peak_time), each member's bits those of a run.
// The error of the first failing member carries its index as the
// attribute `member`.
Ref engine_run_many(PyObject* capsule, PyObject* quantities, PyObject* members, PyObject* columns,
                    PyObject* reductions, bool series, int threads);

QM_END_NAMESPACE
