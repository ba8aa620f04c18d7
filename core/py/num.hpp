// Python's numbers in C++.
//
// `Num` holds a double (from an exact float), a 64-bit integer (from an
// exact int or a bool that fits) or any other Python object (None, text,
// Fraction, Decimal, numpy scalars, huge ints). Its operators give exactly
// what the same Python expression gives: the same double, the same result
// type, the same exception and message. Exact floats and small ints take a
// branch-only fast path that creates no Python object; everything else, and
// every error, goes through the interpreter's own number protocol so that
// its messages and special cases are reproduced by construction.
//
// A Num made from a Python object remembers that object, so a value that
// passes through a computation unchanged returns to Python as the very same
// object (relevant for `min`/`max` results and values handed on untouched).
#pragma once

#include "py/pyobj.hpp"

#ifdef QM_PLAIN_NUM
#include "py/plain_num.hpp"  // the plain-double build: a Num that is a double
#else

#include <cstdint>
#include <string>

QM_BEGIN_NAMESPACE

// Built with QM_FAST_NUM (the array engine), `Num` holds plain floats and
// ints by value, is trivially copyable and owns no Python object: any other
// object is referred to, borrowed, and must outlive the value (the engine's
// records keep theirs alive); `steal` of a value it cannot hold raises
// FastPathError.
class Num {
public:
    enum Kind : std::uint8_t { FLT, INT, OBJ };

    Num() noexcept : k_(FLT), d_(0.0) {}
    Num(double d) noexcept : k_(FLT), d_(d) {}
    Num(int i) noexcept : k_(INT), i_(i) {}
    Num(long i) noexcept : k_(INT), i_(i) {}
    Num(long long i) noexcept : k_(INT), i_(i) {}
    Num(bool) = delete;  // a C++ bool is never a Python number here

    // From a borrowed Python object (classified; the object is remembered).
    static Num from(PyObject* o);
    // From a new reference (stolen).
    static Num steal(PyObject* o);
    static Num none();

#ifndef QM_FAST_NUM
    Num(const Num& o) noexcept : k_(o.k_), obj_(o.obj_) {
        if (k_ == INT) i_ = o.i_; else d_ = o.d_;
        Py_XINCREF(obj_);
    }
    Num(Num&& o) noexcept : k_(o.k_), obj_(o.obj_) {
        if (k_ == INT) i_ = o.i_; else d_ = o.d_;
        o.release_moved();
    }
    Num& operator=(const Num& o) noexcept {
        if (this != &o) {
            PyObject* old = obj_;
            k_ = o.k_;
            if (k_ == INT) i_ = o.i_; else d_ = o.d_;
            obj_ = o.obj_;
            Py_XINCREF(obj_);
            Py_XDECREF(old);
        }
        return *this;
    }
    Num& operator=(Num&& o) noexcept {
        if (this != &o) {
            PyObject* old = obj_;
            k_ = o.k_;
            if (k_ == INT) i_ = o.i_; else d_ = o.d_;
            obj_ = o.obj_;
            o.release_moved();
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Num() { Py_XDECREF(obj_); }
#endif

    Kind kind() const noexcept { return k_; }
    bool is_float() const noexcept { return k_ == FLT; }
    bool is_int() const noexcept { return k_ == INT; }
    bool is_obj() const noexcept { return k_ == OBJ; }
    bool is_none() const noexcept { return k_ == OBJ && obj() == Py_None; }
    double dbl() const noexcept { return d_; }         // valid for FLT
    long long lng() const noexcept { return i_; }      // valid for INT
#ifdef QM_FAST_NUM
    PyObject* obj() const noexcept { return k_ == OBJ ? o_ : nullptr; }
#else
    PyObject* obj() const noexcept { return obj_; }    // the remembered object, may be NULL
#endif

    // A new reference to the Python value (the remembered object when there is one).
    Ref to_py() const;
    // Python truth value (`bool(x)`); a NaN is true.
    bool truthy() const {
        if (k_ == FLT) return d_ != 0.0;
        if (k_ == INT) return i_ != 0;
        return obj_truthy();
    }
    // Python `str(x)`, as UTF-8.
    std::string str() const;
    // Python `repr(x)`, as UTF-8.
    std::string repr() const;

    Num& operator+=(const Num& b);  // as iadd
    Num& operator-=(const Num& b);  // as isub
    // The same value without the remembered object (an exact float or int).
    Num plain() const noexcept {
        if (k_ == FLT) return Num(d_);
        if (k_ == INT) return Num(i_);
        return *this;
    }

private:
#ifndef QM_FAST_NUM
    // A moved-from value is the float 0.0: valid to read, copy or destroy.
    void release_moved() noexcept {
        obj_ = nullptr;
        k_ = FLT;
        d_ = 0.0;
    }
#endif
    bool obj_truthy() const;
    Kind k_;
    union {
        double d_;
        long long i_;
#ifdef QM_FAST_NUM
        PyObject* o_;  // OBJ: borrowed
#endif
    };
#ifndef QM_FAST_NUM
    PyObject* obj_ = nullptr;  // owned; for OBJ the value itself
#endif
    friend struct NumOps;
};

#ifdef QM_FAST_NUM
// The exception of values that the array engine cannot hold.
extern PyObject* g_fast_path_error;
#endif

// The general cases of the operators below (ints, mixed kinds, objects,
// zero divisors); the operators themselves handle two exact floats inline.
namespace num_slow {
Num add(const Num& a, const Num& b);
Num sub(const Num& a, const Num& b);
Num mul(const Num& a, const Num& b);
Num div(const Num& a, const Num& b);
bool lt(const Num& a, const Num& b);
bool le(const Num& a, const Num& b);
bool gt(const Num& a, const Num& b);
bool ge(const Num& a, const Num& b);
bool eq(const Num& a, const Num& b);
bool ne(const Num& a, const Num& b);
}  // namespace num_slow

inline bool both_float(const Num& a, const Num& b) { return a.is_float() && b.is_float(); }

inline Num operator+(const Num& a, const Num& b) {
    return both_float(a, b) ? Num(a.dbl() + b.dbl()) : num_slow::add(a, b);
}
inline Num operator-(const Num& a, const Num& b) {
    return both_float(a, b) ? Num(a.dbl() - b.dbl()) : num_slow::sub(a, b);
}
inline Num operator*(const Num& a, const Num& b) {
    return both_float(a, b) ? Num(a.dbl() * b.dbl()) : num_slow::mul(a, b);
}
// True division; a zero divisor raises the interpreter's ZeroDivisionError.
inline Num operator/(const Num& a, const Num& b) {
    return (both_float(a, b) && b.dbl() != 0.0) ? Num(a.dbl() / b.dbl()) : num_slow::div(a, b);
}
Num operator-(const Num& a);

// Rich comparisons as Python's operators (`a < b`, `a == b`); NaN compares
// false. Two floats, or a float and a small int (compared exactly in
// double, as Python compares them), are decided inline.
inline bool cmp_as_doubles(const Num& a, const Num& b, double& x, double& y) {
    constexpr long long kSmall = 1LL << 53;
    if (a.is_float()) x = a.dbl();
    else if (a.is_int() && a.lng() >= -kSmall && a.lng() <= kSmall) x = static_cast<double>(a.lng());
    else return false;
    if (b.is_float()) y = b.dbl();
    else if (b.is_int() && b.lng() >= -kSmall && b.lng() <= kSmall) y = static_cast<double>(b.lng());
    else return false;
    return true;
}
#define QM_INLINE_CMP(OP, NAME)                                      \
    inline bool operator OP(const Num& a, const Num& b) {           \
        double x, y;                                                 \
        return cmp_as_doubles(a, b, x, y) ? x OP y : num_slow::NAME(a, b); \
    }
QM_INLINE_CMP(<, lt)
QM_INLINE_CMP(<=, le)
QM_INLINE_CMP(>, gt)
QM_INLINE_CMP(>=, ge)
QM_INLINE_CMP(==, eq)
QM_INLINE_CMP(!=, ne)
#undef QM_INLINE_CMP

// Python's augmented assignments `a += b` and `a -= b`: for plain floats and
// ints the same as `a + b` / `a - b`; any other object goes through the
// in-place number protocol, whose result and errors (naming the operator
// as "+=" or "-=") are the interpreter's.
namespace num_slow {
Num iadd(const Num& a, const Num& b);
Num isub(const Num& a, const Num& b);
}  // namespace num_slow
inline Num iadd(const Num& a, const Num& b) {
    return (!a.is_obj() && !b.is_obj()) ? a + b : num_slow::iadd(a, b);
}
inline Num isub(const Num& a, const Num& b) {
    return (!a.is_obj() && !b.is_obj()) ? a - b : num_slow::isub(a, b);
}

// a ** b
Num pow(const Num& a, const Num& b);
// Built-in max(a, b) / min(a, b): the first argument unless the second is
// strictly greater / smaller.
inline Num py_max(const Num& a, const Num& b) { return (b > a) ? b : a; }
inline Num py_min(const Num& a, const Num& b) { return (b < a) ? b : a; }
inline Num py_min(const Num& a, const Num& b, const Num& c) { return py_min(py_min(a, b), c); }
// math.exp, math.sqrt (result always a float; errors as the math module's).
Num py_exp(const Num& x);
Num py_sqrt(const Num& x);
// round(x) with one argument (halves to even, an int result), int(x), float(x).
Num py_round(const Num& x);
Num py_int(const Num& x);
Num py_float(const Num& x);

// An int value as a machine index (OverflowError beyond its range), as
// Python converts an index.
Py_ssize_t py_index(const Num& v);

// Built-in sum(values) (start 0) of the running interpreter, which
// compensates rounding in float sums from Python 3.12 on.
Num py_sum(const Num* values, size_t n);
// Whether the running interpreter's sum() compensates float sums.
bool py_sum_compensates();

// Module set-up: caches math.exp / math.sqrt / builtins.round. Called once
// from every module's initialisation function.
void num_init();

QM_END_NAMESPACE

#endif  // QM_PLAIN_NUM
