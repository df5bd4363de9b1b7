// tunnelgate: the management-VPN event service. The VPN server's client
// connect and disconnect scripts send one JSON request per connection on a
// UNIX-domain socket; each event is recorded in the web application's
// PostgreSQL database and answered with one JSON object.
//
// Runs on the runtime's asyncio loop; the coroutines are C++20 coroutines
// (coro/) that the loop drives like its own.

#include "coro/coro.h"
#include "entry/entry.h"
#include "entry/environment.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <sys/resource.h>

#include <optional>
#include <string>

namespace {

using namespace velmora;
using coro::AsyncContext;
using coro::Coroutine;
using coro::coroutine_body;

constexpr const char *MODULE_DOC = "\nHandle OpenVPN authentication for ostrel nodes\n";
constexpr const char *DESCRIPTION = "Handle OpenVPN authentication for ostrel nodes";
constexpr const char *SOCKET_PATH = "/run/velmora/mgmtvpn-event.sock";
constexpr int SOCKET_MODE = 0666;

// How long a connection may stay silent before its request arrives. The VPN
// server's scripts write their request at once; the socket is open to every
// local user, and a client that sends nothing must not hold a task and a
// descriptor for ever (enough of them would lock every VPN login out).
constexpr int READ_TIMEOUT = 5;  // seconds

// The error handler of the log stream, registered under this name.
constexpr const char *LOG_STREAM_ERRORS = "tunnelgate.backslashreplace";

// asyncio's report of an accept refused for want of descriptors.
constexpr const char *ACCEPT_STARVED = "socket.accept() out of system resource";

constexpr const char *EVENT_MANAGER_DOC =
    "Serve the management VPN's client connect and disconnect events.\n"
    "\n"
    "Each connection on the UNIX socket carries one JSON request and gets one\n"
    "JSON reply, then the service closes it. A request names the event and the\n"
    "node:\n"
    "\n"
    "    {\"event\": \"connect\", \"id\": 12, \"client_addr\": \"198.51.100.7\"}\n"
    "    {\"event\": \"disconnect\", \"id\": 12}\n"
    "\n"
    "where id is the node id (an integer) from the VPN client certificate's\n"
    "common name. A connect is answered with the node's tunnel addressing:\n"
    "local_ipv4, remote_ipv4, network_ipv4, netmask_ipv4, local_ipv6 and\n"
    "network_ipv6; a disconnect with an empty object; a refused or failed\n"
    "request with {\"error\": <text>}.\n";

constexpr const char *NODE_LOOKUP_SQL = "SELECT node_status_id, openvpn_ip, openvpn_ipv6 FROM velnode_node WHERE id = %s";

constexpr const char *CONNECT_SQL =
    "\n"
    "                    UPDATE velnode_nodestatus SET\n"
    "                        openvpn_connected = true,\n"
    "                        openvpn_client_connected = NOW(),\n"
    "                        openvpn_client_addr = %s\n"
    "                    WHERE id = %s\n"
    "                    ";

constexpr const char *DISCONNECT_SQL =
    "\n"
    "                    UPDATE velnode_nodestatus SET\n"
    "                        openvpn_connected = false,\n"
    "                        openvpn_client_disconnected = NOW()\n"
    "                    WHERE id = (\n"
    "                        SELECT node_status_id\n"
    "                        FROM velnode_node\n"
    "                        WHERE ID = %s\n"
    "                    )\n"
    "                    ";

// Names and texts of the hot path, made once, after the runtime started.
struct Texts {
    py::handle json, asyncio, wait_for, logger, event_error, json_loads, json_dumps;
    py::handle event, connect, disconnect, client_addr, id, error;
    py::handle node_lookup_sql, connect_sql, disconnect_sql;
};
const Texts *texts = nullptr;

void make_texts() {
    static Texts made{
        interned("json"),       interned("asyncio"),     interned("wait_for"), interned("logger"),
        interned("EventError"), interned("loads"),       interned("dumps"),    interned("event"),
        interned("connect"),    interned("disconnect"),  interned("client_addr"), interned("id"),
        interned("error"),      interned(NODE_LOOKUP_SQL), interned(CONNECT_SQL), interned(DISCONNECT_SQL),
    };
    texts = &made;
}

[[noreturn]] void raise_event_error(Globals g, py::handle message) {
    raise(g[texts->event_error], message);
}

// ---------------------------------------------------------------- EventManager

// While the process is out of descriptors, asyncio reports every refused
// accept with a traceback, up to a hundred per pass of the loop and many
// passes a second. One log line per shortage is enough: it is set when the
// first refusal is reported, and over once a connection is accepted again.
bool accept_starved = false;

// The event loop's exception handler: the shortage as one line, every other
// report as the loop's default handler writes it.
void report_loop_exception(Globals g, py::object loop, py::object context) {
    if (!equals(context.attr("get")("message"), py::str(ACCEPT_STARVED))) {
        loop.attr("default_exception_handler")(context);
    } else if (!accept_starved) {
        accept_starved = true;
        g[texts->logger].attr("error")("Out of file descriptors: new connections wait until some close");
    }
}

py::dict error_reply(py::handle text) {
    py::dict reply;
    reply[texts->error] = text;
    return reply;
}

// The reply to a request that failed with `failure`, and its log line, as
// the request's `except` clauses make them. A cancelled or closed task has no
// reply: its connection is closed and the failure raised again.
py::dict failure_reply(Globals g, const PyError &failure, py::handle data, py::handle writer) {
    HandlingScope handling(failure);
    py::object logger = g[texts->logger];
    if (failure.matches(g[texts->event_error])) {
        logger.attr("error")(fill("Request failed: {}", failure.value()));
        return error_reply(fill("{}", failure.value()));
    }
    if (failure.matches(PyExc_ValueError)) {
        logger.attr("error")("Request is not valid JSON");
        return error_reply(py::str("Request is not valid JSON"));
    }
    if (failure.matches(PyExc_Exception)) {
        // Nothing was read when the read itself failed: the line shows None.
        py::handle shown = data ? data : py::none();
        logger.attr("exception")(fill("Caught exception handling request: \"{}\"", shown));
        return error_reply(py::str("Internal error"));
    }
    try {
        writer.attr("close")();
    } catch (py::error_already_set &) {
    }
    failure.raise();
}

// EventManager.handle_request(self, reader, writer): one request, one reply.
Coroutine handle_request(Globals g, py::object self, py::object reader, py::object writer) {
    accept_starved = false;  // this connection was accepted
    py::object data;
    py::object response;
    std::optional<PyError> failure;
    try {
        data = co_await g[texts->asyncio].attr(texts->wait_for)(reader.attr("read")(1024), READ_TIMEOUT);
        py::object request = g[texts->json].attr(texts->json_loads)(data);
        if (!contains(request, texts->event)) {
            raise_event_error(g, py::str("Invalid event data: missing \"event\""));
        }
        py::object event = request[texts->event];
        if (equals(event, texts->connect)) {
            response = co_await self.attr("handle_connect")(request);
        } else if (equals(event, texts->disconnect)) {
            response = co_await self.attr("handle_disconnect")(request);
        } else {
            raise_event_error(g, fill("Unknown event \"{}\"", event));
        }
    } catch (...) {
        failure = PyError::current();
    }
    if (failure && !data && failure->matches(PyExc_TimeoutError)) {
        // No request in time: the connection is closed without a reply, and
        // nothing reaches the database.
        g[texts->logger].attr("error")("No request within " + std::to_string(READ_TIMEOUT) +
                                       " seconds: connection closed");
        writer.attr("close")();
        co_await writer.attr("wait_closed")();
        co_return py::none();
    }
    if (failure) {
        response = failure_reply(g, *failure, data, writer);
    }
    py::object payload = g[texts->json].attr(texts->json_dumps)(response).attr("encode")();
    writer.attr("write")(payload);
    co_await writer.attr("drain")();
    writer.attr("close")();
    co_await writer.attr("wait_closed")();
    co_return py::none();
}

// The connect reply: the node's tunnel addresses and the VPN's networks.
py::dict tunnel_addressing(py::handle self, py::handle openvpn_ip, py::handle openvpn_ipv6) {
    py::object ipv4_network = self.attr("ipv4_network");
    py::dict reply;
    reply["local_ipv4"] = py::str(openvpn_ip);
    reply["remote_ipv4"] = py::str(ipv4_network[py::int_(1)]);
    reply["network_ipv4"] = py::str(ipv4_network.attr("network_address"));
    reply["netmask_ipv4"] = py::str(ipv4_network.attr("netmask"));
    reply["local_ipv6"] = py::str(openvpn_ipv6);
    reply["network_ipv6"] = py::str(self.attr("ipv6_network"));
    return reply;
}

enum class Event { connect, disconnect };

// The database work of one event: inside a pooled connection and a cursor on
// it, connect looks the node up, marks its status row connected and builds
// the node's tunnel addressing; disconnect marks the row disconnected and
// gives an empty mapping.
Coroutine database_event(Globals g, Event event, py::object self, py::object request) {
    if (event == Event::connect && !contains(request, texts->client_addr)) {
        raise_event_error(g, py::str("Invalid event data: missing \"client_addr\""));
    }
    py::object reply;
    AsyncContext connection(self.attr("pool").attr("connection")());
    py::object conn = co_await connection.enter();
    std::optional<PyError> connection_failure;
    try {
        AsyncContext cursor(conn.attr("cursor")());
        py::object cur = co_await cursor.enter();
        std::optional<PyError> cursor_failure;
        try {
            py::object id = request[texts->id];
            if (event == Event::disconnect) {
                co_await cur.attr("execute")(texts->disconnect_sql, py::make_tuple(id));
                g[texts->logger].attr("info")(fill("Node {} disconnected", id));
                reply = py::dict();
            } else {
                co_await cur.attr("execute")(texts->node_lookup_sql, py::make_tuple(id));
                py::object row = co_await cur.attr("fetchone")();
                if (!truthy(row)) {
                    raise_event_error(g, fill("Invalid node ID {}", id));
                }
                auto [node_status_id, openvpn_ip, openvpn_ipv6] = unpack<3>(row);
                co_await cur.attr("execute")(texts->connect_sql,
                                             py::make_tuple(request[texts->client_addr], node_status_id));
                g[texts->logger].attr("info")(fill("Node {} connected", id));
                reply = tunnel_addressing(self, openvpn_ip, openvpn_ipv6);
            }
        } catch (...) {
            cursor_failure = PyError::current();
        }
        AsyncContext::reraise_unsuppressed(cursor_failure, co_await cursor.exit(cursor_failure));
    } catch (...) {
        connection_failure = PyError::current();
    }
    AsyncContext::reraise_unsuppressed(connection_failure, co_await connection.exit(connection_failure));
    co_return reply ? reply : py::none();
}

// EventManager.handle_connect(self, request): the node's tunnel addressing.
Coroutine handle_connect(Globals g, py::object self, py::object request) {
    return database_event(g, Event::connect, std::move(self), std::move(request));
}

// EventManager.handle_disconnect(self, request): an empty mapping.
Coroutine handle_disconnect(Globals g, py::object self, py::object request) {
    return database_event(g, Event::disconnect, std::move(self), std::move(request));
}

// EventManager.main(self): serves the socket until cancelled.
Coroutine event_manager_main(Globals g, py::object self) {
    g["asyncio"].attr("get_running_loop")().attr("set_exception_handler")(
        make_function(g, "report_loop_exception", body<&report_loop_exception>, {{"loop", "context"}}));
    py::object server = co_await g["asyncio"].attr("start_unix_server")(self.attr("handle_request"),
                                                                         py::arg("path") = self.attr("path"));
    g["os"].attr("chmod")(self.attr("path"), SOCKET_MODE);
    g["systemd_notify"]("READY=1");
    AsyncContext serving(server);
    co_await serving.enter();
    std::optional<PyError> failure;
    try {
        co_await server.attr("serve_forever")();
    } catch (...) {
        failure = PyError::current();
    }
    AsyncContext::reraise_unsuppressed(failure, co_await serving.exit(failure));
    co_return py::none();
}

// EventManager.__init__(self, ipv4_network, ipv6_network, pool,
//                       path="/run/velmora/mgmtvpn-event.sock", check_interval=10)
void event_manager_init(Globals, py::handle self, py::handle ipv4_network, py::handle ipv6_network, py::handle pool,
                        py::handle path, py::handle check_interval) {
    self.attr("ipv4_network") = ipv4_network;
    self.attr("ipv6_network") = ipv6_network;
    self.attr("pool") = pool;
    self.attr("path") = path;
    self.attr("check_interval") = check_interval;
}

py::object define_event_manager(py::module_ &m) {
    Globals g = module_globals(m);
    // The declared types of the constructor's parameters are looked up now.
    g["IPv4Network"];
    g["IPv6Network"];
    g["psycopg_pool"].attr("AsyncConnectionPool");

    py::dict namespace_;
    namespace_["__doc__"] = EVENT_MANAGER_DOC;
    py::object cls = define_class(m, "EventManager", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), namespace_);
    // The defaults are made now, once, with the class.
    define_method(cls, g, "__init__", body<&event_manager_init>,
                  {{"self", "ipv4_network", "ipv6_network", "pool", "path", "check_interval"},
                   0,
                   {py::str(SOCKET_PATH), py::int_(10)}});
    define_method(cls, g, "main", coroutine_body<&event_manager_main>, {{"self"}});
    define_method(cls, g, "handle_request", coroutine_body<&handle_request>, {{"self", "reader", "writer"}});
    define_method(cls, g, "handle_connect", coroutine_body<&handle_connect>, {{"self", "request"}});
    define_method(cls, g, "handle_disconnect", coroutine_body<&handle_disconnect>, {{"self", "request"}});
    return cls;
}

// ---------------------------------------------------------------- module level

// main(dbname="velmora", dbuser="velmora"): opens the pool and serves.
Coroutine module_main(Globals g, py::object dbname, py::object dbuser) {
    py::object conninfo = fill("dbname={} user={}", dbname, dbuser);
    py::dict pool_kwargs;
    pool_kwargs["autocommit"] = true;
    AsyncContext pooling(g["psycopg_pool"].attr("AsyncConnectionPool")(conninfo, py::arg("kwargs") = pool_kwargs));
    py::object pool = co_await pooling.enter();
    std::optional<PyError> failure;
    try {
        py::object manager =
            g["EventManager"](g["OPENVPN_IPV4_NETWORK"], g["OPENVPN_IPV6_NETWORK"], py::arg("pool") = pool);
        co_await manager.attr("main")();
    } catch (...) {
        failure = PyError::current();
    }
    AsyncContext::reraise_unsuppressed(failure, co_await pooling.exit(failure));
    co_return py::none();
}

// in_systemd(): whether this process is a systemd unit's main process.
bool in_systemd(Globals g) {
    py::object os = g["os"];
    py::object environ = os.attr("environ");
    if (!contains(environ, py::str("SYSTEMD_EXEC_PID"))) {
        return false;
    }
    py::object pid = os.attr("getpid")();
    py::object exec_pid = py::int_(environ[py::str("SYSTEMD_EXEC_PID")]);
    return equals(pid, exec_pid);
}

// The module start: imports, the preamble, constants, classes and functions.
void define_module(py::module_ &m) {
    m.attr("__doc__") = MODULE_DOC;

    bind_import(m, "argparse");
    bind_import(m, "asyncio");
    bind_from(m, "ipaddress", "IPv4Network");
    bind_from(m, "ipaddress", "IPv6Network");
    bind_import(m, "json");
    bind_import(m, "logging");
    bind_import(m, "os");
    bind_import(m, "sys");
    bind_from(m, "systemd.journal", "JournalHandler");
    bind_import(m, "psycopg");
    bind_import(m, "psycopg_pool");

    PreambleVariant preamble;
    preamble.disable_sentry = true;
    preamble.settings_name = "django_settings";
    setup_environment(m, preamble);

    bind_from(m, "velmora.utils", "systemd_notify");

    Globals g = module_globals(m);
    m.attr("logger") = g["logging"].attr("getLogger")("mgmtvpnauth");
    m.attr("OPENVPN_IPV4_NETWORK") = g["django_settings"].attr("OPENVPN_NETWORK");
    m.attr("OPENVPN_IPV6_NETWORK") = g["django_settings"].attr("OPENVPN_IPV6_NETWORK");

    define_exception(m, "EventError");
    define_event_manager(m);
    define_function(m, "main", coroutine_body<&module_main>,
                    {{"dbname", "dbuser"}, 0, {py::str("velmora"), py::str("velmora")}});
    define_function(m, "in_systemd", body<&in_systemd>, {}, "Returns True if running as a systemd unit");
}

// The log stream's error handler: what the stream's own error handler `own`
// (bound as the default) writes stays as it writes it; what it refuses is
// escaped as backslashreplace escapes it.
py::object escape_refused(Globals, py::handle error, py::handle own) {
    PyObject *written = PyObject_CallOneArg(own.ptr(), error.ptr());
    if (written == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        PyErr_Clear();
        written = PyCodec_BackslashReplaceErrors(error.ptr());
    }
    return steal(written);
}

// A client decides the text of some log lines (an unknown event is logged
// with its text), and JSON can carry a lone surrogate, which no encoding
// takes: the stream would refuse the line, and logging would put a traceback
// on standard error in its place. So the log stream escapes what its own
// error handler refuses, as the runtime's standard error escapes what it
// cannot encode; every line it could write before comes out as before.
void escape_unencodable(const Globals &g, py::handle stream) {
    if (!py::hasattr(stream, "reconfigure")) {
        return;  // not a text stream of the runtime's
    }
    py::module_ codecs = py::module_::import("codecs");
    py::object own = codecs.attr("lookup_error")(stream.attr("errors"));
    codecs.attr("register_error")(LOG_STREAM_ERRORS, make_function(g, "escape_refused", body<&escape_refused>,
                                                                   {{"error", "own"}, 0, {own}}));
    stream.attr("reconfigure")(py::arg("errors") = LOG_STREAM_ERRORS);
}

// The journal's filter of each record: a message that UTF-8 cannot hold (a
// client's lone surrogate) goes in with what it cannot hold escaped, as the
// log stream writes it, instead of being refused with the whole entry. Every
// other record passes as it is; one whose message cannot be made is left to
// the handler, which reports it as it reports any such record.
bool escape_for_journal(Globals, py::handle record) {
    PyObject *made = PyObject_CallMethod(record.ptr(), "getMessage", nullptr);
    if (made == nullptr) {
        PyErr_Clear();
        return true;
    }
    py::object message = py::reinterpret_steal<py::object>(made);
    if (PyUnicode_Check(message.ptr()) && PyUnicode_AsUTF8AndSize(message.ptr(), nullptr) == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        record.attr("msg") = message.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
        record.attr("args") = py::tuple();
    }
    return true;
}

// The main guard: the command line, the logger's level and handler, then the
// service until an interrupt ends it quietly.
void serve(py::module_ &m) {
    Globals g = module_globals(m);
    m.attr("parser") = g["argparse"].attr("ArgumentParser")(py::arg("description") = DESCRIPTION);
    g["parser"].attr("add_argument")("-d", "--debug", py::arg("action") = "store_true",
                                     py::arg("help") = "Enable debug logging");
    m.attr("args") = g["parser"].attr("parse_args")();
    py::object logging = g["logging"];
    m.attr("loglevel") = truthy(g["args"].attr("debug")) ? logging.attr("DEBUG") : logging.attr("INFO");
    if (truthy(g["in_systemd"]())) {
        m.attr("handler") = g["JournalHandler"]();
        g["handler"].attr("addFilter")(make_function(g, "escape_for_journal", body<&escape_for_journal>, {{"record"}}));
    } else {
        m.attr("handler") = g["logging"].attr("StreamHandler")(g["sys"].attr("stdout"));
        escape_unencodable(g, g["handler"].attr("stream"));
    }
    py::object logger = g["logger"];
    logger.attr("setLevel")(g["loglevel"]);
    g["handler"].attr("setLevel")(g["loglevel"]);
    logger.attr("addHandler")(g["handler"]);
    logger.attr("info")("Starting management VPN auth service");

    try {
        g["asyncio"].attr("run")(g["main"]());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
    }
}

void module_body(py::module_ &m) {
    // Before the first import: the event loop must take our coroutines for its own.
    coro::install();
    make_texts();
    define_module(m);
    if (is_main(m)) {
        serve(m);
    }
}

// Each connection holds a descriptor until it is answered or its wait for
// the request runs out (READ_TIMEOUT), and a service's usual soft limit of
// 1,024 open files is soon reached by clients that connect and stay silent:
// the soft limit goes up to the hard limit (what the service manager grants)
// before anything else, so the runtime and every connection count against
// the raised one. Nothing is started that could inherit it.
void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);  // should it fail, the soft limit stays as it was
    }
}

}  // namespace

int main(int argc, char **argv) {
    raise_open_files_limit();
    return velmora::run_program(argc, argv, "executables.tunnelgate", module_body);
}
