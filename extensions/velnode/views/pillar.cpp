// velnode.views.pillar: the Salt pillar data of one node, as JSON, for callers
// on the loopback address; everyone else gets an empty 403.
//
// The view reads every module-level name (HttpResponse, status, json, Node, ...)
// from the module's namespace when it uses it, so rebinding one takes effect on
// the next request.
#include "runtime/function.h"
#include "runtime/module.h"

#include <pybind11/pybind11.h>

namespace {

namespace py = pybind11;
using namespace velmora;

// Key type -> [keys], member order by first appearance, keys in the order met.
py::dict key_map(py::handle pairs) {
    py::dict map;
    for (py::handle pair : pairs) {
        auto [key_type, key] = unpack<2>(pair);
        PyObject *keys = PyDict_GetItemWithError(map.ptr(), key_type.ptr());
        if (keys != nullptr) {
            if (PyList_Append(keys, key.ptr()) < 0) {
                throw py::error_already_set();
            }
        } else {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            py::list fresh;
            fresh.append(key);
            map[key_type] = fresh;
        }
    }
    return map;
}

// pillar_data(request, node_id)
py::object pillar_data(Globals g, py::handle request, py::handle node_id_arg) {
    py::object remote_addr = request.attr("META")["REMOTE_ADDR"];

    // Loopback only: exactly "::1", or an address text ending in 127.0.0.1.
    if (!equals(remote_addr, py::str("::1")) && !truthy(remote_addr.attr("endswith")("127.0.0.1"))) {
        return g["HttpResponse"](py::arg("status") = g["status"].attr("HTTP_403_FORBIDDEN"));
    }

    py::object node_id = steal(PyNumber_Long(node_id_arg.ptr()));
    py::object node = g["get_object_or_404"](g["Node"], py::arg("pk") = node_id);

    py::dict ssh_keys = key_map(g["get_valid_keys_for_node"](node_id));
    py::dict deleted_keys = key_map(g["get_invalid_keys_for_node"](node_id));

    py::list dns_servers;
    for (py::handle server : node.attr("get_dns_servers")()) {
        dns_servers.append(steal(PyObject_Str(server.ptr())));
    }

    py::dict document;
    document["dns_servers"] = dns_servers;
    document["repository_version"] = g["Settings"].attr("get")().attr("repository_version");
    document["ssh_keys"] = ssh_keys;
    document["deleted_keys"] = deleted_keys;

    py::object text = g["json"].attr("dumps")(document);
    return g["HttpResponse"](text, py::arg("content_type") = "application/json");
}

void module_body(py::module_ &m) {
    bind_from(m, "django.http", "HttpResponse");
    bind_from(m, "django.shortcuts", "get_object_or_404");
    bind_import(m, "json");
    bind_from(m, "rest_framework", "status");
    bind_from(m, "velnode.saltstate", "get_valid_keys_for_node");
    bind_from(m, "velnode.saltstate", "get_invalid_keys_for_node");
    bind_from(m, "velnode.models", "Node");
    bind_from(m, "velsettings.models", "Settings");
    define_function(m, "pillar_data", body<&pillar_data>, {{"request", "node_id"}},
                    "The pillar data of node `node_id` as JSON, for callers on the loopback address.");
}

}  // namespace

PyMODINIT_FUNC PyInit_pillar() {
    static PyModuleDef def = velmora::extension_module_def(
        "pillar", "Pillar data of the managed nodes for the configuration-management system.");
    return velmora::create_extension_module(def, module_body);
}
