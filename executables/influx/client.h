// The metrics-database query client and the databases description rules,
// shared by tsdbsetup and tsdbcatchup (one copy, linked into both).
//
// A program binds the client into its main module piece by piece, so that its
// module body binds its names in its own order:
//
//     bind_api_url(m);                     // INFLUX_API_URL          (constants)
//     define_bad_response_exception(m);    // BadResponseException    (classes)
//     define_query_functions(m);           // influx_request, is_influx_error,
//                                          // handle_response_error  (functions)
//
// The functions are runtime function objects that read every module-level name
// they use from the module's namespace at each call: `requests`,
// `HTTPBasicAuth`, `settings`, `INFLUX_API_URL` and `BadResponseException`. So
// the module must have imported `requests` (with `requests.exceptions`) and
// bound `HTTPBasicAuth` (from requests.auth) and `settings` (the preamble)
// before the first call.
//
// Transport: each statement travels as the form-encoded field `q` in the body
// of an HTTPS POST, never in the URL, so passwords in CREATE USER / SET
// PASSWORD statements stay out of every access log and out of the text of a
// transport error. The administrator request of tsdbsetup uses the same form
// (statement_form below).
#pragma once

#include "runtime/objects.h"

#include <pybind11/pybind11.h>

#include <functional>

namespace velmora::influx {

namespace py = pybind11;

// Endpoint of the metrics database's query interface behind the local HTTPS
// front end (nginx). The front end's certificate must verify for "localhost".
inline constexpr const char *INFLUX_API_URL = "https://localhost/metrics_api/query";

// Binds INFLUX_API_URL in `m`.
void bind_api_url(py::module_ &m);

// Creates this program's own BadResponseException (a plain subclass of
// Exception, nothing of its own) under `m` and binds it there.
py::object define_bad_response_exception(py::module_ &m);

// Binds, in this order: influx_request(query, /), is_influx_error(response,
// expected_code, ignored_error) and handle_response_error(task, response).
//  - influx_request: one POST per call with Basic auth from the settings read
//    at the call (text credentials sent as their UTF-8 bytes); returns the
//    requests response whatever its status, or None after printing "Received
//    error when making GET request to Influxdb: {err}." for any
//    requests.exceptions.RequestException.
//  - is_influx_error: True for no reply; False for the expected status; else
//    whether the body's top-level "error" differs from `ignored_error` (True
//    for a body that is not JSON).
//  - handle_response_error: always raises BadResponseException: "No response
//    from server" for no reply, else "\tError {task}: {code} - {content}."
//    with "bad gateway" for 502, the body's "error", or the raw body without
//    its first 30 bytes when it is not JSON.
void define_query_functions(py::module_ &m);

// The request body that carries one statement: {"q": statement}.
py::dict statement_form(py::handle statement);

// The error text of the first statement result of a reply's parsed JSON body
// (body["results"][0]["error"]), or None when that statement was done.
// InfluxDB answers many refusals with status 200 and the reason there. A body
// without a first result raises the runtime's own lookup error.
py::object statement_error(py::handle body);

// Raises BadResponseException "\tError {task}: {code} - {content}." for
// `response`: handle_response_error's message with the content given.
[[noreturn]] void report_failure(Globals g, py::handle task, py::handle response, py::handle content);

// statement_error of `response`, a reply whose status the caller accepted.
// A reply that is not readable as a statement result ends the run through
// the failure report with `task`: a body that is not JSON through
// handle_response_error (which shows its raw bytes), any other body with its
// text as the content.
py::object reply_statement_error(Globals g, py::handle task, py::handle response);

// Fails the run through report_failure, with InfluxDB's error text as content,
// when the first statement result of `response` (a reply whose status the
// caller has accepted) carries an error other than `tolerated`.
void check_statement(Globals g, py::handle task, py::handle response, py::handle tolerated = py::none());

// --- InfluxQL quoting --------------------------------------------------------
// Every value goes into a statement in its quoted form, so that any name or
// password reaches InfluxDB as itself: a name (user, database, retention
// policy, measurement, field key, continuous query) as a double-quoted
// identifier, a password as a single-quoted string literal. Inside both a
// backslash and the quote character are escaped with a backslash, and a line
// feed, which the parser refuses raw, is written as \n. The value's text
// form is quoted.
py::str quoted_identifier(py::handle name);
py::str quoted_string(py::handle value);
// The inside of a quoted identifier, for a template that writes the double
// quotes itself (tsdbsetup's RETENTION_POLICY_CMD, a module constant whose
// text stays as it is).
py::str escaped_identifier(py::handle name);

// Calls of the module's client functions from C++ steps: looked up at each
// call in the module's namespace `g`, as a runtime caller would.
py::object influx_request(Globals g, py::handle query);
// influx_request for a step that reads the reply: a request that got no
// answer (influx_request has printed why) ends the run through
// handle_response_error with `task`, as "No response from server".
py::object request_reply(Globals g, py::handle task, py::handle query);
// request_reply for a step that takes only a status-200 reply: any other
// status ends the run through handle_response_error with `task` too.
py::object request_ok(Globals g, py::handle task, py::handle query);
// requests.codes.ok as the module `g` reads it.
py::object status_ok(Globals g);
bool is_influx_error(Globals g, py::handle response, py::handle expected_code, py::handle ignored_error);
[[noreturn]] void handle_response_error(Globals g, py::handle task, py::handle response);

// --- Databases description (INFLUX_DATABASES) -------------------------------

// One combination of a ContinuousQueryEntry, one of its MeasurementEntry and
// one of its IntervalEntry, the two taken apart.
struct QueryCombination {
    py::handle continuous_query;
    py::object name;  // the ContinuousQueryEntry's
    py::object measurement, keys;
    py::object interval, resample_period, sample_period;
};

// Calls `work` for every combination of one database's `continuous_queries`,
// in the description's walking order: each entry's name read once, before its
// measurements; its intervals read once per measurement; each MeasurementEntry
// and IntervalEntry taken apart as the runtime unpacks, when the walk reaches
// it.
void for_each_combination(py::handle continuous_queries, const std::function<void(const QueryCombination &)> &work);

// {measurement}_{name}_{interval}: the name of a continuous query (bare).
py::str continuous_query_name(py::handle measurement, py::handle name, py::handle interval);
// "{db_name}"."{interval}"."{measurement}", each part a quoted identifier:
// where the continuous query for that measurement and interval writes.
py::str downsample_target(py::handle db_name, py::handle interval, py::handle measurement);
// "{db_name}".."{measurement}": the measurement in the default retention policy
py::str downsample_source(py::handle db_name, py::handle measurement);
// The select list for one measurement: `{}({}) AS {}` per field key, filled
// with the entry's "aggregation" (read once per key, a function name, bare)
// and the key as a quoted identifier twice, joined by ","; no field keys
// give "".
py::str aggregations(py::handle continuous_query, py::handle field_keys);

}  // namespace velmora::influx
