// Runtime exceptions in C++ code: held outside the error indicator, raised,
// translated from C++ exceptions, and handled as an `except` clause does.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

// A runtime exception held outside the error indicator.
class PyError {
public:
    // Takes the pending error indicator (which must be set), normalised, with
    // its traceback attached to the exception value as an `except` does.
    static PyError fetch();
    // Inside a catch handler: the exception in flight as a runtime exception.
    // This is the one translation of C++ exceptions in this code base: a
    // runtime error (py::error_already_set) as it is, anything else as
    // pybind11 translates it, else SystemError.
    static PyError current();
    // What a py::error_already_set carries.
    static PyError from(const py::error_already_set &error);

    bool matches(py::handle cls) const;
    const py::object &type() const { return type_; }
    const py::object &value() const { return value_; }
    const py::object &trace() const { return trace_; }

    // Sets the error indicator to this error (the held one stays valid).
    void restore() const;
    [[noreturn]] void raise() const;

private:
    py::object type_, value_, trace_;
};

// While alive, `error` is the exception being handled (sys.exc_info()), as in
// an `except` clause: an exception raised meanwhile gets it as its
// __context__ (the runtime chains implicitly), and logger.exception() sees
// it. A C++ coroutine must not suspend while one is alive.
class HandlingScope {
public:
    explicit HandlingScope(const PyError &error);
    explicit HandlingScope(const py::error_already_set &error) : HandlingScope(PyError::from(error)) {}
    ~HandlingScope();
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_trace_ = nullptr;
};

// raise cls(message)
[[noreturn]] void raise(py::handle cls, py::handle message);

}  // namespace velmora
