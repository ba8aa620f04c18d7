// Kinematic-wave routing of an HRU's surface runoff across a unit-width
// overland flow plane. Depth h (ft) and unit-width discharge q (ft3/s per
// ft) at the plane nodes follow the rating q = alpha * h**m and continuity
// with the runoff falling on the plane. The first node is advanced
// explicitly; every further node explicitly while its Courant number is at
// most 1, by the characteristic form otherwise. The profiles live in the
// record (`ofp_h`, `ofp_q`; index 0 unused) and carry over between calls.
#include "routing/overland.hpp"

#include "callees.hpp"
#include "units.hpp"

#include <vector>

QM_BEGIN_NAMESPACE

namespace {
Key k_ofp_alpha{"ofp_alpha"};
Key k_ofp_cmp{"ofp_cmp"};
Key k_ofp_ndx{"ofp_ndx"};
Key k_ofp_route_time{"ofp_route_time"};
Key k_ofp_length{"ofp_length"};
Key k_im2fs{"im2fs"};
Key k_ofp_h{"ofp_h"};
Key k_ofp_q{"ofp_q"};

// `[0.0] * n`: an empty list for n <= 0.
Ref zeros(const Num& n) {
    if (n.is_int()) {
        const long long count = n.lng() > 0 ? n.lng() : 0;
        if (static_cast<unsigned long long>(count) <= static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
            Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
            Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
            for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(count); ++i)
                PyList_SetItem(list.get(), i, Ref(zero).release());
            return list;
        }
    }
    // Counts beyond an index-sized integer: the interpreter's own error.
    Ref one = Ref::steal(PyList_New(1));
    PyList_SetItem(one.get(), 0, Ref::steal(PyFloat_FromDouble(0.0)).release());
    Ref count = n.to_py();
    return Ref::steal(PyNumber_Multiply(one.get(), count.get()));
}

// `hru.get(key, [0.0] * n)`. The list of zeros is made only when the
// record has no such field (a count beyond any index still fails here, as
// forming the default would).
Ref profile_field(const Record& hru, Key& k, const Num& n) {
    if (hru.obj() && PyDict_CheckExact(hru.obj()) && n.is_int()) {
        PyObject* v = PyDict_GetItemWithError(hru.obj(), k.get());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyErrorSet{};
        return zeros(n);
    }
    Ref dflt = zeros(n);
    return hru.get_obj(k, dflt.get());
}

// The result of a call that routes nothing and stores nothing.
OverlandResult unrouted(const Record& hru, const Num& n) {
    if (hru.slots()) return {Num(0.0), Ref(), Ref()};  // profiles held in C++: nothing to hand back
    Ref h = profile_field(hru, k_ofp_h, n);
    Ref q = profile_field(hru, k_ofp_q, n);
    return {Num(0.0), h, q};
}

// Constants of one call on the plane.
struct Plane {
    Num alpha, m, dtdx, dxdt, dtdxm, qdt, qdx;
};

// Profiles held in C++ arrays for the duration of a call (nodes 1..ndx).
struct ArrayProfile {
    std::vector<Num>& v;
    Num get(long long i) const { return v[static_cast<size_t>(i)]; }
    void set(long long i, const Num& x) const { v[static_cast<size_t>(i)] = x; }
};

// Profiles accessed element by element through the object's own indexing
// (any sequence, or two fields holding the same list).
struct ObjectProfile {
    PyObject* o;
    Num get(long long i) const {
        Ref idx = Ref::steal(PyLong_FromLongLong(i));
        return Num::steal(PyObject_GetItem(o, idx.get()));
    }
    void set(long long i, const Num& x) const {
        Ref idx = Ref::steal(PyLong_FromLongLong(i));
        Ref val = x.to_py();
        check_rc(PyObject_SetItem(o, idx.get(), val.get()));
    }
};

// Runs `ndels` sub-steps over nodes 1..ndx; returns the bottom node's
// discharge after the last sub-step. As in the channel scheme, a leading `p`
// marks a value at the end of the sub-step (hpj, qpj), none its start (hj,
// qj); j is the node being updated, m the node above it, and the `2` of
// hj2, qj2 marks the nodes below the first.
template <class Profile>
Num substeps(const Profile& h, const Profile& q, const Plane& p, long long ndx, long long ndels) {
    Num qpj_last = 0.0;
    for (long long step = 0; step < ndels; ++step) {
        // First node: explicit, no inflow from above.
        Num hj = h.get(1);
        Num qj = q.get(1);
        Num wetted = hj + p.qdt;
        Num hpj = wetted - p.dtdx * qj;
        Num qpj;
        if (hpj <= 0.0) {
            hpj = 0.0;
            qpj = 0.0;
        } else {
            qpj = p.alpha * pow(hpj, p.m);
        }
        h.set(1, hpj);
        q.set(1, qpj);
        // The node above: start (hm, qm) and end (hpm, qpm) of the sub-step.
        Num hm = hj, qm = qj, hpm = hpj, qpm = qpj;

        for (long long i1 = 2; i1 <= ndx; ++i1) {
            Num hj2 = h.get(i1);
            Num qj2 = q.get(i1);
            Num theta = (hj2 > 0) ? (p.dtdxm * qj2) / hj2 : Num(0.0);  // Courant number
            Num hpj2, qpj2;
            if (theta <= 1.0) {
                // Explicit update.
                hpj2 = (hj2 - p.dtdx * (qj2 - qm)) + p.qdt;
                if (hpj2 <= 0.0) {
                    hpj2 = 0.0;
                    qpj2 = 0.0;
                } else {
                    qpj2 = p.alpha * pow(hpj2, p.m);
                }
            } else {
                // Characteristic update.
                Num from_above = qpm + p.qdx;
                Num rise = hpm - hm;
                qpj2 = from_above - p.dxdt * rise;
                if (qpj2 <= 0.0) {
                    qpj2 = 0.0;
                    hpj2 = 0.0;
                } else {
                    Num ratio = qpj2 / p.alpha;
                    Num inv_m = 1.0 / p.m;
                    hpj2 = pow(ratio, inv_m);
                }
            }
            hm = hj2;
            qm = qj2;
            hpm = hpj2;
            qpm = qpj2;
            h.set(i1, hpj2);
            q.set(i1, qpj2);
        }
        qpj_last = q.get(ndx);
    }
    return qpj_last;
}

// Loads nodes 1..ndx of an exact list; false when an element is not a
// plain float or int (such profiles are worked on in place instead).
bool load(PyObject* list, long long ndx, std::vector<Num>& out) {
    out.resize(static_cast<size_t>(ndx) + 1);
    for (long long i = 1; i <= ndx; ++i) {
        Num v = Num::from(PyList_GetItem(list, static_cast<Py_ssize_t>(i)));
        if (v.is_obj()) return false;
        out[static_cast<size_t>(i)] = std::move(v);
    }
    return true;
}

void store(PyObject* list, long long ndx, const std::vector<Num>& v) {
    for (long long i = 1; i <= ndx; ++i) {
        Ref o = v[static_cast<size_t>(i)].to_py();
        check_rc(PyList_SetItem(list, static_cast<Py_ssize_t>(i), o.release()));
    }
}

// The plane of a record held in C++, its profiles kept as vectors: the same
// set-up and sub-steps as on the record's lists, without Python objects.
OverlandResult route_held_profiles(Slots& s, Plane& p, const Num& ndx, const Num& ndels, const Num& sroff_mm,
                                   const Num& im2fs, const Num& infil_dt_min, const Num& dts, const Num& dx) {
    const int ih = k_ofp_h.id(), iq = k_ofp_q.id();
    const size_t nodes = static_cast<size_t>(py_index(ndx) + 1);
    std::vector<Num> hv = s.is_profile(ih) ? s.profile(ih) : std::vector<Num>(nodes, Num(0.0));
    std::vector<Num> qv = s.is_profile(iq) ? s.profile(iq) : std::vector<Num>(nodes, Num(0.0));
    if (hv.size() != nodes) {
        hv.assign(nodes, Num(0.0));
        qv.assign(nodes, Num(0.0));
    }
    if (qv.size() < nodes) raise(PyExc_IndexError, "list index out of range");

    Num pe = (sroff_mm / units::kMmPerInch) / ndels;  // runoff depth of one sub-step, inches
    Num pr = (pe > 0) ? (im2fs * pe) / infil_dt_min : Num(0.0);  // runoff rate on the plane
    p.qdt = dts * pr;  // depth one sub-step adds to a node
    p.qdx = pr * dx;   // discharge one segment adds
    if (!ndels.is_int()) raise(PyExc_OverflowError, "too many overland sub-steps: infil_dt_min is too small");

    ArrayProfile ha{hv}, qa{qv};
    Num qpj_last = substeps(ha, qa, p, ndx.lng(), ndels.lng());
    s.set_profile(ih, std::move(hv));
    s.set_profile(iq, std::move(qv));
    return {qpj_last / ndels, Ref(), Ref()};
}

}  // namespace

OverlandResult route_overland_wave(const Record& hru, const Num& sroff_mm, const Num& infil_dt_min) {
    Num alpha = hru.get(k_ofp_alpha, 3.6656);
    Num m = hru.get(k_ofp_cmp, 1.3678);
    Num ndx = py_int(hru.get_or(k_ofp_ndx, 4));          // number of segments
    Num rt_min = hru.get_or(k_ofp_route_time, 15.0);     // routing sub-step, minutes
    Num length_ft = hru.get_or(k_ofp_length, 0.0) * units::kFtPerM;
    Num im2fs = hru.get(k_im2fs, 1.0);
    const Num nodes = ndx + 1;

    if (length_ft <= 0) return unrouted(hru, nodes);
    Num dx = length_ft / ndx;  // segment length, ft
    Num dts = rt_min * 60.0;   // sub-step, s
    if (dx <= 0) return unrouted(hru, nodes);

    Plane p;
    p.alpha = alpha;
    p.m = m;
    p.dtdx = dts / dx;
    p.dxdt = dx / dts;
    p.dtdxm = p.dtdx * m;
    Num ndels = py_max(py_int(py_round(60.0 / infil_dt_min)), 1);  // sub-steps per call

    if (hru.slots()) return route_held_profiles(*hru.slots(), p, ndx, ndels, sroff_mm, im2fs, infil_dt_min, dts, dx);

    Ref h = profile_field(hru, k_ofp_h, nodes);
    Ref q = profile_field(hru, k_ofp_q, nodes);
    const Py_ssize_t len_h = PyObject_Size(h.get());
    if (len_h < 0) throw PyErrorSet{};
    if (Num(static_cast<long long>(len_h)) != nodes) {
        h = zeros(nodes);
        q = zeros(nodes);
    }

    Num pe = (sroff_mm / units::kMmPerInch) / ndels;  // runoff depth of one sub-step, inches
    Num pr = (pe > 0) ? (im2fs * pe) / infil_dt_min : Num(0.0);  // runoff rate on the plane
    p.qdt = dts * pr;  // depth one sub-step adds to a node
    p.qdx = pr * dx;   // discharge one segment adds

    // The depth list has ndx + 1 items, so ndx is a machine integer here.
    if (!ndx.is_int()) raise(PyExc_OverflowError, "ofp_ndx is too large");
    const long long n = ndx.lng();
    if (!ndels.is_int())
        raise(PyExc_OverflowError, "too many overland sub-steps: infil_dt_min is too small");
    const long long steps = ndels.lng();

    Num qpj_last;
    PyObject* hl = h.get();
    PyObject* ql = q.get();
    bool on_arrays = n >= 1 && PyList_CheckExact(hl) && PyList_CheckExact(ql) && hl != ql &&
                     PyList_Size(ql) > n && !alpha.is_obj() && !m.is_obj() && !im2fs.is_obj() &&
                     !sroff_mm.is_obj() && !infil_dt_min.is_obj() && !rt_min.is_obj() &&
                     !length_ft.is_obj();
    std::vector<Num> hv, qv;
    if (on_arrays) on_arrays = load(hl, n, hv) && load(ql, n, qv);
    if (on_arrays) {
        // No Python code can run while the arrays are worked on; the lists
        // receive the nodes' values at the end, also when a step fails
        // half-way, so they hold exactly what an in-place update would leave.
        ArrayProfile ha{hv}, qa{qv};
        try {
            qpj_last = substeps(ha, qa, p, n, steps);
        } catch (const PyErrorSet&) {
            with_error_held([&] {
                store(hl, n, hv);
                store(ql, n, qv);
            });
            throw;
        }
        store(hl, n, hv);
        store(ql, n, qv);
    } else {
        qpj_last = substeps(ObjectProfile{hl}, ObjectProfile{ql}, p, n, steps);
    }

    hru.put_obj(k_ofp_h, hl);
    hru.put_obj(k_ofp_q, ql);
    return {qpj_last / ndels, h, q};
}

OverlandResult call_route_overland_wave(const Record& hru, const Num& sroff_mm) {
    Ref fn = callees::route_overland_wave.replacement();
    if (!fn) return route_overland_wave(hru, sroff_mm, 15.0);
    Ref sroff = sroff_mm.to_py();
    Ref res = call(fn.get(), {hru.obj(), sroff.get()});
    std::vector<Ref> v = unpack(res.get(), 3);
    return {Num::from(v[0].get()), v[1], v[2]};
}

QM_END_NAMESPACE
