// Owned references, error propagation and small conveniences over the
// stable C API of CPython. Every C++ source of the package includes this
// header instead of <Python.h>.
#pragma once

#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

// The namespace of the computations. Built with QM_PLAIN_NUM (the array
// engine's plain-double build of the same sources) everything declared
// between these marks lives in the inline namespace qm::plain, and built
// with QM_FAST_NUM (the engine's own Num) in qm::fast, so that no two builds
// of one source, with their different layouts of Num, ever share a symbol.
#ifdef QM_PLAIN_NUM
#define QM_BEGIN_NAMESPACE namespace qm { inline namespace plain {
#define QM_END_NAMESPACE } }
#include "py/plain_fields.hpp"
#elif defined(QM_FAST_NUM)
#define QM_BEGIN_NAMESPACE namespace qm { inline namespace fast {
#define QM_END_NAMESPACE } }
#else
#define QM_BEGIN_NAMESPACE namespace qm {
#define QM_END_NAMESPACE }
#endif

QM_BEGIN_NAMESPACE

// Thrown when a C-API call failed and the Python error indicator is set.
// Caught by the one entry point of every exported callable, which then
// returns NULL to the interpreter; it never crosses into Python.
struct PyErrorSet {};

// Throws PyErrorSet when `p` is NULL (a failed C-API call); returns `p`.
template <class T>
inline T* check(T* p) {
    if (!p) throw PyErrorSet{};
    return p;
}
inline int check_rc(int rc) {
    if (rc < 0) throw PyErrorSet{};
    return rc;
}

#ifdef QM_PLAIN_NUM
// The plain-double build runs without the interpreter: where a computation
// would raise, or meets a case that only the interpreter decides, it
// unwinds with PlainBail and the run is made again over Python numbers,
// which raise what simulate raises.
struct PlainBail {};
[[noreturn]] inline void raise(PyObject*, const char*) { throw PlainBail{}; }
[[noreturn]] inline void raise_obj(PyObject*, PyObject*) { throw PlainBail{}; }
#else
// Raise a Python exception and unwind to the entry point.
[[noreturn]] inline void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyErrorSet{};
}
[[noreturn]] inline void raise_obj(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    throw PyErrorSet{};
}
#endif

// An owned (strong) reference. Computation code never calls Py_DECREF by hand.
class Ref {
public:
    Ref() noexcept = default;
    // Takes ownership of a new reference; NULL means the call failed.
    static Ref steal(PyObject* p) { return Ref(check(p), 0); }
    // Takes ownership of a new reference that may legitimately be NULL.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p, 0); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p, 0);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over to the caller (for returning to Python).
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    Ref(PyObject* p, int) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// The text of a str object as UTF-8.
std::string utf8(PyObject* s);

// Puts the pending Python error (if any) aside while it lives and restores it
// at its end; an error raised meanwhile is dropped then.
class HeldError {
public:
    HeldError() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~HeldError() { PyErr_Restore(type_, value_, tb_); }
    HeldError(const HeldError&) = delete;
    HeldError& operator=(const HeldError&) = delete;
    // Whether an error was pending.
    explicit operator bool() const noexcept { return type_ != nullptr; }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// An error taken out of the interpreter to be raised later, after work that
// must come first (what earlier items of a sequence raise wins over it);
// dropped if never raised.
class DeferredError {
public:
    DeferredError() = default;
    ~DeferredError() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }
    DeferredError(const DeferredError&) = delete;
    DeferredError& operator=(const DeferredError&) = delete;
    // Takes the pending error.
    void take() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    explicit operator bool() const noexcept { return type_ != nullptr; }
    // Sets the held error again and throws it.
    [[noreturn]] void raise() {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
        throw PyErrorSet{};
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// Runs `f` with the pending error held aside and restored after it; an
// error that `f` raises is dropped. For the work that must be done on the
// way out of a failure (write what was produced, store what was computed).
template <class F>
void with_error_held(F&& f) noexcept {
    HeldError held;
    try {
        f();
    } catch (const PyErrorSet&) {
        PyErr_Clear();
    } catch (...) {
    }
}

// Runs the body of an exported callable and turns C++ failures into a
// NULL return with the Python error set.
template <class F>
inline PyObject* guard(F&& body) noexcept {
    try {
        return body();
    } catch (const PyErrorSet&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "internal error in quellmar");
        return nullptr;
    }
}

// The small integer that stands for a field name in records held in C++
// (the same name always gives the same id).
int field_id(const char* name);
// The name of a field id (the inverse of field_id).
const char* field_name(int id);

#ifdef QM_PLAIN_NUM
// A field name of a record held as plain doubles: its slot, fixed when the
// program is compiled (-1 for a name that no plain record holds).
class Key {
public:
    explicit constexpr Key(const char* s) noexcept : s_(s), slot_(plain_fields::slot_of(s)) {}
    int id() const noexcept { return slot_; }
    const char* c_str() const noexcept { return s_; }
    [[noreturn]] PyObject* get() const { throw PlainBail{}; }

private:
    const char* s_;
    const int slot_;
};
#else
// An interned attribute or field name, created on first use. Keys are
// declared as statics next to the code that reads them.
class Key {
public:
    explicit constexpr Key(const char* s) noexcept : s_(s) {}
    PyObject* get() {
        if (!o_) o_ = check(PyUnicode_InternFromString(s_));
        return o_;
    }
    int id() {
        if (id_ < 0) id_ = field_id(s_);
        return id_;
    }
    const char* c_str() const noexcept { return s_; }

private:
    const char* s_;
    PyObject* o_ = nullptr;  // immortal for the life of the process
    int id_ = -1;
};
#endif

// New tuple from owned references (the tuple takes its own references).
template <class... R>
inline Ref make_tuple(const R&... items) {
    Ref t = Ref::steal(PyTuple_New(sizeof...(items)));
    Py_ssize_t i = 0;
    ((PyTuple_SetItem(t.get(), i++, Ref(items).release())), ...);
    return t;
}

QM_END_NAMESPACE
