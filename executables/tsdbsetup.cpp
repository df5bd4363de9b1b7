// tsdbsetup: provisions the metrics database from the web application's
// settings: the nginx upstream of its HTTPS front end, the administrator user,
// the configured databases with their retention policies and continuous
// queries, and the read-only graph user.
//
// Exit statuses: 0 done; 1 interrupted or an unexpected error; 2 a metrics
// database step failed (BadResponseException); 3 the proxy step failed
// (ProxyUpdateException).

#include "common/entry.h"
#include "common/environment.h"
#include "common/pyutil.h"
#include "influx/client.h"

#include <string_view>

namespace {

using namespace velmora;
namespace influx = velmora::influx;

// Path of the include file that update_proxy_host rewrites; it is exposed as a module attribute
// and read back from there at each call.
constexpr const char *INFLUX_PROXY_CONFIG = "/etc/velmora/influxdb_proxy.conf";

// The include file's one line; fields read attributes of the settings object.
constexpr std::string_view PROXY_TEMPLATE = "proxy_pass http://{settings.INFLUX_SERVER}:{settings.INFLUX_HTTP_PORT}/;\n";
// Pins the template's length, so any edit to the text fails to compile until this count is changed
// with it.
static_assert(PROXY_TEMPLATE.size() == 73);

// Begins with a newline and ends with the {default} field, so a non-default policy's statement
// ends in an empty line; the DEFAULT keyword is appended only when the policy asks for it.
constexpr std::string_view RETENTION_POLICY_CMD =
    "\n"
    "{method} RETENTION POLICY \"{policy_name}\" on \"{db_name}\"\n"
    "DURATION {duration}\n"
    "REPLICATION {replication}\n"
    "{default}";
// Length check, as for the proxy template; the same holds for the continuous query statement
// below.
static_assert(RETENTION_POLICY_CMD.size() == 113);

// The INTO target is "db"."rp"."measurement", with {interval} as the rp part, so each interval
// must also be the name of a retention policy in that database. The query's name is measurement,
// query name and interval joined by underscores, for example cpu_mean_1h.
constexpr std::string_view CONTINUOUS_QUERY_CMD =
    "\n"
    "                CREATE CONTINUOUS QUERY \"{measurement}_{name}_{interval}\" ON \"{db_name}\"\n"
    "                RESAMPLE EVERY {resample_period} FOR {sample_period}\n"
    "                BEGIN\n"
    "                    SELECT {aggregations}\n"
    "                    INTO \"{db_name}\".\"{interval}\".\"{measurement}\"\n"
    "                    FROM {measurement}\n"
    "                    GROUP BY time({interval}), *\n"
    "                END";
static_assert(CONTINUOUS_QUERY_CMD.size() == 396);

constexpr const char *ADMIN_USER_CMD = "CREATE USER \"{username}\" WITH PASSWORD '{password}' WITH ALL PRIVILEGES";
constexpr const char *CREATE_DATABASE_CMD = "CREATE DATABASE \"{db_name}\"";
constexpr const char *CREATE_USER_CMD = "CREATE USER \"{username}\" WITH PASSWORD '{password}'";
constexpr const char *SET_PASSWORD_CMD = "SET PASSWORD FOR \"{username}\" = '{password}'";
constexpr const char *GRANT_READ_CMD = "GRANT READ ON {db} TO \"{username}\"";
constexpr const char *GRANT_WRITE_CMD = "GRANT WRITE ON {db} TO \"{username}\"";
constexpr const char *SHOW_CONTINUOUS_QUERIES_CMD = "SHOW CONTINUOUS QUERIES";
constexpr const char *DROP_CONTINUOUS_QUERY_CMD = "DROP CONTINUOUS QUERY {cq_name} ON {db_name}";

// Matched as a substring of the error text in the first statement result, which switches a CREATE
// to an ALTER.
constexpr const char *RETENTION_POLICY_ALREADY_EXISTS = "retention policy already exists";

// Builds the str from the pointer plus an explicit length, because a string_view is not guaranteed
// to end in a NUL.
py::str text(std::string_view view) {
    return py::str(view.data(), view.size());
}

// template.format(**values): named placeholders filled with the values' text forms.
py::object fill(py::handle templ, const py::dict &values) {
    // Calls str.format, so a placeholder with no matching key raises KeyError, extra keys are
    // ignored, and literal braces in a template must be doubled.
    return templ.attr("format")(**values);
}
py::object fill(const char *templ, const py::dict &values) {
    return fill(py::str(templ), values);
}

// with open(path, mode) as f: body(f)
template <typename Body>
void with_open(py::handle path, const char *mode, Body body) {
    // Opens through Python's open, so failures surface as Python OSError, which the callers match
    // on.
    py::object file = py::module_::import("builtins").attr("open")(path, mode);
    try {
        body(file);
    } catch (py::error_already_set &e) {
        // The file is closed before the original error is re-raised; on success the close happens
        // after the body instead.
        influx::while_handling(e, [&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
}

// update_retention_policies needs the reply behind a result it cannot read;
// update_retention_policy hands its reply here while a caller listens.
py::object *retention_reply_sink = nullptr;

// Scoped registration: points retention_reply_sink at a caller's variable and restores the
// previous target when destroyed, including during unwinding. Copying is disabled so that only one
// object restores that pointer.
struct RetentionReplySink {
    py::object *previous;
    explicit RetentionReplySink(py::object &reply) : previous(retention_reply_sink) { retention_reply_sink = &reply; }
    ~RetentionReplySink() { retention_reply_sink = previous; }
    RetentionReplySink(const RetentionReplySink &) = delete;
    RetentionReplySink &operator=(const RetentionReplySink &) = delete;
};

void module_body(py::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "subprocess");
    bind_import(m, "sys");
    bind_import(m, "requests");
    bind_import(m, "requests.exceptions");
    bind_from(m, "requests.auth", "HTTPBasicAuth");

    setup_environment(m);

    influx::bind_api_url(m);
    m.attr("INFLUX_PROXY_CONFIG") = INFLUX_PROXY_CONFIG;
    // Exposed so that update_retention_policy reads the template through the module namespace at
    // each call.
    m.attr("RETENTION_POLICY_CMD") = text(RETENTION_POLICY_CMD);

    influx::define_bad_response_exception(m);
    define_exception(m, "ProxyUpdateException");

    // Module-level names are looked up in the module's namespace at each use.
    py::handle g = module_globals(m);

    define_function(m, "update_proxy_host", [g]() {
        // Stays None when the file does not exist yet, so the first run always counts as a change
        // and reloads nginx.
        py::object old_config = py::none();
        py::object new_config = fill(text(PROXY_TEMPLATE), py::dict(py::arg("settings") = g["settings"]));
        py::object path = g["INFLUX_PROXY_CONFIG"];

        if (truthy(g["os"].attr("path").attr("exists")(path))) {
            try {
                with_open(path, "r", [&](py::object file) { old_config = file.attr("read")(); });
            } catch (py::error_already_set &e) {
                // Only OS-level read failures become ProxyUpdateException, with the path and the
                // error text in the message; every other error propagates unchanged.
                if (!e.matches(PyExc_OSError)) {
                    throw;
                }
                influx::while_handling(e, [&] {
                    raise(g["ProxyUpdateException"], py::str("Could not get contents of {}: {}").format(path, e.value()));
                });
            }
        }

        try {
            // Written on every run, even when the text is unchanged; only the reload below depends
            // on a change.
            with_open(path, "w", [&](py::object file) { file.attr("write")(new_config); });
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
            influx::while_handling(e, [&] {
                raise(g["ProxyUpdateException"], py::str("Could not update {}: {}").format(path, e.value()));
            });
        }

        // nginx is reloaded only when the new text differs from what was on disk.
        if (differs(new_config, old_config)) {
            py::object subprocess = g["subprocess"];
            try {
                py::list command;
                for (const char *word : {"systemctl", "reload", "nginx"}) {
                    command.append(word);
                }
                // check_call raises CalledProcessError on a non-zero exit status; that is the only
                // failure turned into ProxyUpdateException. An error such as a missing systemctl
                // binary propagates as it is.
                subprocess.attr("check_call")(command);
            } catch (py::error_already_set &e) {
                if (!e.matches(subprocess.attr("CalledProcessError"))) {
                    throw;
                }
                influx::while_handling(e, [&] {
                    raise(g["ProxyUpdateException"], py::str("Could not reload nginx: {}").format(e.value()));
                });
            }
        }
    });

    influx::define_query_functions(m);

    define_function(m, "create_root_user", [g]() {
        py::object requests = g["requests"];
        py::object settings = g["settings"];
        py::object username = settings.attr("INFLUX_ADMIN_USERNAME");
        py::object password = settings.attr("INFLUX_ADMIN_PASSWORD");
        py::object query = fill(ADMIN_USER_CMD, py::dict(py::arg("username") = username, py::arg("password") = password));

        // The one request without authentication: it makes the first user.
        py::object response;
        try {
            // A transport failure (any RequestException) is sent to handle_response_error with no
            // response. An HTTP reply of any status is examined below.
            response = requests.attr("post")(g["INFLUX_API_URL"], py::arg("data") = influx::statement_form(query));
        } catch (py::error_already_set &e) {
            if (!e.matches(requests.attr("exceptions").attr("RequestException"))) {
                throw;
            }
            influx::while_handling(e, [&] { influx::handle_response_error(g, py::str("create root user"), py::none()); });
        }

        py::object status_code = response.attr("status_code");
        py::object codes = requests.attr("codes");
        // OK means the user was just created. Unauthorized is read as the user already existing,
        // since only the first user may be made without credentials; any other status is reported
        // as an error.
        if (equals(status_code, codes.attr("ok"))) {
            runtime_print(py::str("OK."));
        } else if (equals(status_code, codes.attr("unauthorized"))) {
            runtime_print(py::str("root already exists."));
        } else {
            influx::handle_response_error(g, py::str("creating root user"), response);
        }
    });

    define_function(
        m, "create_db",
        [g](py::object db_name) {
            py::object response = influx::influx_request(g, fill(CREATE_DATABASE_CMD, py::dict(py::arg("db_name") = db_name)));
            // Given the OK code and the already-exists text for this database, so that a database
            // that is already there is told apart from a real failure; only a reported error is
            // handled.
            if (influx::is_influx_error(g, response, g["requests"].attr("codes").attr("ok"),
                                        py::str("database {} exists").format(db_name))) {
                influx::handle_response_error(g, fill("creating database {db_name}", py::dict(py::arg("db_name") = db_name)),
                                              response);
            }
        },
        py::arg("db_name"), py::pos_only());

    define_function(
        m, "update_retention_policy",
        [g](py::object db_name, py::object policy, py::object method) -> py::object {
            py::object name = policy["name"];
            py::object get = policy.attr("get");
            // Missing keys default to an infinite duration, replication 1 and not default.
            // Example: {"name": "week", "duration": "7d"} on db metrics gives CREATE RETENTION
            // POLICY "week" on "metrics", DURATION 7d, REPLICATION 1, and an empty last line.
            py::object duration = get("duration", "INF");
            py::object replication = get("replication", 1);
            py::object is_default = get("default", false);
            py::object query = fill(g["RETENTION_POLICY_CMD"],
                                    py::dict(py::arg("method") = method, py::arg("policy_name") = name,
                                             py::arg("db_name") = db_name, py::arg("duration") = duration,
                                             py::arg("replication") = replication,
                                             py::arg("default") = truthy(is_default) ? "DEFAULT" : ""));
            py::object response = influx::influx_request(g, query);
            // The reply is handed over before raise_for_status and json() run, so a listening
            // caller still has it when either of them raises.
            if (retention_reply_sink != nullptr) {
                *retention_reply_sink = response;
            }
            response.attr("raise_for_status")();
            // Returns the decoded body of a successful reply; a body that is not JSON raises
            // ValueError here.
            return response.attr("json")();
        },
        py::arg("db_name"), py::arg("policy"), py::arg("method") = "CREATE");

    define_function(
        m, "update_retention_policies",
        [g](py::object db_name, py::object policies) {
            // Each policy gets its own reply variable and sink; the sink's destructor detaches it
            // at the end of the iteration, whether or not an error was raised.
            for (py::handle policy : policies) {
                runtime_print(py::str("    Updating retention policy {}.{}").format(db_name, policy["name"]));
                py::object reply = py::none();
                RetentionReplySink sink(reply);
                // Builds the task description only when an error needs it.
                auto task = [&] {
                    return fill("updating retention policy {policy_name} for db {db_name}",
                                py::dict(py::arg("policy_name") = policy["name"], py::arg("db_name") = db_name));
                };
                try {
                    py::object result = g["update_retention_policy"](db_name, policy);
                    // A reply without a results list, or with an empty one, raises KeyError or
                    // IndexError here; both are handled in the catch below.
                    py::object first = result["results"][py::int_(0)];
                    py::object error = first.attr("get")("error", "");
                    // PySequence_Contains returns -1 when the check itself fails, for example if
                    // error is not text. That case is caught by PyErr_Occurred and re-raised as a
                    // C++ exception.
                    if (PySequence_Contains(error.ptr(), py::str(RETENTION_POLICY_ALREADY_EXISTS).ptr()) == 1) {
                        // The ALTER reuses the same fields. Its JSON result is not inspected, but
                        // an HTTP failure still raises HTTPError from raise_for_status and lands
                        // in the catch.
                        g["update_retention_policy"](db_name, policy, "ALTER");
                    } else if (PyErr_Occurred()) {
                        throw py::error_already_set();
                    }
                } catch (py::error_already_set &e) {
                    if (e.matches(g["requests"].attr("exceptions").attr("HTTPError"))) {
                        // Reports the response carried by the HTTPError itself rather than the
                        // captured reply.
                        influx::while_handling(e, [&] { influx::handle_response_error(g, task(), e.value().attr("response")); });
                    }
                    if (e.matches(PyExc_IndexError) || e.matches(PyExc_KeyError) || e.matches(PyExc_ValueError)) {
                        // Not readable as a statement result: report it with the reply it came in.
                        influx::while_handling(e, [&] { influx::handle_response_error(g, task(), reply); });
                    }
                    // Any exception that passes both checks is re-raised unchanged.
                    throw;
                }
            }
        },
        py::arg("db_name"), py::arg("policies"));

    define_function(
        m, "update_continuous_queries",
        [g](py::object db_name, py::object continuous_queries) {
            // Lists the continuous queries of every database; the reply has one series per
            // database, named after that database.
            py::object cqs_request = influx::influx_request(g, py::str(SHOW_CONTINUOUS_QUERIES_CMD));
            py::list to_drop;
            try {
                py::object series = cqs_request.attr("json")()["results"][py::int_(0)]["series"];
                for (py::handle one : series) {
                    // Series belonging to other databases are skipped.
                    if (differs(one["name"], db_name)) {
                        continue;
                    }
                    // A series without a values key has no queries to drop; a failing membership
                    // check is re-raised instead of skipped.
                    if (PySequence_Contains(one.ptr(), py::str("values").ptr()) != 1) {
                        if (PyErr_Occurred()) {
                            throw py::error_already_set();
                        }
                        continue;
                    }
                    // Finds the column that holds the query names; a missing name column raises
                    // ValueError, which is handled below. Example: with columns ["name", "query"],
                    // index 0 of each row is taken.
                    py::object cq_name_index = one["columns"].attr("index")("name");
                    for (py::handle row : one["values"]) {
                        to_drop.append(row[cq_name_index]);
                    }
                }
                // The names are collected first and dropped afterwards, so the drop requests do
                // not interleave with reading the listing.
                runtime_print(fill("    Dropping old continuous queries for {db_name}", py::dict(py::arg("db_name") = db_name)));
                for (py::handle cq_name : to_drop) {
                    // The reply to a drop is not examined.
                    influx::influx_request(
                        g, fill(DROP_CONTINUOUS_QUERY_CMD, py::dict(py::arg("cq_name") = cq_name, py::arg("db_name") = db_name)));
                }
            } catch (py::error_already_set &e) {
                // Only ValueError (a body that is not JSON, or a missing name column) is reported
                // against the listing reply; KeyError and other errors propagate.
                if (!e.matches(PyExc_ValueError)) {
                    throw;
                }
                influx::while_handling(e, [&] {
                    influx::handle_response_error(
                        g, fill("removing continuous queries for db {db_name}", py::dict(py::arg("db_name") = db_name)),
                        cqs_request);
                });
            }

            // Every measurement is combined with every interval of each query definition. Example:
            // 2 measurements and 3 intervals make 6 statements.
            py::str statement_template = text(CONTINUOUS_QUERY_CMD);
            for (py::handle cq : continuous_queries) {
                py::object name = cq["name"];
                for (py::handle measurement_entry : cq["measurements"]) {
                    // Each measurement entry splits into a name and the keys used to build its
                    // SELECT list; each interval entry splits into the interval, the resample
                    // period and the sample period.
                    auto measurement_parts = influx::take_apart(measurement_entry, 2);
                    py::object &measurement = measurement_parts[0];
                    py::object &keys = measurement_parts[1];
                    for (py::handle interval_entry : cq["intervals"]) {
                        auto interval_parts = influx::take_apart(interval_entry, 3);
                        py::object &interval = interval_parts[0];
                        py::object &resample_period = interval_parts[1];
                        py::object &sample_period = interval_parts[2];

                        runtime_print(fill("    Creating {measurement}_{name}_{interval}",
                                       py::dict(py::arg("measurement") = measurement, py::arg("name") = name,
                                                py::arg("interval") = interval)));
                        py::object aggregations = influx::aggregations(cq, keys);
                        py::object query =
                            fill(statement_template,
                                 py::dict(py::arg("measurement") = measurement, py::arg("name") = name,
                                          py::arg("interval") = interval, py::arg("resample_period") = resample_period,
                                          py::arg("sample_period") = sample_period, py::arg("db_name") = db_name,
                                          py::arg("aggregations") = aggregations));
                        py::object response = influx::influx_request(g, query);
                        // Any status other than OK is reported, naming the statement by
                        // measurement, query name and interval.
                        if (differs(response.attr("status_code"), g["requests"].attr("codes").attr("ok"))) {
                            influx::handle_response_error(
                                g,
                                fill("updating continuous query {measurement}_{cq_name}_{interval} for db {db_name}",
                                     py::dict(py::arg("measurement") = measurement, py::arg("cq_name") = cq["name"],
                                              py::arg("interval") = interval, py::arg("db_name") = db_name)),
                                response);
                        }
                    }
                }
            }
        },
        py::arg("db_name"), py::arg("continuous_queries"));

    define_function(
        m, "create_user",
        [g](py::object username, py::object password, py::object read_dbs, py::object write_dbs) {
            // None defaults are replaced with fresh lists, so the grant loops see no databases
            // instead of failing on None.
            if (read_dbs.is_none()) {
                read_dbs = py::list();
            }
            if (write_dbs.is_none()) {
                write_dbs = py::list();
            }
            py::object ok = g["requests"].attr("codes").attr("ok");
            // The same dictionary fills both the CREATE and the SET PASSWORD statements.
            py::dict credentials(py::arg("username") = username, py::arg("password") = password);

            py::object response = influx::influx_request(g, fill(CREATE_USER_CMD, credentials));
            // An already-existing user is passed through to the password reset below; any other
            // error is reported.
            if (influx::is_influx_error(g, response, ok, py::str("user already exists"))) {
                influx::handle_response_error(g, py::str("creating user {}").format(username), response);
            }
            // Sets the password of a user that existed already; the reply is not examined.
            influx::influx_request(g, fill(SET_PASSWORD_CMD, credentials));

            // Sends one GRANT per database, and checks each reply against OK separately.
            auto grant = [&](const char *templ, py::handle dbs) {
                for (py::handle db : dbs) {
                    py::object reply = influx::influx_request(
                        g, fill(templ, py::dict(py::arg("db") = db, py::arg("username") = username)));
                    if (differs(reply.attr("status_code"), ok)) {
                        influx::handle_response_error(g, py::str("updating user {}").format(username), reply);
                    }
                }
            };
            grant(GRANT_READ_CMD, read_dbs);
            grant(GRANT_WRITE_CMD, write_dbs);
        },
        py::arg("username"), py::arg("password"), py::arg("read_dbs") = py::none(), py::arg("write_dbs") = py::none());

    define_function(m, "main", [g]() {
        py::object settings = g["settings"];

        runtime_print(py::str("Setting up database proxy host"));
        // Steps run in a fixed order. The root user comes before any authenticated request. Every
        // database exists before its retention policies. The policies come before the continuous
        // queries that write into interval-named policies.
        g["update_proxy_host"]();

        runtime_print(py::str("Creating root user: "), "");
        g["create_root_user"]();

        runtime_print(py::str("Creating databases."));
        // The database list is walked again for each step, so every database finishes one step
        // before any database starts the next.
        for (py::handle db : settings.attr("INFLUX_DATABASES")) {
            g["create_db"](db["name"]);
        }

        runtime_print(py::str("Updating retention policies."));
        for (py::handle db : settings.attr("INFLUX_DATABASES")) {
            py::object name = db["name"];
            g["update_retention_policies"](name, db["retention_policies"]);
        }

        runtime_print(py::str("Updating continuous queries."));
        for (py::handle db : settings.attr("INFLUX_DATABASES")) {
            py::object name = db["name"];
            g["update_continuous_queries"](name, db["continuous_queries"]);
        }

        runtime_print(py::str("Creating users."));
        py::object username = settings.attr("INFLUX_GRAPH_USERNAME");
        py::object password = settings.attr("INFLUX_GRAPH_PASSWORD");
        // The graph user gets read access on every configured database and no write access.
        py::list read_dbs;
        for (py::handle db : settings.attr("INFLUX_DATABASES")) {
            read_dbs.append(db["name"]);
        }
        g["create_user"](username, password, py::arg("read_dbs") = read_dbs);
    });

    // The functions are always defined; main runs only when is_main reports this module as the
    // program's entry point.
    if (!is_main(m)) {
        return;
    }
    run_main_guard(g, [g] { g["main"](); }, {{"BadResponseException", 2}, {"ProxyUpdateException", 3}});
}

}  // namespace

int main(int argc, char **argv) {
    // Runs module_body to fill the module named executables.tsdbsetup and returns the status
    // produced by run_program.
    return velmora::run_program(argc, argv, "executables.tsdbsetup", module_body);
}
