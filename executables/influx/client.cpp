#include "influx/client.h"

#include "common/pyutil.h"

#include <string>

namespace velmora::influx {

namespace {

constexpr const char *TRANSPORT_FAILURE = "Received error when making GET request to Influxdb: {err}.";
constexpr const char *NO_RESPONSE = "No response from server";
constexpr const char *RESPONSE_ERROR = "\tError {task}: {code} - {content}.";
// Bytes of a body that is not JSON left out of the failure message.
constexpr Py_ssize_t CONTENT_SKIP = 30;

py::object format(const char *templ, const py::dict &values) {
    return py::str(templ).attr("format")(**values);
}

}  // namespace

void while_handling(py::error_already_set &caught, const std::function<void()> &body) {
    try {
        body();
    } catch (py::error_already_set &raised) {
        PyObject *value = raised.value().ptr();
        if (value != nullptr && value != caught.value().ptr()) {
            PyObject *context = PyException_GetContext(value);
            if (context == nullptr) {
                PyException_SetContext(value, caught.value().inc_ref().ptr());
            } else {
                Py_DECREF(context);
            }
        }
        throw;
    }
}

void bind_api_url(py::module_ &m) {
    m.attr("INFLUX_API_URL") = INFLUX_API_URL;
}

py::object define_bad_response_exception(py::module_ &m) {
    return define_exception(m, "BadResponseException");
}

py::dict statement_form(py::handle statement) {
    py::dict form;
    form["q"] = statement;
    return form;
}

void define_query_functions(py::module_ &m) {
    py::handle g = module_globals(m);

    define_function(
        m, "influx_request",
        [g](py::object query) -> py::object {
            py::object requests = g["requests"];
            py::object settings = g["settings"];
            py::object auth = g["HTTPBasicAuth"](settings.attr("INFLUX_ADMIN_USERNAME"),
                                                 settings.attr("INFLUX_ADMIN_PASSWORD"));
            try {
                return requests.attr("post")(g["INFLUX_API_URL"], py::arg("data") = statement_form(query),
                                             py::arg("auth") = auth);
            } catch (py::error_already_set &e) {
                if (!e.matches(requests.attr("exceptions").attr("RequestException"))) {
                    throw;
                }
                runtime_print(format(TRANSPORT_FAILURE, py::dict(py::arg("err") = e.value())));
                return py::none();
            }
        },
        py::arg("query"), py::pos_only());

    define_function(
        m, "is_influx_error",
        [](py::object response, py::object expected_code, py::object ignored_error) -> bool {
            if (response.is_none()) {
                return true;
            }
            if (equals(response.attr("status_code"), expected_code)) {
                return false;
            }
            try {
                return differs(response.attr("json")()["error"], ignored_error);
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_ValueError)) {
                    return true;
                }
                throw;
            }
        },
        py::arg("response"), py::arg("expected_code"), py::arg("ignored_error"));

    define_function(
        m, "handle_response_error",
        [g](py::object task, py::object response) {
            if (response.is_none()) {
                raise(g["BadResponseException"], py::str(NO_RESPONSE));
            }
            py::object status_code = response.attr("status_code");
            py::object content;
            if (equals(status_code, g["requests"].attr("codes").attr("bad_gateway"))) {
                content = py::str("bad gateway");
            } else {
                try {
                    content = response.attr("json")()["error"];
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError)) {
                        throw;
                    }
                    py::object raw = response.attr("content");
                    content = py::reinterpret_steal<py::object>(
                        PySequence_GetSlice(raw.ptr(), CONTENT_SKIP, PY_SSIZE_T_MAX));
                    if (!content) {
                        throw py::error_already_set();
                    }
                }
            }
            raise(g["BadResponseException"],
                  format(RESPONSE_ERROR, py::dict(py::arg("task") = task, py::arg("code") = status_code,
                                                  py::arg("content") = content)));
        },
        py::arg("task"), py::arg("response"));
}

py::object influx_request(py::handle g, py::handle query) {
    return g["influx_request"](query);
}

bool is_influx_error(py::handle g, py::handle response, py::handle expected_code, py::handle ignored_error) {
    return py::cast<bool>(py::bool_(g["is_influx_error"](response, expected_code, ignored_error)));
}

void handle_response_error(py::handle g, py::handle task, py::handle response) {
    g["handle_response_error"](task, response);
    // It always raises; a replaced function that returns is an error of the caller's own.
    throw py::error_already_set();
}

py::str downsample_target(py::handle db_name, py::handle interval, py::handle measurement) {
    return format(R"("{db_name}"."{interval}"."{measurement}")",
                  py::dict(py::arg("db_name") = db_name, py::arg("interval") = interval,
                           py::arg("measurement") = measurement));
}

py::str downsample_source(py::handle db_name, py::handle measurement) {
    return format(R"("{db_name}".."{measurement}")",
                  py::dict(py::arg("db_name") = db_name, py::arg("measurement") = measurement));
}

py::str aggregations(py::handle continuous_query, py::handle field_keys) {
    py::str fragment(R"({}("{}") AS "{}")");
    py::list fragments;
    for (py::handle key : field_keys) {
        fragments.append(fragment.format(continuous_query["aggregation"], key, key));
    }
    return py::str(",").attr("join")(fragments);
}

std::vector<py::object> take_apart(py::handle entry, std::size_t n) {
    PyObject *iterator = PyObject_GetIter(entry.ptr());
    if (iterator == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(entry.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(iterator);
    std::vector<py::object> items;
    while (items.size() < n) {
        PyObject *item = PyIter_Next(it.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, items.size());
            throw py::error_already_set();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return items;
}

}  // namespace velmora::influx
