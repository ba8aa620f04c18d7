/*
 * Binds the arguments of a Python call to a fixed list of parameters and raises TypeError in the
 * interpreter's wording when they do not fit. A signature holds plain C data at first; its default
 * objects are made at the first bind and then kept. Binding fills the slots from positions, then
 * keywords, then defaults, and a null slot means not yet given. The pointers handed out are
 * borrowed from args, kwargs or the kept defaults, so the caller must keep the first two alive
 * while using them.
 */
#include "py/binder.hpp"

#include <string>

QM_BEGIN_NAMESPACE

Signature::Signature(const char* name, std::initializer_list<const char*> params,
                     std::initializer_list<Default> defaults)
    : Signature(name, params.begin(), params.size(), defaults.begin(), defaults.size()) {}

// Only the pointers to the names are copied, so the strings must live as long as the signature. nd
// must not exceed n, because the subtraction is unsigned.
Signature::Signature(const char* name, const char* const* params, size_t n, const Default* defaults, size_t nd)
    : name_(name), names_(params, params + n), dspec_(defaults, defaults + nd), nreq_(n - nd) {}

static std::string plural(size_t n, const char* word) {
    return std::string(word) + (n == 1 ? "" : "s");
}

void Signature::buffer_too_small(size_t n) const {
    PyErr_Format(PyExc_SystemError, "%s(): %zu parameters bound into a buffer of %zu", name_, names_.size(), n);
    throw PyErrorSet{};
}

const std::vector<PyObject*>& Signature::defaults() const {
    // Holds at once for a signature without defaults, where both sizes are 0.
    if (defaults_.size() == dspec_.size()) return defaults_;
    std::vector<Ref> made;
    for (const Default& d : dspec_) {
        switch (d.kind) {
            case Default::FLOAT: made.push_back(Ref::steal(PyFloat_FromDouble(d.f))); break;
            case Default::INT: made.push_back(Ref::steal(PyLong_FromLongLong(d.i))); break;
            case Default::STR: made.push_back(Ref::steal(PyUnicode_FromString(d.s))); break;
            case Default::NONE: made.push_back(Ref::borrow(Py_None)); break;
        }
    }
    // Reserving first keeps the loop below from failing half way, after some references have
    // already been released.
    defaults_.reserve(made.size());
    for (Ref& r : made) defaults_.push_back(r.release());
    return defaults_;
}

void Signature::bind_into(PyObject* args, PyObject* kwargs, PyObject** out) const {
    const std::vector<PyObject*>& dflt = defaults();
    const size_t np = names_.size();
    const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    for (size_t j = 0; j < np; ++j) out[j] = nullptr;
    // The cap keeps surplus arguments from being written past the end of out. They are reported
    // only after the keywords, whose errors therefore come first.
    const size_t ncopy = static_cast<size_t>(nargs) < np ? static_cast<size_t>(nargs) : np;
    for (size_t j = 0; j < ncopy; ++j) out[j] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(j));

    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", name_);
                throw PyErrorSet{};
            }
            size_t j = 0;
            for (; j < np; ++j)
                if (PyUnicode_CompareWithASCIIString(key, names_[j]) == 0) break;
            if (j == np) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             name_, key);
                throw PyErrorSet{};
            }
            // The slot is already filled when a positional argument and a keyword name the same
            // parameter.
            if (out[j]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             name_, names_[j]);
                throw PyErrorSet{};
            }
            out[j] = value;
        }
    }

    // With 3 parameters, 1 default and 4 arguments the text reads "takes from 2 to 3 positional
    // arguments but 4 were given".
    if (static_cast<size_t>(nargs) > np) {
        std::string sig = dspec_.empty()
                              ? std::to_string(np)
                              : "from " + std::to_string(nreq_) + " to " + std::to_string(np);
        std::string msg = std::string(name_) + "() takes " + sig + " positional " +
                          plural(np, "argument") + " but " + std::to_string(nargs) +
                          (nargs == 1 ? " was" : " were") + " given";
        raise(PyExc_TypeError, msg.c_str());
    }

    std::vector<const char*> missing;
    for (size_t j = 0; j < nreq_; ++j)
        if (!out[j]) missing.push_back(names_[j]);
    if (!missing.empty()) {
        std::string list;
        const size_t n = missing.size();
        for (size_t k = 0; k < n; ++k) {
            // Two names give 'a' and 'b'; three give 'a', 'b', and 'c'.
            if (k > 0) list += (n == 2) ? " and " : (k == n - 1 ? ", and " : ", ");
            list += std::string("'") + missing[k] + "'";
        }
        std::string msg = std::string(name_) + "() missing " + std::to_string(n) + " required " +
                          plural(n, "positional argument") + ": " + list;
        raise(PyExc_TypeError, msg.c_str());
    }
    // Defaults cover the tail of the list: with 4 parameters and nreq_ 3, slot 3 takes dflt[0].
    for (size_t j = nreq_; j < np; ++j)
        if (!out[j]) out[j] = dflt[j - nreq_];
}

QM_END_NAMESPACE
