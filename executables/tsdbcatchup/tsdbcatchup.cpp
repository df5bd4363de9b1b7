// tsdbcatchup: backfills the downsampled measurements that the continuous
// queries write. For every configured continuous query, measurement and
// interval it runs the same aggregation over past time, in windows walked
// backwards from now down to a start that the command line gives or that the
// data give (the newest point of the target, else the oldest raw point).
//
// Windows are half-open, [lower, upper), and their bounds are aligned to the
// combination's GROUP BY interval (InfluxDB aligns those buckets to the
// epoch), so every raw point lands in exactly one window and no bucket is
// split between two windows; the walk counts in epoch nanoseconds, whatever
// time zone the web application gives its current time.

#include "entry/entry.h"
#include "entry/environment.h"
#include "influx/client.h"
#include "influx/duration.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velmora;

// Lines 2 to 6 of the window statement begin with exactly 28 blanks (the
// indentation of the statement in the original program, which the database
// receives as it stands). A counted macro keeps the count checkable: 28
// blanks typed out in five places are easy to get wrong by one unseen.
#define BLANKS_28 "                            "
static_assert(sizeof(BLANKS_28) - 1 == 28);

// The window statement: the continuous query's SELECT ... INTO with an
// explicit time range, filled with downsample_target and downsample_source so
// that a backfill writes exactly where the continuous query writes (267
// characters).
constexpr std::string_view WINDOW_QUERY =
    "SELECT {aggregations}\n"
    BLANKS_28 "INTO {target}\n"
    BLANKS_28 "FROM {source}\n"
    BLANKS_28 "WHERE time > {start_time} AND time < {end_time}\n"
    BLANKS_28 "GROUP BY time({interval}), *\n"
    BLANKS_28;
static_assert(WINDOW_QUERY.size() == 267);

#undef BLANKS_28

constexpr const char *LAST_TIME_QUERY = "SELECT * FROM {db_name} order by desc limit 1";
constexpr const char *EARLIEST_TIME_QUERY = "SELECT * FROM {db_name} order by asc limit 1";
// Both probes report a refused request under this text.
constexpr const char *PROBE_TASK = "retrieving last timestamp for db ";
constexpr const char *WINDOW_TASK = "backfilling continuous query {measurement}_{interval} for db {db_name}";
constexpr const char *PROGRESS_LINE = "    Backfilling {}_{}_{}_{}";
constexpr const char *TIME_TEXT_FORMAT = "%Y-%m-%dT%H:%M:%S";

constexpr const char *DURATION_HELP =
    "How far back to backfill. Automatic detection of the last date will be used if this is not defined.";
constexpr const char *INTERVAL_HELP = "Time of each segment to backfill by";
constexpr const char *INVALID_DURATION =
    "Invalid duration format. Please use (m)inutes, (h)ours, (d)ays, or (w)eeks. e.g. 5w for 5 weeks";
constexpr const char *INVALID_INTERVAL =
    "Invalid interval format. Please use (m)inutes, (h)ours, (d)ays, or (w)eeks. e.g. 5w for 5 weeks";
constexpr const char *ZERO_INTERVAL = "the backfill window must be longer than zero";
constexpr const char *SPAN_TOO_LONG = "the span is too long";
// A usage error names the option and the value refused.
constexpr const char *REFUSED_OPTION = "argument {}: {}: {!r}";
constexpr const char *DURATION_OPTION = "-d/--default-backfill-duration";
constexpr const char *INTERVAL_OPTION = "-i/--default-backfill-interval";
// A span: a count and exactly one unit letter, nothing else ("5w", "12h", "007d").
constexpr const char *SPAN_PATTERN = "[0-9]+[mhdw]";
constexpr const char *INVALID_GROUP_INTERVAL =
    "Invalid interval {!r} for {}_{}_{}: not an InfluxQL duration longer than zero (e.g. 10m, 1h, 1d, 1w)";

// Unit letters of a span text, tested in this order.
struct SpanUnit {
    const char *letter;
    const char *keyword;
};
constexpr SpanUnit SPAN_UNITS[] = {{"m", "minutes"}, {"h", "hours"}, {"d", "days"}, {"w", "weeks"}};

constexpr Nanoseconds NS_PER_SECOND = 1000000000;

// InfluxDB's answer to a window that reaches back beyond the target policy's
// duration: it wrote the points inside the duration, and can never keep the
// older ones, so this is no refusal.
constexpr std::string_view BEYOND_RETENTION = "partial write: points beyond retention policy dropped=";
constexpr const char *INCOMPLETE = "Backfill incomplete: the metrics database refused {} statement(s)";

// Statements of this run that InfluxDB refused inside a status-200 reply.
// The walk goes on past them; once it is done, the run fails if there were
// any, so that a backfill that wrote nothing never passes as done.
long refused_statements = 0;

py::object first(py::handle sequence) {
    return sequence[py::int_(0)];
}

py::object to_int(Nanoseconds value) {
    return steal(PyLong_FromString(nanoseconds_text(value).c_str(), nullptr, 10));
}

// int(value), for the whole numbers of seconds or microseconds that the runtime gives.
Nanoseconds whole_number(py::handle value) {
    long long whole = PyLong_AsLongLong(py::int_(py::reinterpret_borrow<py::object>(value)).ptr());
    if (whole == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return whole;
}

// A window length in nanoseconds from its whole microseconds. A length past
// 64 bits of microseconds (some 292,000 years) already reaches beyond every
// time a date-time can hold, so it is cut to that.
Nanoseconds window_nanoseconds(py::handle microseconds) {
    int overflow = 0;
    long long whole = PyLong_AsLongLongAndOverflow(microseconds.ptr(), &overflow);
    if (whole == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow != 0) {
        whole = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    }
    return Nanoseconds(whole) * 1000;
}

// The count of a span text: its first run of decimal digits.
py::object span_count(Globals g, py::handle text) {
    return py::int_(first(g["re"].attr("findall")("\\d+", text)));
}

// The timedelta keyword of a span text's unit: the first unit letter found,
// in the table's order.
const char *span_unit(py::handle text) {
    for (const SpanUnit &unit : SPAN_UNITS) {
        if (contains(text, py::str(unit.letter))) {
            return unit.keyword;
        }
    }
    throw std::logic_error("span_unit: a span holds a unit letter");
}

// `reckon()`, the time span, or the start as a time stamp, that an option's
// value gives. A value beyond what a timedelta or a date-time can hold is a
// usage error, not a traceback: OverflowError ("200000w" reaches back before
// the year 1), or ValueError for a start on the first day of the year 1,
// whose time stamp the runtime cannot work out ("year 0 is out of range").
template <typename Reckon>
py::object within_range(py::handle parser, const char *option, py::handle text, Reckon reckon) {
    try {
        return reckon();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        parser.attr("error")(fill(REFUSED_OPTION, option, SPAN_TOO_LONG, text));
        throw;
    }
}

// The span `text` of an option as a timedelta. Anything but a count and one
// unit letter ("5W", "5", "1h30m", "2months") is a usage error: the parser
// ends the program with status 2 before anything is sent, so a typo in a
// cron line does not pass as a run that did nothing (or something else).
py::object parse_span(Globals g, py::handle parser, const char *option, const char *invalid, py::handle text) {
    if (g["re"].attr("fullmatch")(SPAN_PATTERN, text).is_none()) {
        parser.attr("error")(fill(REFUSED_OPTION, option, invalid, text));
    }
    py::dict kwargs;
    kwargs[span_unit(text)] = span_count(g, text);
    return within_range(parser, option, text, [&] { return g["timedelta"](**kwargs); });
}

// The time of the newest or oldest point of `db_name` (a quoted measurement),
// in whole seconds since the epoch, or None when it holds no point or the
// probe was refused (check_error reports it).
py::object probe_time(Globals g, const char *query_template, py::object db_name) {
    py::object query = fill(query_template, py::arg("db_name") = db_name);
    py::object task = py::str(PROBE_TASK) + py::str(db_name);
    py::object response = influx::request_ok(g, task, query);
    py::object result = first(g["json"].attr("loads")(response.attr("text"))[py::str("results")]);
    if (contains(result, py::str("error"))) {
        g["check_error"](response);
        return py::none();
    }
    if (!contains(result, py::str("series"))) {
        return py::none();
    }
    py::object series = first(result[py::str("series")]);
    py::object columns = series[py::str("columns")];
    py::ssize_t position = 0;
    for (py::handle column : columns) {
        if (equals(column, py::str("time"))) {
            py::object text = first(series[py::str("values")])[py::int_(position)];
            text = first(text.attr("rsplit")(".", 1));
            text = first(text.attr("rsplit")("Z", 1));
            py::object parsed = g["datetime"].attr("strptime")(text, TIME_TEXT_FORMAT);
            // The database writes its times in UTC.
            return py::int_(py::module_::import("calendar").attr("timegm")(parsed.attr("timetuple")()));
        }
        ++position;
    }
    return py::none();
}

// Whether a statement error says only that points older than the target
// policy's duration were dropped.
bool beyond_retention_only(py::handle error) {
    std::string text = py::str(error).cast<std::string>();
    if (!text.starts_with(BEYOND_RETENTION)) {
        return false;
    }
    std::string_view dropped = std::string_view(text).substr(BEYOND_RETENTION.size());
    return !dropped.empty() && std::all_of(dropped.begin(), dropped.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// check_error(response): prints the statement error that a successful reply
// carries, if any, and counts it as refused unless the points were written.
void check_error(Globals g, py::object response) {
    if (response.is_none() || !truthy(response)) {
        return;
    }
    py::object result = first(g["json"].attr("loads")(response.attr("text"))[py::str("results")]);
    if (contains(result, py::str("error"))) {
        py::object error = result[py::str("error")];
        runtime_print(g, py::str("Error: ") + py::str(error));
        if (!beyond_retention_only(error)) {
            ++refused_statements;
        }
    }
}

py::object get_last_time(Globals g, py::object db_name) {
    return probe_time(g, LAST_TIME_QUERY, db_name);
}

py::object get_earliest_time(Globals g, py::object db_name) {
    return probe_time(g, EARLIEST_TIME_QUERY, db_name);
}

// One combination of a database with its continuous query, measurement and
// interval.
struct Combination : influx::QueryCombination {
    py::object db_name;
};

// The combination's start in epoch seconds: the given one, else the newest
// point of the target, else the oldest point of the source; None or 0 when
// none of them gives one.
py::object combination_start(Globals g, const Combination &c, py::handle start_time) {
    py::object start = py::reinterpret_borrow<py::object>(start_time);
    if (!truthy(start)) {
        start = g["get_last_time"](influx::downsample_target(c.db_name, c.interval, c.measurement));
        if (!truthy(start)) {
            start = g["get_earliest_time"](influx::downsample_source(c.db_name, c.measurement));
        }
    }
    return start;
}

// The window length: the asked length in whole buckets, at least one bucket.
Nanoseconds window_length(Globals g, py::handle query_interval, Nanoseconds bucket) {
    py::object microseconds =
        steal(PyNumber_FloorDivide(query_interval.ptr(), g["timedelta"](py::arg("microseconds") = 1).ptr()));
    Nanoseconds window = align_down(window_nanoseconds(microseconds), bucket);
    return window < bucket ? bucket : window;
}

// Sends the window statements from `now` back to `oldest`, newest first.
void walk_windows(Globals g, const Combination &c, Nanoseconds oldest, Nanoseconds now, Nanoseconds bucket,
                  Nanoseconds window) {
    py::str statement_template(WINDOW_QUERY.data(), WINDOW_QUERY.size());
    py::object aggregations = influx::aggregations(c.continuous_query, c.keys);
    py::object target = influx::downsample_target(c.db_name, c.interval, c.measurement);
    py::object source = influx::downsample_source(c.db_name, c.measurement);
    py::object task = fill(WINDOW_TASK, py::arg("measurement") = c.measurement, py::arg("interval") = c.interval,
                           py::arg("db_name") = c.db_name);
    for (Nanoseconds end = now; end > oldest;) {
        Nanoseconds window_start = std::max(align_down(end - window, bucket), oldest);
        // [window_start, end): "time > window_start - 1" keeps the point on the lower bound.
        py::object statement = fill(statement_template, 
            py::arg("aggregations") = aggregations, py::arg("target") = target, py::arg("source") = source,
            py::arg("interval") = c.interval, py::arg("start_time") = to_int(window_start - 1),
            py::arg("end_time") = to_int(end));
        g["check_error"](influx::request_ok(g, task, statement));
        end = window_start;
    }
}

void backfill_combination(Globals g, const Combination &c, py::handle start_time, py::handle query_interval,
                          Nanoseconds now) {
    runtime_print(g, fill(PROGRESS_LINE, c.db_name, c.measurement, c.name, c.interval));

    std::optional<Nanoseconds> bucket = parse_influx_duration(py::str(c.interval).cast<std::string>());
    if (!bucket) {
        runtime_print(g, fill(INVALID_GROUP_INTERVAL, c.interval, c.db_name, c.measurement, c.name));
        sys_exit(g, 1);
    }
    py::object start = combination_start(g, c, start_time);
    if (!truthy(start)) {
        return;
    }
    Nanoseconds start_ns = whole_number(start) * NS_PER_SECOND;
    if (start_ns < now) {
        walk_windows(g, c, align_down(start_ns, *bucket), now, *bucket, window_length(g, query_interval, *bucket));
    }
}

void do_backfill(Globals g, py::object start_time, py::object query_interval) {
    py::object curr_time = g["timezone"].attr("now")();
    // Epoch seconds come out the same for a naive local and for an aware current time.
    Nanoseconds now = whole_number(curr_time.attr("timestamp")()) * NS_PER_SECOND;

    refused_statements = 0;
    for (py::handle database : g["settings"].attr("INFLUX_DATABASES")) {
        py::object db_name = database[py::str("name")];
        influx::for_each_combination(database[py::str("continuous_queries")], [&](const influx::QueryCombination &c) {
            backfill_combination(g, Combination{c, db_name}, start_time, query_interval, now);
        });
    }
    if (refused_statements > 0) {
        raise(g["BadResponseException"], fill(INCOMPLETE, refused_statements));
    }
}

void main_function(Globals g) {
    py::object parser = g["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("-d", "--default-backfill-duration", py::arg("default") = "",
                                py::arg("help") = DURATION_HELP);
    parser.attr("add_argument")("-i", "--default-backfill-interval", py::arg("default") = "1w",
                                py::arg("help") = INTERVAL_HELP);
    py::object args = parser.attr("parse_args")();

    // An empty duration is no start given, as without the option.
    py::object duration = args.attr("default_backfill_duration");
    if (truthy(duration)) {
        py::object span = parse_span(g, parser, DURATION_OPTION, INVALID_DURATION, duration);
        duration = within_range(parser, DURATION_OPTION, duration, [&] {
            py::object time = g["timezone"].attr("now")() - span;
            return py::int_(time.attr("timestamp")());
        });
    }

    // The walk needs a window length: an empty interval is refused like any
    // other value that is no span (it would end the walk with a TypeError at
    // the first window), and so is a window of zero length, which never moves.
    py::object text = args.attr("default_backfill_interval");
    py::object interval = parse_span(g, parser, INTERVAL_OPTION, INVALID_INTERVAL, text);
    if (!truthy(interval)) {
        parser.attr("error")(fill(REFUSED_OPTION, INTERVAL_OPTION, ZERO_INTERVAL, text));
    }

    g["do_backfill"](duration, interval);
}

void module_body(py::module_ &m) {
    bind_import(m, "argparse");
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_import(m, "requests");
    bind_import(m, "json");
    bind_import(m, "re");
    bind_from(m, "time", "mktime");
    bind_from(m, "datetime", "datetime");
    bind_from(m, "datetime", "timedelta");
    bind_from(m, "requests.auth", "HTTPBasicAuth");

    setup_environment(m);

    bind_from(m, "django.utils", "timezone");

    influx::bind_api_url(m);
    influx::define_bad_response_exception(m);
    influx::define_query_functions(m);

    define_function(m, "check_error", body<&check_error>, {{"response"}});
    define_function(m, "get_last_time", body<&get_last_time>, {{"db_name"}});
    define_function(m, "get_earliest_time", body<&get_earliest_time>, {{"db_name"}});
    define_function(m, "do_backfill", body<&do_backfill>, {{"start_time", "query_interval"}});
    define_function(m, "main", body<&main_function>);

    if (!is_main(m)) {
        return;
    }
    Globals g = module_globals(m);
    run_main_guard(g, [g] { g["main"](); }, {{"BadResponseException", 2}});
}

}  // namespace

int main(int argc, char **argv) {
    return velmora::run_program(argc, argv, "executables.tsdbcatchup", module_body);
}
