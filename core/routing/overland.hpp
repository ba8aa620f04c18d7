// Kinematic-wave routing of an HRU's surface runoff across its overland plane.
#pragma once

#include "py/record.hpp"

QM_BEGIN_NAMESPACE

struct OverlandResult {
    Num qout;  // bottom-node unit-width discharge after the last sub-step / sub-steps, ft3/s per ft
    Ref h;     // depth profile list (ft), the record's own list object when routed
    Ref q;     // discharge profile list (ft3/s per ft)
};

// Routes `sroff_mm` (mm in the hour) over the plane described by the
// record's `ofp_*` fields; `infil_dt_min` is the runoff time step, minutes.
OverlandResult route_overland_wave(const Record& hru, const Num& sroff_mm, const Num& infil_dt_min);

// The call `route_overland_wave(hru, sroff_mm)` through the module-level
// name, unpacked into exactly three values.
OverlandResult call_route_overland_wave(const Record& hru, const Num& sroff_mm);

QM_END_NAMESPACE
