#include "runtime/objects.h"

namespace velmora {

PyObject *interned(const char *text) {
    PyObject *result = PyUnicode_InternFromString(text);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return result;
}

int set_text_attribute(PyObject **slot, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

namespace {

// The runtime's NameError for a name that a function reads: its text, and
// the name in its `name` attribute, where a traceback looks for suggestions.
[[noreturn]] void raise_name_error(py::handle name) {
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (text == nullptr) {
        throw py::error_already_set();
    }
    py::object error = py::handle(PyExc_NameError)(steal(PyUnicode_FromFormat("name '%.200s' is not defined", text)));
    error.attr("name") = name;
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw py::error_already_set();
}

}  // namespace

py::object Globals::operator[](const char *name) const {
    return (*this)[py::str(name)];
}

namespace {

// The builtins that the module's functions read, found as the runtime finds
// a function's: the module's own `__builtins__`, a module standing for its
// namespace and anything else taken as a mapping; without one, the running
// frame's.
py::object module_builtins(PyObject *globals) {
    static PyObject *const key = interned("__builtins__");
    PyObject *builtins = PyDict_GetItemWithError(globals, key);
    if (builtins == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        builtins = PyEval_GetBuiltins();
    } else if (PyModule_Check(builtins)) {
        builtins = PyModule_GetDict(builtins);
    }
    return py::reinterpret_borrow<py::object>(builtins);
}

}  // namespace

py::object Globals::not_global(py::handle name) const {
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // Item access, as the runtime reads builtins that are not a dict: a
    // KeyError means no such name.
    PyObject *builtin = PyObject_GetItem(module_builtins(dict_.ptr()).ptr(), name.ptr());
    if (builtin == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
            raise_name_error(name);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(builtin);
}

namespace {
bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}
}  // namespace

bool equals(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}

bool differs(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}

bool greater(py::handle a, py::handle b) {
    return compare(a, b, Py_GT);
}

bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

void unpack_into(py::handle value, py::object *items, std::size_t count) {
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (iterator == nullptr) {
        // The runtime's own wording for a value that cannot be iterated at all.
        PyTypeObject *type = Py_TYPE(value.ptr());
        if (PyErr_ExceptionMatches(PyExc_TypeError) && type->tp_iter == nullptr && !PySequence_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", type->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    for (std::size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(iterator);
        if (item == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            }
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(iterator);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

py::object fill(py::handle templ, const py::dict &values) {
    return templ.attr("format")(**values);
}

py::object fill(const char *templ, const py::dict &values) {
    return fill(py::str(templ), values);
}

void runtime_print(const Globals &g, py::handle value) {
    g["print"](value);
}

void runtime_print(const Globals &g, py::handle value, const char *end) {
    g["print"](value, py::arg("end") = end);
}

}  // namespace velmora
