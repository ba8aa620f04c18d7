// Channel kinematic-wave routing of one reach through one hour.
//
// The wave follows the rating Q = alpha A^m and continuity with lateral
// inflow on a grid of ndx sub-reaches. The hour is cut into sub-steps of
// the reach's routing time; every sub-step receives its share of the hour's
// upstream and lateral inflow, and the outlet discharges of the sub-steps
// add up to the hour's outflow. Inside, lengths are in feet, areas in ft2,
// discharges in ft3/s and times in seconds.
#include "callees.hpp"
#include "routing/routing.hpp"
#include "units.hpp"

#include <string>
#include <vector>

QM_BEGIN_NAMESPACE

namespace {

Key& k_chan_alpha = kinematic_keys::chan_alpha;
Key& k_chan_cmp = kinematic_keys::chan_cmp;
Key k_chan_ndx{"chan_ndx"};
Key& k_chan_length = kinematic_keys::chan_length;
Key k_chan_route_time{"chan_route_time"};

constexpr double kFtPerM = units::kFtPerM;
constexpr double kCmsPerCfs = units::kCmsPerCfs;

// Lateral inflow of the hour (m3/s for the whole reach, negative counting
// as none) as the area (ft2) that it adds to a node in one sub-step.
Num lateral_per_substep(const Num& q, const Num& L_m, const Num& dts, const Num& ndels) {
    if (!(q > 0)) return 0.0;
    return (((q / kCmsPerCfs) / (kFtPerM * L_m)) * dts) / ndels;
}


// The rating and grid of a reach, checked in the order the fields are read.
struct Grid {
    Num alpha, m, ndx, L_m, rt_min;
};

Grid checked_grid(const Record& chan) {
    const Num alpha = chan.get(k_chan_alpha, 0.0);
    const Num m = chan.get(k_chan_cmp, 0.0);
    if (alpha <= 0 || m <= 0) {
        std::string msg = "运动波需要 chan_alpha>0 且 chan_cmp>0；当前 alpha=" + alpha.str() +
                          ", m=" + m.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    const Num ndx = py_int(chan.get_or(k_chan_ndx, 0));
    if (ndx <= 0) {
        std::string msg = "运动波需要 chan_ndx>0；当前 " + ndx.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    const Num L_m = chan.get(k_chan_length, 0.0);  // m
    if (L_m <= 0) {
        Num shown = Num::steal(chan.get_obj(k_chan_length, nullptr).release());
        std::string msg = "运动波需要 chan_length>0；当前 " + shown.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    const Num rt_min = chan.get(k_chan_route_time, 0.0);  // minutes
    if (rt_min <= 0) {
        std::string msg = "运动波需要 chan_route_time>0；当前 " + rt_min.str();
        raise(PyExc_ValueError, msg.c_str());
    }

    return {alpha, m, ndx, L_m, rt_min};
}

// The sub-steps of an hour on the reach's grid: the grid spacing dx (ft),
// the sub-step length dts (s) and count ndels, and what every sub-step
// receives, computed (and checked) in this order.
struct Substeps {
    Num dx, dts, dtdx, ndels;
    Num inflow_per_cfs;  // the upstream inflow of a sub-step, ft3/s
    Num ql_per;          // the lateral area a sub-step adds to a node, ft2
};

Substeps substeps_of(const Record& chan, const Grid& g, const Num& inflow_cms, const Num& ql_surf_cms,
                     const Num& ql_base_cms) {
    Substeps s;
    s.dx = (kFtPerM * g.L_m) / g.ndx;  // ft
    s.dts = g.rt_min * 60.0;           // s
    if (s.dx <= 0) {
        std::string msg = "运动波 dx 必须 > 0；当前 dx=" + s.dx.str();
        raise(PyExc_ValueError, msg.c_str());
    }
    s.dtdx = s.dts / s.dx;
    s.ndels = py_max(py_int(py_round(60.0 / g.rt_min)), 1);
    s.inflow_per_cfs = (inflow_cms / kCmsPerCfs) / s.ndels;
    // The lateral inflow is shared over the sub-steps exactly like the
    // upstream inflow, so a steady lateral inflow leaves the reach unchanged
    // in amount.
    const Num ql_surf = (ql_surf_cms > 0) ? ql_surf_cms : Num(0.0);
    const Num ql_base = (ql_base_cms > 0) ? ql_base_cms : Num(0.0);
    s.ql_per =
        lateral_per_substep(ql_surf, g.L_m, s.dts, s.ndels) + lateral_per_substep(ql_base, g.L_m, s.dts, s.ndels);
    return s;
}

// Names of the scheme, in English units (areas ft2, discharges ft3/s): node
// j is the node being updated and m the node above it; a leading `p` marks
// the end of the sub-step ("plus"), none its start. So am, qm are the area
// and discharge of the node above at the start, apm, qpm at the end; aj, qj
// those of node j at the start and apj, qpj at the end.

// Explicit upwind update of node j's area; its end discharge in `qpj`. A
// negative area is clamped to 0, and the area that adds is added to `*made`
// when given.
Num explicit_update(const Grid& g, const Substeps& s, const Num& aj, const Num& qj, const Num& qm, Num& qpj,
                    Num* made) {
    Num apj = (aj + s.ql_per) + s.dtdx * (qm - qj);
    if (apj <= 0.0) {
        if (made) *made = *made - apj;
        apj = 0.0;
    }
    qpj = g.alpha * pow(apj, g.m);
    return apj;
}

// Characteristic update: continuity solved for node j's end discharge
// (`qpj`) from the change of area of the node above; returns its area.
Num characteristic_update(const Grid& g, const Substeps& s, const Num& am, const Num& apm, const Num& qpm,
                          Num& qpj) {
    Num ql_ft2s_per = (s.ql_per > 0) ? s.ql_per / s.dts : Num(0.0);  // ft3/s per ft
    qpj = (qpm + ql_ft2s_per * s.dx) - (s.dx / s.dts) * (apm - am);
    if (qpj <= 0.0) {
        qpj = 0.0;
        return 0.0;
    }
    return pow(qpj / g.alpha, 1.0 / g.m);
}

// Routes the hour over the node areas `A` (ndx + 1 of them), returning the
// outflow, m3/s.
//
// The water the scheme makes, in `made_cms` (m3/s over the hour), is what
// the node areas gained beyond continuity: node j's area at the end of a
// sub-step less (aj + ql_per) + dtdx (qm - qj), with the start-of-sub-step
// discharges of the node and the node above, summed over the nodes and the
// sub-steps (ft2), times dx and converted at 0.028317 m3 per ft3 over the
// sub-step's dts seconds. The explicit update is that very expression, so a
// node on it adds nothing but the area of a clamp; the characteristic update
// adds its truncation. With it, the water the nodes hold,
//   [dx sum(A[1..ndx]) + dts (q(A[0]) - q(A[ndx]))] 0.028317 / dts  (m3/s x h),
// changes in an hour by the inflow, the lateral inflow and the water made,
// less the outflow, to rounding (kinematic_wave_held).
Num route_nodes(const Record& chan, const Grid& g, const Num& inflow_cms, std::vector<Num>& A,
                const Num& ql_surf_cms, const Num& ql_base_cms, Num* made_cms) {
    const Num &alpha = g.alpha, &m = g.m;
    const Py_ssize_t N = static_cast<Py_ssize_t>(A.size());
    const Substeps s = substeps_of(chan, g, inflow_cms, ql_surf_cms, ql_base_cms);
    auto q_of = [&](const Num& a) -> Num { return (a <= 0) ? Num(0.0) : alpha * pow(a, m); };

    // Node 0 keeps the boundary area of the previous call's last sub-step,
    // so the upstream boundary is continuous from one hour to the next.
    //
    // Start-of-sub-step discharges are q_of of the node areas. The explicit
    // update has just computed that very expression for the new area, so it
    // is kept for the next sub-step instead of being evaluated again (only
    // for float areas, where q_of(0.0) is the float 0.0 as well). Likewise the
    // boundary area and its discharge are the same in every sub-step after
    // the first.
    // Reaches of up to kOnStack nodes (nearly all) keep them on the stack
    // rather than allocating them at every step.
    constexpr Py_ssize_t kOnStack = 32;
    Num q_stack[kOnStack];
    char known_stack[kOnStack] = {};
    std::vector<Num> q_heap;
    std::vector<char> known_heap;
    if (N > kOnStack) {
        q_heap.resize(static_cast<size_t>(N));
        known_heap.assign(static_cast<size_t>(N), 0);
    }
    Num* const Q = N > kOnStack ? q_heap.data() : q_stack;
    char* const known = N > kOnStack ? known_heap.data() : known_stack;
    Num apm_bound, qm_bound;
    Num qout_sum_cfs = 0.0;
    Num qpj;
    Num made = 0.0;  // ft2, over the nodes and sub-steps
    const long long nsub = py_index(s.ndels);
    for (long long sub = 0; sub < nsub; ++sub) {
        // Upstream boundary: the node above node 1 is node 0.
        Num qpm = s.inflow_per_cfs;
        Num am = A[0];
        Num qm = (sub >= 2) ? qm_bound : q_of(am);
        if (sub == 1) qm_bound = qm;
        Num apm = (sub >= 1) ? apm_bound : (qpm > 0) ? pow(qpm / alpha, 1.0 / m) : Num(0.0);
        if (sub == 0) apm_bound = apm;
        A[0] = apm;
        // Courant number of the node above at the start of the sub-step; for
        // node 1 that is the boundary node 0.
        Num theta_m = (am > 0) ? ((s.dtdx * m) * qm) / am : Num(0.0);
        for (Py_ssize_t i1 = 1; i1 < N; ++i1) {
            Num aj = A[i1];
            Num qj = known[i1] ? Q[i1] : q_of(aj);
            Num theta = (aj > 0) ? ((s.dtdx * m) * qj) / aj : Num(0.0);  // node j's Courant number
            Num apj;
            // The explicit update is stable only where the wave crosses less
            // than a sub-reach in a sub-step. A node takes it when its own
            // Courant number and that of the node above, both at their
            // start-of-sub-step areas, are at most 1; otherwise the
            // characteristic update. The node above counts because a dry or
            // nearly dry node has a Courant number near 0 at its own area: on
            // the explicit update it would take the whole flux of a steep
            // node above in one sub-step, and its area would grow without
            // bound from node to node and sub-step to sub-step.
            if (theta <= 1.0 && theta_m <= 1.0) {
                apj = explicit_update(g, s, aj, qj, qm, qpj, made_cms ? &made : nullptr);
                known[i1] = apj.is_float();
                if (known[i1]) Q[i1] = (apj.dbl() == 0.0) ? Num(0.0) : qpj;
            } else {
                apj = characteristic_update(g, s, am, apm, qpm, qpj);
                known[i1] = 0;
                if (made_cms) made = made + (apj - ((aj + s.ql_per) + s.dtdx * (qm - qj)));
            }
            theta_m = std::move(theta);
            am = std::move(aj);
            qm = std::move(qj);
            apm = apj;
            qpm = qpj;
            A[i1] = std::move(apj);
        }
        qout_sum_cfs = qout_sum_cfs + qpj;  // outlet discharge of the sub-step
    }
    if (made_cms) *made_cms = ((made * s.dx) * kCmsPerCfs) / s.dts;
    return qout_sum_cfs * kCmsPerCfs;  // m3/s
}

}  // namespace

std::pair<Num, Ref> route_kinematic_wave(const Record& chan, const Num& inflow_cms, PyObject* A_arr,
                                         const Num& ql_surf_cms, const Num& ql_base_cms) {
    const Grid g = checked_grid(chan);
    const Num& ndx = g.ndx;
    // A list of another length starts the reach from zero areas.
    Ref arr = Ref::borrow(A_arr);
    {
        Py_ssize_t len = PyObject_Size(A_arr);
        if (len < 0) throw PyErrorSet{};
        Num nodes = ndx + 1;
        if (Num(static_cast<long long>(len)) != nodes) {
            Ref zero = Ref::steal(Py_BuildValue("[d]", 0.0));
            Ref count = nodes.to_py();
            arr = Ref::steal(PyNumber_Multiply(zero.get(), count.get()));
        }
    }

    // The node areas, worked on in C++ and written back after the last sub-step.
    PyObject* list = arr.get();
    const bool exact = PyList_CheckExact(list);
    const Py_ssize_t N = py_index(ndx) + 1;
    std::vector<Num> A(static_cast<size_t>(N));
    for (Py_ssize_t i = 0; i < N; ++i) {
        if (exact) {
            A[i] = Num::from(check(PyList_GetItem(list, i)));
        } else {
            Ref key = Ref::steal(PyLong_FromSsize_t(i));
            A[i] = Num::steal(PyObject_GetItem(list, key.get()));
        }
    }

    Num outflow = route_nodes(chan, g, inflow_cms, A, ql_surf_cms, ql_base_cms, nullptr);

    for (Py_ssize_t i = 0; i < N; ++i) {
        Ref v = A[i].to_py();
        if (exact) {
            check_rc(PyList_SetItem(list, i, v.release()));
        } else {
            Ref key = Ref::steal(PyLong_FromSsize_t(i));
            check_rc(PyObject_SetItem(list, key.get(), v.get()));
        }
    }
    return {outflow, arr};
}

Num route_kinematic_wave(const Record& chan, const Num& inflow_cms, std::vector<Num>& A,
                         const Num& ql_surf_cms, const Num& ql_base_cms, Num* made_cms) {
    const Grid g = checked_grid(chan);
    const size_t nodes = static_cast<size_t>(py_index(g.ndx)) + 1;
    if (A.size() != nodes) A.assign(nodes, Num(0.0));
    return route_nodes(chan, g, inflow_cms, A, ql_surf_cms, ql_base_cms, made_cms);
}

Num kinematic_wave_held(const Record& chan, const std::vector<Num>& A) {
    const Grid g = checked_grid(chan);
    if (A.size() != static_cast<size_t>(py_index(g.ndx)) + 1) return 0.0;
    const Num dx = (kFtPerM * g.L_m) / g.ndx;  // ft
    const Num dts = g.rt_min * 60.0;           // s
    auto q_of = [&](const Num& a) -> Num { return (a <= 0) ? Num(0.0) : g.alpha * pow(a, g.m); };
    Num sum = 0.0;
    for (size_t k = 1; k < A.size(); ++k) sum = sum + A[k];
    return (((dx * sum) + dts * (q_of(A.front()) - q_of(A.back()))) * kCmsPerCfs) / dts;
}

std::pair<Num, Ref> call_route_kinematic_wave(const Record& chan, const Num& inflow_cms, PyObject* A_arr,
                                              const Num& ql_surf_cms, const Num& ql_base_cms) {
    Ref fn = callees::route_kinematic_wave.replacement();
    if (!fn) return route_kinematic_wave(chan, inflow_cms, A_arr, ql_surf_cms, ql_base_cms);
    Ref in = inflow_cms.to_py(), qs = ql_surf_cms.to_py(), qb = ql_base_cms.to_py();
    Ref r = call(fn.get(), {chan.obj(), in.get(), A_arr}, {{"ql_surf_cms", qs.get()}, {"ql_base_cms", qb.get()}});
    std::vector<Ref> oa = unpack(r.get(), 2);
    return {Num::from(oa[0].get()), oa[1]};
}

QM_END_NAMESPACE
