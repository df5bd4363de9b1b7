// Test-only extension module: InfluxQL durations and quoting and the
// description rules' statement parts, for tests/test_influx_helpers.py.

#include "influx/client.h"
#include "influx/duration.h"

#include "runtime/function.h"
#include "runtime/module.h"

#include <optional>
#include <string>

namespace {

namespace py = pybind11;
using velmora::Globals;
using velmora::Nanoseconds;

// A runtime int as Nanoseconds: its high and its low 64 bits (two's complement).
Nanoseconds nanoseconds_of(py::handle value) {
    py::int_ number(py::reinterpret_borrow<py::object>(value));
    // Python's right shift floors, so for -1 the high part is -1 and the low mask is 2^64 − 1, and
    // -1 · 2^64 + (2^64 − 1) gives back -1; a value whose high part does not fit 64 signed bits
    // raises instead.
    long long high = PyLong_AsLongLong(velmora::steal(PyNumber_Rshift(number.ptr(), py::int_(64).ptr())).ptr());
    // -1 is also a valid high part, so only a pending error marks a failure.
    if (high == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    unsigned long long low = PyLong_AsUnsignedLongLongMask(number.ptr());
    return Nanoseconds(high) * (Nanoseconds(1) << 64) + Nanoseconds(low);
}

// Builds the runtime int from the value's decimal text, which carries all 128 bits, negatives
// included.
py::object int_of(Nanoseconds value) {
    return py::int_(py::str(velmora::nanoseconds_text(value)));
}

// parse_influx_duration(text): its nanoseconds, or None.
py::object parse_influx_duration(Globals, py::handle text) {
    // The argument is passed through str() first, so a non-string argument is parsed from its text
    // form.
    std::optional<Nanoseconds> length = velmora::parse_influx_duration(py::str(text).cast<std::string>());
    // An unparsable literal and one of zero length both come back as None.
    return length ? int_of(*length) : py::none();
}

py::object align_down(Globals, py::handle value, py::handle step) {
    // Both arguments go through the 128-bit split, so times beyond 64 bits reach align_down intact
    // and the result comes back through decimal text.
    return int_of(velmora::align_down(nanoseconds_of(value), nanoseconds_of(step)));
}

// This wrapper and the five after it pass their runtime arguments unchanged to the influx client
// helpers and return what those return.
py::object quoted_identifier(Globals, py::handle name) {
    return velmora::influx::quoted_identifier(name);
}

py::object quoted_string(Globals, py::handle value) {
    return velmora::influx::quoted_string(value);
}

py::object escaped_identifier(Globals, py::handle name) {
    return velmora::influx::escaped_identifier(name);
}

py::object downsample_target(Globals, py::handle db_name, py::handle interval, py::handle measurement) {
    return velmora::influx::downsample_target(db_name, interval, measurement);
}

py::object downsample_source(Globals, py::handle db_name, py::handle measurement) {
    return velmora::influx::downsample_source(db_name, measurement);
}

py::object aggregations(Globals, py::handle continuous_query, py::handle field_keys) {
    return velmora::influx::aggregations(continuous_query, field_keys);
}

// Each wrapper is registered under its own name with the parameter names listed beside it.
void module_body(py::module_ &m) {
    using velmora::body;
    using velmora::define_function;
    define_function(m, "parse_influx_duration", body<&parse_influx_duration>, {{"text"}});
    define_function(m, "align_down", body<&align_down>, {{"value", "step"}});
    define_function(m, "quoted_identifier", body<&quoted_identifier>, {{"name"}});
    define_function(m, "quoted_string", body<&quoted_string>, {{"value"}});
    define_function(m, "escaped_identifier", body<&escaped_identifier>, {{"name"}});
    define_function(m, "downsample_target", body<&downsample_target>, {{"db_name", "interval", "measurement"}});
    define_function(m, "downsample_source", body<&downsample_source>, {{"db_name", "measurement"}});
    define_function(m, "aggregations", body<&aggregations>, {{"continuous_query", "field_keys"}});
}

}  // namespace

// The interpreter calls this when importing _influxtest; the module definition is static because
// the interpreter keeps pointing at it for as long as the module lives.
PyMODINIT_FUNC PyInit__influxtest() {
    static PyModuleDef def = velmora::extension_module_def("_influxtest", "InfluxQL helpers, for tests.");
    return velmora::create_extension_module(def, module_body);
}
