"""The metrics-database stack of the sandbox: InfluxDB 1.x behind nginx HTTPS.

Loaded by conftest.py as a plugin.  Everything listens on loopback inside the
sandbox's own network namespace and dies with it.

Session fixtures (started once, on first use):

  influx_tls      a per-run CA and two server certificates made by openssl:
                  "localhost" (DNS:localhost, IP:127.0.0.1, IP:::1) and "wrong"
                  (DNS:wrong.invalid), both signed by the CA; .ca, .cert(name),
                  .key(name).  REQUESTS_CA_BUNDLE is exported at the CA for the
                  test process and every child.
  influxdb        Debian's influxd 1.x, HTTP on 127.0.0.1:8086 (the stand-in's
                  default INFLUX_SERVER / INFLUX_HTTP_PORT), auth and continuous
                  queries enabled, meta/data/wal and its log in a temp dir.
                  .reset() wipes it to empty (no users, no databases);
                  .request(statement, auth=, db=) posts one statement straight
                  to it (no nginx); .query() gives the first result and fails on
                  any error; .rows(), .users(), .grants(user), .databases(),
                  .retention_policies(db), .continuous_queries() read back;
                  .url, .log_text() (its HTTP and query log).
  nginx_front     Debian's nginx serving HTTPS with the "localhost" certificate
                  on 127.0.0.1:443 (and [::1]:443 where the sandbox has ::1,
                  see .addresses), whose `location /metrics_api/` holds just
                  `include /etc/velmora/influxdb_proxy.conf;`.
                  .reload() (through the systemctl stand-in), .stop(),
                  .start(), .quit_listening() (graceful: stops listening at
                  once, requests in flight end normally), .wait_stopped(),
                  .is_running(), .access_log, .error_log (paths).
  systemctl_stub  tests/bin/systemctl, put first on PATH: "systemctl reload
                  nginx" reloads nginx_front for real and returns once the old
                  workers are gone.  .fail(True/False) makes it fail (status 1)
                  or succeed; .calls() lists the argument lines it was run with.

Function fixtures:

  influx_stack    the four above, reset for one test: InfluxDB empty (a restart
                  on wiped directories, about a second), the include file
                  holding the line for the stand-in's default settings, nginx
                  running and serving it, the stand-in succeeding with no calls
                  recorded.  Attributes: .influxdb, .nginx, .systemctl, .tls,
                  .default_proxy_line.  A test that changes the include file,
                  stops nginx or makes the stand-in fail needs no clean-up.
  responder       make_responder(certificate=None, host=, port=) -> Responder:
                  a crafted peer for the replies InfluxDB cannot give (see
                  Responder); closed after the test.  Plain HTTP to put behind
                  nginx (point INFLUX_SERVER / INFLUX_HTTP_PORT at its .port and
                  let tsdbsetup rewrite the include file), or HTTPS with one of
                  influx_tls's certificates to stand in for the front end.

Helpers: quote_name(name) gives a name as a quoted InfluxQL identifier.
program_namespace(run_program, tmp_path, program, classes, values,
*args) runs a program with the activation script extended to dump its main
module's globals (names in binding order, some values, some classes) at exit.

The include file's default text is what tsdbsetup writes for the stand-in's
default settings, so a run with those settings leaves nginx alone.
"""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest
import requests

import sandbox

PROXY_INCLUDE = Path("/etc/velmora/influxdb_proxy.conf")
INFLUX_HOST = "127.0.0.1"
INFLUX_PORT = 8086
FRONT_PORT = 443
STUB_DIR = sandbox.TESTS_DIR / "bin"
# The stand-in web application's default credentials (testbed/velmora/settings.py).
ADMIN = ("admin", "demo-admin-password")
GRAPH = ("graph", "demo-graph-password")


def quote_name(name):
    """A name as an InfluxQL identifier in double quotes."""
    return '"{}"'.format(name.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n"))


def proxy_line(server, port):
    """The include file's text that tsdbsetup writes for these settings."""
    return "proxy_pass http://{}:{}/;\n".format(server, port)


def wait_until(predicate, timeout=20.0, what="condition"):
    value = sandbox.wait_for(predicate, timeout=timeout)
    if not value:
        raise RuntimeError("timed out waiting for " + what)
    return value


def port_open(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(1.0)
        return sock.connect_ex((host, port)) == 0


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours is gone for every purpose here.
    try:
        with open("/proc/{}/stat".format(pid)) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _run(command, **kwargs):
    proc = subprocess.run(
        [str(part) for part in command],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, **kwargs
    )
    if proc.returncode != 0:
        raise RuntimeError("{} failed ({}):\n{}{}".format(command[0], proc.returncode, proc.stdout, proc.stderr))
    return proc


NAMESPACE_DUMP = '''
import atexit as _atexit


def _dump_program_namespace():
    import json
    import sys
    module = sys.modules[@MODULE@]
    classes = {}
    for name in @CLASSES@:
        cls = getattr(module, name)
        own = sorted(set(vars(cls)) - {"__module__", "__doc__", "__dict__", "__weakref__"})
        classes[name] = [[base.__name__ for base in cls.__bases__], cls.__doc__, own]
    with open(@PATH@, "w") as dump:
        json.dump({
            "names": [name for name in vars(module) if not name.startswith("__")],
            "values": [getattr(module, name) for name in @VALUES@],
            "classes": classes,
        }, dump)


_atexit.register(_dump_program_namespace)
'''


def program_namespace(run_program, tmp_path, program, classes, values, *args):
    """Runs `program` with `args`, the activation script extended to dump its main
    module at exit: (status, {"names": global names in binding order, "values":
    the values of the globals `values`, "classes": {name: [base names, doc, own
    members]} of the classes `classes`})."""
    dump = tmp_path / "namespace.json"
    original = sandbox.ACTIVATE_THIS.read_text()
    fills = {"@MODULE@": "executables." + program, "@CLASSES@": list(classes),
             "@VALUES@": list(values), "@PATH@": str(dump)}
    script = NAMESPACE_DUMP
    for mark, value in fills.items():
        script = script.replace(mark, repr(value))
    sandbox.ACTIVATE_THIS.write_text(original + script)
    try:
        status, _, _ = run_program(program, *args)
    finally:
        sandbox.ACTIVATE_THIS.write_text(original)
    return status, json.loads(dump.read_text())


class TlsFiles:
    """A CA and server certificates for this run (EC keys: quick to make)."""

    SUBJECTS = {
        "localhost": "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
        "wrong": "subjectAltName=DNS:wrong.invalid",
    }

    def __init__(self, directory):
        self.dir = Path(directory)
        self.ca = self.dir / "ca.pem"

    def make(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        ca_key = self.dir / "ca.key"
        _run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=velmora sandbox CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        for name, san in self.SUBJECTS.items():
            key, csr, cert = self.key(name), self.dir / (name + ".csr"), self.cert(name)
            ext = self.dir / (name + ".ext")
            ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                           "extendedKeyUsage=serverAuth\n{}\n".format(san))
            _run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", key, "-out", csr, "-subj", "/CN=" + name])
            _run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext])
        return self

    def cert(self, name):
        return self.dir / (name + ".pem")

    def key(self, name):
        return self.dir / (name + ".key")


class InfluxServer:
    """One influxd on 127.0.0.1:8086; .reset() gives an empty one."""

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
        wait_until(self._ready, what="influxd /ping")

    def _ready(self):
        if self.proc.poll() is not None:
            raise RuntimeError("influxd ended ({}):\n{}".format(self.proc.returncode, self.log_tail()))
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

    def log_tail(self, lines=30):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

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


class NginxServer:
    """nginx serving HTTPS on 127.0.0.1:443 in front of the include file."""

    CONFIG = """\
daemon on;
master_process on;
user root;
worker_processes 1;
pid {base}/nginx.pid;
error_log {base}/error.log info;
events {{ worker_connections 128; }}
http {{
    access_log {base}/access.log;
    client_body_temp_path {base}/tmp/body;
    proxy_temp_path {base}/tmp/proxy;
    fastcgi_temp_path {base}/tmp/fastcgi;
    uwsgi_temp_path {base}/tmp/uwsgi;
    scgi_temp_path {base}/tmp/scgi;
    server {{
{listen}
        server_name localhost;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        location /metrics_api/ {{
            include {include};
        }}
    }}
}}
"""

    def __init__(self, base_dir, tls):
        self.base = Path(base_dir)
        self.tls = tls
        self.config = self.base / "nginx.conf"
        self.pid_file = self.base / "nginx.pid"
        self.error_log = self.base / "error.log"
        self.access_log = self.base / "access.log"
        self.addresses = ["127.0.0.1"] + (["[::1]"] if has_ipv6_loopback() else [])
        self._ending = []

    def environment(self):
        """What the systemctl stand-in needs to reload this nginx."""
        return {
            "VELMORA_NGINX_CONF": str(self.config),
            "VELMORA_NGINX_PREFIX": str(self.base),
            "VELMORA_NGINX_PID": str(self.pid_file),
        }

    def write_config(self):
        (self.base / "tmp").mkdir(parents=True, exist_ok=True)
        listen = "\n".join("        listen {}:{} ssl;".format(a, FRONT_PORT) for a in self.addresses)
        self.config.write_text(self.CONFIG.format(
            base=self.base, listen=listen, include=PROXY_INCLUDE,
            cert=self.tls.cert("localhost"), key=self.tls.key("localhost"),
        ))

    def _nginx(self, *args):
        return _run(["nginx", "-p", self.base, "-e", self.error_log, "-c", self.config, *args])

    def master_pid(self):
        try:
            pid = int(self.pid_file.read_text().strip())
        except (OSError, ValueError):
            return None
        return pid if pid_alive(pid) else None

    def is_running(self):
        return self.master_pid() is not None

    def start(self):
        if not self.config.exists():
            self.write_config()
        self._nginx()
        wait_until(lambda: self.is_running() and port_open("127.0.0.1", FRONT_PORT), what="nginx to listen")

    def processes(self):
        """The master's pid and its workers' pids (empty when not running)."""
        master = self.master_pid()
        if master is None:
            return []
        workers = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    stat = (entry / "stat").read_text()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == master:
                    workers.append(int(entry.name))
        return [master] + workers

    def stop(self):
        self._signal(signal.SIGTERM)
        self.wait_stopped()

    def quit_listening(self):
        """Graceful shutdown: listening stops at once, requests in flight end normally."""
        self._signal(signal.SIGQUIT)
        wait_until(lambda: not port_open("127.0.0.1", FRONT_PORT), what="nginx to stop listening")

    def _signal(self, signum):
        self._ending = self.processes()
        if self._ending:
            os.kill(self._ending[0], signum)

    def wait_stopped(self):
        """Waits until the processes of the last stop or quit have ended."""
        wait_until(lambda: not any(pid_alive(pid) for pid in self._ending), what="nginx to end")

    def reload(self):
        proc = subprocess.run(
            [str(STUB_DIR / "systemctl"), "reload", "nginx"],
            env=sandbox.merged_env({**self.environment(), "VELMORA_SYSTEMCTL_LOG": None,
                                    "VELMORA_SYSTEMCTL_FAIL": None}),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
        )
        if proc.returncode != 0:
            raise RuntimeError("nginx reload failed:\n" + proc.stdout + proc.stderr)


class SystemctlStub:
    """Controls tests/bin/systemctl through the files its environment names."""

    def __init__(self, directory):
        self.dir = Path(directory)
        self.log = self.dir / "calls"
        self.fail_flag = self.dir / "fail"

    def environment(self):
        return {"VELMORA_SYSTEMCTL_LOG": str(self.log), "VELMORA_SYSTEMCTL_FAIL": str(self.fail_flag)}

    def fail(self, failing=True):
        if failing:
            self.fail_flag.touch()
        elif self.fail_flag.exists():
            self.fail_flag.unlink()

    def calls(self):
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def clear(self):
        self.fail(False)
        if self.log.exists():
            self.log.unlink()


class Responder:
    """A crafted HTTP(S) peer for replies that InfluxDB cannot be made to give.

    It reads the statement `q` from a form-encoded POST body (or the URL) and
    answers with the first rule whose prefix starts the statement:
    rule(prefix, status, body, action=None); `body` is bytes, text or a JSON
    value.  Unmatched statements get 200 {"results": [{"statement_id": 0}]}.
    `action` runs before the reply is sent.  .requests records every request
    as a dict: method, path, query (the URL's query string), q, authorization.
    Plain HTTP by default (behind nginx through the include file); with
    certificate=<name of an influx_tls certificate> it serves HTTPS.
    """

    DEFAULT = (200, {"results": [{"statement_id": 0}]})
    # A listing of continuous queries for no database at all.
    EMPTY_LISTING = (200, {"results": [{"statement_id": 0, "series": []}]})

    def __init__(self, tls_files=None, certificate=None, host="127.0.0.1", port=0):
        self.rules = []
        self.requests = []
        self._lock = threading.Lock()
        responder = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                fields = urllib.parse.parse_qs(body.decode("latin-1")) if body else {}
                fields = fields or urllib.parse.parse_qs(url.query)
                statement = fields.get("q", [""])[0]
                with responder._lock:
                    responder.requests.append({
                        "method": self.command, "path": url.path, "query": url.query,
                        "q": statement, "authorization": self.headers.get("Authorization"),
                    })
                status, payload, action = responder._reply_for(statement)
                if action is not None:
                    action()
                if not isinstance(payload, bytes):
                    payload = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _answer

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        self.server = Server((host, port), Handler)
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls_files.cert(certificate), tls_files.key(certificate))
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.host, self.port = host, self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def rule(self, prefix, status, body, action=None):
        self.rules.append((prefix, status, body, action))
        return self

    def _reply_for(self, statement):
        for prefix, status, body, action in self.rules:
            if statement.startswith(prefix):
                return status, body, action
        if statement == "SHOW CONTINUOUS QUERIES":
            return self.EMPTY_LISTING + (None,)
        return self.DEFAULT + (None,)

    def statements(self):
        with self._lock:
            return [request["q"] for request in self.requests]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class InfluxStack:
    def __init__(self, tls, influxdb, nginx, systemctl):
        self.tls, self.influxdb, self.nginx, self.systemctl = tls, influxdb, nginx, systemctl
        self.default_proxy_line = proxy_line(INFLUX_HOST, INFLUX_PORT)

    def reset(self):
        self.systemctl.clear()
        if PROXY_INCLUDE.is_dir():
            shutil.rmtree(PROXY_INCLUDE)
        if not PROXY_INCLUDE.parent.is_dir():
            PROXY_INCLUDE.parent.mkdir(parents=True)
        changed = not PROXY_INCLUDE.is_file() or PROXY_INCLUDE.read_bytes() != self.default_proxy_line.encode()
        if changed:
            PROXY_INCLUDE.write_text(self.default_proxy_line)
        if not self.nginx.is_running():
            self.nginx.wait_stopped()
            self.nginx.start()
        elif changed:
            self.nginx.reload()
        self.influxdb.reset()


@pytest.fixture(scope="session")
def influx_tls():
    tls = TlsFiles(sandbox.short_tempdir("tls-")).make()
    os.environ["REQUESTS_CA_BUNDLE"] = str(tls.ca)
    return tls


@pytest.fixture(scope="session")
def influxdb():
    server = InfluxServer(sandbox.short_tempdir("influx-"))
    server.start()
    yield server
    server.stop()


@pytest.fixture(scope="session")
def systemctl_stub():
    stub = SystemctlStub(sandbox.short_tempdir("systemctl-"))
    os.environ["PATH"] = "{}:{}".format(STUB_DIR, os.environ.get("PATH", "/usr/bin:/bin"))
    os.environ.update(stub.environment())
    return stub


@pytest.fixture(scope="session")
def nginx_front(influx_tls, systemctl_stub):
    server = NginxServer(sandbox.short_tempdir("nginx-"), influx_tls)
    os.environ.update(server.environment())
    PROXY_INCLUDE.write_text(proxy_line(INFLUX_HOST, INFLUX_PORT))
    server.write_config()
    server.start()
    yield server
    server.stop()


@pytest.fixture
def influx_stack(influx_tls, influxdb, nginx_front, systemctl_stub):
    stack = InfluxStack(influx_tls, influxdb, nginx_front, systemctl_stub)
    stack.reset()
    return stack


@pytest.fixture
def responder(influx_tls):
    """make_responder(certificate=None, host="127.0.0.1", port=0) -> Responder."""
    made = []

    def make(certificate=None, host="127.0.0.1", port=0):
        made.append(Responder(influx_tls, certificate, host, port))
        return made[-1]

    yield make
    for one in made:
        one.close()
