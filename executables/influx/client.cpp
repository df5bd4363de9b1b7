#include "influx/client.h"

#include "runtime/pyutil.h"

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

// The text form of `value` with a backslash, `quote` and a line feed written
// as InfluxQL's escapes, ready to stand between two `quote` characters. The
// scan is over UTF-8 bytes: no byte of a multi-byte sequence is below 0x80.
std::string escaped(py::handle value, char quote) {
    py::str text(value);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    for (const char *c = utf8; c != utf8 + size; ++c) {
        if (*c == '\\' || *c == quote) {
            out += '\\';
            out += *c;
        } else if (*c == '\n') {
            out += "\\n";
        } else {
            out += *c;
        }
    }
    return out;
}

py::str quoted(py::handle value, char quote) {
    return py::str(quote + escaped(value, quote) + quote);
}

// requests encodes text credentials as Latin-1, and cannot encode anything
// outside it; InfluxDB compares the UTF-8 bytes that it was given when the
// user was created. Bytes pass through requests unchanged (ASCII stays as is).
py::object credential(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        return value.attr("encode")("utf-8");
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object influx_request_in(py::handle g, py::object query) {
    py::object requests = g["requests"];
    py::object settings = g["settings"];
    py::object auth = g["HTTPBasicAuth"](credential(settings.attr("INFLUX_ADMIN_USERNAME")),
                                         credential(settings.attr("INFLUX_ADMIN_PASSWORD")));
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
}

bool is_influx_error_in(py::object response, py::object expected_code, py::object ignored_error) {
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
}

// The raw body without its first CONTENT_SKIP bytes.
py::object raw_content_tail(py::handle response) {
    py::object raw = response.attr("content");
    py::object tail = py::reinterpret_steal<py::object>(PySequence_GetSlice(raw.ptr(), CONTENT_SKIP, PY_SSIZE_T_MAX));
    if (!tail) {
        throw py::error_already_set();
    }
    return tail;
}

void handle_response_error_in(py::handle g, py::object task, py::object response) {
    if (response.is_none()) {
        raise(g["BadResponseException"], py::str(NO_RESPONSE));
    }
    py::object content;
    if (equals(response.attr("status_code"), g["requests"].attr("codes").attr("bad_gateway"))) {
        content = py::str("bad gateway");
    } else {
        try {
            content = response.attr("json")()["error"];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            content = raw_content_tail(response);
        }
    }
    report_failure(g, task, response, content);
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
        m, "influx_request", [g](py::object query) { return influx_request_in(g, query); }, py::arg("query"),
        py::pos_only());
    define_function(m, "is_influx_error", is_influx_error_in, py::arg("response"), py::arg("expected_code"),
                    py::arg("ignored_error"));
    define_function(
        m, "handle_response_error",
        [g](py::object task, py::object response) { handle_response_error_in(g, task, response); }, py::arg("task"),
        py::arg("response"));
}

py::object statement_error(py::handle body) {
    return body["results"][py::int_(0)].attr("get")("error");
}

void report_failure(py::handle g, py::handle task, py::handle response, py::handle content) {
    raise(g["BadResponseException"],
          format(RESPONSE_ERROR, py::dict(py::arg("task") = task, py::arg("code") = response.attr("status_code"),
                                          py::arg("content") = content)));
}

void check_statement(py::handle g, py::handle task, py::handle response, py::handle tolerated) {
    py::object error = statement_error(response.attr("json")());
    if (!error.is_none() && differs(error, tolerated)) {
        report_failure(g, task, response, error);
    }
}

py::str quoted_identifier(py::handle name) {
    return quoted(name, '"');
}

py::str escaped_identifier(py::handle name) {
    return py::str(escaped(name, '"'));
}

py::str quoted_string(py::handle value) {
    return quoted(value, '\'');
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

py::str continuous_query_name(py::handle measurement, py::handle name, py::handle interval) {
    return py::str("{}_{}_{}").format(measurement, name, interval);
}

py::str downsample_target(py::handle db_name, py::handle interval, py::handle measurement) {
    return py::str("{}.{}.{}").format(quoted_identifier(db_name), quoted_identifier(interval),
                                      quoted_identifier(measurement));
}

py::str downsample_source(py::handle db_name, py::handle measurement) {
    return py::str("{}..{}").format(quoted_identifier(db_name), quoted_identifier(measurement));
}

py::str aggregations(py::handle continuous_query, py::handle field_keys) {
    py::str fragment("{}({}) AS {}");
    py::list fragments;
    for (py::handle key : field_keys) {
        py::str field = quoted_identifier(key);
        fragments.append(fragment.format(continuous_query["aggregation"], field, field));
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
