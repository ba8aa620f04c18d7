// Functions that a computation calls through a module-level name, as
// Python code calls module globals: the name is looked up in the module's
// namespace at each call, so a callable assigned to it is what runs next.
// While the name still holds the module's own function, the C++ kernel is
// called directly and no Python object is made.
#pragma once

#include "py/num.hpp"

#include <vector>

QM_BEGIN_NAMESPACE

// The per-module state of a module whose computations call module-level
// names: its namespace and its own function for every callee slot. An
// entry point makes its module's state current for the thread while it
// runs (`ModuleScope`), so that a computation looks its names up in the
// namespace of the module that was called, also when a module has been
// imported again and its new namespace rebound.
constexpr int kMaxCallees = 16;
struct ModuleState {
    PyObject* dict;                 // borrowed: the module's namespace
    PyObject* own[kMaxCallees];     // owned: the module's own functions
    // owned, interned: the name of the attribute that says where a run failed
    // and the keys of its dict ("reach", "name", "step", "time"). Held for the
    // module's life, so that a failed run does not add and remove entries of
    // the interpreter's table of interned strings.
    PyObject* context_attr;
    PyObject* context_keys[4];
};

// The module state of the entry point running on this thread (NULL outside one).
ModuleState* current_module() noexcept;

class ModuleScope {
public:
    explicit ModuleScope(ModuleState* s) noexcept;
    ~ModuleScope();
    ModuleScope(const ModuleScope&) = delete;
    ModuleScope& operator=(const ModuleScope&) = delete;

private:
    ModuleState* saved_;
};

#ifdef QM_PLAIN_NUM
// A plain run starts only when every name holds the module's own function
// and runs no Python code, so each call is the C++ kernel.
class Callee {
public:
    constexpr Callee(const char* name, int slot) noexcept : name_(name), slot_(slot) {}
    const char* name() const noexcept { return name_; }
    int slot() const noexcept { return slot_; }
    Ref replacement() const noexcept { return Ref(); }

private:
    const char* name_;
    int slot_;
};
#else
class Callee {
public:
    constexpr Callee(const char* name, int slot) noexcept : key_(name), slot_(slot) {}

    const char* name() const noexcept { return key_.c_str(); }
    int slot() const noexcept { return slot_; }
    // NULL while the module attribute is the module's own function;
    // otherwise the object now bound to the name.
    Ref replacement() {
        if (direct_) return Ref();
        return lookup();
    }
    // Whether the name now holds the module's own function, decided without
    // raising: false also when the name cannot be read (its call then
    // raises where it is made).
    bool is_own() noexcept;

    // While a `Direct` object lives, every callee runs its C++ kernel without
    // looking its name up: for runs that have checked, before they start,
    // that no name is rebound, and that run no Python code meanwhile. The
    // switch belongs to the thread that runs: a run in another thread (which
    // may rebind names between its own calls) still looks every name up.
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
    static thread_local bool direct_;
    Key key_;
    int slot_;
};
#endif

// fn(*args, **kwargs) with keyword names given as C strings.
Ref call(PyObject* fn, std::initializer_list<PyObject*> args,
         std::initializer_list<std::pair<const char*, PyObject*>> kwargs = {});

// Python's `a, b, c = value`: exactly n items from any iterable, with the
// interpreter's ValueError texts for too few or too many.
std::vector<Ref> unpack(PyObject* value, size_t n);
// Python's `a, b, c, *_ = value`: the first n items, at least n required.
std::vector<Ref> unpack_at_least(PyObject* value, size_t n);

QM_END_NAMESPACE
