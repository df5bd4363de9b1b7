// A module's body written in C++: imports bound as the import statements
// bind them, classes made with type(), the main guard's test, and the
// initialisation of an extension module.
#pragma once

#include "runtime/objects.h"

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

// The namespace of module `m`, as its functions read it.
Globals module_globals(py::module_ &m);

// import name              (binds the top-level package of a dotted name)
// import name as as_name
void bind_import(py::module_ &m, const char *name, const char *as_name = nullptr);
// from module import name [as as_name], with the import statement's errors.
void bind_from(py::module_ &m, const char *module, const char *name, const char *as_name = nullptr);

// class name(*bases): namespace -- made by type() under module `m` (its
// __module__ and __qualname__ set) and bound there.
py::object define_class(py::module_ &m, const char *name, py::tuple bases, py::dict namespace_ = py::dict());
// class name(Exception): pass
py::object define_exception(py::module_ &m, const char *name);

// True when `m` runs as the program (`__name__ == "__main__"`).
bool is_main(py::module_ &m);

// sys.exit(status), with `sys` as the module `g` binds it: raises SystemExit
// as a runtime exception.
[[noreturn]] void sys_exit(const Globals &g, int status);

// The definition of a single-phase extension module named `name` (the last
// part of its dotted name) with documentation `doc`; it must outlive the
// module (a static).
PyModuleDef extension_module_def(const char *name, const char *doc);

// The work of PyInit_<name>: creates the module from `def` and runs `body` on
// it. A failing body ends the import with its own error, as a failing import
// statement ends a module's import (pybind11's module macro would replace it
// with ImportError("initialization failed")). Returns the module, or nullptr
// with the error set.
PyObject *create_extension_module(PyModuleDef &def, void (*body)(py::module_ &m)) noexcept;

}  // namespace velmora
