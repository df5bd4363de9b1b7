// tsdbsetup: provisions the metrics database from the web application's
// settings: the nginx upstream of its HTTPS front end, the administrator user,
// the configured databases with their retention policies and continuous
// queries, and the read-only graph user.
//
// Every name and password goes into a statement in InfluxQL's quoted forms
// (influx/client.h), and every statement's reply is examined: InfluxDB
// refuses many statements with status 200 and the reason in the statement's
// result, and such a refusal ends the run like an error status does.
//
// Exit statuses: 0 done; 1 interrupted or an unexpected error; 2 a metrics
// database step failed (BadResponseException); 3 the proxy step failed
// (ProxyUpdateException).

#include "entry/entry.h"
#include "entry/environment.h"
#include "influx/client.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace {

using namespace velmora;
namespace influx = velmora::influx;

constexpr const char *INFLUX_PROXY_CONFIG = "/etc/velmora/influxdb_proxy.conf";
// The proxy step's messages for an include file that it cannot read or write.
constexpr const char *CANNOT_READ_PROXY_CONFIG = "Could not get contents of {}: {}";
constexpr const char *CANNOT_WRITE_PROXY_CONFIG = "Could not update {}: {}";

// What -h or --help prints: the program takes no arguments.
constexpr const char *USAGE =
    "usage: {prog}\n"
    "\n"
    "Provisions the metrics database (InfluxDB behind the local nginx HTTPS front\n"
    "end) from the web application's settings: the nginx upstream include file\n"
    "{path} (nginx is reloaded when it changes), the\n"
    "administrator user, the configured databases with their retention policies\n"
    "and continuous queries, and the read-only graph user. Takes no arguments.\n"
    "\n"
    "exit status:\n"
    "  0  done\n"
    "  1  interrupted, or an unexpected error (error report on standard error)\n"
    "  2  a metrics database error, or an argument other than -h or --help\n"
    "  3  the include file could not be read or written, or the nginx reload failed\n";

// The include file's one line. The length checks below guard the fixed text
// of each multi-line template: nginx and InfluxDB get it byte for byte, so a
// lost blank or line break must not slip through unnoticed.
constexpr std::string_view PROXY_TEMPLATE = "proxy_pass http://{host}:{port}/;\n";
static_assert(PROXY_TEMPLATE.size() == 34);

// A module constant; the policy and database names go between its double
// quotes escaped.
constexpr std::string_view RETENTION_POLICY_CMD =
    "\n"
    "{method} RETENTION POLICY \"{policy_name}\" on \"{db_name}\"\n"
    "DURATION {duration}\n"
    "REPLICATION {replication}\n"
    "{default}";
static_assert(RETENTION_POLICY_CMD.size() == 113);

// Filled with the quoted name of the query and of the database, the
// downsample target, and the quoted measurement as source (read from the
// default retention policy of the database named after ON).
constexpr std::string_view CONTINUOUS_QUERY_CMD =
    "\n"
    "                CREATE CONTINUOUS QUERY {query_name} ON {db_name}\n"
    "                RESAMPLE EVERY {resample_period} FOR {sample_period}\n"
    "                BEGIN\n"
    "                    SELECT {aggregations}\n"
    "                    INTO {target}\n"
    "                    FROM {source}\n"
    "                    GROUP BY time({interval}), *\n"
    "                END";
static_assert(CONTINUOUS_QUERY_CMD.size() == 336);

// Names are filled in as quoted identifiers, passwords as quoted strings.
constexpr const char *ADMIN_USER_CMD = "CREATE USER {username} WITH PASSWORD {password} WITH ALL PRIVILEGES";
constexpr const char *CREATE_DATABASE_CMD = "CREATE DATABASE {db_name}";
constexpr const char *CREATE_USER_CMD = "CREATE USER {username} WITH PASSWORD {password}";
constexpr const char *SET_PASSWORD_CMD = "SET PASSWORD FOR {username} = {password}";
constexpr const char *GRANT_READ_CMD = "GRANT READ ON {db} TO {username}";
constexpr const char *GRANT_WRITE_CMD = "GRANT WRITE ON {db} TO {username}";
constexpr const char *SHOW_CONTINUOUS_QUERIES_CMD = "SHOW CONTINUOUS QUERIES";
constexpr const char *DROP_CONTINUOUS_QUERY_CMD = "DROP CONTINUOUS QUERY {cq_name} ON {db_name}";

// InfluxDB's refusals of a create statement for a policy that exists with
// other attributes: another duration, replication or shard duration; or only
// the default mark, which another policy holds.
constexpr const char *RETENTION_POLICY_ALREADY_EXISTS = "retention policy already exists";
constexpr const char *RETENTION_POLICY_CONFLICTS = "retention policy conflicts with an existing policy";
constexpr const char *USER_ALREADY_EXISTS = "user already exists";

py::str text(std::string_view view) {
    return py::str(view.data(), view.size());
}

// --- Proxy upstream ----------------------------------------------------------

// Runs `body`; an OS error that it raises, or a text that the locale's
// encoding cannot hold (an include file edited by hand with other bytes),
// becomes ProxyUpdateException `message`.format(path, error), raised while
// the error is handled: the include file could not be read or written, not
// an unexpected failure. An error that names a file names the include file,
// as the path was given, whatever link the kernel followed.
template <typename Body>
void on_proxy_file(Globals g, const char *message, py::handle path, Body body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        bool os_error = e.matches(PyExc_OSError);
        if (!os_error && !e.matches(PyExc_UnicodeError)) {
            throw;
        }
        HandlingScope handling(e);
        py::object error = e.value();
        if (os_error && !error.attr("filename").is_none()) {
            error = py::handle(PyExc_OSError)(error.attr("errno"), error.attr("strerror"), path);
        }
        raise(g["ProxyUpdateException"], fill(message, path, error));
    }
}

// Runs `body`, a clean-up after a failure: an OS error of its own is
// dropped, since the failure that brought us here is the one to report.
template <typename Body>
void ignoring_os_errors(Body body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
    }
}

// Runs `body`; when it fails, `file` is closed before the failure goes on,
// and an OS error of the close is dropped.
template <typename Body>
void closing_on_error(py::handle file, Body body) {
    try {
        body();
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        ignoring_os_errors([&] { file.attr("close")(); });
        throw;
    }
}

// The upstream host as a URL needs it: an IPv6 address literal in brackets
// (nginx reads "http://::1:8086/" as no valid address); host names and IPv4
// addresses as they are. An address literal is ASCII; any other text goes on
// as it is, to be refused, if at all, by the encoding of the include file.
py::str upstream_host(py::handle server) {
    py::str host = fill("{}", server);
    if (!truthy(host.attr("isascii")())) {
        return host;
    }
    std::string literal = host.cast<std::string>();
    in6_addr address{};
    if (inet_pton(AF_INET6, literal.c_str(), &address) == 1) {
        return py::str("[" + literal + "]");
    }
    return host;
}

py::object proxy_config(Globals g) {
    py::object settings = g["settings"];
    py::object host = upstream_host(settings.attr("INFLUX_SERVER"));
    return fill(text(PROXY_TEMPLATE),
                py::dict(py::arg("host") = host, py::arg("port") = settings.attr("INFLUX_HTTP_PORT")));
}

// The include file as the run finds it: its bytes, and its text as text mode
// reads it (the locale's encoding, every line end read as a line feed); both
// None when there is no file.
struct FoundConfig {
    py::object bytes = py::none();
    py::object text = py::none();
};

// `raw` as open(path, "r").read() gives a file's bytes: the same decoder, the
// same line ends.
py::object decoded(py::handle raw) {
    py::module_ io = py::module_::import("io");
    return io.attr("TextIOWrapper")(io.attr("BytesIO")(raw)).attr("read")();
}

// The bytes that open(path, "w").write(text) puts in a file.
py::object encoded(py::handle text) {
    py::module_ io = py::module_::import("io");
    py::object buffer = io.attr("BytesIO")();
    py::object writer = io.attr("TextIOWrapper")(buffer);
    writer.attr("write")(text);
    writer.attr("flush")();
    writer.attr("detach")();
    return buffer.attr("getvalue")();
}

// The include file opened with `flags` as a file object of `mode` that owns
// the descriptor. The path is resolved by the kernel alone: a chain of links
// that it cannot follow is its error. O_NONBLOCK: opening a FIFO waits for no
// peer.
py::object open_proxy_file(Globals g, py::handle path, int flags, const char *mode) {
    py::object os = g["os"];
    py::object fd = os.attr("open")(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    try {
        return g["open"](fd, mode);
    } catch (py::error_already_set &e) {
        // A directory opened for reading: the file object refuses it, and
        // leaves the descriptor to us.
        HandlingScope handling(e);
        ignoring_os_errors([&] { os.attr("close")(fd); });
        throw;
    }
}

// Whether the open include file `file` is a character device (a site's link
// to /dev/null), which is written as any program writes to it; otherwise it
// is a regular file. Anything else is refused with an OS error before a byte
// moves: a FIFO, whose reader or writer would wait for a peer that may never
// come. (A directory never gets here: the kernel refuses to open it for
// writing, the file object to read it.) From here on the descriptor blocks
// again, as any reader's or writer's does.
bool is_device(Globals g, py::handle file) {
    py::object os = g["os"];
    py::object fd = file.attr("fileno")();
    mode_t mode = os.attr("fstat")(fd).attr("st_mode").cast<mode_t>();
    if (!S_ISREG(mode) && !S_ISCHR(mode)) {
        raise(PyExc_OSError, py::str("neither a regular file nor a character device"));
    }
    os.attr("set_blocking")(fd, true);
    return S_ISCHR(mode);
}

// Whether the OS error `e` says that there is no file at the path: none by
// that name, or a component of the path that is no directory.
bool no_file(const py::error_already_set &e) {
    return e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError);
}

// The include file as the run finds it. A device is read no further than one
// byte past `data`, the new bytes, which is enough to tell them apart:
// /dev/zero has no end.
FoundConfig read_proxy_config(Globals g, py::handle path, py::handle data) {
    FoundConfig found;
    on_proxy_file(g, CANNOT_READ_PROXY_CONFIG, path, [&] {
        py::object file;
        try {
            file = open_proxy_file(g, path, O_RDONLY, "rb");
        } catch (py::error_already_set &e) {
            if (!no_file(e)) {
                throw;
            }
            return;
        }
        with_file(file, [&] {
            py::object read = file.attr("read");
            found.bytes = is_device(g, file) ? read(py::len(data) + 1) : read();
        });
        found.text = decoded(found.bytes);
    });
    return found;
}

// `bytes`, or no bytes for None.
py::object or_empty(py::handle bytes) {
    return bytes.is_none() ? py::bytes("") : py::reinterpret_borrow<py::object>(bytes);
}

// The include file open for its update.
struct ProxyFile {
    py::object file;      // owns the descriptor
    bool made = false;    // this run created it
    bool device = false;  // a character device, written as a stream
};

// The include file opened for writing. Where the run found no file, it is
// made exclusively, so that a failed write can remove exactly the file that
// it made; a link whose end does not exist yet is then no file of ours, and
// is written through as open() does. The mode of a file made here is
// open()'s: the umask's, or the directory's default ACL's.
ProxyFile open_for_writing(Globals g, py::handle path, bool found) {
    ProxyFile opened;
    on_proxy_file(g, CANNOT_WRITE_PROXY_CONFIG, path, [&] {
        if (!found) {
            try {
                opened.file = open_proxy_file(g, path, O_WRONLY | O_CREAT | O_EXCL, "wb");
                opened.made = true;
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_FileExistsError)) {
                    throw;
                }
            }
        }
        if (!opened.made) {
            opened.file = open_proxy_file(g, path, O_WRONLY | O_CREAT, "wb");
        }
        closing_on_error(opened.file, [&] { opened.device = is_device(g, opened.file); });
    });
    return opened;
}

// Writes all of `bytes` into the open file `fd` from `offset` on.
void pwrite_all(py::handle os, py::handle fd, py::handle bytes, py::ssize_t offset) {
    py::ssize_t length = py::len(bytes);
    for (py::ssize_t done = 0; done < length;) {
        done += os.attr("pwrite")(fd, bytes[py::slice(done, length, 1)], offset + done).cast<py::ssize_t>();
    }
}

// Line feeds, `count` of them.
py::bytes line_feeds(py::ssize_t count) {
    return py::bytes(std::string(count, '\n'));
}

// The first half of an update in place: one write from the file's start of
// `data` followed by line feeds, over the rest of the old length and at least
// one past `data`; flushed. nginx reads the file as `data` alone, but its
// bytes are not `data`'s: a run that ends before the cut (cut_to) leaves the
// next run a difference to write and a reload to do. A file shorter than
// that first grows with line feeds after its old bytes, which nginx reads as
// the old text: the write then never makes the file longer, so no write cut
// short (a file size limit, a full disk) can leave it holding `data` alone.
// The file keeps its inode, and with it its links, the mounts of it or into
// it, owner, mode, attributes and flags.
void cover(py::handle os, py::handle fd, py::handle data) {
    py::ssize_t size = py::len(data);
    py::ssize_t old_size = os.attr("fstat")(fd).attr("st_size").cast<py::ssize_t>();
    if (old_size <= size) {
        pwrite_all(os, fd, line_feeds(size + 1 - old_size), old_size);
    }
    pwrite_all(os, fd, data + line_feeds(std::max<py::ssize_t>(old_size - size, 1)), 0);
    os.attr("fsync")(fd);
}

// The second half: the line feeds cut off, so that the file holds `data`
// alone; flushed.
void cut_to(py::handle os, py::handle fd, py::handle data) {
    os.attr("ftruncate")(fd, py::len(data));
    os.attr("fsync")(fd);
}

// Writes `bytes` to a device as any program writes to one; flushed, so that
// its error is the write's.
void write_stream(py::handle file, py::handle bytes) {
    file.attr("write")(bytes);
    file.attr("flush")();
}

// Puts the bytes `old` back in the include file, both halves; no bytes for
// None. At every moment of it the file holds a cover's line feeds, or the old
// bytes, never the new bytes alone: a put-back that fails or is cut short
// leaves the next run a difference to write.
void put_back(Globals g, const ProxyFile &opened, py::handle old) {
    py::object bytes = or_empty(old);
    if (opened.device) {
        write_stream(opened.file, bytes);
        return;
    }
    py::object os = g["os"];
    py::object fd = opened.file.attr("fileno")();
    cover(os, fd, bytes);
    cut_to(os, fd, bytes);
}

// Writes `data` (bytes) to the include file: a device as a stream; a regular
// file its first half, the cover. A cover that fails part way (a full disk, a
// file size limit) puts the old bytes `old` back, or removes the file that
// the run made, as far as the system lets it: the include file is never left
// empty or cut short by a failure that the run sees, and that failure is the
// one reported. A file made through a link is put back empty.
void write_proxy_config(Globals g, py::handle path, const ProxyFile &opened, py::handle data, py::handle old) {
    on_proxy_file(g, CANNOT_WRITE_PROXY_CONFIG, path, [&] {
        if (opened.device) {
            write_stream(opened.file, data);
            return;
        }
        py::object os = g["os"];
        try {
            cover(os, opened.file.attr("fileno")(), data);
        } catch (py::error_already_set &e) {
            HandlingScope handling(e);
            ignoring_os_errors([&] {
                if (opened.made) {
                    os.attr("unlink")(path);
                } else {
                    put_back(g, opened, old);
                }
            });
            throw;
        }
    });
}

// The second half of the write, once nginx has loaded the text or no reload
// is due. A cut that fails is the include file's write failure; nginx serves
// the new text already, and the next run, finding the line feeds, writes,
// reloads and cuts again.
void finish_proxy_config(Globals g, py::handle path, const ProxyFile &opened, py::handle data) {
    on_proxy_file(g, CANNOT_WRITE_PROXY_CONFIG, path, [&] {
        if (!opened.device) {
            cut_to(g["os"], opened.file.attr("fileno")(), data);
        }
        opened.file.attr("close")();
    });
}

// systemctl reload nginx. When the reload fails, nginx still serves the old
// text (and may refuse the new one at its next start): the include file goes
// back as the run found it, or empty where there was none, so that the next
// run with the same settings sees the change again and reloads again. Not no
// file: nginx's configuration names the file, and with it missing nginx
// could not start, so no later run could ever reload it. A put-back that
// fails is reported as the include file's write failure.
void reload_nginx(Globals g, py::handle path, const ProxyFile &opened, py::handle old_bytes) {
    py::object subprocess = g["subprocess"];
    try {
        py::list command;
        for (const char *word : {"systemctl", "reload", "nginx"}) {
            command.append(word);
        }
        subprocess.attr("check_call")(command);
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        on_proxy_file(g, CANNOT_WRITE_PROXY_CONFIG, path, [&] { put_back(g, opened, old_bytes); });
        if (!e.matches(subprocess.attr("CalledProcessError"))) {
            throw;
        }
        raise(g["ProxyUpdateException"], fill("Could not reload nginx: {}", e.value()));
    }
}

// Writes the upstream line and reloads nginx when its text changed. The
// line's bytes go in before the reload and the line feeds after them come
// off only once it has succeeded: at every moment at which the run can end,
// either nginx has loaded the file's text, or the file differs from what the
// next run writes, and that run writes and reloads again. A file that holds
// the line's bytes already is left alone: a run with nothing to change
// writes nothing, so a full disk, a read-only directory or a file size limit
// cannot fail it. One that differs only in its line ends is written anew,
// without a reload.
void update_proxy_host(Globals g) {
    py::object new_config = proxy_config(g);
    py::object path = g["INFLUX_PROXY_CONFIG"];
    py::object data;
    on_proxy_file(g, CANNOT_WRITE_PROXY_CONFIG, path, [&] { data = encoded(new_config); });
    FoundConfig found = read_proxy_config(g, path, data);
    if (equals(data, found.bytes)) {
        return;
    }
    ProxyFile opened = open_for_writing(g, path, !found.bytes.is_none());
    closing_on_error(opened.file, [&] {
        write_proxy_config(g, path, opened, data, found.bytes);
        if (differs(new_config, found.text)) {
            reload_nginx(g, path, opened, found.bytes);
        }
        finish_proxy_config(g, path, opened, data);
    });
}

// --- Judging replies ---------------------------------------------------------

// A create statement that may find its object there already: done when
// is_influx_error accepts the reply and, for status 200, its statement result
// carries no error or the tolerated one (InfluxDB answers a CREATE USER for an
// existing user with 200 and "user already exists" there).
void check_created(Globals g, py::handle task, py::handle response, py::handle tolerated) {
    if (influx::is_influx_error(g, response, influx::status_ok(g), tolerated)) {
        influx::handle_response_error(g, task, response);
    }
    if (equals(response.attr("status_code"), influx::status_ok(g))) {
        influx::check_statement(g, task, response, tolerated);
    }
}

// Sends every other statement: done with status 200 and no statement error.
void send_checked(Globals g, py::handle task, py::handle query) {
    influx::check_statement(g, task, influx::request_ok(g, task, query));
}

// --- Administrator, databases, users -----------------------------------------

// The one request without authentication: it makes the first user. A
// transport failure is reported as "No response from server".
py::object send_unauthenticated(Globals g, py::handle query) {
    py::object requests = g["requests"];
    try {
        return requests.attr("post")(g["INFLUX_API_URL"], py::arg("data") = influx::statement_form(query));
    } catch (py::error_already_set &e) {
        if (!e.matches(requests.attr("exceptions").attr("RequestException"))) {
            throw;
        }
        HandlingScope handling(e);
        influx::handle_response_error(g, py::str("create root user"), py::none());
        throw;
    }
}

void create_root_user(Globals g) {
    py::object settings = g["settings"];
    py::object username = influx::quoted_identifier(settings.attr("INFLUX_ADMIN_USERNAME"));
    py::object password = influx::quoted_string(settings.attr("INFLUX_ADMIN_PASSWORD"));
    py::object response = send_unauthenticated(
        g, fill(ADMIN_USER_CMD, py::dict(py::arg("username") = username, py::arg("password") = password)));

    py::str task("creating root user");
    py::object status_code = response.attr("status_code");
    if (equals(status_code, influx::status_ok(g))) {
        // Where InfluxDB lets this request through although the administrator
        // exists (no authentication configured), it refuses the statement so.
        py::object error = influx::reply_statement_error(g, task, response);
        if (error.is_none()) {
            runtime_print(g, py::str("OK."));
        } else if (equals(error, py::str(USER_ALREADY_EXISTS))) {
            runtime_print(g, py::str("root already exists."));
        } else {
            influx::report_failure(g, task, response, error);
        }
    } else if (equals(status_code, g["requests"].attr("codes").attr("unauthorized"))) {
        runtime_print(g, py::str("root already exists."));
    } else {
        influx::handle_response_error(g, task, response);
    }
}

void create_db(Globals g, py::handle db_name) {
    py::object response = influx::influx_request(
        g, fill(CREATE_DATABASE_CMD, py::dict(py::arg("db_name") = influx::quoted_identifier(db_name))));
    check_created(g, fill("creating database {db_name}", py::dict(py::arg("db_name") = db_name)), response,
                  fill("database {} exists", db_name));
}

// One grant statement per database, in order.
void grant(Globals g, const char *templ, py::handle dbs, py::handle username, py::handle task) {
    for (py::handle db : dbs) {
        py::dict values(py::arg("db") = influx::quoted_identifier(db), py::arg("username") = username);
        send_checked(g, task, fill(templ, values));
    }
}

void create_user(Globals g, py::handle username, py::handle password, py::object read_dbs, py::object write_dbs) {
    if (read_dbs.is_none()) {
        read_dbs = py::list();
    }
    if (write_dbs.is_none()) {
        write_dbs = py::list();
    }
    py::object quoted_name = influx::quoted_identifier(username);
    py::dict credentials(py::arg("username") = quoted_name, py::arg("password") = influx::quoted_string(password));

    check_created(g, fill("creating user {}", username),
                  influx::influx_request(g, fill(CREATE_USER_CMD, credentials)), py::str(USER_ALREADY_EXISTS));
    py::object task = fill("updating user {}", username);
    // Sets the password of a user that existed already too.
    send_checked(g, task, fill(SET_PASSWORD_CMD, credentials));
    grant(g, GRANT_READ_CMD, read_dbs, quoted_name, task);
    grant(g, GRANT_WRITE_CMD, write_dbs, quoted_name, task);
}

// --- Retention policies ------------------------------------------------------

// What a failed statement for one retention policy reports.
py::object retention_policy_task(py::handle db_name, py::handle policy_name) {
    return fill("updating retention policy {policy_name} for db {db_name}",
                py::dict(py::arg("policy_name") = policy_name, py::arg("db_name") = db_name));
}

// Fills RETENTION_POLICY_CMD for one policy and sends it; an error status
// raises requests' HTTPError, which carries the reply.
py::object send_retention_policy(Globals g, py::handle task, py::handle db_name, py::handle policy,
                                 py::handle method) {
    py::object name = policy["name"];
    py::object get = policy.attr("get");
    py::object duration = get("duration", "INF");
    py::object replication = get("replication", 1);
    py::object is_default = get("default", false);
    py::object query =
        fill(g["RETENTION_POLICY_CMD"],
             py::dict(py::arg("method") = method, py::arg("policy_name") = influx::escaped_identifier(name),
                      py::arg("db_name") = influx::escaped_identifier(db_name), py::arg("duration") = duration,
                      py::arg("replication") = replication, py::arg("default") = truthy(is_default) ? "DEFAULT" : ""));
    py::object response = influx::request_reply(g, task, query);
    response.attr("raise_for_status")();
    return response;
}

py::object update_retention_policy(Globals g, py::handle db_name, py::handle policy, py::handle method) {
    py::object task = retention_policy_task(db_name, policy["name"]);
    return send_retention_policy(g, task, db_name, policy, method).attr("json")();
}

// A reply to a policy statement and the error text of its statement result
// (None when the statement was done).
struct PolicyReply {
    py::object reply;
    py::object error;
};

// Sends one policy statement. A reply with an error status, or one that is
// not readable as a statement result, ends the run with `task`.
PolicyReply send_policy_statement(Globals g, py::handle task, py::handle db_name, py::handle policy,
                                  const char *method) {
    py::object reply;
    try {
        reply = send_retention_policy(g, task, db_name, policy, py::str(method));
    } catch (py::error_already_set &e) {
        if (e.matches(g["requests"].attr("exceptions").attr("HTTPError"))) {
            HandlingScope handling(e);
            influx::handle_response_error(g, task, e.value().attr("response"));
        }
        throw;
    }
    return {reply, influx::reply_statement_error(g, task, reply)};
}

// Whether a create statement's error says that the policy exists with other
// attributes, which an alter statement sets.
bool exists_otherwise(py::handle error) {
    if (error.is_none()) {
        return false;
    }
    return contains(error, py::str(RETENTION_POLICY_ALREADY_EXISTS)) ||
           contains(error, py::str(RETENTION_POLICY_CONFLICTS));
}

void update_one_retention_policy(Globals g, py::handle db_name, py::handle policy) {
    runtime_print(g, fill("    Updating retention policy {}.{}", db_name, policy["name"]));
    py::object task = retention_policy_task(db_name, policy["name"]);
    PolicyReply done = send_policy_statement(g, task, db_name, policy, "CREATE");
    if (exists_otherwise(done.error)) {
        // Set the configured attributes on the policy that is there.
        done = send_policy_statement(g, task, db_name, policy, "ALTER");
    }
    if (!done.error.is_none()) {
        influx::report_failure(g, task, done.reply, done.error);
    }
}

void update_retention_policies(Globals g, py::handle db_name, py::handle policies) {
    for (py::handle policy : policies) {
        update_one_retention_policy(g, db_name, policy);
    }
}

// --- Continuous queries ------------------------------------------------------

// The names in the listing's series for `db_name`, in the listing's order.
py::list listed_continuous_queries(Globals g, py::handle db_name, py::handle task) {
    py::object listing = influx::request_reply(g, task, py::str(SHOW_CONTINUOUS_QUERIES_CMD));
    py::list names;
    try {
        py::object body = listing.attr("json")();
        py::object error = influx::statement_error(body);
        if (!error.is_none()) {
            influx::report_failure(g, task, listing, error);
        }
        for (py::handle series : body["results"][py::int_(0)]["series"]) {
            if (differs(series["name"], db_name) || !contains(series, py::str("values"))) {
                continue;
            }
            py::object cq_name_index = series["columns"].attr("index")("name");
            for (py::handle row : series["values"]) {
                names.append(row[cq_name_index]);
            }
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        HandlingScope handling(e);
        influx::handle_response_error(g, task, listing);
    }
    return names;
}

void drop_continuous_queries(Globals g, py::handle db_name, py::handle names, py::handle task) {
    runtime_print(g, fill("    Dropping old continuous queries for {db_name}", py::dict(py::arg("db_name") = db_name)));
    for (py::handle name : names) {
        py::dict values(py::arg("cq_name") = influx::quoted_identifier(name),
                        py::arg("db_name") = influx::quoted_identifier(db_name));
        send_checked(g, task, fill(DROP_CONTINUOUS_QUERY_CMD, values));
    }
}

// The continuous query of one combination.
void create_continuous_query(Globals g, py::handle db_name, const influx::QueryCombination &c) {
    py::object query_name = influx::continuous_query_name(c.measurement, c.name, c.interval);
    runtime_print(g, fill("    Creating {}", query_name));

    py::object aggregations = influx::aggregations(c.continuous_query, c.keys);
    py::object query =
        fill(text(CONTINUOUS_QUERY_CMD),
             py::dict(py::arg("query_name") = influx::quoted_identifier(query_name),
                      py::arg("db_name") = influx::quoted_identifier(db_name),
                      py::arg("resample_period") = c.resample_period, py::arg("sample_period") = c.sample_period,
                      py::arg("aggregations") = aggregations,
                      py::arg("target") = influx::downsample_target(db_name, c.interval, c.measurement),
                      py::arg("source") = influx::quoted_identifier(c.measurement), py::arg("interval") = c.interval));
    send_checked(g, fill("updating continuous query {} for db {}", query_name, db_name), query);
}

// Replaces the database's continuous queries by the configured set.
void update_continuous_queries(Globals g, py::handle db_name, py::handle continuous_queries) {
    py::object task = fill("removing continuous queries for db {db_name}", py::dict(py::arg("db_name") = db_name));
    py::list names = listed_continuous_queries(g, db_name, task);
    drop_continuous_queries(g, db_name, names, task);
    influx::for_each_combination(continuous_queries,
                                 [&](const influx::QueryCombination &c) { create_continuous_query(g, db_name, c); });
}

// --- The run -----------------------------------------------------------------

// The program takes no arguments. -h or --help anywhere: a site
// administrator asking what the program does. Anything else is refused, not
// ignored: an option that the program does not know (--dry-run) must not
// turn into a real provisioning run.
enum class CommandLine { run, help, refused };

CommandLine read_command_line(py::handle arguments) {
    for (py::handle arg : arguments) {
        if (equals(arg, py::str("-h")) || equals(arg, py::str("--help"))) {
            return CommandLine::help;
        }
    }
    return py::len(arguments) == 0 ? CommandLine::run : CommandLine::refused;
}

py::object program_name(Globals g) {
    return g["os"].attr("path").attr("basename")(g["sys"].attr("argv")[py::int_(0)]);
}

void print_usage(Globals g) {
    runtime_print(g, fill(USAGE, py::dict(py::arg("prog") = program_name(g), py::arg("path") = g["INFLUX_PROXY_CONFIG"])),
                  "");
}

// A usage error as the runtime's argument parser reports one: on standard
// error (where there is one), status 2.
[[noreturn]] void refuse_arguments(Globals g, py::handle arguments) {
    py::object program = program_name(g);
    py::object message = fill("usage: {0}\n{0}: error: unrecognized arguments: {1}\n", program,
                              py::str(" ").attr("join")(arguments));
    py::object stderr_ = g["sys"].attr("stderr");
    if (!stderr_.is_none()) {
        stderr_.attr("write")(message);
    }
    sys_exit(g, 2);
}

// Reads `settings` from the module at each use, as a function body does.
void main_function(Globals g) {
    py::object arguments = steal(PySequence_GetSlice(g["sys"].attr("argv").ptr(), 1, PY_SSIZE_T_MAX));
    switch (read_command_line(arguments)) {
    case CommandLine::help:
        print_usage(g);
        return;
    case CommandLine::refused:
        refuse_arguments(g, arguments);
    case CommandLine::run:
        break;
    }
    runtime_print(g, py::str("Setting up database proxy host"));
    g["update_proxy_host"]();

    runtime_print(g, py::str("Creating root user: "), "");
    g["create_root_user"]();

    runtime_print(g, py::str("Creating databases."));
    for (py::handle db : g["settings"].attr("INFLUX_DATABASES")) {
        g["create_db"](db["name"]);
    }

    runtime_print(g, py::str("Updating retention policies."));
    for (py::handle db : g["settings"].attr("INFLUX_DATABASES")) {
        py::object name = db["name"];
        g["update_retention_policies"](name, db["retention_policies"]);
    }

    runtime_print(g, py::str("Updating continuous queries."));
    for (py::handle db : g["settings"].attr("INFLUX_DATABASES")) {
        py::object name = db["name"];
        g["update_continuous_queries"](name, db["continuous_queries"]);
    }

    runtime_print(g, py::str("Creating users."));
    py::object username = g["settings"].attr("INFLUX_GRAPH_USERNAME");
    py::object password = g["settings"].attr("INFLUX_GRAPH_PASSWORD");
    py::list read_dbs;
    for (py::handle db : g["settings"].attr("INFLUX_DATABASES")) {
        read_dbs.append(db["name"]);
    }
    g["create_user"](username, password, py::arg("read_dbs") = read_dbs);
}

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
    m.attr("RETENTION_POLICY_CMD") = text(RETENTION_POLICY_CMD);

    influx::define_bad_response_exception(m);
    define_exception(m, "ProxyUpdateException");

    define_function(m, "update_proxy_host", body<&update_proxy_host>);
    influx::define_query_functions(m);
    define_function(m, "create_root_user", body<&create_root_user>);
    define_function(m, "create_db", body<&create_db>, {{"db_name"}, 1});
    define_function(m, "update_retention_policy", body<&update_retention_policy>,
                    {{"db_name", "policy", "method"}, 0, {py::str("CREATE")}});
    define_function(m, "update_retention_policies", body<&update_retention_policies>, {{"db_name", "policies"}});
    define_function(m, "update_continuous_queries", body<&update_continuous_queries>,
                    {{"db_name", "continuous_queries"}});
    define_function(m, "create_user", body<&create_user>,
                    {{"username", "password", "read_dbs", "write_dbs"}, 0, {py::none(), py::none()}});
    define_function(m, "main", body<&main_function>);

    if (!is_main(m)) {
        return;
    }
    Globals g = module_globals(m);
    run_main_guard(g, [g] { g["main"](); }, {{"BadResponseException", 2}, {"ProxyUpdateException", 3}});
}

}  // namespace

int main(int argc, char **argv) {
    return velmora::run_program(argc, argv, "executables.tsdbsetup", module_body);
}
