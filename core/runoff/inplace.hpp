// Python's augmented assignments `a += b` and `a -= b` on Num values.
#pragma once

#include "py/num.hpp"

namespace qm {

// For plain floats and ints the same as `a + b` / `a - b`. Any other object
// goes through the interpreter's in-place number protocol, so that its
// result and its errors (which name the operator as "+=" or "-=") are the
// interpreter's.
inline Num iadd(const Num& a, const Num& b) {
    if (!a.is_obj() && !b.is_obj()) return a + b;
    Ref x = a.to_py(), y = b.to_py();
    return Num::steal(PyNumber_InPlaceAdd(x.get(), y.get()));
}

inline Num isub(const Num& a, const Num& b) {
    if (!a.is_obj() && !b.is_obj()) return a - b;
    Ref x = a.to_py(), y = b.to_py();
    return Num::steal(PyNumber_InPlaceSubtract(x.get(), y.get()));
}

}  // namespace qm
