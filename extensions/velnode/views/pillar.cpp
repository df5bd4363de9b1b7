// velnode.views.pillar: the Salt pillar data of one node, as JSON, for callers
// on the loopback address; everyone else gets an empty 403.
//
// The view reads every module-level name (HttpResponse, status, json, Node, ...)
// from the module's namespace when it uses it, so rebinding one takes effect on
// the next request.
#include "runtime/function.h"

#include <pybind11/pybind11.h>

#include <exception>
#include <new>

namespace py = pybind11;

namespace {

constexpr const char kModuleName[] = "velnode.views.pillar";

// The module-level name `name`, read now.
py::object name(py::handle globals, const char *name) {
    py::str key(name);
    PyObject *v = velmora::pyfunc::global(globals.ptr(), key.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

bool truth(py::handle o) {
    int t = PyObject_IsTrue(o.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// `for key_type, key in pairs`, with the unpacking errors of the runtime.
void unpack_pair(py::handle pair, py::object &first, py::object &second) {
    PyObject *raw_it = PyObject_GetIter(pair.ptr());
    if (!raw_it && PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(pair.ptr())->tp_iter &&
        !PySequence_Check(pair.ptr())) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
    }
    py::object it = steal(raw_it);
    py::object values[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    first = std::move(values[0]);
    second = std::move(values[1]);
}

// Key type -> [keys], member order by first appearance, keys in the order met.
py::dict key_map(py::object pairs) {
    py::dict map;
    py::object it = steal(PyObject_GetIter(pairs.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        py::object key_type, key;
        unpack_pair(pair, key_type, key);
        PyObject *keys = PyDict_GetItemWithError(map.ptr(), key_type.ptr());
        if (keys) {
            if (PyList_Append(keys, key.ptr()) < 0) throw py::error_already_set();
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            fresh.append(key);
            map[key_type] = fresh;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return map;
}

py::object pillar_data(py::handle g, py::handle request, py::handle node_id_arg) {
    py::object remote_addr = request.attr("META")["REMOTE_ADDR"];

    // Loopback only: exactly "::1", or an address text ending in 127.0.0.1.
    py::object is_v6 = steal(PyObject_RichCompare(remote_addr.ptr(), py::str("::1").ptr(), Py_EQ));
    if (!truth(is_v6) && !truth(remote_addr.attr("endswith")("127.0.0.1"))) {
        py::object HttpResponse = name(g, "HttpResponse");
        py::object forbidden = name(g, "status").attr("HTTP_403_FORBIDDEN");
        return HttpResponse(py::arg("status") = forbidden);
    }

    py::object node_id = steal(PyNumber_Long(node_id_arg.ptr()));
    py::object get_object_or_404 = name(g, "get_object_or_404");
    py::object node = get_object_or_404(name(g, "Node"), py::arg("pk") = node_id);

    py::dict ssh_keys = key_map(name(g, "get_valid_keys_for_node")(node_id));
    py::dict deleted_keys = key_map(name(g, "get_invalid_keys_for_node")(node_id));

    py::list dns_servers;
    for (py::handle server : node.attr("get_dns_servers")())
        dns_servers.append(steal(PyObject_Str(server.ptr())));

    py::dict document;
    document["dns_servers"] = dns_servers;
    document["repository_version"] = name(g, "Settings").attr("get")().attr("repository_version");
    document["ssh_keys"] = ssh_keys;
    document["deleted_keys"] = deleted_keys;

    py::object text = name(g, "json").attr("dumps")(document);
    py::object HttpResponse = name(g, "HttpResponse");
    return HttpResponse(text, py::arg("content_type") = "application/json");
}

// Runs `body` for the runtime: its result, or nullptr with the error that
// left it pending (a runtime error unchanged, a C++ one translated).
template <typename Body>
PyObject *runtime_result(Body &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *pillar_data_impl(PyObject *globals, PyObject *const *args) {
    return runtime_result([&] { return pillar_data(globals, args[0], args[1]).release().ptr(); });
}

const velmora::pyfunc::Spec kPillarData = {
    "pillar_data",
    "The pillar data of node `node_id` as JSON, for callers on the loopback address.",
    pillar_data_impl,
    2,
    {"request", "node_id"},
};

void bind_from(py::module_ &m, const char *module, const char *attr) {
    PyObject *v = velmora::pyfunc::import_from(PyModule_GetDict(m.ptr()), module, attr);
    m.attr(attr) = steal(v);
}

void module_body(py::module_ &m) {
    m.doc() = "Pillar data of the managed nodes for the configuration-management system.";
    bind_from(m, "django.http", "HttpResponse");
    bind_from(m, "django.shortcuts", "get_object_or_404");
    m.attr("json") = py::module_::import("json");
    bind_from(m, "rest_framework", "status");
    bind_from(m, "velnode.saltstate", "get_valid_keys_for_node");
    bind_from(m, "velnode.saltstate", "get_invalid_keys_for_node");
    bind_from(m, "velnode.models", "Node");
    bind_from(m, "velsettings.models", "Settings");

    if (velmora::pyfunc::ready_type("velnode.views.pillar.function") < 0)
        throw py::error_already_set();
    PyObject *globals = PyModule_GetDict(m.ptr());
    m.attr("pillar_data") =
        steal(velmora::pyfunc::make_function(&kPillarData, globals, kModuleName));
}

py::module_::module_def pillar_module;

}  // namespace

// Written out instead of PYBIND11_MODULE, whose wrapper replaces any error of
// the module body by ImportError("initialization failed"): a failing import
// must end the module's import with its own error.
PyMODINIT_FUNC PyInit_pillar() {
    PYBIND11_CHECK_PYTHON_VERSION
    return runtime_result([] {
        PYBIND11_ENSURE_INTERNALS_READY
        py::module_ m = py::module_::create_extension_module("pillar", nullptr, &pillar_module);
        // The module comes with one reference more than `m` holds, meant for
        // the runtime; owned here until the body succeeds, so a failed
        // import frees the module.
        py::object created = py::reinterpret_steal<py::object>(m.ptr());
        module_body(m);
        return created.release().ptr();
    });
}
