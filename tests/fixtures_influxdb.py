"""InfluxDB: Debian's influxd 1.x on 127.0.0.1:8086, auth and continuous queries on.

The address is the stand-in's default INFLUX_SERVER / INFLUX_HTTP_PORT, so a
program run with the default settings reaches this server (through nginx).
"""
import shutil
import socket
import socketserver
import subprocess
import threading
from pathlib import Path

import pytest
import requests

import sandbox

INFLUX_HOST = "127.0.0.1"
INFLUX_PORT = 8086
# The stand-in web application's default credentials (testbed/velmora/settings.py).
ADMIN = ("admin", "demo-admin-password")
GRAPH = ("graph", "demo-graph-password")


def quote_name(name):
    """A name as an InfluxQL identifier in double quotes."""
    return '"{}"'.format(name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n"))


class InfluxServer:
    """One influxd on 127.0.0.1:8086, its meta/data/wal and its log in a temp dir.

    .reset() wipes it to empty (no users, no databases); .request(statement,
    auth=, db=) posts one statement straight to it (no nginx); .query() gives
    the first result and fails on any error; .rows(), .users(), .grants(user),
    .databases(), .retention_policies(db), .continuous_queries() read back;
    .url, .log_text() (its HTTP and query log)."""

    CONFIG = """\
reporting-disabled = true
bind-address = "127.0.0.1:{rpc_port}"
[meta]
  dir = "{base}/meta"
[data]
  dir = "{base}/data"
  wal-dir = "{base}/wal"
  wal-fsync-delay = "0s"
[monitor]
  store-enabled = false
[subscriber]
  enabled = false
[http]
  enabled = true
  bind-address = "{host}:{port}"
  auth-enabled = true
  log-enabled = true
[continuous_queries]
  enabled = true
  log-enabled = true
"""

    def __init__(self, base_dir, host=INFLUX_HOST, port=INFLUX_PORT):
        self.base = Path(base_dir)
        self.host, self.port = host, port
        self.url = "http://{}:{}".format(host, port)
        self.config = self.base / "influxdb.conf"
        self.log_path = self.base / "influxd.log"
        self.proc = None

    def start(self):
        self.base.mkdir(parents=True, exist_ok=True)
        self.config.write_text(self.CONFIG.format(base=self.base, host=self.host, port=self.port, rpc_port=8088))
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                ["influxd", "-config", str(self.config)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            )
        sandbox.wait_until(self._ready, what="influxd /ping")

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("influxd ended ({}):\n{}".format(self.proc.returncode, sandbox.log_tail(self.log_path)))
        try:
            return requests.get(self.url + "/ping", timeout=2).status_code == 204
        except requests.RequestException:
            return False

    def stop(self):
        if self.proc is not None:
            sandbox.stop_process(self.proc)
        self.proc = None

    def reset(self):
        """Stop, wipe every user, database and continuous query, start again."""
        self.stop()
        for sub in ("meta", "data", "wal"):
            shutil.rmtree(self.base / sub, ignore_errors=True)
        self.start()

    def log_text(self):
        return self.log_path.read_text(errors="replace")

    def request(self, statement, auth=ADMIN, db=None):
        """POST one statement straight to InfluxDB; the requests response."""
        data = {"q": statement}
        if db is not None:
            data["db"] = db
        return requests.post(self.url + "/query", data=data, auth=auth, timeout=30)

    def query(self, statement, auth=ADMIN, db=None):
        """One statement's first result (a dict); fails on any error."""
        response = self.request(statement, auth=auth, db=db)
        assert response.status_code == 200, (statement, response.status_code, response.text)
        result = response.json()["results"][0]
        assert "error" not in result, (statement, result)
        return result

    def rows(self, statement, auth=ADMIN, db=None):
        """{series name: [row dict, ...]} of one statement."""
        found = {}
        for series in self.query(statement, auth=auth, db=db).get("series", []):
            columns = series["columns"]
            found[series.get("name", "")] = [dict(zip(columns, row)) for row in series.get("values", [])]
        return found

    def users(self, auth=ADMIN):
        """{user: admin flag}"""
        return {row["user"]: row["admin"] for row in self.rows("SHOW USERS", auth=auth)[""]}

    def grants(self, user, auth=ADMIN):
        """{database: privilege}"""
        rows = self.rows("SHOW GRANTS FOR " + quote_name(user), auth=auth).get("", [])
        return {row["database"]: row["privilege"] for row in rows}

    def databases(self, auth=ADMIN):
        return [row["name"] for row in self.rows("SHOW DATABASES", auth=auth)["databases"]]

    def retention_policies(self, db, auth=ADMIN):
        """{name: (duration, replication, default)}"""
        rows = self.rows("SHOW RETENTION POLICIES ON " + quote_name(db), auth=auth)[""]
        return {row["name"]: (row["duration"], row["replicaN"], row["default"]) for row in rows}

    def continuous_queries(self, auth=ADMIN):
        """{database: {cq name: stored query text}}"""
        return {
            db: {row["name"]: row["query"] for row in rows}
            for db, rows in self.rows("SHOW CONTINUOUS QUERIES", auth=auth).items()
        }


@pytest.fixture(scope="session")
def influxdb():
    """The session's InfluxServer, started on first use (influx_stack empties it per test)."""
    server = InfluxServer(sandbox.short_tempdir("influx-"))
    server.start()
    yield server
    server.stop()


class InfluxRelay:
    """A TCP relay of ours on 127.0.0.1:`port` in front of InfluxDB, so that a
    test can tell which upstream nginx has loaded: .connections counts the
    connections it has carried (nginx opens one per request)."""

    def __init__(self, port):
        relay = self
        self.connections = 0

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                with relay._lock:
                    relay.connections += 1
                with socket.create_connection((INFLUX_HOST, INFLUX_PORT), timeout=30) as upstream:
                    back = threading.Thread(target=pump, args=(upstream, self.request), daemon=True)
                    back.start()
                    pump(self.request, upstream)
                    back.join(30)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        self._lock = threading.Lock()
        self.server = Server((INFLUX_HOST, port), Handler)
        self.port = port
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def pump(source, target):
    """Copies `source` to `target` until `source` ends, then ends `target`'s sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


@pytest.fixture
def influx_relay(influxdb):
    """An InfluxRelay on port 86 (a line shorter than InfluxDB's own), closed after the test."""
    relay = InfluxRelay(86)
    yield relay
    relay.close()
