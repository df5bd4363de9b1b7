// A small function object type for extension modules whose functions must look
// and behave like plain runtime functions: a name, a qualified name and a module
// name, parameters by position or keyword (all required), TypeError for a wrong
// call, a __dict__, weak references, and method binding when stored on a class.
// Calls go through vectorcall; the exact-positional call skips argument binding.
//
// Each extension module includes this header once; the type lives in that
// module's own copy (internal linkage), named after the module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstddef>

namespace velmora::pyfunc {
namespace {

constexpr int kMaxParams = 4;

// The body of a function: `globals` is the namespace of the module that
// defines it, `args` holds exactly the function's parameters in order
// (borrowed references).
using Impl = PyObject *(*)(PyObject *globals, PyObject *const *args);

struct Spec {
    const char *name;
    const char *doc;
    Impl impl;
    int nparams;
    const char *params[kMaxParams];
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Spec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *text_signature;
    PyObject *param_names[kMaxParams];
};

PyTypeObject FunctionType{};  // filled in by ready_type

// Binds a call that is not exactly the positional one; fills `out` with
// borrowed references or raises TypeError with the runtime's own wording.
bool bind_arguments(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **out) {
    const int n = f->spec->nparams;
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                     f->qualname, n, n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int i = 0; i < n && slot < 0; ++i)
            if (key == f->param_names[i]) slot = i;
        for (int i = 0; i < n && slot < 0; ++i) {
            int eq = PyUnicode_Compare(key, f->param_names[i]);
            if (eq == -1 && PyErr_Occurred()) return false;
            if (eq == 0) slot = i;
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, key);
            return false;
        }
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                         f->qualname, f->param_names[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
    }
    int missing = 0;
    for (int i = 0; i < n; ++i) missing += out[i] == nullptr;
    if (missing) {
        // "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
        PyObject *names = PyUnicode_FromString("");
        int seen = 0;
        for (int i = 0; i < n && names; ++i) {
            if (out[i]) continue;
            const char *sep = seen == 0                 ? ""
                              : missing == 2            ? " and "
                              : seen == missing - 1     ? ", and "
                                                        : ", ";
            PyObject *part = PyUnicode_FromFormat("%s'%U'", sep, f->param_names[i]);
            PyObject *joined = part ? PyUnicode_Concat(names, part) : nullptr;
            Py_XDECREF(part);
            Py_SETREF(names, joined);
            ++seen;
        }
        if (names) {
            PyErr_Format(PyExc_TypeError, "%U() missing %d required positional argument%s: %U",
                         f->qualname, missing, missing == 1 ? "" : "s", names);
            Py_DECREF(names);
        }
        return false;
    }
    return true;
}

PyObject *call_bound(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (kwnames == nullptr && nargs == f->spec->nparams && f->globals)
        return f->spec->impl(f->globals, args);
    if (!f->globals) {
        PyErr_Format(PyExc_SystemError, "%U() has lost its module namespace", f->qualname);
        return nullptr;
    }
    PyObject *bound[kMaxParams];
    if (!bind_arguments(f, args, nargs, kwnames, bound)) return nullptr;
    return f->spec->impl(f->globals, bound);
}

// A body may call back into the runtime and so into itself (a serializer
// nested in itself, a reverse function rebound to the cached one): each call
// counts one level of the runtime's recursion depth, as the call of a plain
// function does, so a runaway recursion ends in the same RecursionError
// instead of overflowing the C stack.
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject *result = call_bound(reinterpret_cast<Function *>(callable), args,
                                  PyVectorcall_NARGS(nargsf), kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

// Bound like a plain function: through an instance it becomes a method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<Function *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->text_signature);
    for (PyObject *&p : f->param_names) Py_CLEAR(p);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function *>(self)->qualname,
                                self);
}

// Pickling and copying go by qualified name, as for plain functions.
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->qualname);
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->name);
}
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->qualname);
}
PyObject *get_text_signature(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<Function *>(self)->text_signature);
}

int set_text(PyObject *value, PyObject **slot, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(value, &reinterpret_cast<Function *>(self)->name, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(value, &reinterpret_cast<Function *>(self)->qualname, "__qualname__");
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Readies the type once; `tp_name` names it after its module
// (e.g. "velapi.hacks.function").
int ready_type(const char *tp_name) {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    Py_SET_REFCNT(&FunctionType, 1);  // static type: never freed
    FunctionType.tp_name = tp_name;
    FunctionType.tp_basicsize = sizeof(Function);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weakrefs);
    return PyType_Ready(&FunctionType);
}

// A new function for `spec`, module name `module_name`, reading its module-level
// names from `globals`.
PyObject *make_function(const Spec *spec, PyObject *globals, const char *module_name) {
    auto *f = PyObject_GC_New(Function, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->spec = spec;
    f->name = f->qualname = f->module = f->doc = f->globals = f->dict = f->weakrefs = nullptr;
    f->text_signature = nullptr;
    for (PyObject *&p : f->param_names) p = nullptr;
    PyObject *self = reinterpret_cast<PyObject *>(f);

    f->name = PyUnicode_InternFromString(spec->name);
    f->qualname = Py_XNewRef(f->name);
    f->module = PyUnicode_FromString(module_name);
    f->doc = spec->doc ? PyUnicode_FromString(spec->doc) : Py_NewRef(Py_None);
    f->globals = Py_NewRef(globals);
    PyObject *sig = PyUnicode_FromString("(");
    for (int i = 0; i < spec->nparams && sig; ++i) {
        f->param_names[i] = PyUnicode_InternFromString(spec->params[i]);
        if (!f->param_names[i]) Py_CLEAR(sig);
        else {
            PyObject *part = PyUnicode_FromFormat("%s%U", i ? ", " : "", f->param_names[i]);
            PyObject *joined = part ? PyUnicode_Concat(sig, part) : nullptr;
            Py_XDECREF(part);
            Py_SETREF(sig, joined);
        }
    }
    if (sig) {
        PyObject *closed = PyUnicode_FromFormat("%U)", sig);
        Py_SETREF(sig, closed);
    }
    f->text_signature = sig;
    PyObject_GC_Track(self);
    if (!f->name || !f->module || !f->doc || !f->text_signature) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// The module-level name `name` of `globals`, as a function body reads it:
// NameError when it is bound neither there nor among the builtins.
// Borrowed reference.
inline PyObject *global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (v || PyErr_Occurred()) return v;
    v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (!v && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

// from `module` import `name`, with the import statement's error for a missing name.
inline PyObject *import_from(PyObject *globals, const char *module, const char *name) {
    PyObject *fromlist = Py_BuildValue("(s)", name);
    if (!fromlist) return nullptr;
    PyObject *mod = PyImport_ImportModuleLevel(module, globals, nullptr, fromlist, 0);
    Py_DECREF(fromlist);
    if (!mod) return nullptr;
    PyObject *value = PyObject_GetAttrString(mod, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyObject *msg = PyUnicode_FromFormat("cannot import name '%s' from '%s'", name, module);
        PyObject *modname = PyUnicode_FromString(module);
        if (msg && modname) PyErr_SetImportError(msg, modname, nullptr);
        Py_XDECREF(msg);
        Py_XDECREF(modname);
    }
    Py_DECREF(mod);
    return value;
}

}  // namespace
}  // namespace velmora::pyfunc
