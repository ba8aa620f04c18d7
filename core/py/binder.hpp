// Argument binding with the rules of a Python `def` function whose
// parameters are all positional-or-keyword with constant defaults.
#pragma once

#include "py/pyobj.hpp"

#include <initializer_list>
#include <vector>

namespace qm {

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
    // interpreter's TypeError wording on a binding failure.
    void bind(PyObject* args, PyObject* kwargs, PyObject** out) const;

private:
    const char* name_;
    std::vector<const char*> names_;
    std::vector<Default> dspec_;
    mutable std::vector<PyObject*> defaults_;  // created on first use, kept for the process
    size_t nreq_;
};

}  // namespace qm
