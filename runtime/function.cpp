/*
 * Implements one function type whose objects hold a C++ body pointer, parameter names, defaults
 * and metadata, and are called through vectorcall. A call enters function_vectorcall, which counts
 * one recursion level and hands off to call_body. An exact positional call with no keywords passes
 * the caller's argument array straight to the body. Any other call goes through bind_arguments,
 * which fills a local array of borrowed references, adds defaults and sets the runtime's TypeError
 * texts. make_function validates the Parameters, readies the shared static type, builds every
 * value before allocating the object, and tracks it for GC once all its fields are set.
 */
#include "runtime/function.h"

#include <structmember.h>

#include <stdexcept>
#include <string>

namespace velmora {

namespace {

// Bounds both param_names and the stack array in call_body; check rejects any Parameters with more
// names.
constexpr int kMaxParameters = 8;

struct FunctionObject {
    // The vectorcall field's offset is registered as tp_vectorcall_offset, so the runtime calls
    // through the pointer stored in each object.
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionBody body;
    // The first positional_only parameters cannot be named by keyword, and the last ndefaults take
    // their values from `defaults`.
    int nparams;
    int positional_only;
    int ndefaults;
    // name, qualname, text_signature and param_names hold only strings, so traverse and clear skip
    // them and dealloc alone releases them.
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *defaults;  // the values of the last `ndefaults` parameters (a tuple)
    PyObject *dict;
    PyObject *weakrefs;
    PyObject *text_signature;
    // Slots past nparams hold nullptr, because make_function releases empty py::objects into them.
    PyObject *param_names[kMaxParameters];
};

FunctionObject *as_function(PyObject *object) {
    return reinterpret_cast<FunctionObject *>(object);
}

// Zero-initialised, so its ready flag starts clear.
PyTypeObject function_type{};  // readied by ready_function_type

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": how the runtime lists the
// names of missing arguments.
PyObject *listed_names(FunctionObject *f, PyObject *const *bound) {
    // The missing count is taken first so the separator can depend on it. For missing a, b, c the
    // text is "'a', 'b', and 'c'"; for two it is "'a' and 'b'".
    int missing = 0;
    for (int i = 0; i < f->nparams; ++i) {
        missing += bound[i] == nullptr;
    }
    std::string text;
    int seen = 0;
    for (int i = 0; i < f->nparams; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        text += seen == 0 ? "" : missing == 2 ? " and " : seen == missing - 1 ? ", and " : ", ";
        text += "'" + std::string(PyUnicode_AsUTF8(f->param_names[i])) + "'";
        ++seen;
    }
    return PyUnicode_FromFormat("%d required positional argument%s: %s", missing, missing == 1 ? "" : "s",
                                text.c_str());
}

bool same_name(PyObject *key, PyObject *name) {
    // The identity test catches interned names cheaply; the comparison covers keyword strings that
    // are equal but not identical.
    return key == name || PyUnicode_Compare(key, name) == 0;
}

// The parameter that keyword `key` names, or -1; positional-only
// parameters are not named by keyword.
int keyword_slot(FunctionObject *f, PyObject *key) {
    // The search starts past the positional-only parameters, so naming one of them by keyword
    // falls through to unknown_keyword.
    for (int i = f->positional_only; i < f->nparams; ++i) {
        if (same_name(key, f->param_names[i])) {
            return i;
        }
    }
    return -1;
}

// The error for keyword `key`, which names no parameter. As the runtime
// does, it names every keyword of the call that names a positional-only
// parameter, in the parameters' order, when there is any.
void unknown_keyword(FunctionObject *f, PyObject *key, PyObject *kwnames) {
    std::string names;
    // The outer loop runs over parameters, so the names come out in parameter order rather than in
    // keyword order.
    for (int i = 0; i < f->positional_only; ++i) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            if (same_name(PyTuple_GET_ITEM(kwnames, k), f->param_names[i])) {
                names += (names.empty() ? "" : ", ") + std::string(PyUnicode_AsUTF8(f->param_names[i]));
            }
        }
    }
    if (!names.empty()) {
        PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%s'",
                     f->qualname, names.c_str());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
    }
}

// Binds a call that is not exactly the positional one, in the runtime's
// order of checks and with its wording; fills `bound` with borrowed
// references.
bool bind_arguments(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **bound) {
    // Positionals beyond nparams are not copied here. Keywords are checked before the positional
    // count, so f(1, 2, 3, z=0) reports the unknown keyword first.
    for (int i = 0; i < f->nparams; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        int slot = keyword_slot(f, key);
        if (slot < 0) {
            unknown_keyword(f, key, kwnames);
            return false;
        }
        // This fires when the slot was filled by a positional argument or by an earlier keyword.
        if (bound[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return false;
        }
        // In a vectorcall the keyword values follow the nargs positional ones in the same array,
        // in the order of kwnames.
        bound[slot] = args[nargs + k];
    }
    if (nargs > f->nparams) {
        // For nparams 3, ndefaults 1 and nargs 4 this reads "takes from 2 to 3 positional
        // arguments but 4 were given".
        if (f->ndefaults > 0) {
            PyErr_Format(PyExc_TypeError, "%U() takes from %d to %d positional arguments but %zd were given",
                         f->qualname, f->nparams - f->ndefaults, f->nparams, nargs);
        } else {
            PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", f->qualname,
                         f->nparams, f->nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        }
        return false;
    }
    // Only unbound trailing slots take defaults. With nparams 3 and ndefaults 2, slot 1 reads
    // defaults[0] and slot 2 reads defaults[1].
    for (int i = f->nparams - f->ndefaults; i < f->nparams; ++i) {
        if (bound[i] == nullptr) {
            bound[i] = PyTuple_GET_ITEM(f->defaults, i - (f->nparams - f->ndefaults));
        }
    }
    for (int i = 0; i < f->nparams; ++i) {
        if (bound[i] == nullptr) {
            // All the missing names are reported together. If building their text fails, that
            // error stays set instead.
            PyObject *missing = listed_names(f, bound);
            if (missing != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() missing %U", f->qualname, missing);
                Py_DECREF(missing);
            }
            return false;
        }
    }
    return true;
}

PyObject *call_body(FunctionObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // function_clear nulls globals when the collector breaks a cycle; a call after that fails here
    // rather than giving the body null globals.
    if (f->globals == nullptr) {
        PyErr_Format(PyExc_SystemError, "%U() has lost its module namespace", f->qualname);
        return nullptr;
    }
    // Fast path: no copy and no binding, because the caller's array already holds exactly one
    // value per parameter.
    if (kwnames == nullptr && nargs == f->nparams) {
        return f->body(reinterpret_cast<PyObject *>(f), args);
    }
    // Slots past nparams stay uninitialised; the body reads only nparams values.
    PyObject *bound[kMaxParameters];
    if (!bind_arguments(f, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return f->body(reinterpret_cast<PyObject *>(f), bound);
}

// A body may call back into the runtime and so into itself (a serializer
// nested in itself, a reverse function rebound to the cached one): each call
// counts one level of the runtime's recursion depth, as the call of a plain
// function does, so a runaway recursion ends in the same RecursionError
// instead of overflowing the C stack.
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // A nonzero return means RecursionError is already set.
    if (Py_EnterRecursiveCall("")) {
        return nullptr;
    }
    PyObject *result = nullptr;
    try {
        result = call_body(as_function(callable), args, PyVectorcall_NARGS(nargsf), kwnames);
    } catch (...) {
        // Binding builds its error texts in C++; no C++ exception may cross
        // into the runtime's C frames.
        PyError::current().restore();
    }
    // This is reached after the catch as well, so each successful Enter is always paired with a
    // Leave.
    Py_LeaveRecursiveCall();
    return result;
}

// Bound like a plain function: through an instance it becomes a method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Accessed through the class, or with None, the function comes back unbound.
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// Only the fields that can hold arbitrary objects are visited; the string fields cannot form
// cycles.
int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    FunctionObject *f = as_function(self);
    // Untracking first keeps the collector from seeing the object while its fields are being
    // released.
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the fields are still intact, so their callbacks see a
    // whole object.
    if (f->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->text_signature);
    for (PyObject *&name : f->param_names) {
        Py_CLEAR(name);
    }
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickling and copying go by qualified name, as for plain functions.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string from __reduce__ tells pickle to find the object by that name in its __module__.
    return Py_NewRef(as_function(self)->qualname);
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->name);
}

PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->qualname);
}

PyObject *get_text_signature(PyObject *self, void *) {
    return Py_NewRef(as_function(self)->text_signature);
}

// set_text_attribute rejects deletion and non-string values with TypeError.
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text_attribute(&as_function(self)->name, value, "__name__");
}

int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text_attribute(&as_function(self)->qualname, value, "__qualname__");
}

// __text_signature__ has no setter. __dict__ uses the generic accessors through tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null slot as None, so __module__ and __doc__ can be deleted without breaking
// reads.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Each binary (a program, an extension module) readies its own copy once.
void ready_function_type() {
    // make_function calls this on every creation, so the ready flag keeps each later call to a
    // single test.
    if ((function_type.tp_flags & Py_TPFLAGS_READY) != 0) {
        return;
    }
    // A static type is not allocated by the runtime, so it needs an initial reference count of its
    // own.
    Py_SET_REFCNT(&function_type, 1);  // a static type: never freed
    function_type.tp_name = "velmora.function";
    function_type.tp_basicsize = sizeof(FunctionObject);
    function_type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // tp_call forwards ordinary calls to the object's vectorcall pointer.
    function_type.tp_call = PyVectorcall_Call;
    function_type.tp_descr_get = function_descr_get;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_repr = function_repr;
    function_type.tp_getset = function_getset;
    function_type.tp_members = function_members;
    function_type.tp_methods = function_methods;
    function_type.tp_dictoffset = offsetof(FunctionObject, dict);
    function_type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    if (PyType_Ready(&function_type) < 0) {
        throw py::error_already_set();
    }
}

// "(a, b='x', /)": what inspect.signature reads.
py::str text_signature(const Parameters &parameters) {
    std::string text = "(";
    // check runs first, so this cannot underflow. For names a, b, c with one default and
    // positional_only 2, the text is "(a, b, /, c=<repr>)".
    const std::size_t first_default = parameters.names.size() - parameters.defaults.size();
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += parameters.names[i];
        if (i >= first_default) {
            text += "=" + py::repr(parameters.defaults[i - first_default]).cast<std::string>();
        }
        // The slash goes right after the last positional-only name and before any later parameter.
        if (static_cast<int>(i) + 1 == parameters.positional_only) {
            text += ", /";
        }
    }
    return py::str(text + ")");
}

void check(const Parameters &parameters) {
    // Rejects parameter lists that would overrun the fixed arrays or make the default and slash
    // arithmetic go negative.
    if (parameters.names.size() > kMaxParameters || parameters.defaults.size() > parameters.names.size() ||
        parameters.positional_only < 0 || parameters.positional_only > static_cast<int>(parameters.names.size())) {
        throw std::logic_error("make_function: parameters out of range");
    }
}

}  // namespace

Globals function_globals(PyObject *function) {
    return Globals(as_function(function)->globals);
}

PyObject *function_name(PyObject *function) {
    return as_function(function)->name;
}

PyObject *function_qualname(PyObject *function) {
    return as_function(function)->qualname;
}

py::object make_function(Globals globals, const char *name, FunctionBody body, const Parameters &parameters,
                         const char *doc, const char *qualname) {
    check(parameters);
    ready_function_type();
    // interned returns a new reference, which the py::str takes over.
    py::str name_text = py::reinterpret_steal<py::str>(interned(name));
    py::object qualname_text = qualname != nullptr ? py::str(qualname) : py::object(name_text);
    // The lookup yields a borrowed reference or null; a null module becomes None below.
    py::object module = py::reinterpret_borrow<py::object>(PyDict_GetItemString(globals.ptr(), "__name__"));
    py::object doc_text = doc != nullptr ? py::object(py::str(doc)) : py::object(py::none());
    py::tuple defaults(parameters.defaults.size());
    for (std::size_t i = 0; i < parameters.defaults.size(); ++i) {
        defaults[i] = parameters.defaults[i];
    }
    py::str signature = text_signature(parameters);
    // Every Python value is built before allocation. If anything throws, these destructors release
    // them and no half-built object exists.
    py::object param_names[kMaxParameters];
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        param_names[i] = py::reinterpret_steal<py::object>(interned(parameters.names[i]));
    }

    // GC_New does not zero the object, so every field below is assigned before tracking.
    FunctionObject *f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) {
        throw py::error_already_set();
    }
    f->vectorcall = function_vectorcall;
    f->body = body;
    f->nparams = static_cast<int>(parameters.names.size());
    f->positional_only = parameters.positional_only;
    f->ndefaults = static_cast<int>(parameters.defaults.size());
    f->name = name_text.release().ptr();
    f->qualname = qualname_text.release().ptr();
    f->module = module ? module.release().ptr() : Py_NewRef(Py_None);
    f->doc = doc_text.release().ptr();
    f->globals = Py_NewRef(globals.ptr());
    f->defaults = defaults.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->text_signature = signature.release().ptr();
    for (int i = 0; i < kMaxParameters; ++i) {
        f->param_names[i] = param_names[i].release().ptr();
    }
    // Tracking waits until here because function_traverse reads the fields.
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
}

py::object define_function(py::module_ &m, const char *name, FunctionBody body, const Parameters &parameters,
                           const char *doc) {
    // The module's own dict serves as globals, so __module__ becomes the module's __name__.
    py::object function = make_function(Globals(PyModule_GetDict(m.ptr())), name, body, parameters, doc);
    m.attr(name) = function;
    return function;
}

py::object define_method(py::handle cls, Globals globals, const char *name, FunctionBody body,
                         const Parameters &parameters, const char *doc) {
    // The class's qualified name is prefixed, e.g. "Outer.Inner" and "run" give "Outer.Inner.run".
    std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    py::object function = make_function(globals, name, body, parameters, doc, qualname.c_str());
    cls.attr(name) = function;
    return function;
}

}  // namespace velmora
