// Channel routing functions. Each `call_*` makes the call through the
// module-level name of the function (so a rebound name is honoured) with
// the arguments the simulation driver passes, and unpacks the result as
// Python would; while the name holds the module's own function, the C++
// kernel runs directly.
#pragma once

#include "py/record.hpp"

#include <utility>
#include <vector>

QM_BEGIN_NAMESPACE

// Channel fields that both kinematic-wave computations read (the storage
// constant in kinematic_params.cpp, the routing in kinematic_wave.cpp).
namespace kinematic_keys {
extern Key chan_alpha, chan_cmp, chan_length;
}

// The normal depth (m) of a reach by bisection over the fixed bracket
// [0.0001, 50] m, always 80 halvings (no tolerance test): `above(y)` says
// whether the discharge at depth y exceeds the design discharge. The depth
// is the midpoint of the last bracket.
template <class Above>
Num bisect_normal_depth(Above&& above) {
    Num ylo = 0.0001, yhi = 50.0;
    for (int it = 0; it < 80; ++it) {
        Num ymid = (yhi + ylo) * 0.5;
        if (above(ymid)) yhi = ymid;
        else ylo = ymid;
    }
    return (yhi + ylo) * 0.5;
}

// Muskingum outflow of one step (units of I); K and dt in hours.
Num route_muskingum(const Num& K, const Num& X, const Num& dt, const Num& I, const Num& I_prev,
                    const Num& O_prev);
Num call_route_muskingum(const Num& K, const Num& X, const Num& dt, const Num& I, const Num& I_prev,
                         const Num& O_prev);

// Muskingum-Cunge (K_h in hours, X) of a rectangular reach; length in km.
std::pair<Num, Num> muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                           const Num& chan_rough, const Num& Q0,
                                           const Num& chan_width, const Num& dt_hour);
// Five positional arguments; `dt_hour` left at its default.
std::pair<Num, Num> call_muskingum_cunge_params(const Num& chan_length_km, const Num& chan_slope,
                                                const Num& chan_rough, const Num& Q0,
                                                const Num& chan_width);

// Kinematic-wave storage constant (K_h in hours, celerity c) of a reach.
// `Q0` is the design discharge, m3/s, or None.
std::pair<Num, Num> kinematic_wave_params(const Record& chan, const Num& Q0);
// `kinematic_wave_params(chan, Q0=Q0)`.
std::pair<Num, Num> call_kinematic_wave_params(const Record& chan, const Num& Q0);

// Lag routing: appends `total_in` to the history object `hist` and returns
// the lagged outflow; the history returned by the call is `hist` itself.
Num route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist);

// The longest lag a reach routes, hours (about 11.4 years); the loader
// refuses a longer chan_lag.
constexpr long long kMaxLagHours = 100000;
// The values a lag history keeps: 2000, or the lag rounded to whole steps
// plus 2 for a longer lag (the value that comes out, and the one before it
// for a fractional lag, then never drop off), at most kMaxLagHours + 2.
constexpr size_t kLagHistory = 2000;

// An inflow history held in C++ that keeps at most `maxlen` values, the
// oldest dropping off the front (a bounded deque). Its buffer grows with
// the values appended, so that a short history (a run of a few steps, a
// state carried from run to run) is as cheap to copy as it is long.
class LagRing {
public:
    explicit LagRing(size_t maxlen = kLagHistory) : cap_(maxlen) {}
    // Keeps at most `maxlen` values from now on (never fewer than it keeps now).
    void grow(size_t maxlen) {
        if (maxlen <= cap_) return;
        if (size_ == cap_ && head_ != 0) {  // full: the values in order from buf_[0] again
            std::vector<Num> b;
            b.reserve(size_);
            for (size_t k = 0; k < size_; ++k) b.push_back(buf_[(head_ + k) % buf_.size()]);
            buf_.swap(b);
            head_ = 0;
        }
        cap_ = maxlen;
    }
    void append(const Num& v) {
        if (size_ < cap_) {  // not full yet: the values lie in order from buf_[0]
            buf_.push_back(v);
            ++size_;
        } else {
            buf_[head_] = v;
            head_ = (head_ + 1) % cap_;
        }
    }
    Py_ssize_t size() const noexcept { return static_cast<Py_ssize_t>(size_); }
    // hist[i]; negative indices count from the end. `i` is within range.
    const Num& at(Py_ssize_t i) const {
        if (i < 0) i += static_cast<Py_ssize_t>(size_);
        return buf_[(head_ + static_cast<size_t>(i)) % buf_.size()];
    }
    void reset(const Num& seed) {
        clear();
        append(seed);
    }
    // Empty, for a history put back value by value (a saved state).
    void clear() noexcept {
        buf_.clear();
        head_ = size_ = 0;
    }
    size_t capacity() const noexcept { return cap_; }
    // Room for `n` values (at most the capacity) without growing again.
    void reserve(size_t n) { buf_.reserve(n < cap_ ? n : cap_); }

private:
    std::vector<Num> buf_;
    size_t cap_, head_ = 0, size_ = 0;
};
// The values a history keeps for a lag of `lag_hours` hours.
size_t lag_history_length(const Num& lag_hours);
// The same routing on a history held in C++, which first grows to keep
// lag_history_length(lag_hours) values.
Num route_lag(const Num& lag_hours, const Num& total_in, LagRing& hist);
// `route_lag(lag_hours, total_in, hist)`; returns (outflow, history object).
std::pair<Num, Ref> call_route_lag(const Num& lag_hours, const Num& total_in, PyObject* hist);

// Channel kinematic wave over one hour: (outflow m3/s, area list). The list
// is `A_arr` itself, changed in place, when its length is ndx + 1.
std::pair<Num, Ref> route_kinematic_wave(const Record& chan, const Num& inflow_cms, PyObject* A_arr,
                                         const Num& ql_surf_cms, const Num& ql_base_cms);
// The same routing on node areas held in C++; a vector of the wrong length
// starts from zero areas. `made_cms`, when given, receives the water the
// scheme made in the hour, m3/s over the hour (see route_nodes).
Num route_kinematic_wave(const Record& chan, const Num& inflow_cms, std::vector<Num>& A,
                         const Num& ql_surf_cms, const Num& ql_base_cms, Num* made_cms = nullptr);
// What the node areas `A` of a reach hold, m3/s x h: the sub-reach length
// times their sum, with the boundary node's and the outlet's discharge over a
// sub-step, as the hour's flows are booked (each sub-step carries its share
// over dts seconds): [dx sum(A[1..ndx]) + dts (q(A[0]) - q(A[ndx]))] 0.028317 / dts.
// 0.0 for a profile of another length than the reach's grid.
Num kinematic_wave_held(const Record& chan, const std::vector<Num>& A);
// `route_kinematic_wave(chan, inflow_cms, A_arr, ql_surf_cms=..., ql_base_cms=...)`.
std::pair<Num, Ref> call_route_kinematic_wave(const Record& chan, const Num& inflow_cms, PyObject* A_arr,
                                              const Num& ql_surf_cms, const Num& ql_base_cms);

QM_END_NAMESPACE
