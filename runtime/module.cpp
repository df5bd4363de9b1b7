#include "runtime/module.h"

#include "runtime/compat.h"
#include "runtime/errors.h"

namespace velmora {

Globals module_globals(py::module_ &m) {
    return Globals(PyModule_GetDict(m.ptr()));
}

void bind_import(py::module_ &m, const char *name, const char *as_name) {
    if (as_name != nullptr) {
        m.attr(as_name) = py::module_::import(name);
        return;
    }
    // Without a from-list the runtime hands back the top-level package.
    py::object top = steal(PyImport_ImportModuleLevel(name, PyModule_GetDict(m.ptr()), nullptr, nullptr, 0));
    m.attr(top.attr("__name__")) = top;
}

namespace {

// A module whose body is still running (an import of it is in progress).
bool initializing(py::handle module) {
    return truthy(py::getattr(py::getattr(module, "__spec__", py::none()), "_initializing", py::bool_(false)));
}

// What the import statement raises when `from module import name` finds no
// such name: ImportError naming the module and where it came from, and
// pointing at a circular import when the module is still being imported.
[[noreturn]] void cannot_import(py::handle module, const char *name) {
    py::object module_name = py::getattr(module, "__name__", py::str("<unknown module name>"));
    PyObject *path = PyModule_GetFilenameObject(module.ptr());
    py::object message;
    if (path == nullptr) {
        PyErr_Clear();
        message = fill("cannot import name {!r} from {!r} (unknown location)", name, module_name);
    } else if (initializing(module)) {
        message = fill("cannot import name {!r} from partially initialized module {!r} "
                       "(most likely due to a circular import) ({})",
                       name, module_name, py::handle(path));
    } else {
        message = fill("cannot import name {!r} from {!r} ({})", name, module_name, py::handle(path));
    }
    PyErr_SetImportError(message.ptr(), module_name.ptr(), path);
    Py_XDECREF(path);
    throw py::error_already_set();
}

}  // namespace

void bind_from(py::module_ &m, const char *module, const char *name, const char *as_name) {
    py::tuple from_list = py::make_tuple(name);
    py::object imported =
        steal(PyImport_ImportModuleLevel(module, PyModule_GetDict(m.ptr()), nullptr, from_list.ptr(), 0));
    PyObject *value = PyObject_GetAttrString(imported.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        // A submodule that an import elsewhere left only in sys.modules.
        py::str full_name = fill("{}.{}", imported.attr("__name__"), name);
        value = PyImport_GetModule(full_name.ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            cannot_import(imported, name);
        }
    }
    m.attr(as_name != nullptr ? as_name : name) = py::reinterpret_steal<py::object>(value);
}

py::object define_class(py::module_ &m, const char *name, py::tuple bases, py::dict namespace_) {
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = name;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(name, bases, namespace_);
    m.attr(name) = cls;
    return cls;
}

py::object define_exception(py::module_ &m, const char *name) {
    return define_class(m, name, py::make_tuple(py::handle(PyExc_Exception)));
}

bool is_main(py::module_ &m) {
    return equals(m.attr("__name__"), py::str("__main__"));
}

void sys_exit(const Globals &g, int status) {
    g["sys"].attr("exit")(status);
    // sys.exit always raises; reaching here means it was replaced.
    throw py::error_already_set();
}

PyModuleDef extension_module_def(const char *name, const char *doc) {
    PyModuleDef def = {PyModuleDef_HEAD_INIT, name, doc, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    return def;
}

PyObject *create_extension_module(PyModuleDef &def, void (*body)(py::module_ &m)) noexcept {
    try {
        compat::prepare_pybind11();
        py::module_ m = py::reinterpret_steal<py::module_>(steal(PyModule_Create(&def)).release());
        body(m);
        return m.release().ptr();
    } catch (...) {
        PyError::current().restore();
        return nullptr;
    }
}

}  // namespace velmora
