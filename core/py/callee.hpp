// Functions that a computation calls through a module-level name, as
// Python code calls module globals: the name is looked up in the module's
// namespace at each call, so a callable assigned to it is what runs next.
// While the name still holds the module's own function, the C++ kernel is
// called directly and no Python object is made.
#pragma once

#include "py/num.hpp"

#include <vector>

namespace qm {

class Callee {
public:
    explicit constexpr Callee(const char* name) noexcept : key_(name) {}

    // Remembers the module's namespace and its own function of this name.
    void bind_own(PyObject* module_dict, PyObject* own_fn) noexcept {
        dict_ = module_dict;
        own_ = own_fn;
    }
    // NULL while the module attribute is the module's own function;
    // otherwise the object now bound to the name.
    Ref replacement() {
        if (direct_) return Ref();
        return lookup();
    }

    // While a `Direct` object lives, every callee runs its C++ kernel without
    // looking its name up: for runs that have checked, before they start,
    // that no name is rebound, and that run no Python code meanwhile.
    class Direct {
    public:
        Direct() noexcept : saved_(direct_) { direct_ = true; }
        ~Direct() { direct_ = saved_; }
        Direct(const Direct&) = delete;
        Direct& operator=(const Direct&) = delete;

    private:
        bool saved_;
    };

private:
    Ref lookup();
    static bool direct_;
    Key key_;
    PyObject* dict_ = nullptr;  // borrowed: the module outlives every call
    PyObject* own_ = nullptr;
};

// fn(*args, **kwargs) with keyword names given as C strings.
Ref call(PyObject* fn, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {});

// Python's `a, b, c = value`: exactly n items from any iterable, with the
// interpreter's ValueError texts for too few or too many.
std::vector<Ref> unpack(PyObject* value, size_t n);
// Python's `a, b, c, *_ = value`: the first n items, at least n required.
std::vector<Ref> unpack_at_least(PyObject* value, size_t n);

}  // namespace qm
