/*
 * Turns numbers and Python objects into UTF-8 text and writes text to whatever sys.stdout is at
 * that moment. Finite floats are formatted in C++, while other numbers, and floats too long for
 * the buffer, go through the interpreter's format. The strings made here are joined into report
 * lines by the caller and handed to report_write.
 */
#include "driver/report.hpp"

#include <charconv>
#include <cmath>

QM_BEGIN_NAMESPACE

namespace {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so the six bytes of "时刻"
// count as 2.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Finite floats are formatted by std::to_chars, which rounds the exact
// binary value to the digits asked for as printf does (and as Python's
// format does); anything else is the interpreter's.
std::string format_num(const Num& x, std::chars_format style, int precision, bool sign, size_t width,
                       const char* pyfmt) {
    if (x.is_float() && std::isfinite(x.dbl())) {
        char buf[400];
        // The byte before start stays free so that a plus sign can be put in front without moving
        // the digits.
        char* start = buf + 1;
        std::to_chars_result r = std::to_chars(start, buf + sizeof buf, x.dbl(), style, precision);
        if (r.ec == std::errc()) {
            if (sign && *start != '-') *--start = '+';
            std::string text(start, r.ptr);
            // Pads on the left: 1.5 in 12.3f becomes "1.500" after seven spaces.
            if (text.size() < width) text.insert(0, width - text.size(), ' ');
            return text;
        }
    }
    Ref o = x.to_py();
    return format_obj(o.get(), pyfmt);
}

}  // namespace

void report_write_pending(const std::string& text) noexcept {
    with_error_held([&] { report_write(text); });
}

void report_end() { report_write("=== 模拟结束 ===\n"); }

void report_write(const std::string& text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out) raise(PyExc_RuntimeError, "lost sys.stdout");
    if (out == Py_None) return;
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    check_rc(PyFile_WriteObject(s.get(), out, Py_PRINT_RAW));
}

// The separate arguments and the format string describe one format and must change together, or
// floats and other numbers would print differently.
std::string format_fixed_12_3(const Num& x) { return format_num(x, std::chars_format::fixed, 3, false, 12, "12.3f"); }
std::string format_sci_signed(const Num& x) {
    return format_num(x, std::chars_format::scientific, 2, true, 0, "+.2e");
}

std::string format_obj(PyObject* obj, const char* fmt) {
    Ref sp = Ref::steal(PyUnicode_FromString(fmt));
    return utf8(Ref::steal(PyObject_Format(obj, sp.get())).get());
}

std::string str_of(PyObject* obj) { return utf8(Ref::steal(PyObject_Str(obj)).get()); }
std::string repr_of(PyObject* obj) { return utf8(Ref::steal(PyObject_Repr(obj)).get()); }

std::string ljust(const std::string& s, size_t width) {
    size_t n = code_points(s);
    return n >= width ? s : s + std::string(width - n, ' ');
}

QM_END_NAMESPACE
