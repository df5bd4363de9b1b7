// tunnelgate: the management-VPN event service. The VPN server's client
// connect and disconnect scripts send one JSON request per connection on a
// UNIX-domain socket; each event is recorded in the web application's
// PostgreSQL database and answered with one JSON object.
//
// Runs on the runtime's asyncio loop; the coroutines are C++20 coroutines
// (coro/) that the loop drives like its own.

#include "entry/entry.h"
#include "entry/environment.h"
#include "runtime/pyutil.h"
#include "coro/coro.h"

#include <Python.h>

#include <sys/resource.h>

#include <array>
#include <optional>
#include <string>

namespace {

using namespace velmora;
using coro::AsyncContext;
using coro::Coroutine;
using coro::HandlingScope;
using coro::PyError;

constexpr const char *MODULE_DOC = "\nHandle OpenVPN authentication for ostrel nodes\n";
constexpr const char *DESCRIPTION = "Handle OpenVPN authentication for ostrel nodes";
constexpr const char *SOCKET_PATH = "/run/velmora/mgmtvpn-event.sock";
constexpr int SOCKET_MODE = 0666;

// How long a connection may stay silent before its request arrives. The VPN
// server's scripts write their request at once; the socket is open to every
// local user, and a client that sends nothing must not hold a task and a
// descriptor for ever (enough of them would lock every VPN login out).
constexpr int READ_TIMEOUT = 5;  // seconds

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

// The module's namespace. Borrowed: the module is registered in sys.modules
// under its dotted name and outlives every call of its functions.
PyObject *module_dict = nullptr;

// Texts made once, after the runtime started.
struct Texts {
    py::handle json, asyncio, wait_for, logger, event_error, json_loads, json_dumps;
    py::handle event, connect, disconnect, client_addr, id, error;
    py::handle node_lookup_sql, connect_sql, disconnect_sql;
};
const Texts *texts = nullptr;

void make_texts() {
    static Texts made{
        coro::interned("json"), coro::interned("asyncio"), coro::interned("wait_for"), coro::interned("logger"),
        coro::interned("EventError"), coro::interned("loads"), coro::interned("dumps"), coro::interned("event"),
        coro::interned("connect"), coro::interned("disconnect"),
        coro::interned("client_addr"), coro::interned("id"), coro::interned("error"),
        coro::interned(NODE_LOOKUP_SQL), coro::interned(CONNECT_SQL), coro::interned(DISCONNECT_SQL),
    };
    texts = &made;
}

// A module-level name, looked up at each use as the module's code would.
py::object global(py::handle name) {
    PyObject *value = PyDict_GetItemWithError(module_dict, name.ptr());
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object global(const char *name) {
    return global(py::str(name));
}

py::object checked(PyObject *result) {
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `key in container`
bool contains(py::handle container, py::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// container[key]
py::object item(py::handle container, py::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

// a, b, c = value
std::array<py::object, 3> unpack3(py::handle value) {
    py::object iterator = checked(PyObject_GetIter(value.ptr()));
    std::array<py::object, 3> items;
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *next = PyIter_Next(iterator.ptr());
        if (next == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zu)", i);
            }
            throw py::error_already_set();
        }
        items[i] = py::reinterpret_steal<py::object>(next);
    }
    PyObject *extra = PyIter_Next(iterator.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return items;
}

// The text form that formatting with an empty specification gives.
py::str text_of(py::handle value) {
    return py::reinterpret_steal<py::str>(checked(PyObject_Format(value.ptr(), nullptr)).release());
}

// The parts (texts) joined.
template <typename... Parts>
py::str concat(const Parts &...parts) {
    py::tuple joined = py::make_tuple(parts...);
    py::str empty("");
    return py::reinterpret_steal<py::str>(checked(PyUnicode_Join(empty.ptr(), joined.ptr())).release());
}

[[noreturn]] void raise_event_error(py::handle message) {
    raise(global(texts->event_error), message);
}

// ---------------------------------------------------------------- EventManager

// While the process is out of descriptors, asyncio reports every refused
// accept with a traceback, up to a hundred per pass of the loop and many
// passes a second. One log line per shortage is enough: it is set when the
// first refusal is reported, and over once a connection is accepted again.
bool accept_starved = false;

// The event loop's exception handler: the shortage as one line, every other
// report as the loop's default handler writes it.
void report_loop_exception(py::object loop, py::object context) {
    if (!equals(context.attr("get")("message"), py::str(ACCEPT_STARVED))) {
        loop.attr("default_exception_handler")(context);
    } else if (!accept_starved) {
        accept_starved = true;
        global(texts->logger).attr("error")("Out of file descriptors: new connections wait until some close");
    }
}

// EventManager.handle_request(self, reader, writer): one request, one reply.
Coroutine handle_request(py::object self, py::object reader, py::object writer) {
    accept_starved = false;  // this connection was accepted
    py::object data;
    py::object response;
    std::optional<PyError> failure;
    try {
        data = co_await global(texts->asyncio).attr(texts->wait_for)(reader.attr("read")(1024), READ_TIMEOUT);
        py::object request = global(texts->json).attr(texts->json_loads)(data);
        if (!contains(request, texts->event)) {
            raise_event_error(py::str("Invalid event data: missing \"event\""));
        }
        py::object event = item(request, texts->event);
        if (equals(event, texts->connect)) {
            response = co_await self.attr("handle_connect")(request);
        } else if (equals(event, texts->disconnect)) {
            response = co_await self.attr("handle_disconnect")(request);
        } else {
            raise_event_error(concat(py::str("Unknown event \""), text_of(event), py::str("\"")));
        }
    } catch (...) {
        failure = PyError::current();
    }
    if (failure && !data && failure->matches(PyExc_TimeoutError)) {
        // No request in time: the connection is closed without a reply, and
        // nothing reaches the database.
        global(texts->logger).attr("error")("No request within " + std::to_string(READ_TIMEOUT) +
                                            " seconds: connection closed");
        writer.attr("close")();
        co_await writer.attr("wait_closed")();
        co_return py::none();
    }
    if (failure) {
        HandlingScope handling(*failure);
        py::object logger = global(texts->logger);
        if (failure->matches(global(texts->event_error))) {
            logger.attr("error")(concat(py::str("Request failed: "), text_of(failure->value())));
            response = py::dict();
            response[texts->error] = text_of(failure->value());
        } else if (failure->matches(PyExc_ValueError)) {
            logger.attr("error")("Request is not valid JSON");
            response = py::dict();
            response[texts->error] = py::str("Request is not valid JSON");
        } else if (failure->matches(PyExc_Exception)) {
            // Nothing was read when the read itself failed: the line shows None.
            py::object shown = data ? text_of(data) : py::str("None");
            logger.attr("exception")(concat(py::str("Caught exception handling request: \""), shown, py::str("\"")));
            response = py::dict();
            response[texts->error] = py::str("Internal error");
        } else {
            // Cancelled (the loop is shutting down) or closed: no reply
            // exists; the connection is closed without one.
            try {
                writer.attr("close")();
            } catch (py::error_already_set &) {
            }
            failure->raise();
        }
    }
    py::object payload = global(texts->json).attr(texts->json_dumps)(response).attr("encode")();
    writer.attr("write")(payload);
    co_await writer.attr("drain")();
    writer.attr("close")();
    co_await writer.attr("wait_closed")();
    co_return py::none();
}

enum class Event { connect, disconnect };

// The database work of one event: inside a pooled connection and a cursor on
// it, connect looks the node up, marks its status row connected and builds
// the node's tunnel addressing; disconnect marks the row disconnected and
// gives an empty mapping.
Coroutine database_event(Event event, py::object self, py::object request) {
    if (event == Event::connect && !contains(request, texts->client_addr)) {
        raise_event_error(py::str("Invalid event data: missing \"client_addr\""));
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
            if (event == Event::disconnect) {
                co_await cur.attr("execute")(texts->disconnect_sql, py::make_tuple(item(request, texts->id)));
                global(texts->logger).attr("info")(
                    concat(py::str("Node "), text_of(item(request, texts->id)), py::str(" disconnected")));
                reply = py::dict();
            } else {
                co_await cur.attr("execute")(texts->node_lookup_sql, py::make_tuple(item(request, texts->id)));
                py::object row = co_await cur.attr("fetchone")();
                if (!truthy(row)) {
                    raise_event_error(concat(py::str("Invalid node ID "), text_of(item(request, texts->id))));
                }
                auto [node_status_id, openvpn_ip, openvpn_ipv6] = unpack3(row);
                co_await cur.attr("execute")(texts->connect_sql,
                                             py::make_tuple(item(request, texts->client_addr), node_status_id));
                global(texts->logger).attr("info")(
                    concat(py::str("Node "), text_of(item(request, texts->id)), py::str(" connected")));
                py::dict built;
                built["local_ipv4"] = py::str(openvpn_ip);
                built["remote_ipv4"] = py::str(item(self.attr("ipv4_network"), py::int_(1)));
                built["network_ipv4"] = py::str(self.attr("ipv4_network").attr("network_address"));
                built["netmask_ipv4"] = py::str(self.attr("ipv4_network").attr("netmask"));
                built["local_ipv6"] = py::str(openvpn_ipv6);
                built["network_ipv6"] = py::str(self.attr("ipv6_network"));
                reply = std::move(built);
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
Coroutine handle_connect(py::object self, py::object request) {
    return database_event(Event::connect, std::move(self), std::move(request));
}

// EventManager.handle_disconnect(self, request): an empty mapping.
Coroutine handle_disconnect(py::object self, py::object request) {
    return database_event(Event::disconnect, std::move(self), std::move(request));
}

// EventManager.main(self): serves the socket until cancelled.
Coroutine event_manager_main(py::object self) {
    global("asyncio").attr("get_running_loop")().attr("set_exception_handler")(
        py::cpp_function(report_loop_exception));
    py::object server = co_await global("asyncio").attr("start_unix_server")(self.attr("handle_request"),
                                                                              py::arg("path") = self.attr("path"));
    global("os").attr("chmod")(self.attr("path"), SOCKET_MODE);
    global("systemd_notify")("READY=1");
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

// The constructor's defaults, made once when the class is defined (a C
// callback of the runtime must not throw, so nothing is made per call).
PyObject *default_path = nullptr;
PyObject *default_check_interval = nullptr;

// EventManager.__init__(self, ipv4_network, ipv6_network, pool,
//                       path="/run/velmora/mgmtvpn-event.sock", check_interval=10)
PyObject *event_manager_init(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"self", "ipv4_network", "ipv6_network", "pool", "path", "check_interval", nullptr};
    PyObject *self = nullptr, *ipv4_network = nullptr, *ipv6_network = nullptr, *pool = nullptr;
    PyObject *path = nullptr, *check_interval = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OO:__init__", const_cast<char **>(keywords), &self,
                                     &ipv4_network, &ipv6_network, &pool, &path, &check_interval)) {
        return nullptr;
    }
    if (path == nullptr) {
        path = default_path;
    }
    if (check_interval == nullptr) {
        check_interval = default_check_interval;
    }
    if (PyObject_SetAttrString(self, "ipv4_network", ipv4_network) < 0 ||
        PyObject_SetAttrString(self, "ipv6_network", ipv6_network) < 0 ||
        PyObject_SetAttrString(self, "pool", pool) < 0 || PyObject_SetAttrString(self, "path", path) < 0 ||
        PyObject_SetAttrString(self, "check_interval", check_interval) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef event_manager_init_def = {
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(event_manager_init)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

py::object define_event_manager(py::module_ &m) {
    // The declared types of the constructor's parameters are looked up now.
    global("IPv4Network");
    global("IPv6Network");
    global("psycopg_pool").attr("AsyncConnectionPool");

    default_path = py::str(SOCKET_PATH).release().ptr();  // kept for the life of the process
    default_check_interval = py::int_(10).release().ptr();

    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = "EventManager";
    namespace_["__doc__"] = EVENT_MANAGER_DOC;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type("EventManager", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
                          namespace_);

    py::object init = checked(PyCFunction_NewEx(&event_manager_init_def, nullptr, m.attr("__name__").ptr()));
    cls.attr("__init__") = checked(PyInstanceMethod_New(init.ptr()));
    cls.attr("main") = coro::coroutine_function(event_manager_main, "main", "EventManager.main", py::is_method(cls));
    cls.attr("handle_request") =
        coro::coroutine_function(handle_request, "handle_request", "EventManager.handle_request", py::is_method(cls),
                                 py::arg("reader"), py::arg("writer"));
    cls.attr("handle_connect") = coro::coroutine_function(handle_connect, "handle_connect",
                                                          "EventManager.handle_connect", py::is_method(cls),
                                                          py::arg("request"));
    cls.attr("handle_disconnect") = coro::coroutine_function(handle_disconnect, "handle_disconnect",
                                                             "EventManager.handle_disconnect", py::is_method(cls),
                                                             py::arg("request"));
    m.attr("EventManager") = cls;
    return cls;
}

// ---------------------------------------------------------------- module level

// main(dbname="velmora", dbuser="velmora"): opens the pool and serves.
Coroutine module_main(py::object dbname, py::object dbuser) {
    py::str conninfo = concat(py::str("dbname="), text_of(dbname), py::str(" user="), text_of(dbuser));
    py::dict pool_kwargs;
    pool_kwargs["autocommit"] = true;
    AsyncContext pooling(global("psycopg_pool").attr("AsyncConnectionPool")(conninfo, py::arg("kwargs") = pool_kwargs));
    py::object pool = co_await pooling.enter();
    std::optional<PyError> failure;
    try {
        py::object manager = global("EventManager")(global("OPENVPN_IPV4_NETWORK"), global("OPENVPN_IPV6_NETWORK"),
                                                    py::arg("pool") = pool);
        co_await manager.attr("main")();
    } catch (...) {
        failure = PyError::current();
    }
    AsyncContext::reraise_unsuppressed(failure, co_await pooling.exit(failure));
    co_return py::none();
}

void module_body(py::module_ &m) {
    // Before the first import: the event loop must take our coroutines for its own.
    coro::install();
    module_dict = module_globals(m).ptr();
    make_texts();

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

    m.attr("logger") = global("logging").attr("getLogger")("mgmtvpnauth");

    m.attr("OPENVPN_IPV4_NETWORK") = global("django_settings").attr("OPENVPN_NETWORK");
    m.attr("OPENVPN_IPV6_NETWORK") = global("django_settings").attr("OPENVPN_IPV6_NETWORK");

    define_exception(m, "EventError");
    define_event_manager(m);

    py::options options;
    options.disable_function_signatures();

    m.attr("main") = coro::coroutine_function(module_main, "main", "main", py::scope(m), py::arg("dbname") = "velmora",
                                              py::arg("dbuser") = "velmora");

    define_function(
        m, "in_systemd",
        []() -> bool {
            py::object os = global("os");
            py::object environ = os.attr("environ");
            if (!contains(environ, py::str("SYSTEMD_EXEC_PID"))) {
                return false;
            }
            py::object pid = os.attr("getpid")();
            py::object exec_pid = py::int_(item(environ, py::str("SYSTEMD_EXEC_PID")));
            return equals(pid, exec_pid);
        },
        py::doc("Returns True if running as a systemd unit"));

    if (!is_main(m)) {
        return;
    }

    py::object parser = global("argparse").attr("ArgumentParser")(py::arg("description") = DESCRIPTION);
    m.attr("parser") = parser;
    parser.attr("add_argument")("-d", "--debug", py::arg("action") = "store_true",
                                py::arg("help") = "Enable debug logging");
    m.attr("args") = parser.attr("parse_args")();
    py::object logging = global("logging");
    m.attr("loglevel") = truthy(global("args").attr("debug")) ? logging.attr("DEBUG") : logging.attr("INFO");
    if (truthy(global("in_systemd")())) {
        m.attr("handler") = global("JournalHandler")();
    } else {
        m.attr("handler") = global("logging").attr("StreamHandler")(global("sys").attr("stdout"));
    }
    py::object logger = global("logger");
    logger.attr("setLevel")(global("loglevel"));
    global("handler").attr("setLevel")(global("loglevel"));
    logger.attr("addHandler")(global("handler"));
    logger.attr("info")("Starting management VPN auth service");

    try {
        global("asyncio").attr("run")(global("main")());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            throw;
        }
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
