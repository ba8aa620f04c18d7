// Function objects for the methods of a class defined in C++.
//
// A builtin function stored in a class namespace does not bind to the
// instance, so the methods of QuellmarModel are objects of a small heap type
// that behaves like a Python `def` function: calling it binds the arguments
// with the rules of a def, and looking it up on an instance gives a
// `types.MethodType` bound to that instance (on the class, the function
// itself). Each function keeps the namespace of its module, where its body
// looks up module-level names at each call.
#pragma once

#include "py/binder.hpp"

namespace qm {

// The body of a method: `globals` is the module namespace, `a` one borrowed
// value per parameter, `self` first, defaults filled in.
using MethodBody = Ref (*)(PyObject* globals, PyObject** a);

struct MethodDef {
    const char* name;       // "run"
    const char* qualname;   // "QuellmarModel.run"
    Signature sig;          // binding errors named by the qualified name
    Signature sig_bare;     // the same, named by the bare name (Python 3.9's wording)
    MethodBody body;
    const char* doc;
    const char* text_signature;  // "(self, path, sim_name=None)", for inspect.signature
};

// The running interpreter's minor version (9 for Python 3.9).
long python_minor_version();

// The heap type of the method objects, created once per module.
Ref make_function_type();

// A new method object of `type` for `def`, in module `module_name` with the
// namespace `globals`.
Ref make_function(PyObject* type, const MethodDef& def, PyObject* module_name, PyObject* globals);

}  // namespace qm
