/*
 * Captures a pending runtime error, or a C++ exception in flight, as a PyError that holds its
 * type, value and traceback. The PyError can be made pending again, or thrown as
 * py::error_already_set. fetch takes the pending error, from copies a caught error_already_set,
 * and current rethrows the exception in flight to choose between them. HandlingScope makes a
 * PyError the exception being handled for its lifetime, then puts back the one it replaced. raise
 * builds an exception from a class and a message and always throws.
 */
#include "runtime/errors.h"

#include "runtime/compat.h"

namespace velmora {

PyError PyError::fetch() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // With no error pending, a SystemError is set and fetched instead, so type_ and value_ are
    // never null afterwards.
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "error fetched while none is set");
        PyErr_Fetch(&type, &value, &trace);
    }
    // Normalizing makes the value an instance; the traceback is then attached to that instance so
    // the instance alone carries it.
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace != nullptr) {
        PyException_SetTraceback(value, trace);
    }
    PyError error;
    error.type_ = py::reinterpret_steal<py::object>(type);
    error.value_ = py::reinterpret_steal<py::object>(value);
    error.trace_ = py::reinterpret_steal<py::object>(trace);
    return error;
}

PyError PyError::from(const py::error_already_set &caught) {
    PyError error;
    error.type_ = caught.type();
    error.value_ = caught.value();
    error.trace_ = caught.trace();
    if (error.trace_ && error.value_) {
        PyException_SetTraceback(error.value_.ptr(), error.trace_.ptr());
    }
    return error;
}

PyError PyError::current() {
    try {
        // Only valid inside a catch handler: rethrowing with no exception in flight calls
        // std::terminate.
        throw;
    } catch (py::error_already_set &caught) {
        return from(caught);
    } catch (...) {
        if (!compat::translate_with_pybind11()) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        }
        return fetch();
    }
}

bool PyError::matches(py::handle cls) const {
    return PyErr_GivenExceptionMatches(type_.ptr(), cls.ptr()) != 0;
}

void PyError::restore() const {
    // Each field is copied to a new reference before release because PyErr_Restore steals them, so
    // this PyError stays intact and can be restored again.
    PyErr_Restore(py::object(type_).release().ptr(), py::object(value_).release().ptr(),
                  py::object(trace_).release().ptr());
}

void PyError::raise() const {
    restore();
    throw py::error_already_set();
}

HandlingScope::HandlingScope(const PyError &error) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_trace_);
    PyErr_SetExcInfo(py::object(error.type()).release().ptr(), py::object(error.value()).release().ptr(),
                     py::object(error.trace()).release().ptr());
}

HandlingScope::~HandlingScope() {
    // PyErr_GetExcInfo gave new references and PyErr_SetExcInfo steals them, so each saved
    // reference is handed back exactly once.
    PyErr_SetExcInfo(saved_type_, saved_value_, saved_trace_);
}

namespace {

// Sets what `raise value` raises for a value that is no exception instance:
// an exception class is called without arguments and must give one; anything
// else is the runtime's TypeError.
void set_raised_non_instance(PyObject *value) {
    if (!PyExceptionClass_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return;
    }
    PyObject *instance = PyObject_CallNoArgs(value);
    if (instance == nullptr) {
        return;
    }
    if (PyExceptionInstance_Check(instance)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(instance)), instance);
    } else {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %R", value,
                     Py_TYPE(instance));
    }
    Py_DECREF(instance);
}

}  // namespace

void raise(py::handle cls, py::handle message) {
    // The instance made here: given the class alone, PyErr_SetObject would
    // take a tuple message for the arguments, None for none, and an
    // instance of the class for the exception itself.
    PyObject *error = PyObject_CallOneArg(cls.ptr(), message.ptr());
    if (error != nullptr) {
        if (PyExceptionInstance_Check(error)) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
        } else {
            set_raised_non_instance(error);
        }
        Py_DECREF(error);
    }
    // A failed call to the class leaves its own error pending, and that error is what gets thrown.
    throw py::error_already_set();
}

}  // namespace velmora
