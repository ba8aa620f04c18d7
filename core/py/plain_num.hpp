// `Num` of the plain-double build (QM_PLAIN_NUM): a double and nothing else.
//
// The array engine compiles the computations a second time over this type
// and runs them without the interpreter, on basins whose every number that
// enters arithmetic is an exact Python float, or an int of a field whose
// every use takes it as the equal double (plain_fields: exact_int). Other
// ints reach these kernels only as codes, counts and indices (channel
// types, node counts, the step length 1, results of round() and int()),
// which are compared or converted to a double exactly, so a double gives
// the value Python gives; the engine checks this of every record and series
// before it takes this path.
//
// Each operation computes exactly what the fast branch of the general Num
// computes for two floats. Where the general Num hands a case to the
// interpreter (a zero divisor, a negative or infinite base of a power, an
// overflowing exp, sqrt of a negative, round() or int() of a value without
// a machine integer) this one throws PlainBail: the engine then runs the
// basin again over Python numbers, which gives the interpreter's result or
// raises its exception. No operation here touches a Python object.
#pragma once

#include "py/float_round.hpp"
#include "py/plain_fields.hpp"
#include "py/pyobj.hpp"

#include <cfenv>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

QM_BEGIN_NAMESPACE

class Num {
public:
    enum Kind : std::uint8_t { FLT, INT, OBJ };

    constexpr Num() noexcept : d_(0.0) {}
    constexpr Num(double d) noexcept : d_(d) {}
    constexpr Num(int i) noexcept : d_(static_cast<double>(i)) {}
    constexpr Num(long i) noexcept : d_(static_cast<double>(i)) {}
    constexpr Num(long long i) noexcept : d_(static_cast<double>(i)) {}
    Num(bool) = delete;

    // Python objects never reach this build; these exist for the code that
    // calls a replaced module function, which a plain run never takes.
    [[noreturn]] static Num from(PyObject*) { throw PlainBail{}; }
    [[noreturn]] static Num steal(PyObject*) { throw PlainBail{}; }
    [[noreturn]] static Num none() { throw PlainBail{}; }
    [[noreturn]] Ref to_py() const { throw PlainBail{}; }

    Kind kind() const noexcept { return FLT; }
    bool is_float() const noexcept { return true; }
    // A whole number that the general Num would hold as an int (a result
    // of round() or int(), a count): the value, exactly, as a double.
    bool is_int() const noexcept { return d_ == std::trunc(d_) && std::fabs(d_) <= 9.2e18; }
    bool is_obj() const noexcept { return false; }
    bool is_none() const noexcept { return false; }
    double dbl() const noexcept { return d_; }
    long long lng() const noexcept { return static_cast<long long>(d_); }
    PyObject* obj() const noexcept { return nullptr; }

    bool truthy() const noexcept { return d_ != 0.0; }  // a NaN is true
    // Texts are only formed for error messages, which this build never
    // shows: the run made again over Python numbers raises them.
    std::string str() const { return std::string(); }
    std::string repr() const { return std::string(); }

    Num& operator+=(const Num& b) noexcept {
        d_ += b.d_;
        return *this;
    }
    Num& operator-=(const Num& b) noexcept {
        d_ -= b.d_;
        return *this;
    }
    Num plain() const noexcept { return *this; }

private:
    double d_;
};

inline bool both_float(const Num&, const Num&) noexcept { return true; }

inline Num operator+(const Num& a, const Num& b) noexcept { return Num(a.dbl() + b.dbl()); }
inline Num operator-(const Num& a, const Num& b) noexcept { return Num(a.dbl() - b.dbl()); }
inline Num operator*(const Num& a, const Num& b) noexcept { return Num(a.dbl() * b.dbl()); }
// A zero divisor is the interpreter's ZeroDivisionError.
inline Num operator/(const Num& a, const Num& b) {
    if (b.dbl() == 0.0) throw PlainBail{};
    return Num(a.dbl() / b.dbl());
}
inline Num operator-(const Num& a) noexcept { return Num(-a.dbl()); }

inline bool operator<(const Num& a, const Num& b) noexcept { return a.dbl() < b.dbl(); }
inline bool operator<=(const Num& a, const Num& b) noexcept { return a.dbl() <= b.dbl(); }
inline bool operator>(const Num& a, const Num& b) noexcept { return a.dbl() > b.dbl(); }
inline bool operator>=(const Num& a, const Num& b) noexcept { return a.dbl() >= b.dbl(); }
inline bool operator==(const Num& a, const Num& b) noexcept { return a.dbl() == b.dbl(); }
inline bool operator!=(const Num& a, const Num& b) noexcept { return a.dbl() != b.dbl(); }

inline Num iadd(const Num& a, const Num& b) noexcept { return a + b; }
inline Num isub(const Num& a, const Num& b) noexcept { return a - b; }

// Powers already computed, by the bits of base and exponent: the
// C library's pow is a function of its two arguments alone, so a power met
// again (a parameter squared at every step, a wave area that has settled)
// is read back instead of computed, with the same bits. Used by the builds
// that define QM_PLAIN_POW_MEMO (simulate's HRU step), which set the calling
// thread's table for a step (PowMemo::Scope); the engine's plain runs
// compute every power.
struct PowMemo {
    // Sets of two entries; an entry read back since it was last passed over
    // is kept, so that powers met at every step stay while a stream of
    // powers met once (wave areas on the move) takes the other places.
    static constexpr unsigned kSetBits = 8;
    static constexpr unsigned kSets = 1u << kSetBits;
    struct Entry {
        std::uint64_t x, y;
        double r;
        bool kept;
    };
    Entry e[kSets][2];
    int rounding = std::fegetround();  // the rounding mode its powers were computed in
    PowMemo() noexcept { clear(); }
    void clear() noexcept {
        for (auto& set : e)
            for (Entry& k : set) k = {~std::uint64_t(0), ~std::uint64_t(0), 0.0, false};  // a NaN base: never asked
    }
    // A table kept from one run to the next holds powers of the rounding
    // mode they were computed in: forgotten when another mode is in force.
    void fit_rounding() noexcept {
        const int now = std::fegetround();
        if (now != rounding) {
            clear();
            rounding = now;
        }
    }
    static PowMemo*& current() noexcept {
        static thread_local PowMemo* t = nullptr;
        return t;
    }
    struct Scope {
        PowMemo* was;
        explicit Scope(PowMemo& m) noexcept : was(current()) { current() = &m; }
        ~Scope() { current() = was; }
    };
    static std::uint64_t bits(double v) noexcept {
        std::uint64_t u;
        std::memcpy(&u, &v, sizeof u);
        return u;
    }
    // pow(x, y) of a finite positive base and a finite exponent.
    double pow(double x, double y) noexcept {
        const std::uint64_t bx = bits(x), by = bits(y);
        // The top bits of a product depend on every bit of the key.
        const std::uint64_t h = ((bx ^ (by * 0xC2B2AE3D27D4EB4Full)) + (bx >> 32)) * 0x9E3779B97F4A7C15ull;
        Entry* set = e[h >> (64 - kSetBits)];
        for (int w = 0; w < 2; ++w)
            if (set[w].x == bx && set[w].y == by) {
                set[w].kept = true;
                return set[w].r;
            }
        const double r = std::pow(x, y);
        Entry* put = !set[0].kept ? &set[0] : !set[1].kept ? &set[1] : nullptr;
        if (put) *put = {bx, by, r, false};
        else set[1].kept = false;  // both in use: the second may go at the next miss unless read again
        return r;
    }
};

// Whether the thread's double arithmetic rounds to nearest (on x86-64 the
// SSE control register, which the C library's double functions work under:
// rounding bits clear, subnormals neither flushed nor read as zero).
inline bool rounds_to_nearest() noexcept {
#if defined(__SSE2__)
    return (_mm_getcsr() & 0xE040u) == 0;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

// x ** 1.0 of a positive finite x, when it may be taken as x without the
// call: the C library's pow gives an exact power exactly under round to
// nearest (its error stays far below half a unit in the last place), and x
// itself is the exact power. In another rounding mode the call is made.
inline bool power_is_base(double y) noexcept {
    return y == 1.0 && g_keep_fixed.load(std::memory_order_relaxed) && rounds_to_nearest();
}

// a ** b for the cases the general Num computes itself: a positive finite
// base, or a zero base with a positive exponent, a finite exponent and a
// finite result.
inline Num pow(const Num& a, const Num& b) {
    const double x = a.dbl(), y = b.dbl();
    if (std::isfinite(y)) {
        if (x > 0.0 && std::isfinite(x)) {
            if (power_is_base(y)) return a;
#ifdef QM_PLAIN_POW_MEMO
            PowMemo* memo = PowMemo::current();
            const double r = memo ? memo->pow(x, y) : std::pow(x, y);
#else
            const double r = std::pow(x, y);
#endif
            if (std::isfinite(r)) return Num(r);
        } else if (x == 0.0 && y > 0.0) {
            return Num(std::pow(x, y));
        }
    }
    throw PlainBail{};
}
inline Num py_max(const Num& a, const Num& b) noexcept { return (b > a) ? b : a; }
inline Num py_min(const Num& a, const Num& b) noexcept { return (b < a) ? b : a; }
inline Num py_min(const Num& a, const Num& b, const Num& c) noexcept { return py_min(py_min(a, b), c); }
inline Num py_exp(const Num& v) {
    const double x = v.dbl();
    const double r = std::exp(x);
    if (std::isfinite(r) || !std::isfinite(x)) return Num(r);
    throw PlainBail{};  // OverflowError: math range error
}
inline Num py_sqrt(const Num& v) {
    const double x = v.dbl();
    if (x < 0.0) throw PlainBail{};  // ValueError: math domain error
    return Num(std::sqrt(x));
}

namespace plain_detail {
// A whole double as the general Num holds it: an int while it fits a
// 64-bit integer; beyond that the interpreter's.
inline Num whole(double r) {
    if (r >= -9.2e18 && r <= 9.2e18) return Num(r);
    throw PlainBail{};
}
}  // namespace plain_detail

inline Num py_round(const Num& v) {
    if (!std::isfinite(v.dbl())) throw PlainBail{};
    return plain_detail::whole(round_half_even(v.dbl()));
}
inline Num py_int(const Num& v) {
    if (!std::isfinite(v.dbl())) throw PlainBail{};
    return plain_detail::whole(std::trunc(v.dbl()));
}
inline Num py_float(const Num& v) noexcept { return v; }
inline Py_ssize_t py_index(const Num& v) {
    if (!v.is_int()) throw PlainBail{};
    return static_cast<Py_ssize_t>(v.dbl());
}

QM_END_NAMESPACE
