"""tunnelgate, the management-VPN event service, against the real PostgreSQL of
the sandbox, on its fixed socket /run/velmora/mgmtvpn-event.sock."""
import asyncio
import json
import os
import random
import socket
import stat
import subprocess
import textwrap
import time

import pytest

import sandbox
from fixtures_tunnelgate import SOCKET_PATH, exchange, exchange_async

ADDR = "198.51.100.7"
NO_NODE = 999999

UNTOUCHED = (False, False, False, None)
DISCONNECTED = (False, False, True, None)


def connected(addr=ADDR):
    return (True, True, False, addr)


def req(**members):
    return json.dumps(members).encode()


def error_reply(text):
    return json.dumps({"error": text}).encode()


# Connect reply for a node with the fixture's addresses on the stand-in's
# default networks 10.8.0.0/24 and fd00:8::/64, as bytes on the wire.
CONNECT_REPLY = (
    b'{"local_ipv4": "10.8.0.10", "remote_ipv4": "10.8.0.1", "network_ipv4": "10.8.0.0", '
    b'"netmask_ipv4": "255.255.255.0", "local_ipv6": "fd00:8::10", "network_ipv6": "fd00:8::/64"}'
)
NOT_JSON = b'{"error": "Request is not valid JSON"}'
INTERNAL = b'{"error": "Internal error"}'
MISSING_EVENT = b'{"error": "Invalid event data: missing \\"event\\""}'


def internal_log(data, error_line):
    """The lines logger.exception writes: the message with the request's bytes, then the error."""
    return ['Caught exception handling request: "{}"'.format(data), error_line]


# (request for node n, reply, log lines, status row of node n afterwards)
PROTOCOL = {
    "connect": (
        lambda n: req(event="connect", id=n, client_addr=ADDR),
        lambda n: CONNECT_REPLY,
        lambda n: ["Node {} connected".format(n)],
        connected(),
    ),
    "connect, id as text, other members ignored": (
        lambda n: req(event="connect", id=str(n), client_addr=ADDR, extra=[1, 2]),
        lambda n: CONNECT_REPLY,
        lambda n: ["Node {} connected".format(n)],
        connected(),
    ),
    "connect, client_addr null": (
        lambda n: req(event="connect", id=n, client_addr=None),
        lambda n: CONNECT_REPLY,
        lambda n: ["Node {} connected".format(n)],
        connected(None),
    ),
    "disconnect": (
        lambda n: req(event="disconnect", id=n),
        lambda n: b"{}",
        lambda n: ["Node {} disconnected".format(n)],
        DISCONNECTED,
    ),
    "disconnect, no such node": (
        lambda n: req(event="disconnect", id=NO_NODE),
        lambda n: b"{}",
        lambda n: ["Node {} disconnected".format(NO_NODE)],
        UNTOUCHED,
    ),
    "connect, no such node": (
        lambda n: req(event="connect", id=NO_NODE, client_addr=ADDR),
        lambda n: error_reply("Invalid node ID {}".format(NO_NODE)),
        lambda n: ["Request failed: Invalid node ID {}".format(NO_NODE)],
        UNTOUCHED,
    ),
    "connect, no such node, id as text": (
        lambda n: req(event="connect", id=str(NO_NODE), client_addr=ADDR),
        lambda n: b'{"error": "Invalid node ID 999999"}',
        lambda n: ["Request failed: Invalid node ID 999999"],
        UNTOUCHED,
    ),
    "connect without client_addr": (
        lambda n: req(event="connect", id=n),
        lambda n: b'{"error": "Invalid event data: missing \\"client_addr\\""}',
        lambda n: ['Request failed: Invalid event data: missing "client_addr"'],
        UNTOUCHED,
    ),
    "connect without id": (
        lambda n: b'{"event": "connect", "client_addr": "198.51.100.7"}',
        lambda n: INTERNAL,
        lambda n: internal_log("""b'{"event": "connect", "client_addr": "198.51.100.7"}'""", "KeyError: 'id'"),
        UNTOUCHED,
    ),
    "disconnect without id": (
        lambda n: b"{\"event\": \"disconnect\", \"note\": \"it's\"}",
        lambda n: INTERNAL,
        lambda n: internal_log("""b'{"event": "disconnect", "note": "it\\'s"}'""", "KeyError: 'id'"),
        UNTOUCHED,
    ),
    "empty": (
        lambda n: b"",
        lambda n: NOT_JSON,
        lambda n: ["Request is not valid JSON"],
        UNTOUCHED,
    ),
    "over 1024 bytes": (
        lambda n: req(event="connect", id=n, client_addr=ADDR, pad="x" * 1100),
        lambda n: NOT_JSON,
        lambda n: ["Request is not valid JSON"],
        UNTOUCHED,
    ),
    "invalid UTF-8": (
        lambda n: b'{"event": "connect\xff", "id": 1}',
        lambda n: NOT_JSON,
        lambda n: ["Request is not valid JSON"],
        UNTOUCHED,
    ),
    "array without the text event": (
        lambda n: b'["connect", 1]',
        lambda n: MISSING_EVENT,
        lambda n: ['Request failed: Invalid event data: missing "event"'],
        UNTOUCHED,
    ),
    "text without event": (
        lambda n: b'"connect"',
        lambda n: MISSING_EVENT,
        lambda n: ['Request failed: Invalid event data: missing "event"'],
        UNTOUCHED,
    ),
    "array holding the text event": (
        lambda n: b'["event"]',
        lambda n: INTERNAL,
        lambda n: internal_log("""b'["event"]'""", "TypeError: list indices must be integers or slices, not str"),
        UNTOUCHED,
    ),
    "text containing event": (
        lambda n: b'"an event"',
        lambda n: INTERNAL,
        lambda n: internal_log("""b'"an event"'""", "TypeError: string indices must be integers, not 'str'"),
        UNTOUCHED,
    ),
    "number": (
        lambda n: b"5",
        lambda n: INTERNAL,
        lambda n: internal_log("b'5'", "TypeError: argument of type 'int' is not iterable"),
        UNTOUCHED,
    ),
    "null": (
        lambda n: b"null",
        lambda n: INTERNAL,
        lambda n: internal_log("b'null'", "TypeError: argument of type 'NoneType' is not iterable"),
        UNTOUCHED,
    ),
    "true": (
        lambda n: b"true",
        lambda n: INTERNAL,
        lambda n: internal_log("b'true'", "TypeError: argument of type 'bool' is not iterable"),
        UNTOUCHED,
    ),
    "control bytes in the request's text form": (
        lambda n: b'\t[1,\r\n"\x7f"]',
        lambda n: MISSING_EVENT,
        lambda n: ['Request failed: Invalid event data: missing "event"'],
        UNTOUCHED,
    ),
    "event 5": (
        lambda n: req(event=5, id=n, client_addr=ADDR),
        lambda n: b'{"error": "Unknown event \\"5\\""}',
        lambda n: ['Request failed: Unknown event "5"'],
        UNTOUCHED,
    ),
    "event null": (
        lambda n: req(event=None, id=n),
        lambda n: b'{"error": "Unknown event \\"None\\""}',
        lambda n: ['Request failed: Unknown event "None"'],
        UNTOUCHED,
    ),
    "event Connect": (
        lambda n: req(event="Connect", id=n, client_addr=ADDR),
        lambda n: b'{"error": "Unknown event \\"Connect\\""}',
        lambda n: ['Request failed: Unknown event "Connect"'],
        UNTOUCHED,
    ),
    "event with a trailing blank": (
        lambda n: req(event="connect ", id=n, client_addr=ADDR),
        lambda n: b'{"error": "Unknown event \\"connect \\""}',
        lambda n: ['Request failed: Unknown event "connect "'],
        UNTOUCHED,
    ),
    "event beyond ASCII": (
        lambda n: req(event="connecté\U0001f600", id=n),
        lambda n: b'{"error": "Unknown event \\"connect\\u00e9\\ud83d\\ude00\\""}',
        lambda n: ['Request failed: Unknown event "connecté\U0001f600"'],
        UNTOUCHED,
    ),
    "event array": (
        lambda n: req(event=["connect"], id=n),
        lambda n: b'{"error": "Unknown event \\"[\'connect\']\\""}',
        lambda n: ["Request failed: Unknown event \"['connect']\""],
        UNTOUCHED,
    ),
}


class TestProtocol:
    """One service for the whole table: a failed request leaves it serving the next."""

    @pytest.mark.parametrize("case", list(PROTOCOL))
    def test_request(self, shared_tunnelgate, nodes, case):
        request, reply, log, status = PROTOCOL[case]
        node = nodes.add()
        mark = len(shared_tunnelgate.log_lines())
        data = request(node)
        answer = exchange(data, shutdown=not data)
        assert answer == reply(node)
        assert max(answer, default=0) < 0x80
        assert shared_tunnelgate.log_lines()[mark:] == log(node)
        assert nodes.status(node) == status

    def test_connect_then_disconnect_keeps_the_other_columns(self, shared_tunnelgate, nodes, postgres):
        node = nodes.add()
        exchange(req(event="connect", id=node, client_addr=ADDR))
        [(connected_at,)] = postgres.sql(
            "SELECT s.openvpn_client_connected FROM velnode_nodestatus s"
            " JOIN velnode_node n ON n.node_status_id = s.id WHERE n.id = %s", (node,))
        assert exchange(req(event="disconnect", id=node)) == b"{}"
        assert nodes.status(node) == (False, True, True, ADDR)
        [(connected_again,)] = postgres.sql(
            "SELECT s.openvpn_client_connected FROM velnode_nodestatus s"
            " JOIN velnode_node n ON n.node_status_id = s.id WHERE n.id = %s", (node,))
        assert connected_again == connected_at

    @pytest.mark.parametrize(
        "ipv4, ipv6, members",
        [
            (None, "fd00:8::10", ("None", "fd00:8::10")),
            ("10.8.0.10", None, ("10.8.0.10", "None")),
            (None, None, ("None", "None")),
        ],
    )
    def test_connect_with_null_tunnel_addresses(self, shared_tunnelgate, nodes, ipv4, ipv6, members):
        node = nodes.add(openvpn_ip=ipv4, openvpn_ipv6=ipv6)
        reply = json.loads(exchange(req(event="connect", id=node, client_addr=ADDR)))
        assert (reply["local_ipv4"], reply["local_ipv6"]) == members

    @pytest.mark.parametrize("event", ["connect", "disconnect"])
    def test_node_without_status_row(self, shared_tunnelgate, nodes, event):
        node = nodes.add(with_status=False)
        mark = len(shared_tunnelgate.log_lines())
        reply = exchange(req(event=event, id=node, client_addr=ADDR))
        assert reply == (CONNECT_REPLY if event == "connect" else b"{}")
        assert shared_tunnelgate.log_lines()[mark:] == ["Node {} {}ed".format(node, event)]

    def test_statements_reach_the_database_as_written(self, shared_tunnelgate, nodes, postgres):
        """The statements' texts as the server received them (psycopg numbers the placeholders)."""
        lookup = "SELECT node_status_id, openvpn_ip, openvpn_ipv6 FROM velnode_node WHERE id = $1"
        connect = (
            "\n" + " " * 20 + "UPDATE velnode_nodestatus SET\n"
            + " " * 24 + "openvpn_connected = true,\n"
            + " " * 24 + "openvpn_client_connected = NOW(),\n"
            + " " * 24 + "openvpn_client_addr = $1\n"
            + " " * 20 + "WHERE id = $2\n"
            + " " * 20
        )
        disconnect = (
            "\n" + " " * 20 + "UPDATE velnode_nodestatus SET\n"
            + " " * 24 + "openvpn_connected = false,\n"
            + " " * 24 + "openvpn_client_disconnected = NOW()\n"
            + " " * 20 + "WHERE id = (\n"
            + " " * 24 + "SELECT node_status_id\n"
            + " " * 24 + "FROM velnode_node\n"
            + " " * 24 + "WHERE ID = $1\n"
            + " " * 20 + ")\n"
            + " " * 20
        )
        node = nodes.add()

        def last_statements():
            rows = postgres.sql(
                "SELECT query, state FROM pg_stat_activity WHERE usename = 'velmora'"
                " AND backend_type = 'client backend' AND pid <> pg_backend_pid()"
            )
            # Autocommit: no connection of the service stays inside a transaction.
            assert all(state == "idle" for _, state in rows), rows
            return {query for query, _ in rows}

        for request, statement in [
            (req(event="connect", id=NO_NODE, client_addr=ADDR), lookup),
            (req(event="connect", id=node, client_addr=ADDR), connect),
            (req(event="disconnect", id=node), disconnect),
        ]:
            exchange(request)
            assert statement in last_statements()


# ---------------------------------------------------------------- the frame

PROBE_SITECUSTOMIZE = textwrap.dedent(
    '''
    """Test probe: when the service changes its socket's mode, its module is
    complete; describe it into the file $TUNNELGATE_PROBE."""
    import asyncio
    import json
    import os
    import sys

    def describe():
        m = sys.modules["executables.tunnelgate"]
        facts = {"names": list(vars(m)), "doc": m.__doc__}
        EventManager = m.EventManager
        facts["error"] = [[c.__name__ for c in m.EventError.__bases__], str(m.EventError("text")),
                          m.EventError.__module__]
        made = EventManager("v4", "v6", "pool")
        facts["defaults"] = [made.ipv4_network, made.ipv6_network, made.pool, made.path, made.check_interval]
        # Default values are made once, with the class.
        facts["same_defaults"] = made.path is EventManager(1, 2, 3).path
        facts["by_keyword"] = vars(EventManager(pool=3, ipv6_network=2, ipv4_network=1, path="p",
                                                check_interval=5))
        refused = []
        for args, kwargs in [((1, 2), {}), ((1, 2, 3, 4, 5, 6), {}), ((1, 2, 3), {"ipv4_network": 1}),
                             ((1, 2, 3), {"other": 1})]:
            try:
                EventManager(*args, **kwargs)
                refused.append(None)
            except TypeError:
                refused.append("TypeError")
        facts["refused"] = refused
        coroutines = {}
        for name, call in [
            ("main", lambda: made.main()),
            ("handle_request", lambda: made.handle_request(reader=None, writer=None)),
            ("handle_connect", lambda: made.handle_connect({})),
            ("handle_disconnect", lambda: made.handle_disconnect(request={})),
            ("module main", lambda: m.main()),
            ("module main, both arguments", lambda: m.main("db", dbuser="user")),
        ]:
            coro = call()
            coroutines[name] = [coro.__name__, coro.__qualname__, asyncio.iscoroutine(coro)]
            coro.close()
        facts["coroutines"] = coroutines
        try:
            m.main(1, 2, 3)
            facts["main_three"] = None
        except TypeError:
            facts["main_three"] = "TypeError"
        facts["in_systemd_doc"] = m.in_systemd.__doc__
        facts["environ"] = [os.environ.get("DJANGO_SETTINGS_MODULE"), os.environ.get("DJANGO_DISABLE_SENTRY")]
        facts["networks"] = [str(m.OPENVPN_IPV4_NETWORK), str(m.OPENVPN_IPV6_NETWORK)]
        logger = m.logger
        facts["logger"] = [logger.name, logger.level, logger.propagate,
                           [[type(h).__name__, h.level, h.formatter is None] for h in logger.handlers]]
        facts["args"] = [m.args.debug, m.loglevel]
        facts["path"] = ["" in sys.path, os.getcwd() in sys.path]
        return facts

    def hook(event, args):
        target = os.environ.get("TUNNELGATE_PROBE")
        if event == "os.chmod" and target and not os.path.exists(target):
            with open(target, "w") as out:
                json.dump(describe(), out)

    sys.addaudithook(hook)
    '''
)


@pytest.fixture
def probe(tmp_path):
    """Environment that makes the service describe its module into a JSON file."""
    directory = tmp_path / "probe"
    directory.mkdir()
    (directory / "sitecustomize.py").write_text(PROBE_SITECUSTOMIZE)
    target = tmp_path / "facts.json"
    return {"PYTHONPATH": str(directory), "TUNNELGATE_PROBE": str(target)}, target


MODULE_NAMES = [
    "argparse", "asyncio", "IPv4Network", "IPv6Network", "json", "logging", "os", "sys", "JournalHandler",
    "psycopg", "psycopg_pool", "activate_this_file", "django", "django_settings", "systemd_notify", "logger",
    "OPENVPN_IPV4_NETWORK", "OPENVPN_IPV6_NETWORK", "EventError", "EventManager", "main", "in_systemd",
    "parser", "args", "loglevel", "handler",
]


@pytest.mark.parametrize("args, level", [((), 20), (("-d",), 10), (("--debug",), 10)])
def test_module_as_the_runtime_sees_it(tunnelgate, probe, args, level):
    env, target = probe
    tunnelgate(args=args, env=env)
    facts = json.loads(target.read_text())
    names = facts["names"]
    assert [name for name in names if name in MODULE_NAMES] == MODULE_NAMES
    assert "settings" not in names
    assert facts["doc"] == "\nHandle OpenVPN authentication for ostrel nodes\n"
    assert facts["error"] == [["Exception"], "text", "__main__"]
    assert facts["defaults"] == ["v4", "v6", "pool", SOCKET_PATH, 10]
    assert facts["same_defaults"] is True
    assert facts["by_keyword"] == {"ipv4_network": 1, "ipv6_network": 2, "pool": 3, "path": "p",
                                   "check_interval": 5}
    assert facts["refused"] == ["TypeError"] * 4
    assert facts["coroutines"] == {
        "main": ["main", "EventManager.main", True],
        "handle_request": ["handle_request", "EventManager.handle_request", True],
        "handle_connect": ["handle_connect", "EventManager.handle_connect", True],
        "handle_disconnect": ["handle_disconnect", "EventManager.handle_disconnect", True],
        "module main": ["main", "main", True],
        "module main, both arguments": ["main", "main", True],
    }
    assert facts["main_three"] == "TypeError"
    assert facts["in_systemd_doc"] == "Returns True if running as a systemd unit"
    assert facts["environ"] == ["velmora.settings", "true"]
    assert facts["networks"] == ["10.8.0.0/24", "fd00:8::/64"]
    assert facts["logger"] == ["mgmtvpnauth", level, True, [["StreamHandler", level, True]]]
    assert facts["args"] == [level == 10, level]
    assert facts["path"] == [False, False]


@pytest.mark.parametrize(
    "ipv4, ipv6, expected",
    [
        ("10.8.0.0/24", "fd00:8::/64", ("10.8.0.1", "10.8.0.0", "255.255.255.0", "fd00:8::/64")),
        ("192.0.2.64/26", "2001:db8:1::/48", ("192.0.2.65", "192.0.2.64", "255.255.255.192", "2001:db8:1::/48")),
        ("172.16.0.0/12", "2001:db8::/127", ("172.16.0.1", "172.16.0.0", "255.240.0.0", "2001:db8::/127")),
    ],
)
def test_reply_carries_the_configured_networks(tunnelgate, nodes, settings_overrides, ipv4, ipv6, expected):
    settings_overrides.set(OPENVPN_NETWORK=ipv4, OPENVPN_IPV6_NETWORK=ipv6)
    tunnelgate()
    node = nodes.add(openvpn_ip="10.9.9.9", openvpn_ipv6="fd00:9::9")
    remote, network, netmask, network6 = expected
    assert exchange(req(event="connect", id=node, client_addr=ADDR)) == (
        '{{"local_ipv4": "10.9.9.9", "remote_ipv4": "{}", "network_ipv4": "{}", "netmask_ipv4": "{}", '
        '"local_ipv6": "fd00:9::9", "network_ipv6": "{}"}}'.format(remote, network, netmask, network6).encode()
    )


def test_network_without_a_second_address(tunnelgate, nodes, settings_overrides):
    """A /32 has no address at index 1: the error reply, but the row is already updated."""
    settings_overrides.set(OPENVPN_NETWORK="10.8.0.7/32")
    service = tunnelgate()
    node = nodes.add()
    assert exchange(req(event="connect", id=node, client_addr=ADDR)) == INTERNAL
    assert service.log_lines()[-1] == "IndexError: address out of range"
    assert nodes.status(node) == connected()


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o777, 0o000])
def test_socket_mode_and_readiness(tunnelgate, notify_socket, nodes, umask):
    """READY=1 comes once, after the socket listens with mode 666."""
    tunnelgate(umask=umask)  # returns once READY=1 has arrived
    mode = os.stat(SOCKET_PATH).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o666
    assert exchange(req(event="disconnect", id=nodes.add())) == b"{}"
    assert notify_socket.receive(timeout=0.5) is None


READINESS_SITECUSTOMIZE = textwrap.dedent(
    '''
    """Test probe: when the service connects to $NOTIFY_SOCKET, record the mode
    of its event socket at that moment into $TUNNELGATE_PROBE."""
    import os
    import stat
    import sys

    def hook(event, args):
        if event == "socket.connect" and args[1] == os.environ.get("NOTIFY_SOCKET"):
            mode = os.stat("/run/velmora/mgmtvpn-event.sock").st_mode
            with open(os.environ["TUNNELGATE_PROBE"], "a") as out:
                out.write("{} {:o}\\n".format(stat.S_ISSOCK(mode), stat.S_IMODE(mode)))

    sys.addaudithook(hook)
    '''
)


def test_readiness_follows_the_mode_change(tunnelgate, tmp_path):
    """When READY=1 goes out, the socket is there with its final mode."""
    directory = tmp_path / "readiness"
    directory.mkdir()
    (directory / "sitecustomize.py").write_text(READINESS_SITECUSTOMIZE)
    target = tmp_path / "at-ready.txt"
    tunnelgate(umask=0o077, env={"PYTHONPATH": str(directory), "TUNNELGATE_PROBE": str(target)})
    assert target.read_text() == "True 666\n"


@pytest.fixture
def journal_socket():
    """A datagram socket where libsystemd sends journal entries."""
    os.makedirs("/run/systemd/journal", exist_ok=True)
    path = "/run/systemd/journal/socket"
    if os.path.lexists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(10)
    yield sock
    sock.close()
    os.unlink(path)


# The shell execs the program, which keeps the shell's process id.
AS_UNIT_MAIN_PROCESS = ["sh", "-c", 'SYSTEMD_EXEC_PID=$$ exec "$0" "$@"']
START_LINE = "Starting management VPN auth service"


@pytest.mark.parametrize(
    "wrapper, env, to_journal",
    [
        ((), {"SYSTEMD_EXEC_PID": None}, False),
        (AS_UNIT_MAIN_PROCESS, {}, True),
        ((), {"SYSTEMD_EXEC_PID": "1"}, False),
    ],
    ids=["no unit", "unit main process", "other process id"],
)
def test_log_destination(tunnelgate, journal_socket, nodes, wrapper, env, to_journal):
    service = tunnelgate(wrapper=wrapper, env=env)
    node = nodes.add()
    exchange(req(event="disconnect", id=node))
    journal_socket.settimeout(2 if to_journal else 0.5)
    entries = []
    try:
        while len(entries) < 2:
            entries.append(journal_socket.recv(65536))
    except socket.timeout:
        pass
    assert service.interrupt() == 0
    if to_journal:
        assert service.stdout() == b""
        messages = [line for entry in entries for line in entry.split(b"\n") if line.startswith(b"MESSAGE=")]
        assert messages == [b"MESSAGE=" + START_LINE.encode(), "MESSAGE=Node {} disconnected".format(node).encode()]
    else:
        assert entries == []
        assert service.log_lines() == [START_LINE, "Node {} disconnected".format(node)]
    assert service.stderr() == b""


# A client's event text in a log line, under the log stream's own error
# handler (PYTHONIOENCODING sets it): (event, the line's bytes). What the
# stream cannot encode comes out escaped; what it can, as it always did.
LOG_LINES = {
    "strict": [
        ("\ud800", b'Request failed: Unknown event "\\ud800"'),
        ("caf\u00e9\udcff", b'Request failed: Unknown event "caf\xc3\xa9\\udcff"'),
    ],
    "surrogateescape": [
        ("\ud800", b'Request failed: Unknown event "\\ud800"'),
        ("caf\u00e9\udcff", b'Request failed: Unknown event "caf\xc3\xa9\xff"'),
    ],
}


@pytest.mark.parametrize("errors", list(LOG_LINES))
def test_log_line_the_stream_cannot_encode(tunnelgate, errors):
    service = tunnelgate(env={"PYTHONIOENCODING": "utf-8:" + errors})
    for event, _ in LOG_LINES[errors]:
        assert exchange(req(event=event, id=1)) == error_reply('Unknown event "{}"'.format(event))
    assert service.interrupt() == 0
    assert service.stdout().splitlines() == [START_LINE.encode()] + [line for _, line in LOG_LINES[errors]]
    assert service.stderr() == b""


def test_log_line_the_journal_cannot_take(tunnelgate, journal_socket):
    service = tunnelgate(wrapper=AS_UNIT_MAIN_PROCESS)
    for event in ("\ud800", "caf\u00e9\udcff"):
        assert exchange(req(event=event, id=1)) == error_reply('Unknown event "{}"'.format(event))
    entries = [journal_socket.recv(65536) for _ in range(3)]
    assert service.interrupt() == 0

    messages = [line for entry in entries for line in entry.split(b"\n") if line.startswith(b"MESSAGE=")]
    assert messages == [b"MESSAGE=" + START_LINE.encode(),
                        b'MESSAGE=Request failed: Unknown event "\\ud800"',
                        b'MESSAGE=Request failed: Unknown event "caf\xc3\xa9\\udcff"']
    assert service.stderr() == b""


def test_exec_pid_not_a_number(run_program):
    status, out, err = run_program("tunnelgate", env={"SYSTEMD_EXEC_PID": "12x"})
    assert (status, out) == (1, b"")
    assert err.startswith(b"Traceback") and err.rstrip().endswith(b"ValueError: invalid literal for int() with base 10: '12x'")


HELP = (
    b"usage: tunnelgate [-h] [-d]\n\nHandle OpenVPN authentication for ostrel nodes\n\noptions:\n"
    b"  -h, --help   show this help message and exit\n  -d, --debug  Enable debug logging\n"
)


@pytest.mark.parametrize(
    "args, env, expected",
    [
        (("--help",), {"SYSTEMD_EXEC_PID": "12x"}, (0, HELP, b"")),
        (("-h",), {}, (0, HELP, b"")),
        (("--bogus",), {}, (2, b"", b"usage: tunnelgate [-h] [-d]\ntunnelgate: error: unrecognized arguments: --bogus\n")),
        (("extra",), {}, (2, b"", b"usage: tunnelgate [-h] [-d]\ntunnelgate: error: unrecognized arguments: extra\n")),
    ],
)
def test_command_line(run_program, args, env, expected):
    assert run_program("tunnelgate", *args, env=env) == expected


@pytest.mark.parametrize("missing", ["OPENVPN_IPV6_NETWORK", "OPENVPN_NETWORK"])
@pytest.mark.parametrize("args", [(), ("--help",)])
def test_settings_without_a_network(run_program, settings_overrides, missing, args):
    settings_overrides.delete(missing)
    status, out, err = run_program("tunnelgate", *args)
    assert (status, out) == (1, b"")
    assert err.startswith(b"Traceback") and missing.encode() in err.splitlines()[-1]


def test_missing_socket_directory(program, postgres):
    """The service never creates /run/velmora: without it the start fails with status 1."""
    proc = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
         'mount -t tmpfs tmpfs /run && exec "$0"', str(program("tunnelgate"))],
        env=sandbox.merged_env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
    )
    assert proc.returncode == 1
    assert proc.stdout == (START_LINE + "\n").encode()
    assert proc.stderr.rstrip().endswith(b"FileNotFoundError: [Errno 2] No such file or directory")


INTERRUPT_SITECUSTOMIZE = textwrap.dedent(
    '''
    """Test probe: an interrupt from the keyboard as the module $TUNNELGATE_INTERRUPT_AT is imported."""
    import os
    import sys

    def hook(event, args):
        if event == "import" and args[0] == os.environ.get("TUNNELGATE_INTERRUPT_AT"):
            raise KeyboardInterrupt

    sys.addaudithook(hook)
    '''
)


# During the preamble (the web framework's import) and after it, still in
# the module start (the import of systemd_notify's module).
@pytest.mark.parametrize("module", ["django", "velmora.utils"])
def test_interrupt_during_the_start(run_program, tmp_path, module):
    (tmp_path / "sitecustomize.py").write_text(INTERRUPT_SITECUSTOMIZE)
    status, out, err = run_program(
        "tunnelgate", env={"PYTHONPATH": str(tmp_path), "TUNNELGATE_INTERRUPT_AT": module})
    assert (status, out) == (1, b"")
    assert err.startswith(b"Traceback") and err.rstrip().endswith(b"KeyboardInterrupt")


def test_interrupt_ends_quietly(tunnelgate, nodes):
    service = tunnelgate()
    node = nodes.add()
    assert exchange(req(event="connect", id=node, client_addr=ADDR)) == CONNECT_REPLY
    assert service.interrupt() == 0
    assert service.log_lines() == [START_LINE, "Node {} connected".format(node)]
    assert service.stderr() == b""

# ---------------------------------------------------------------- silent clients
# The socket is open to every local user: a client that connects and sends
# nothing is dropped once the service's bounded wait for its request is over.

READ_TIMEOUT = 5  # seconds: the service's wait for a request
CLIENT_WAIT = 6 * READ_TIMEOUT  # what a client here waits at most for any step
NO_REQUEST_LINE = "No request within 5 seconds: connection closed"
STARVED_LINE = "Out of file descriptors: new connections wait until some close"


def silent_connection():
    """A connection on which nothing is sent."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(CLIENT_WAIT)
    sock.connect(SOCKET_PATH)
    return sock


def until_closed(sock):
    """What the service sends before it ends the connection (socket.timeout
    if it does not end it within CLIENT_WAIT)."""
    received = b""
    while chunk := sock.recv(65536):
        received += chunk
    return received


def open_files_limits(pid):
    """(soft, hard) limit of open files of a process."""
    with open("/proc/{}/limits".format(pid)) as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise LookupError(pid)


def test_silent_client_is_dropped_after_the_wait(tunnelgate, nodes):
    service = tunnelgate()
    node = nodes.add()
    with silent_connection() as sock:
        assert until_closed(sock) == b""
        try:  # too late: the connection is closed
            sock.sendall(req(event="connect", id=node, client_addr=ADDR))
        except OSError:
            pass
    assert service.interrupt() == 0
    assert service.log_lines() == [START_LINE, NO_REQUEST_LINE]
    assert nodes.status(node) == UNTOUCHED


def test_request_after_a_pause_within_the_wait_is_answered(tunnelgate, nodes):
    service = tunnelgate()
    node = nodes.add()
    with silent_connection() as sock:
        time.sleep(READ_TIMEOUT / 5)
        sock.sendall(req(event="connect", id=node, client_addr=ADDR))
        assert until_closed(sock) == CONNECT_REPLY
    assert service.interrupt() == 0
    assert service.log_lines() == [START_LINE, "Node {} connected".format(node)]
    assert nodes.status(node) == connected()


# Not on the sanitizer build: its run-time checks need descriptors of their
# own (UBSan's type check opens a pipe to probe memory), so there a shortage
# of descriptors turns into false reports.
@pytest.mark.nosan
def test_silent_clients_beyond_the_descriptor_limit(tunnelgate, nodes):
    """More silent clients than the service has descriptors for: real connects
    are still answered, every silent client is dropped with one log line, and
    the shortage is one log line, not a traceback per refused accept."""
    silent_count = 120
    node = nodes.add()
    service = tunnelgate(wrapper=("prlimit", "--nofile=32:64"))
    assert open_files_limits(service.proc.pid) == (64, 64)  # soft raised to hard
    # A service that has run a while: its pool holds its connections.
    assert exchange(req(event="connect", id=node, client_addr=ADDR)) == CONNECT_REPLY
    silent = [silent_connection() for _ in range(silent_count)]
    try:
        for _ in range(3):
            assert exchange(req(event="connect", id=node, client_addr=ADDR), timeout=CLIENT_WAIT) == CONNECT_REPLY
        assert [until_closed(sock) for sock in silent] == [b""] * silent_count
    finally:
        for sock in silent:
            sock.close()
    assert service.interrupt() == 0
    lines = service.log_lines()
    assert set(lines) == {START_LINE, "Node {} connected".format(node), NO_REQUEST_LINE, STARVED_LINE}
    assert lines.count(NO_REQUEST_LINE) == silent_count
    assert lines.count(STARVED_LINE) <= 5  # one per shortage: a few, where asyncio reports thousands
    assert b"socket.accept() out of system resource" not in service.stderr()


@pytest.mark.parametrize("env", [{"PYTHONDEVMODE": "1"}, {"PYTHONMALLOC": "debug"}], ids=["devmode", "debug-malloc"])
def test_interrupt_under_the_runtime_debug_allocator(tunnelgate, nodes, env):
    service = tunnelgate(env=env)
    node = nodes.add()
    assert exchange(req(event="connect", id=node, client_addr=ADDR)) == CONNECT_REPLY
    assert service.interrupt() == 0, service.stderr().decode(errors="replace")[-3000:]


# ---------------------------------------------------------------- load and faults
# Bounded in count and time; all traffic on the service's UNIX socket.

POOL_TIMEOUT = 30.0  # psycopg_pool's default wait for a connection
CLIENT_TIMEOUT = POOL_TIMEOUT + 15.0

MALFORMED = [
    (b"not json", NOT_JSON),
    (b"", NOT_JSON),
    (b'{"id": 1}', MISSING_EVENT),
    (b'{"event": "reboot", "id": 1}', b'{"error": "Unknown event \\"reboot\\""}'),
    (b'{"event": "connect", "client_addr": "192.0.2.1"}', INTERNAL),
    (b'{"event": "connect", "id": 1}', b'{"error": "Invalid event data: missing \\"client_addr\\""}'),
]


def connect_replies(postgres):
    """{node id: the exact connect reply} for every node."""
    rows = postgres.sql("SELECT id, host(openvpn_ip), host(openvpn_ipv6) FROM velnode_node")
    return {
        node: json.dumps({
            "local_ipv4": ipv4, "remote_ipv4": "10.8.0.1", "network_ipv4": "10.8.0.0",
            "netmask_ipv4": "255.255.255.0", "local_ipv6": ipv6, "network_ipv6": "fd00:8::/64",
        }).encode()
        for node, ipv4, ipv6 in rows
    }


def address(serial):
    return "100.{}.{}.{}".format(serial >> 16 & 255, serial >> 8 & 255, serial & 255)


class EventPlan:
    """Events of many clients, each client working on nodes of its own, so the
    last event of every node is known."""

    def __init__(self, node_ids, replies, clients, seed=4):
        self.node_ids = node_ids
        self.replies = replies
        self.clients = clients
        self.rng = random.Random(seed)
        self.serial = 0
        self.expected = {}  # node -> (connected, last client address)

    def next(self, client, malformed_share=0.0):
        """(payload, expected reply) for the client's next request."""
        self.serial += 1
        if self.rng.random() < malformed_share:
            return self.rng.choice(MALFORMED)
        mine = self.node_ids[client::self.clients]
        node = mine[self.rng.randrange(len(mine))]
        connected_before, addr = self.expected.get(node, (False, None))
        if self.rng.random() < 0.5:
            addr = address(self.serial)
            self.expected[node] = (True, addr)
            return req(event="connect", id=node, client_addr=addr), self.replies[node]
        self.expected[node] = (False, addr)
        return req(event="disconnect", id=node), b"{}"


async def run_clients(requests_per_client, timeout=CLIENT_TIMEOUT):
    """Runs each client's requests in order, the clients concurrently.

    requests_per_client: a list (one per client) of (payload, expected) lists.
    The list of (payload, expected, reply or the client's exception)."""
    results = []

    async def client(requests):
        for payload, expected in requests:
            try:
                reply = await exchange_async(payload, timeout=timeout)
            except Exception as e:  # noqa: BLE001 -- recorded and asserted on
                reply = e
            results.append((payload, expected, reply))

    await asyncio.gather(*(client(requests) for requests in requests_per_client))
    return results


@pytest.mark.nosan
def test_load_200_clients_10000_connections(tunnelgate, nodes, postgres):
    clients, connections = 200, 10_000
    node_ids = nodes.add_many(clients * 5)
    plan = EventPlan(node_ids, connect_replies(postgres), clients)
    requests = [[] for _ in range(clients)]
    for serial in range(connections):
        requests[serial % clients].append(plan.next(serial % clients, malformed_share=0.1))
    service = tunnelgate()

    results = asyncio.run(run_clients(requests))

    assert len(results) == connections
    wrong = [(payload, expected, reply) for payload, expected, reply in results if reply != expected]
    assert wrong == []
    assert sum(1 for payload, _ in MALFORMED for p, _, _ in results if p == payload) > connections * 0.08
    assert service.proc.poll() is None
    statuses = nodes.statuses()
    assert {node: statuses[node] for node in plan.expected} == plan.expected
    assert service.interrupt() == 0
    assert service.stderr() == b""


def sequential_events(node_ids, replies, count, start_serial):
    """Connect/disconnect pairs over the nodes; (payload, expected) pairs."""
    events = []
    for serial in range(start_serial, start_serial + count):
        node = node_ids[serial % len(node_ids)]
        if serial % 2 == 0:
            events.append((req(event="connect", id=node, client_addr=address(serial)), replies[node]))
        else:
            events.append((req(event="disconnect", id=node), b"{}"))
    return events


@pytest.mark.nosan
def test_restart_between_events_costs_at_most_the_stale_connections(tunnelgate, nodes, postgres, record_property):
    """PostgreSQL restarts while the service is idle: every pooled connection is
    then stale; each can fail one request, then the pool has reconnected."""
    node_ids = nodes.add_many(50)
    replies = connect_replies(postgres)
    service = tunnelgate()
    warm = asyncio.run(run_clients([sequential_events(node_ids, replies, 100, k * 100) for k in range(10)]))
    assert all(reply == expected for _, expected, reply in warm)
    postgres.stop()
    postgres.start()

    after = asyncio.run(run_clients([sequential_events(node_ids, replies, 50, k * 50) for k in range(20)]))

    failed = [reply for _, expected, reply in after if reply != expected]
    assert all(reply == INTERNAL for reply in failed)
    record_property("failed_after_idle_restart", len(failed))
    print("\nrequests failed after a restart while idle: {} of {}".format(len(failed), len(after)))
    assert len(failed) <= 4  # psycopg_pool's default size
    assert service.proc.poll() is None


@pytest.mark.nosan
def test_outage_under_load(tunnelgate, nodes, postgres, record_property):
    """PostgreSQL stops under load for longer than the pool's timeout, then
    restarts: every request is answered (an error while the database is away,
    none left waiting past the pool's timeout) and the service recovers by
    itself."""
    node_ids = nodes.add_many(200)
    replies = connect_replies(postgres)
    service = tunnelgate()
    outage = POOL_TIMEOUT + 5.0
    results = []  # (sent, answered, expected, reply)

    async def client(k, stop):
        serial = k
        while not stop.is_set():
            [(payload, expected)] = sequential_events(node_ids, replies, 1, serial)
            serial += 50
            sent = time.monotonic()
            try:
                reply = await exchange_async(payload, timeout=CLIENT_TIMEOUT)
            except Exception as e:  # noqa: BLE001 -- recorded and asserted on
                reply = e
            results.append((sent, time.monotonic(), expected, reply))

    async def scenario():
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        clients = [asyncio.ensure_future(client(k, stop)) for k in range(50)]
        await asyncio.sleep(2)
        await loop.run_in_executor(None, postgres.stop)
        down = time.monotonic()
        await asyncio.sleep(outage)
        restarting = time.monotonic()
        await loop.run_in_executor(None, postgres.start)
        up = time.monotonic()
        # Until the service has answered 2000 requests sent after the restart,
        # at most two pool timeouts.
        deadline = up + 2 * POOL_TIMEOUT
        while time.monotonic() < deadline and sum(1 for r in results if r[0] >= up and r[3] == r[2]) < 2000:
            await asyncio.sleep(0.5)
        stop.set()
        await asyncio.gather(*clients)
        return down, restarting, up

    down, restarting, up = asyncio.run(scenario())

    unanswered = [r for r in results if not isinstance(r[3], bytes)]
    assert unanswered == []
    assert {reply for _, _, expected, reply in results if reply != expected} <= {INTERNAL}
    # Answered while the database was away: error replies, among them those of
    # requests that waited the pool's whole timeout for a connection.
    while_down = [r for r in results if down <= r[1] < restarting]
    assert while_down and all(reply == INTERNAL for _, _, _, reply in while_down)
    assert any(line.startswith("psycopg_pool.PoolTimeout: couldn't get a connection after")
               for line in service.log_lines())
    after = [r for r in results if r[0] >= up]
    failed_after = [r for r in after if r[3] != r[2]]
    record_property("failed_after_restart", len(failed_after))
    print("\nduring the outage: {} requests, all error replies; after the restart: {} failed of {}".format(
        len(while_down), len(failed_after), len(after)))
    # Recovered without a restart of its own: the same process answers again.
    assert service.proc.poll() is None
    assert sum(1 for r in after if r[3] == r[2]) >= 2000
    assert all(r[3] == r[2] for r in sorted(after)[-500:])


def rss_kib(pid):
    """Resident set size of a process in KiB."""
    with open("/proc/{}/status".format(pid)) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise LookupError("no VmRSS for {}".format(pid))


@pytest.mark.nosan
def test_memory_stays_flat(tunnelgate, nodes, postgres, record_property):
    """Resident size after 100k events is within a few MB of the size after 1k."""
    node_ids = nodes.add_many(100)
    replies = connect_replies(postgres)
    service = tunnelgate()
    clients = 50

    def round_of(total, first_serial):
        per_client = total // clients
        return [
            sequential_events(node_ids, replies, per_client, first_serial + k * per_client)
            + [MALFORMED[k % len(MALFORMED)]] * (k % 2)
            for k in range(clients)
        ]

    asyncio.run(run_clients(round_of(1_000, 0)))
    after_1k = rss_kib(service.proc.pid)
    results = []
    for step in range(11):
        results += asyncio.run(run_clients(round_of(9_000, 1_000 + step * 9_000)))
    after_100k = rss_kib(service.proc.pid)

    assert all(reply == expected for _, expected, reply in results)
    record_property("rss_kib", [after_1k, after_100k])
    print("\nRSS after 1k events: {} KiB, after 100k: {} KiB".format(after_1k, after_100k))
    assert after_100k - after_1k < 4 * 1024
