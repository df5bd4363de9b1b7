// Small helpers for writing a main module's body in C++ so that the program
// looks, from the runtime, like the module it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <utility>

namespace velmora {

namespace py = pybind11;

// Imports `name` and binds it in `m` under `as` (or its own name).
py::object bind_import(py::module_ &m, const char *name, const char *as = nullptr);
// from `module` import `name` [as `as`]
py::object bind_from(py::module_ &m, const char *module, const char *name, const char *as = nullptr);

// A class deriving from Exception with nothing of its own, created under `m`
// and bound there as `name`.
py::object define_exception(py::module_ &m, const char *name);

// print(value) and print(value, end=end) through the runtime's own print: the
// line shares sys.stdout's buffer with everything else the program writes,
// and nothing is written when sys.stdout is None (standard output was closed
// when the program started), as for a module run from source.
void runtime_print(py::handle value);
void runtime_print(py::handle value, const char *end);

// A module-level function: a runtime function object named `name`, bound in `m`.
template <typename F, typename... Extra>
py::object define_function(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::scope(m),
                        py::sibling(py::getattr(m, name, py::none())), extra...);
    m.attr(name) = fn;
    return fn;
}

// The module's namespace as a borrowed handle. Functions bound in the module
// capture this (never an owned reference: that would be a reference cycle
// through the function records that no collector can break); the module
// outlives every call of its functions.
inline py::handle module_globals(py::module_ &m) {
    return PyModule_GetDict(m.ptr());
}

// sys.exit(status): raises SystemExit as a runtime exception.
[[noreturn]] void sys_exit(int status);

// True when the module runs as the program ("__name__ == '__main__'").
bool is_main(py::module_ &m);

// The main guard of a one-shot program: runs `main`; a keyboard interrupt
// ends the program with status 1 and nothing printed; an exception of one of
// the program's own classes (named in the module's namespace `g`, tested in
// order) is printed and ends the program with its status; anything else
// passes on to the entry.
struct ExitFor {
    const char *exception_class;
    int status;
};
void run_main_guard(py::handle g, const std::function<void()> &main, std::initializer_list<ExitFor> exits);

// The runtime's truth test, `bool(value)`.
bool truthy(py::handle value);
// `bool(a == b)` and `bool(a != b)`, as the runtime compares.
bool equals(py::handle a, py::handle b);
bool differs(py::handle a, py::handle b);

// Raise a new instance of `cls` with one message argument.
[[noreturn]] void raise(py::handle cls, py::handle message);

}  // namespace velmora
