// The run report: text written to the interpreter's current sys.stdout,
// byte for byte what the equivalent print() calls would write.
#pragma once

#include "py/num.hpp"

#include <string>

namespace qm {

// Writes `text` to the sys.stdout of the moment (nothing when it is None).
void report_write(const std::string& text);

// format(x, fmt) as UTF-8, for the two format codes of the report.
// Finite floats are formatted here; everything else by the interpreter.
std::string format_fixed_12_3(const Num& x);   // "12.3f"
std::string format_sci_signed(const Num& x);   // "+.2e"

// format(obj, fmt) / str.ljust of the interpreter, as UTF-8.
std::string format_obj(PyObject* obj, const char* fmt);
std::string str_of(PyObject* obj);
std::string repr_of(PyObject* obj);
// Pads `s` on the right with spaces to `width` code points (str.ljust).
std::string ljust(const std::string& s, size_t width);

}  // namespace qm
