// Python number semantics for Num; see num.hpp.
#include "py/num.hpp"
#include "py/float_round.hpp"
#include "py/float_sum.hpp"

#include <climits>
#include <cmath>

// Computes Python's arithmetic, comparisons, rounding and sums on `Num` values. An operation first
// tries doubles or 64-bit integers where that gives Python's own answer; otherwise it turns the
// operands into objects with `to_py`, calls the interpreter and takes the new reference back
// through `Num::steal`. `num_init` has to run first, because the fallbacks for exp, sqrt, round
// and sum call function objects that it caches. With QM_FAST_NUM a `Num` borrows its object and
// `steal` refuses results that are not plain numbers or None; without it, a `Num` owns a reference
// to the object it came from.
QM_BEGIN_NAMESPACE

namespace {

PyObject* g_math_exp = nullptr;
PyObject* g_math_sqrt = nullptr;
PyObject* g_round = nullptr;
PyObject* g_sum = nullptr;
bool g_compensated_sum = false;  // the interpreter's float sum is compensated (3.12+)

// Integers in this range convert to double exactly, so mixed int/float
// arithmetic and comparisons in double give Python's results.
constexpr long long kExactInt = 1LL << 53;

// Both ends belong to the range: 2**53 converts exactly, while 2**53 + 1 is the first integer that
// does not and would become 2**53.
inline bool exact_in_double(long long i) { return i >= -kExactInt && i <= kExactInt; }

}  // namespace

struct NumOps {
    static Num flt(double d) { return Num(d); }
    // `x` and `y` hold the operands for the length of the call, and `f` must return a new
    // reference, since `steal` consumes it.
    static Num slow2(PyObject* (*f)(PyObject*, PyObject*), const Num& a, const Num& b) {
        Ref x = a.to_py();
        Ref y = b.to_py();
        return Num::steal(f(x.get(), y.get()));
    }
    static bool slow_cmp(const Num& a, const Num& b, int op) {
        Ref x = a.to_py();
        Ref y = b.to_py();
        Ref r = Ref::steal(PyObject_RichCompare(x.get(), y.get(), op));
        // A rich comparison may return any object, so its truth value is taken separately. That
        // test can fail with -1, which would read as true if it were compared with 0 before
        // `check_rc` has seen it.
        return check_rc(PyObject_IsTrue(r.get())) != 0;
    }
    // Both operands as doubles, when both are exact floats or ints that
    // Python would convert to the same double.
    static bool both_dbl(const Num& a, const Num& b, double& x, double& y) {
        // No 2**53 limit applies here: for mixed arithmetic Python also converts the int to a
        // double first, rounding if it must. Comparisons are exact in Python, so `fast_cmp` does
        // check the limit. `x` and `y` are meaningful only when the result is true.
        if (a.k_ == Num::FLT) x = a.d_;
        else if (a.k_ == Num::INT) x = static_cast<double>(a.i_);
        else return false;
        if (b.k_ == Num::FLT) y = b.d_;
        else if (b.k_ == Num::INT) y = static_cast<double>(b.i_);
        else return false;
        return true;
    }
    static Num call1(PyObject* fn, const Num& a) {
        Ref x = a.to_py();
        return Num::steal(PyObject_CallFunctionObjArgs(fn, x.get(), nullptr));
    }
};

#ifdef QM_FAST_NUM
Num Num::from(PyObject* o) {
    Num n;
    if (PyFloat_CheckExact(o)) {
        n.k_ = FLT;
        n.d_ = PyFloat_AsDouble(o);
        return n;
    }
    // A bool fails the exact int check and needs its own test; True becomes the integer 1.
    // Instances of other int subclasses stay objects, so that their own operators run.
    if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // -1 is also a legitimate value, so only a pending exception marks a failure. An int that
        // is too large sets `overflow` instead and is kept as an object.
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (!overflow) {
            n.k_ = INT;
            n.i_ = v;
            return n;
        }
    }
    n.k_ = OBJ;
    n.o_ = o;
    return n;
}

PyObject* g_fast_path_error = nullptr;

Num Num::steal(PyObject* o) {
    Ref owned = Ref::steal(o);
    Num n = from(o);
    // A float or int has been copied into `n` by now, so `owned` may drop the object on return.
    // None can be returned although `n` only borrows it, because the interpreter keeps it alive.
    // Any other object would be left without an owner, hence the error below.
    if (!n.is_obj() || o == Py_None) return n;
    std::string msg = "a computation gave a " + std::string(Py_TYPE(o) == &PyComplex_Type ? "complex" : "non-plain") +
                      " value; the array engine holds int and float values only: use quellmar.core.simulate";
    PyErr_SetString(g_fast_path_error ? g_fast_path_error : PyExc_ValueError, msg.c_str());
    throw PyErrorSet{};
}

#else
Num Num::from(PyObject* o) {
    Num n;
    if (PyFloat_CheckExact(o)) {
        n.k_ = FLT;
        n.d_ = PyFloat_AsDouble(o);
    } else if (PyLong_CheckExact(o) || PyBool_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow) {
            n.k_ = OBJ;
        } else {
            n.k_ = INT;
            n.i_ = v;
        }
    } else {
        n.k_ = OBJ;
        n.d_ = 0.0;
    }
    // The object is kept for every kind, not just OBJ: True is computed with as 1 but still goes
    // back to Python as True.
    Py_INCREF(o);
    n.obj_ = o;
    return n;
}

Num Num::steal(PyObject* o) {
    check(o);
    Num n = from(o);
    // `from` has taken its own reference by this point; giving up the caller's one earlier could
    // free the object while it is being read.
    Py_DECREF(o);
    return n;
}

#endif

Num Num::none() { return from(Py_None); }

#ifdef QM_FAST_NUM
Ref Num::to_py() const {
    if (k_ == FLT) return Ref::steal(PyFloat_FromDouble(d_));
    if (k_ == INT) return Ref::steal(PyLong_FromLongLong(i_));
    return Ref::borrow(o_);
}

#else
Ref Num::to_py() const {
    // The remembered object has to be tried first: building an int from `i_` would turn True into
    // 1 and lose the identity of a value passed through unchanged.
    if (obj_) return Ref::borrow(obj_);
    if (k_ == FLT) return Ref::steal(PyFloat_FromDouble(d_));
    return Ref::steal(PyLong_FromLongLong(i_));
}

#endif

bool Num::obj_truthy() const { return check_rc(PyObject_IsTrue(obj())) != 0; }

std::string Num::str() const {
    Ref o = to_py();
    return utf8(Ref::steal(PyObject_Str(o.get())).get());
}

std::string Num::repr() const {
    Ref o = to_py();
    return utf8(Ref::steal(PyObject_Repr(o.get())).get());
}

Num num_slow::add(const Num& a, const Num& b) {
    if (a.kind() == Num::FLT && b.kind() == Num::FLT) return Num(a.dbl() + b.dbl());
    // Two ints never go through doubles, which would change the result type and lose digits. On
    // overflow `r` is ignored: 2**62 + 2**62 does not fit, and the interpreter makes the large
    // int.
    if (a.kind() == Num::INT && b.kind() == Num::INT) {
        long long r;
        if (!__builtin_add_overflow(a.lng(), b.lng(), &r)) return Num(r);
    } else {
        double x, y;
        if (NumOps::both_dbl(a, b, x, y)) return Num(x + y);
    }
    return NumOps::slow2(PyNumber_Add, a, b);
}

Num num_slow::sub(const Num& a, const Num& b) {
    if (a.kind() == Num::FLT && b.kind() == Num::FLT) return Num(a.dbl() - b.dbl());
    if (a.kind() == Num::INT && b.kind() == Num::INT) {
        long long r;
        if (!__builtin_sub_overflow(a.lng(), b.lng(), &r)) return Num(r);
    } else {
        double x, y;
        if (NumOps::both_dbl(a, b, x, y)) return Num(x - y);
    }
    return NumOps::slow2(PyNumber_Subtract, a, b);
}

Num num_slow::mul(const Num& a, const Num& b) {
    if (a.kind() == Num::FLT && b.kind() == Num::FLT) return Num(a.dbl() * b.dbl());
    if (a.kind() == Num::INT && b.kind() == Num::INT) {
        long long r;
        if (!__builtin_mul_overflow(a.lng(), b.lng(), &r)) return Num(r);
    } else {
        double x, y;
        if (NumOps::both_dbl(a, b, x, y)) return Num(x * y);
    }
    return NumOps::slow2(PyNumber_Multiply, a, b);
}

Num num_slow::div(const Num& a, const Num& b) {
    if (a.kind() == Num::FLT && b.kind() == Num::FLT) {
        if (b.dbl() != 0.0) return Num(a.dbl() / b.dbl());
    } else if (a.kind() == Num::INT && b.kind() == Num::INT) {
        // int / int is the correctly rounded quotient; in double it is too
        // while both operands are exactly representable.
        if (b.lng() != 0 && exact_in_double(a.lng()) && exact_in_double(b.lng()))
            return Num(static_cast<double>(a.lng()) / static_cast<double>(b.lng()));
    } else {
        double x, y;
        if (NumOps::both_dbl(a, b, x, y) && y != 0.0) return Num(x / y);
    }
    // Zero divisors land here too: the interpreter raises its own ZeroDivisionError.
    return NumOps::slow2(PyNumber_TrueDivide, a, b);
}

Num operator-(const Num& a) {
    if (a.kind() == Num::FLT) return Num(-a.dbl());
    // The negative of LLONG_MIN is 2**63, one more than a long long holds, so that single value is
    // left to the interpreter.
    if (a.kind() == Num::INT && a.lng() != LLONG_MIN) return Num(-a.lng());
    Ref x = a.to_py();
    return Num::steal(PyNumber_Negative(x.get()));
}

Num num_slow::iadd(const Num& a, const Num& b) {
    Ref x = a.to_py(), y = b.to_py();
    // A mutable left operand, such as a numpy array, may be changed in place and returned itself,
    // so other holders of that object see the new value.
    return Num::steal(PyNumber_InPlaceAdd(x.get(), y.get()));
}

Num num_slow::isub(const Num& a, const Num& b) {
    Ref x = a.to_py(), y = b.to_py();
    return Num::steal(PyNumber_InPlaceSubtract(x.get(), y.get()));
}

Num& Num::operator+=(const Num& b) { return *this = iadd(*this, b); }
Num& Num::operator-=(const Num& b) { return *this = isub(*this, b); }

namespace {

// Returns 1/0 for a decided fast comparison, -1 when the interpreter must decide.
template <class Cmp>
inline int fast_cmp(const Num& a, const Num& b, Cmp cmp) {
    // A NaN operand still counts as decided: the comparison gives 0, or 1 for `!=`, and never the
    // -1 that asks for the interpreter.
    if (a.kind() == Num::FLT && b.kind() == Num::FLT) return cmp(a.dbl(), b.dbl());
    if (a.kind() == Num::INT && b.kind() == Num::INT) return cmp(a.lng(), b.lng());
    // Beyond 2**53 the conversion could make unequal values equal: 2**53 + 1 would compare equal
    // to the float 2**53, where Python says they differ.
    if (a.kind() == Num::FLT && b.kind() == Num::INT && exact_in_double(b.lng()))
        return cmp(a.dbl(), static_cast<double>(b.lng()));
    if (a.kind() == Num::INT && b.kind() == Num::FLT && exact_in_double(a.lng()))
        return cmp(static_cast<double>(a.lng()), b.dbl());
    return -1;
}

}  // namespace

#define QM_CMP(OP, NAME, PYOP)                                                  \
    bool num_slow::NAME(const Num& a, const Num& b) {                           \
        int r = fast_cmp(a, b, [](auto x, auto y) { return int(x OP y); });     \
        if (r >= 0) return r != 0;                                              \
        return NumOps::slow_cmp(a, b, PYOP);                                    \
    }
QM_CMP(<, lt, Py_LT)
QM_CMP(<=, le, Py_LE)
QM_CMP(>, gt, Py_GT)
QM_CMP(>=, ge, Py_GE)
QM_CMP(==, eq, Py_EQ)
QM_CMP(!=, ne, Py_NE)
#undef QM_CMP


Num pow(const Num& a, const Num& b) {
    if (a.kind() == Num::INT && b.kind() == Num::INT && b.lng() >= 0) {
        // Exact integer power by squaring; overflow goes to the interpreter.
        long long base = a.lng(), e = b.lng(), r = 1;
        bool ok = true;
        while (e > 0 && ok) {
            if (e & 1) ok = !__builtin_mul_overflow(r, base, &r);
            e >>= 1;
            // Squaring is skipped once no exponent bits are left, as an unneeded overflow would
            // spoil a good result: 2**62 ends by multiplying 2**30 by a base of 2**32, whose
            // square does not fit. For 3**5, `r` goes 1, 3, 243 while `base` goes 3, 9, 81.
            if (e > 0 && ok) ok = !__builtin_mul_overflow(base, base, &base);
        }
        if (ok) return Num(r);
    } else {
        // Two ints arrive here only with a negative exponent, where Python gives a float too: 2 **
        // -1 is 0.5.
        double x, y;
        // Only a positive finite base, or a zero base with a positive
        // exponent, is computed here; negative bases (complex results), zero
        // to a negative power (ZeroDivisionError) and overflow are the
        // interpreter's.
        if (NumOps::both_dbl(a, b, x, y) && std::isfinite(y)) {
            if (x > 0.0 && std::isfinite(x)) {
                double r = std::pow(x, y);
                if (std::isfinite(r)) return Num(r);
            } else if (x == 0.0 && y > 0.0) {
                // A zero base with a positive exponent: +-0 or +0, as pow gives.
                return Num(std::pow(x, y));
            }
        }
    }
    Ref x = a.to_py();
    Ref y = b.to_py();
    return Num::steal(PyNumber_Power(x.get(), y.get(), Py_None));
}

Num py_exp(const Num& v) {
    if (v.kind() != Num::OBJ) {
        double x = v.is_float() ? v.dbl() : static_cast<double>(v.lng());
        double r = std::exp(x);
        // An infinite result from a finite argument, such as 710, is an overflow, and `math.exp`
        // is called to raise its error. Infinite and NaN arguments are answered directly.
        if (std::isfinite(r) || !std::isfinite(x)) return Num(r);
    }
    return NumOps::call1(g_math_exp, v);
}

Num py_sqrt(const Num& v) {
    if (v.kind() != Num::OBJ) {
        double x = v.is_float() ? v.dbl() : static_cast<double>(v.lng());
        // Written as a negation so that NaN passes and yields NaN; negative values go to
        // `math.sqrt` for its error.
        if (!(x < 0.0)) return Num(std::sqrt(x));
    }
    return NumOps::call1(g_math_sqrt, v);
}

static Num int_from_double(double r) {
    // `r` must be finite. The bounds lie just inside the long long range (2**63 is about
    // 9.223e18), as casting a double outside it is undefined.
    if (r >= -9.2e18 && r <= 9.2e18) return Num(static_cast<long long>(r));
    return Num::steal(PyLong_FromDouble(r));
}

Num py_round(const Num& v) {
    if (v.is_float() && std::isfinite(v.dbl())) {
        // 2.5 first rounds to 3, is seen to be a halfway case and becomes 2 * round(1.25) = 2. NaN
        // and infinities skip this branch, and the interpreter raises for them.
        return int_from_double(round_half_even(v.dbl()));
    }
    // A remembered bool fails this test and goes to the built-in, because round(True) is the int 1
    // and not True.
    if (v.is_int() && v.obj() && PyLong_CheckExact(v.obj())) return v;
    if (v.is_int() && !v.obj()) return v;
    return NumOps::call1(g_round, v);
}

Num py_int(const Num& v) {
    if (v.is_float() && std::isfinite(v.dbl())) return int_from_double(std::trunc(v.dbl()));
    if (v.is_int()) {
        if (!v.obj() || PyLong_CheckExact(v.obj())) return v;
        return Num(v.lng());  // int(True) is the plain int 1
    }
    Ref x = v.to_py();
    return Num::steal(PyNumber_Long(x.get()));
}

Num py_float(const Num& v) {
    if (v.is_float()) return v;
    if (v.is_int()) return Num(static_cast<double>(v.lng()));
    Ref x = v.to_py();
    return Num::steal(PyNumber_Float(x.get()));
}

Py_ssize_t py_index(const Num& v) {
    if (v.is_int()) return static_cast<Py_ssize_t>(v.lng());
    Ref o = v.to_py();
    // Naming an exception makes an out-of-range value raise; with NULL it would be clipped
    // silently. Floats come this way too and get Python's TypeError, even 2.0.
    Py_ssize_t k = PyNumber_AsSsize_t(o.get(), PyExc_OverflowError);
    if (k == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return k;
}

void num_init() {
    if (g_math_exp) return;
    Ref math = Ref::steal(PyImport_ImportModule("math"));
    // These references are never released. Since the functions are cached, rebinding `math.exp` or
    // `round` later does not affect the computations.
    g_math_exp = check(PyObject_GetAttrString(math.get(), "exp"));
    g_math_sqrt = check(PyObject_GetAttrString(math.get(), "sqrt"));
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    g_round = check(PyObject_GetAttrString(builtins.get(), "round"));
    g_sum = check(PyObject_GetAttrString(builtins.get(), "sum"));
    PyObject* vi = PySys_GetObject("version_info");  // borrowed
    if (vi) {
        Ref major = Ref::steal(PySequence_GetItem(vi, 0));
        Ref minor = Ref::steal(PySequence_GetItem(vi, 1));
        // Version 3.12 gives 312 and 3.9 gives 309, so the order holds for two-digit minor
        // versions.
        g_compensated_sum = PyLong_AsLong(major.get()) * 100 + PyLong_AsLong(minor.get()) >= 312;
    }
}

namespace {

Num sum_by_interpreter(const Num* v, size_t n) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    // `PyTuple_SetItem` takes over the reference, hence `release`. The tuple holds all the values,
    // so the interpreter starts again from the first and the caller's partial total is dropped.
    for (size_t k = 0; k < n; ++k) PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(k), v[k].to_py().release());
    return Num::steal(PyObject_CallFunctionObjArgs(g_sum, t.get(), nullptr));
}

}  // namespace

bool py_sum_compensates() { return g_compensated_sum; }

Num py_sum(const Num* v, size_t n) {
    // Integers are added exactly while they last; the first float turns the
    // running total into a float (0 + x), after which floats are added with
    // Neumaier's compensation on interpreters that compensate and plainly
    // otherwise. Anything else, and integer overflow, is the interpreter's.
    long long itotal = 0;
    size_t k = 0;
    for (; k < n && v[k].is_int(); ++k)
        if (__builtin_add_overflow(itotal, v[k].lng(), &itotal)) return sum_by_interpreter(v, n);
    // Reached with ints alone, and also with no values at all, when the sum is the int 0.
    if (k == n) return Num(itotal);
    if (!v[k].is_float()) return sum_by_interpreter(v, n);
    if (!exact_in_double(itotal)) return sum_by_interpreter(v, n);
    // The first float is added without compensation, as `comp` starts at zero. For 1, 2, 0.5, 3
    // the integer total 3 becomes 3.5 here, and the last int makes it 6.5.
    FloatSum sum{static_cast<double>(itotal) + v[k].dbl(), g_compensated_sum};
    for (++k; k < n; ++k) {
        if (v[k].is_float()) {
            // With compensation, 1.0, 1e100, 1.0, -1e100 sums to 2.0: the total ends at 0 while
            // `comp` has gathered the two lost ones. A plain sum gives 0.0.
            sum.add(v[k].dbl());
        } else if (v[k].is_int() && v[k].lng() >= LONG_MIN && v[k].lng() <= LONG_MAX) {
            // An int after the first float goes straight into the total and leaves `comp` alone.
            // Where long has 32 bits, larger ints fail the test above and the whole sum is handed
            // over.
            sum.total += static_cast<double>(v[k].lng());
        } else {
            return sum_by_interpreter(v, n);
        }
    }
    return Num(sum.result());
}

QM_END_NAMESPACE
