// The run report: text written to the interpreter's current sys.stdout,
// byte for byte what the equivalent print() calls would write.
#pragma once

#include "py/num.hpp"

#include <string>

QM_BEGIN_NAMESPACE

// Writes `text` to the sys.stdout of the moment (nothing when it is None).
void report_write(const std::string& text);

// Writes `text` while a run's error is pending: the error stays as it was,
// and an error of the write itself is dropped. What a run produced before
// it failed is written before the error propagates.
void report_write_pending(const std::string& text) noexcept;

// The line that closes the report.
void report_end();

// The water-balance summary that closes the line of a step: its opening,
// then the items two spaces apart (`next()` before each), and the newline.
class BalanceSummary {
public:
    explicit BalanceSummary(std::string& line) : line_(line) { line_ += "   平衡: "; }
    std::string& next() {
        if (count_++) line_ += "  ";
        return line_;
    }
    void close() { line_ += "\n"; }

private:
    std::string& line_;
    size_t count_ = 0;
};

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

QM_END_NAMESPACE
