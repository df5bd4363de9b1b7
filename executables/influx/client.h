// The metrics-database query client and the databases description rules,
// shared by tsdbsetup and tsdbcatchup (one copy, linked into both).
#pragma once

#include <pybind11/pybind11.h>

namespace velmora::influx {

namespace py = pybind11;

// Endpoint of the metrics database's query interface behind the local HTTPS front end.
extern const char *const INFLUX_API_URL;

// Binds, in the main module `m`: INFLUX_API_URL, a new BadResponseException
// class (a plain subclass of Exception owned by this program), and the
// functions influx_request, is_influx_error and handle_response_error. The
// functions read every module-level name they use (settings, requests,
// BadResponseException, INFLUX_API_URL) from m's namespace at each call.
void define_query_client(py::module_ &m);

// Description rules (text forms of the values inserted as they are).
py::str continuous_query_name(py::handle measurement, py::handle name, py::handle interval);
py::str downsample_target(py::handle db_name, py::handle interval, py::handle measurement);
py::str downsample_source(py::handle db_name, py::handle measurement);  // "db".."measurement"
py::str aggregations(py::handle continuous_query, py::handle field_keys);

}  // namespace velmora::influx
