/*
 * Gives C++ method bodies the behaviour of Python functions: callable, bound through an instance,
 * picklable by name and tracked by the garbage collector. A caller makes the type with
 * make_function_type and passes it to make_function for each MethodDef. Attribute access on an
 * instance goes through fn_get, which wraps the function in a types.MethodType; calling that
 * reaches fn_call, which sorts the arguments by the chosen Signature and runs the body with the
 * module namespace. The method type and the Python minor version are looked up once and kept for
 * the process.
 */
#include "function.hpp"

#include <cstddef>
#include <structmember.h>

namespace qm {
namespace {

struct FunctionObject {
    PyObject_HEAD
    const MethodDef* def;
    // One of the two signatures inside def, so it lives exactly as long as def does.
    const Signature* sig;
    PyObject* globals;   // the module namespace
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* text_signature;
    PyObject* weakrefs;  // weak references to this function
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }


// types.MethodType, kept for the process.
PyObject* method_type() {
    // Set only on success, so a failed import is tried again at the next call.
    static PyObject* mt = nullptr;
    if (!mt) {
        Ref types = Ref::steal(PyImport_ImportModule("types"));
        mt = check(PyObject_GetAttrString(types.get(), "MethodType"));
    }
    return mt;
}

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Bodies report errors by throwing, and a C++ exception must not unwind through the
    // interpreter's C frames, hence guard.
    return guard([&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        // One slot per parameter, self first: m.write_qj_csv(p) arrives as (m, p) and fills m, p
        // and the default None for sim_name.
        PyObject* a[8];
        f->sig->bind(args, kwargs, a);
        return f->def->body(f->globals, a).release();
    });
}

// `instance.method` gives a bound method; `Class.method` the function itself.
PyObject* fn_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return guard([&]() -> PyObject* {
        return PyObject_CallFunctionObjArgs(method_type(), self, obj, nullptr);
    });
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname, self);
}

// Pickled by reference, as a def function is: its qualified name in its module.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    PyObject* q = as_fn(self)->qualname;
    Py_INCREF(q);
    return q;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Without this slot the type would inherit object's constructor, and a function made that way
// would have null def and sig for fn_call to follow.
PyObject* fn_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal_or_null(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%U' instances", name.get());
    return nullptr;
}

// Visits what the function owns. A function holds the namespace, and a class stored there holds
// the function, a cycle that only the collector can free; def and sig are not Python objects.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->text_signature);
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->text_signature);
    return 0;
}

// Untracking comes first so that the collector never sees a half-cleared object. Weak references
// go while the fields are still whole. The type is released last, since each instance owns a
// reference to it and tp is still needed to free the memory.
void fn_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_fn(self)->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
}

PyMemberDef fn_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), READONLY, nullptr},
    {"__text_signature__", T_OBJECT, offsetof(FunctionObject, text_signature),
     READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(fn_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_get)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_new, reinterpret_cast<void*>(fn_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(fn_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(fn_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_members, fn_members},
    {Py_tp_methods, fn_methods},
    {0, nullptr},
};

PyType_Spec fn_spec = {
    "quellmar.quellmar_model.facade_function",
    static_cast<int>(sizeof(FunctionObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    fn_slots,
};

}  // namespace

long python_minor_version() {
    static long minor = -1;
    // Minus one means not read yet; 3.9 gives 9, 3.10 gives 10.
    if (minor < 0) {
        PyObject* vi = check(PySys_GetObject("version_info"));  // borrowed
        Ref item = Ref::steal(PySequence_GetItem(vi, 1));
        const long mn = PyLong_AsLong(item.get());
        if (mn == -1 && PyErr_Occurred()) throw PyErrorSet{};
        minor = mn;
    }
    return minor;
}

Ref make_function_type() { return Ref::steal(PyType_FromSpec(&fn_spec)); }

Ref make_function(PyObject* type, const MethodDef& def, PyObject* module_name, PyObject* globals) {
    // Before Python 3.10 the binding errors of a def name the function by its
    // bare name ("run()"), since then by its qualified name ("QuellmarModel.run()").
    const bool bare = python_minor_version() < 10;
    method_type();  // resolved now, so that binding to an instance cannot fail on an import
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    Ref o = Ref::steal(alloc(reinterpret_cast<PyTypeObject*>(type), 0));
    // Fields start zeroed; each is filled with a new reference.
    FunctionObject* f = as_fn(o.get());
    // Kept as a pointer, not copied: def must outlive every function made from it, as the static
    // method table does.
    f->def = &def;
    f->sig = bare ? &def.sig_bare : &def.sig;
    f->globals = Ref::borrow(globals).release();
    f->module = Ref::borrow(module_name).release();
    // If a string cannot be made, o is destroyed with the later fields still null, which fn_clear
    // accepts.
    f->name = check(PyUnicode_FromString(def.name));
    f->qualname = check(PyUnicode_FromString(def.qualname));
    f->doc = check(PyUnicode_FromString(def.doc));
    f->text_signature = check(PyUnicode_FromString(def.text_signature));
    return o;
}

}  // namespace qm
