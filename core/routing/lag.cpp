// Lag routing: the outflow is the inflow of `lag_hours` steps earlier,
// read from an inflow history that the caller owns.
#include "callees.hpp"
#include "routing/routing.hpp"

#include <cmath>

QM_BEGIN_NAMESPACE

namespace {

Key k_append{"append"};

// hist[i] through the object protocol (negative indices count from the end).
Num item(PyObject* hist, Py_ssize_t i) {
    if (PyList_CheckExact(hist)) {
        Py_ssize_t n = PyList_Size(hist);
        if (i < 0) i += n;
        if (i >= 0 && i < n) return Num::from(PyList_GetItem(hist, i));
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(i));
    return Num::steal(PyObject_GetItem(hist, key.get()));
}

// A history object used through its own append, len and indexing.
struct ObjectHistory {
    PyObject* o;
    void append(const Num& v) const {
        Ref x = v.to_py();
        Ref r = Ref::steal(PyObject_CallMethodObjArgs(o, k_append.get(), x.get(), nullptr));
    }
    Py_ssize_t size() const {
        Py_ssize_t n = PyObject_Size(o);
        if (n < 0) throw PyErrorSet{};
        return n;
    }
    Num at(Py_ssize_t i) const { return item(o, i); }
};

template <class History>
Num lagged(const Num& lag_hours, const Num& total_in, History& hist) {
    hist.append(total_in);
    Num idx = py_int(py_round(lag_hours));  // whole steps, halves to even
    if (idx <= 0) return total_in;
    const Py_ssize_t n = hist.size();
    if (Num(static_cast<long long>(n)) > idx) {
        // The history holds at least idx + 1 values, so idx fits an index.
        const Py_ssize_t k = py_index(idx);
        Num frac = lag_hours - idx;  // within [-0.5, 0.5]
        Num older = hist.at(-k - 1);
        if (frac == 0) return py_float(older);
        if (frac < 0) {
            // Between idx - 1 and idx steps back, -frac of the way to the newer value.
            Num newer = (k > 1) ? hist.at(-k) : total_in;
            return py_float(older + (-frac) * (newer - older));
        }
        // Between idx and idx + 1 steps back, frac of the way to the earlier value.
        if (n > k + 1) {
            Num earlier = hist.at(-k - 2);
            return py_float(older + frac * (earlier - older));
        }
        return py_float(older);
    }
    // The history does not reach back idx steps: its oldest value.
    return hist.at(0);
}

}  // namespace

Num route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist) {
    ObjectHistory h{hist};
    return lagged(lag_hours, total_in, h);
}

// The values a history keeps for a lag of `lag_hours` (kLagHistory).
size_t lag_history_length(const Num& lag_hours) {
    // Anything but a finite int or float keeps the default: the routing then
    // meets that value itself.
    if (!(lag_hours.is_int() || (lag_hours.is_float() && std::isfinite(lag_hours.dbl())))) return kLagHistory;
    Num idx = py_int(py_round(lag_hours));
    if (idx + 2 > Num(static_cast<long long>(kLagHistory)) && idx <= Num(kMaxLagHours))
        return static_cast<size_t>(py_index(idx)) + 2;
    return kLagHistory;
}

Num route_lag(const Num& lag_hours, const Num& total_in, LagRing& hist) {
    hist.grow(lag_history_length(lag_hours));
    return lagged(lag_hours, total_in, hist);
}

std::pair<Num, Ref> call_route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist) {
    Ref fn = callees::route_lag.replacement();
    if (!fn) {
        Num out = route_lag(lag_hours, total_in, hist);
        return {out, Ref::borrow(hist)};
    }
    Ref l = lag_hours.to_py(), t = total_in.to_py();
    Ref r = call(fn.get(), {l.get(), t.get(), hist});
    std::vector<Ref> oh = unpack(r.get(), 2);
    return {Num::from(oh[0].get()), oh[1]};
}

QM_END_NAMESPACE
