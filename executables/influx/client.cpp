/*
 * Implements the metrics-database client declared in client.h. The three runtime functions
 * (influx_request, is_influx_error, handle_response_error) are C++ bodies bound into the main
 * module, and the C++ helpers call them back through the module namespace `g`, so a C++ step uses
 * whatever the module binds under those names at the time of the call. A statement is posted by
 * influx_request, and its reply is judged first by status, then by the first statement result's
 * "error". Failures end as BadResponseException, with the message built by report_failure. Values
 * enter InfluxQL only through escaped/quoted, and the description helpers build names, targets and
 * select lists with fill.
 */
#include "influx/client.h"

#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <string>

namespace velmora::influx {

namespace {

// Templates for fill with named fields: {err} is the requests exception, while {task}, {code} and
// {content} come from report_failure's dict.
constexpr const char *TRANSPORT_FAILURE = "Received error when making GET request to Influxdb: {err}.";
constexpr const char *NO_RESPONSE = "No response from server";
constexpr const char *RESPONSE_ERROR = "\tError {task}: {code} - {content}.";
// Bytes of a body that is not JSON left out of the failure message.
constexpr Py_ssize_t CONTENT_SKIP = 30;

// The text form of `value` with a backslash, `quote` and a line feed written
// as InfluxQL's escapes, ready to stand between two `quote` characters. The
// scan is over UTF-8 bytes: no byte of a multi-byte sequence is below 0x80.
std::string escaped(py::handle value, char quote) {
    // py::str takes the value's text form, so a number or other non-string is quoted as its str().
    py::str text(value);
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // A string holding lone surrogates cannot be encoded to UTF-8; the runtime's error is raised
    // unchanged.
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
    // Example: quoted of it's with quote '\'' gives 'it\'s', quotes included.
    return py::str(quote + escaped(value, quote) + quote);
}

// requests encodes text credentials as Latin-1, and cannot encode anything
// outside it; InfluxDB compares the UTF-8 bytes that it was given when the
// user was created. Bytes pass through requests unchanged (ASCII stays as is).
py::object credential(py::handle value) {
    // Only str is re-encoded; bytes and any other value are passed to HTTPBasicAuth as given.
    if (PyUnicode_Check(value.ptr())) {
        return value.attr("encode")("utf-8");
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object influx_request_in(Globals g, py::object query) {
    py::object requests = g["requests"];
    py::object settings = g["settings"];
    // Read in this order: the user name, then the password.
    py::object username = credential(settings.attr("INFLUX_ADMIN_USERNAME"));
    py::object password = credential(settings.attr("INFLUX_ADMIN_PASSWORD"));
    py::object auth = g["HTTPBasicAuth"](username, password);
    try {
        // The statement travels as form field q in the POST body, so it never appears in the URL.
        return requests.attr("post")(g["INFLUX_API_URL"], py::arg("data") = statement_form(query),
                                     py::arg("auth") = auth);
    } catch (py::error_already_set &e) {
        // Only requests' own exceptions become a printed line and None; any other error from post
        // passes on unchanged.
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) {
            throw;
        }
        HandlingScope handling(e);
        runtime_print(g, fill(TRANSPORT_FAILURE, py::dict(py::arg("err") = e.value())));
        return py::none();
    }
}

bool is_influx_error_in(Globals, py::object response, py::object expected_code, py::object ignored_error) {
    // None is what influx_request returns after a transport failure, so it always counts as an
    // error.
    if (response.is_none()) {
        return true;
    }
    if (equals(response.attr("status_code"), expected_code)) {
        return false;
    }
    try {
        // Example: status 400 whose JSON "error" equals ignored_error gives False, so that refusal
        // is tolerated; any other error text gives True.
        return differs(response.attr("json")()["error"], ignored_error);
    } catch (py::error_already_set &e) {
        // json() raises ValueError for a body that is not JSON, which counts as an error.
        if (e.matches(PyExc_ValueError)) {
            return true;
        }
        throw;
    }
}

// The raw body without its first CONTENT_SKIP bytes.
py::object raw_content_tail(py::handle response) {
    py::object raw = response.attr("content");
    // Example: a 100-byte body gives its last 70 bytes; the slice is clamped, so a body of 30
    // bytes or fewer gives empty bytes.
    return steal(PySequence_GetSlice(raw.ptr(), CONTENT_SKIP, PY_SSIZE_T_MAX));
}

void handle_response_error_in(Globals g, py::object task, py::object response) {
    if (response.is_none()) {
        raise(g["BadResponseException"], py::str(NO_RESPONSE));
    }
    py::object content;
    // A 502 reply is matched before any parsing, so its body is never read.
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
    // report_failure is [[noreturn]], so this function never returns normally.
    report_failure(g, task, response, content);
}

}  // namespace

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
    define_function(m, "influx_request", body<&influx_request_in>, {{"query"}, 1});
    define_function(m, "is_influx_error", body<&is_influx_error_in>, {{"response", "expected_code", "ignored_error"}});
    define_function(m, "handle_response_error", body<&handle_response_error_in>, {{"task", "response"}});
}

py::object statement_error(py::handle body) {
    // Example: {"results": [{}]} gives None, and {"results": [{"error": "x"}]} gives "x"; a
    // missing "results" or an empty list raises a lookup error.
    return body["results"][py::int_(0)].attr("get")("error");
}

void report_failure(Globals g, py::handle task, py::handle response, py::handle content) {
    raise(g["BadResponseException"],
          fill(RESPONSE_ERROR, py::dict(py::arg("task") = task, py::arg("code") = response.attr("status_code"),
                                          py::arg("content") = content)));
}

py::object reply_statement_error(Globals g, py::handle task, py::handle response) {
    try {
        return statement_error(response.attr("json")());
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        if (e.matches(PyExc_ValueError)) {
            // handle_response_error always raises, so the checks below run only for errors other
            // than ValueError.
            handle_response_error(g, task, response);
        }
        // A JSON body of the wrong shape (no results, or not a mapping) is reported with the
        // reply's text as the content.
        if (e.matches(PyExc_LookupError) || e.matches(PyExc_TypeError)) {
            report_failure(g, task, response, response.attr("text"));
        }
        // Any other error passes on unchanged.
        throw;
    }
}

void check_statement(Globals g, py::handle task, py::handle response, py::handle tolerated) {
    py::object error = reply_statement_error(g, task, response);
    // With the default tolerated None, every error text is reported; with a tolerated text, only a
    // different error is.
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

py::object influx_request(Globals g, py::handle query) {
    return g["influx_request"](query);
}

py::object request_reply(Globals g, py::handle task, py::handle query) {
    py::object response = influx_request(g, query);
    if (response.is_none()) {
        // A None reply makes handle_response_error raise "No response from server" with `task`.
        handle_response_error(g, task, response);
    }
    return response;
}

py::object status_ok(Globals g) {
    return g["requests"].attr("codes").attr("ok");
}

py::object request_ok(Globals g, py::handle task, py::handle query) {
    py::object response = request_reply(g, task, query);
    // differs compares as the runtime's !=, so a status equal to requests.codes.ok passes whatever
    // its type.
    if (differs(response.attr("status_code"), status_ok(g))) {
        handle_response_error(g, task, response);
    }
    return response;
}

bool is_influx_error(Globals g, py::handle response, py::handle expected_code, py::handle ignored_error) {
    return truthy(g["is_influx_error"](response, expected_code, ignored_error));
}

void handle_response_error(Globals g, py::handle task, py::handle response) {
    g["handle_response_error"](task, response);
    // It always raises; a replaced function that returns is an error of the caller's own.
    throw py::error_already_set();
}

void for_each_combination(py::handle continuous_queries, const std::function<void(const QueryCombination &)> &work) {
    for (py::handle continuous_query : continuous_queries) {
        py::object name = continuous_query[py::str("name")];
        for (py::handle measurement_entry : continuous_query[py::str("measurements")]) {
            auto [measurement, keys] = unpack<2>(measurement_entry);
            for (py::handle interval_entry : continuous_query[py::str("intervals")]) {
                auto [interval, resample_period, sample_period] = unpack<3>(interval_entry);
                work({continuous_query, name, measurement, keys, interval, resample_period, sample_period});
            }
        }
    }
}

py::str continuous_query_name(py::handle measurement, py::handle name, py::handle interval) {
    // Example: measurement cpu, name mean and interval 1h give cpu_mean_1h.
    return fill("{}_{}_{}", measurement, name, interval);
}

py::str downsample_target(py::handle db_name, py::handle interval, py::handle measurement) {
    // Example: metrics, 1h and cpu give "metrics"."1h"."cpu".
    return fill("{}.{}.{}", quoted_identifier(db_name), quoted_identifier(interval),
                                      quoted_identifier(measurement));
}

py::str downsample_source(py::handle db_name, py::handle measurement) {
    // Example: metrics and cpu give "metrics".."cpu"; the empty middle part leaves the retention
    // policy to the default.
    return fill("{}..{}", quoted_identifier(db_name), quoted_identifier(measurement));
}

py::str aggregations(py::handle continuous_query, py::handle field_keys) {
    py::str fragment("{}({}) AS {}");
    py::list fragments;
    for (py::handle key : field_keys) {
        py::str field = quoted_identifier(key);
        // Example: aggregation mean and keys value, load give mean("value") AS
        // "value",mean("load") AS "load".
        fragments.append(fill(fragment, continuous_query["aggregation"], field, field));
    }
    return py::str(",").attr("join")(fragments);
}

}  // namespace velmora::influx
