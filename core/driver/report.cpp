#include "driver/report.hpp"

#include <cmath>
#include <cstdio>

namespace qm {

namespace {

std::string utf8(PyObject* s) {
    Ref b = Ref::steal(PyUnicode_AsUTF8String(s));
    char* p = nullptr;
    Py_ssize_t n = 0;
    check_rc(PyBytes_AsStringAndSize(b.get(), &p, &n));
    return std::string(p, static_cast<size_t>(n));
}

size_t code_points(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string format_num(const Num& x, const char* cfmt, const char* pyfmt) {
    if (x.is_float() && std::isfinite(x.dbl())) {
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, cfmt, x.dbl());
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    }
    Ref o = x.to_py();
    return format_obj(o.get(), pyfmt);
}

}  // namespace

void report_write(const std::string& text) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed
    if (!out) raise(PyExc_RuntimeError, "lost sys.stdout");
    if (out == Py_None) return;
    Ref s = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    check_rc(PyFile_WriteObject(s.get(), out, Py_PRINT_RAW));
}

std::string format_fixed_12_3(const Num& x) { return format_num(x, "%12.3f", "12.3f"); }
std::string format_sci_signed(const Num& x) { return format_num(x, "%+.2e", "+.2e"); }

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

}  // namespace qm
