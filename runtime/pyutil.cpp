/*
 * Carries out, for a module body written in C++, what its source statements would do: imports
 * bound as import and from-import bind them, an exception class made by calling type, print and
 * sys.exit through the runtime's own objects, and a main guard that turns chosen exceptions into
 * an exit status.
 */
#include "runtime/pyutil.h"

namespace velmora {

py::object bind_import(py::module_ &m, const char *name, const char *as) {
    py::object module = py::module_::import(name);
    if (as == nullptr) {
        // "import a.b" binds the top-level package "a".
        std::string top(name);
        // find gives npos when there is no dot, so substr keeps the whole name: "a.b" gives "a",
        // and "a" stays "a".
        top = top.substr(0, top.find('.'));
        // The full import has already loaded the package, so this only fetches it.
        py::object package = py::module_::import(top.c_str());
        m.attr(top.c_str()) = package;
        return module;
    }
    m.attr(as) = module;
    return module;
}

py::object bind_from(py::module_ &m, const char *module, const char *name, const char *as) {
    py::object value = py::module_::import(module).attr(name);
    m.attr(as != nullptr ? as : name) = value;
    return value;
}

py::object define_exception(py::module_ &m, const char *name) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    // The three-argument type call; __module__ in the namespace makes the class report m's name.
    py::object cls = type(name, py::make_tuple(py::handle(PyExc_Exception)), ns);
    m.attr(name) = cls;
    return cls;
}

void runtime_print(py::handle value) {
    py::module_::import("builtins").attr("print")(value);
}

void runtime_print(py::handle value, const char *end) {
    py::module_::import("builtins").attr("print")(value, py::arg("end") = end);
}

void sys_exit(int status) {
    py::module_::import("sys").attr("exit")(status);
    // sys.exit always raises; reaching here means it was replaced.
    throw py::error_already_set();
}

bool is_main(py::module_ &m) {
    return py::str(m.attr("__name__")).cast<std::string>() == "__main__";
}

void run_main_guard(py::handle g, const std::function<void()> &main, std::initializer_list<ExitFor> exits) {
    try {
        main();
    } catch (py::error_already_set &e) {
        // Tested before `exits`, so no entry can catch an interrupt.
        if (e.matches(PyExc_KeyboardInterrupt)) {
            sys_exit(1);
        }
        for (const ExitFor &exit : exits) {
            // The first match in list order wins; a class name missing from g fails the lookup
            // itself.
            if (e.matches(g[exit.exception_class])) {
                runtime_print(e.value());
                sys_exit(exit.status);
            }
        }
        throw;
    }
}

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

namespace {
bool compare(py::handle a, py::handle b, int op) {
    PyObject *result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    // Stolen first, so the result is released even when its truth test throws.
    return truthy(py::reinterpret_steal<py::object>(result));
}
}  // namespace

bool equals(py::handle a, py::handle b) {
    return compare(a, b, Py_EQ);
}

bool differs(py::handle a, py::handle b) {
    return compare(a, b, Py_NE);
}

void raise(py::handle cls, py::handle message) {
    PyErr_SetObject(cls.ptr(), message.ptr());
    throw py::error_already_set();
}

}  // namespace velmora
