// Function objects for C++ bodies: one type for the whole code base, the
// programs' module functions and methods, the extension modules' functions
// and the coroutine functions of the bridge alike.
//
// Seen from the runtime they behave like plain runtime functions: __name__,
// __qualname__, __module__ and __doc__, a text signature for inspect,
// parameters by position or keyword with the runtime's own TypeError texts,
// defaults, positional-only parameters, binding as a method when stored on a
// class, and one level of the runtime's recursion depth per call. pybind11's
// cpp_function does none of that the same way (its own TypeError texts, no
// binding on a class, no positional-or-keyword parameters with the runtime's
// rules), and it resolves overloads and runs argument casters on every call,
// which the extension modules' hot paths cannot afford: here the exact
// positional call goes straight to the body through vectorcall.
//
//     PyObject *raw(PyObject *function, PyObject *const *args);   // a FunctionBody
//     py::object create_db(Globals g, py::handle db_name);       // a C++ body
//
//     define_function(m, "f", raw, {{"instance", "attrs"}});
//     define_function(m, "create_db", body<&create_db>, {{"db_name"}, 1});
#pragma once

#include "runtime/errors.h"
#include "runtime/objects.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

namespace py = pybind11;

// A function's body: receives the function object and one borrowed value per
// parameter, in order, defaults filled in; returns a new reference, or
// nullptr with the runtime's error set.
using FunctionBody = PyObject *(*)(PyObject *function, PyObject *const *args);

// The parameters: their names in order, how many of the first ones are taken
// by position only, and the defaults of the last ones.
struct Parameters {
    Parameters() = default;
    Parameters(std::initializer_list<const char *> names_, int positional_only_ = 0,
               std::vector<py::object> defaults_ = {})
        : names(names_), positional_only(positional_only_), defaults(std::move(defaults_)) {}

    std::vector<const char *> names;
    int positional_only = 0;
    std::vector<py::object> defaults;
};

// What a body knows of its function object.
Globals function_globals(PyObject *function);
PyObject *function_name(PyObject *function);      // borrowed
PyObject *function_qualname(PyObject *function);  // borrowed

// A new function reading its module-level names from `globals`, whose
// __name__ becomes its __module__; its __qualname__ is `qualname`, else `name`.
py::object make_function(Globals globals, const char *name, FunctionBody body, const Parameters &parameters = {},
                         const char *doc = nullptr, const char *qualname = nullptr);
// A function of module `m`, bound there.
py::object define_function(py::module_ &m, const char *name, FunctionBody body, const Parameters &parameters = {},
                           const char *doc = nullptr);
// A function stored on class `cls` (a method when called through an
// instance), qualified by the class's name, reading its names from `globals`.
py::object define_method(py::handle cls, Globals globals, const char *name, FunctionBody body,
                         const Parameters &parameters = {}, const char *doc = nullptr);

namespace detail {

template <typename P>
P argument(PyObject *value) {
    if constexpr (std::is_same_v<P, py::handle>) {
        return py::handle(value);
    } else {
        static_assert(std::is_same_v<P, py::object>, "a C++ body takes py::handle or py::object parameters");
        return py::reinterpret_borrow<py::object>(value);
    }
}

template <typename F>
struct CppBody;

template <typename R, typename... P>
struct CppBody<R (*)(Globals, P...)> {
    using Result = R;
    template <auto Fn, std::size_t... I>
    static R call(PyObject *function, PyObject *const *args, std::index_sequence<I...>) {
        return Fn(function_globals(function), argument<P>(args[I])...);
    }
    template <auto Fn>
    static R call(PyObject *function, PyObject *const *args) {
        return call<Fn>(function, args, std::index_sequence_for<P...>{});
    }
};

}  // namespace detail

// The body of C++ function Fn: Fn takes the module's namespace and one
// py::handle or py::object per parameter, and returns py::object (null when
// it left the runtime's error pending, for paths where a C++ throw would
// cost too much), bool, or nothing (None). A C++ exception that leaves it
// becomes the runtime's error.
template <auto Fn>
PyObject *body(PyObject *function, PyObject *const *args) noexcept {
    using Body = detail::CppBody<decltype(Fn)>;
    try {
        if constexpr (std::is_void_v<typename Body::Result>) {
            Body::template call<Fn>(function, args);
            Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<typename Body::Result, bool>) {
            return PyBool_FromLong(Body::template call<Fn>(function, args));
        } else {
            return Body::template call<Fn>(function, args).release().ptr();
        }
    } catch (...) {
        PyError::current().restore();
        return nullptr;
    }
}

}  // namespace velmora
