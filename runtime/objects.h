// Reading runtime values as the runtime's own code reads them: module-level
// names, truth, comparison, membership, unpacking, formatting and printing.
// Every failure is the runtime's own exception, thrown as
// py::error_already_set.
#pragma once

#include "runtime/errors.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace velmora {

namespace py = pybind11;

// A new reference from a C-API call, or the runtime error it left pending
// thrown when it gave none.
inline py::object steal(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// An interned text that lives as long as the process.
PyObject *interned(const char *text);

// The setter of a C type's __name__ or __qualname__ (`what`): stores `value`
// in `slot`, or fails with the runtime's own TypeError for anything but a
// text. 0, or -1 with the error set.
int set_text_attribute(PyObject **slot, PyObject *value, const char *what);

// A module's namespace as the module's functions read it: each name is looked
// up when it is used, in the module's globals, then among the builtins that
// the module's `__builtins__` names, and is a NameError when neither has it,
// as a name in a function body is. So rebinding a module attribute takes
// effect at its next use.
class Globals {
public:
    Globals() = default;
    // Holds a reference of its own: a C++ coroutine's frame keeps its copy
    // for as long as the coroutine lives, which may be longer than the call
    // that made it.
    explicit Globals(PyObject *dict) : dict_(py::reinterpret_borrow<py::object>(dict)) {}

    py::object operator[](py::handle name) const {
        PyObject *value = PyDict_GetItemWithError(dict_.ptr(), name.ptr());
        return value != nullptr ? py::reinterpret_borrow<py::object>(value) : not_global(name);
    }
    py::object operator[](const char *name) const;
    PyObject *ptr() const { return dict_.ptr(); }
    // The namespace itself, for the collector's view of a coroutine frame.
    const py::object &object() const { return dict_; }

private:
    // The builtin `name`, or NameError (or the error the lookup raised).
    py::object not_global(py::handle name) const;

    py::object dict_;
};

// The runtime's truth test, `bool(value)`.
inline bool truthy(py::handle value) {
    PyObject *object = value.ptr();
    if (object == Py_True) {
        return true;
    }
    if (object == Py_False || object == Py_None) {
        return false;
    }
    int truth = PyObject_IsTrue(object);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

// `a == b`, `a != b` and `a > b`, each tested for truth.
bool equals(py::handle a, py::handle b);
bool differs(py::handle a, py::handle b);
bool greater(py::handle a, py::handle b);

// `item in container`
bool contains(py::handle container, py::handle item);

// `a, b, ... = value` with N targets: the items of `value`, with the runtime's
// errors for a value that is not iterable or holds another number of items.
void unpack_into(py::handle value, py::object *items, std::size_t count);
template <std::size_t N>
std::array<py::object, N> unpack(py::handle value) {
    std::array<py::object, N> items;
    unpack_into(value, items.data(), N);
    return items;
}

// with file: body() -- `file` (a file object) is closed on every path; when
// `body` fails, an error of the close is raised in its place, with the
// body's error as its context, as the with statement does.
template <typename Body>
void with_file(py::handle file, Body body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

// with open(path, mode) as file: body(file) -- `open` as the module `g`
// reads it.
template <typename Body>
void with_open(const Globals &g, py::handle path, const char *mode, Body body) {
    py::object file = g["open"](path, mode);
    with_file(file, [&] { body(file); });
}

// template.format(**values) and template.format(*values): the fields filled
// with the values' text forms (format(value, "")).
py::object fill(py::handle templ, const py::dict &values);
py::object fill(const char *templ, const py::dict &values);
// A single py::dict argument always means the named form.
template <typename... Values>
concept PositionalValues = !(sizeof...(Values) == 1 && (std::is_same_v<std::remove_cvref_t<Values>, py::dict> && ...));
template <typename... Values>
    requires PositionalValues<Values...>
py::object fill(py::handle templ, Values &&...values) {
    return templ.attr("format")(std::forward<Values>(values)...);
}
template <typename... Values>
    requires PositionalValues<Values...>
py::object fill(const char *templ, Values &&...values) {
    return fill(py::str(templ), std::forward<Values>(values)...);
}

// print(value), print(value, end=end): `print` as the module `g` reads it,
// the runtime's own unless the module rebinds it. So the line shares
// sys.stdout's buffer with everything else the program writes, and nothing
// is written when sys.stdout is None (standard output was closed when the
// program started), as for a module run from source.
void runtime_print(const Globals &g, py::handle value);
void runtime_print(const Globals &g, py::handle value, const char *end);

}  // namespace velmora
