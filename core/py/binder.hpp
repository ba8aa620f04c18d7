// Argument binding with the rules of a Python `def` function whose
// parameters are all positional-or-keyword with constant defaults.
#pragma once

#include "py/pyobj.hpp"

#include <initializer_list>
#include <vector>

QM_BEGIN_NAMESPACE

// A constant default value of a parameter.
struct Default {
    enum Kind { FLOAT, INT, STR, NONE } kind;
    double f = 0.0;
    long long i = 0;
    const char* s = nullptr;
    static Default flt(double v) { return {FLOAT, v, 0, nullptr}; }
    static Default integer(long long v) { return {INT, 0.0, v, nullptr}; }
    static Default str(const char* v) { return {STR, 0.0, 0, v}; }
    static Default none() { return {NONE, 0.0, 0, nullptr}; }
};

// One function's table of parameter names and the defaults of its
// trailing parameters.
class Signature {
public:
    Signature(const char* name, std::initializer_list<const char*> params,
              std::initializer_list<Default> defaults = {});

    const char* name() const noexcept { return name_; }
    size_t size() const noexcept { return names_.size(); }

    // Binds a call's arguments: `out` receives one borrowed reference per
    // parameter, in declaration order (defaults filled in). Raises the
    // interpreter's TypeError wording on a binding failure, and SystemError
    // when `out` has fewer slots than the signature has parameters.
    template <size_t N>
    void bind(PyObject* args, PyObject* kwargs, PyObject* (&out)[N]) const {
        if (N < size()) buffer_too_small(N);
        bind_into(args, kwargs, out);
    }

protected:
    Signature(const char* name, const char* const* params, size_t n, const Default* defaults, size_t nd);
    void bind_into(PyObject* args, PyObject* kwargs, PyObject** out) const;

private:
    [[noreturn]] void buffer_too_small(size_t n) const;
    // The default objects, made at the first call: all of them or, when
    // making one fails, none (the next call tries again).
    const std::vector<PyObject*>& defaults() const;

    const char* name_;
    std::vector<const char*> names_;
    std::vector<Default> dspec_;
    mutable std::vector<PyObject*> defaults_;  // kept for the process once made
    size_t nreq_;
};

// A signature whose parameter count N is part of its type, so that the
// buffer a call binds into is checked against it when compiling.
template <size_t N>
class FixedSignature : public Signature {
public:
    static constexpr size_t kSize = N;
    FixedSignature(const char* name, const char* const (&params)[N]) : Signature(name, params, N, nullptr, 0) {}
    template <size_t D>
    FixedSignature(const char* name, const char* const (&params)[N], const Default (&defaults)[D])
        : Signature(name, params, N, defaults, D) {
        static_assert(D <= N, "no more defaults than parameters");
    }

    template <size_t M>
    void bind(PyObject* args, PyObject* kwargs, PyObject* (&out)[M]) const {
        static_assert(M == N, "the argument buffer has one slot per parameter of the signature");
        bind_into(args, kwargs, out);
    }
};

QM_END_NAMESPACE
