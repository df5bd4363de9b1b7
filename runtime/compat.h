// Everything that ties this code to private or version-bound API of the
// runtime (CPython 3.11) or of pybind11 (2.10), in one place: a port to
// another version of either starts here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cwchar>

namespace velmora::compat {

// The attribute `name` of `object` without raising AttributeError for a
// missing one: 1 and a new reference in `result`, 0 when there is none, -1
// with the error set. (3.13 calls it PyObject_GetOptionalAttr.)
inline int lookup_attr(PyObject *object, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(object, name, result);
}

// False only when class `type` has no subclass: the runtime keeps a registry
// of a class's subclasses from the first one on, in the class itself. (3.12
// moves it elsewhere for the builtin static classes only.)
inline bool may_have_subclasses(PyTypeObject *type) {
    return type->tp_subclasses != nullptr;
}

// A generator that types.coroutine made awaitable: its code carries
// CO_ITERABLE_COROUTINE. (3.12 moved a generator's code into its frame.)
inline bool is_generator_coroutine(PyObject *object) {
    return PyGen_CheckExact(object) &&
           (reinterpret_cast<PyGenObject *>(object)->gi_code->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// Appends the entry `File "<filename>", line <line>, in <name>` to the
// traceback of the pending error.
inline void add_traceback_entry(const char *name, const char *filename, int line) {
    _PyTraceback_Add(name, filename, line);
}

// The classic embedding calls that the program entry makes in its documented
// order, deprecated since 3.11 in favour of PyConfig. The runtime keeps
// pointers to `name` and `argv`: they must outlive it.
inline void set_program_name(wchar_t *name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Py_SetProgramName(name);
#pragma GCC diagnostic pop
}

// sys.argv = argv, leaving sys.path as the runtime set it up.
inline void set_argv(int argc, wchar_t **argv) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PySys_SetArgvEx(argc, argv, 0);
#pragma GCC diagnostic pop
}

// Inside a catch handler: pybind11's own translation of the C++ exception in
// flight into the runtime's pending error, with the translators it registers
// (std::bad_alloc to MemoryError, std::out_of_range to IndexError, ...), as
// its function dispatcher applies them. False when none of them took it.
inline bool translate_with_pybind11() {
    namespace detail = pybind11::detail;
    return detail::apply_exception_translators(detail::get_local_internals().registered_exception_translators) ||
           detail::apply_exception_translators(detail::get_internals().registered_exception_translators);
}

// pybind11 keeps state of its own per interpreter (its "internals"), made on
// first use; every py::error_already_set needs it when it is destroyed. Made
// for the first time while an error unwinds a deep stack (a RecursionError,
// say), it fails, and the process ends in std::terminate. So it is made at a
// quiet moment: when a program's runtime has started, and when an extension
// module is created.
inline void prepare_pybind11() {
    pybind11::detail::get_internals();
}

}  // namespace velmora::compat
