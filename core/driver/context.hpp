// Where a run failed: the reach, the step and its time, attached to the
// exception being raised so that a caller can say where the run stopped.
#pragma once

#include "py/pyobj.hpp"

QM_BEGIN_NAMESPACE

// With a Python error set: gives the exception object the attribute
// `quellmar_context`, a dict {"reach": reach id or None, "name": the reach's
// name field or None, "step": 0-based step index, "time": the step's
// timestamp}, unless it has one already (the innermost place wins). Type,
// message and args of the exception stay as they are; an exception that takes
// no attributes is left alone. The error stays set.
// `chan_db` is the channel table the reach's record (and its name) is read from.
void attach_run_context(PyObject* reach, PyObject* chan_db, Py_ssize_t step, PyObject* time) noexcept;
// The same with the reach's name given (NULL for None).
void attach_run_context_named(PyObject* reach, PyObject* name, Py_ssize_t step, PyObject* time) noexcept;

QM_END_NAMESPACE
