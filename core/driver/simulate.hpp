// The simulation driver: steps a channel network hour by hour.
#pragma once

#include "py/pyobj.hpp"

namespace qm {

// The thirteen arguments of simulate, borrowed, in declaration order.
struct SimulateArgs {
    PyObject *g, *chan_db, *topo_order, *precip, *timestamps, *tmax_by_step, *tmin_by_step,
        *pet_method, *source_by_idx, *resobs_by_idx, *fenhong_by_idx, *chan_type, *route_on_by_step;
};

// Runs the network through its forcing, printing the run report, and
// returns the tuple (records, hru_records).
Ref simulate(const SimulateArgs& a);

}  // namespace qm
