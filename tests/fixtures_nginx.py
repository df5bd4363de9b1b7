"""The HTTPS front end: Debian's nginx on 127.0.0.1:443 with a per-run CA.

Its `location /metrics_api/` holds just
`include /etc/velmora/influxdb_proxy*.conf;`, as a site's does: the file
tsdbsetup writes, and nginx starts without it.  The file's default text is what
tsdbsetup writes for the stand-in's default settings (InfluxDB on
127.0.0.1:8086), so a run with those settings leaves nginx alone.
"""
import os
import shutil
import signal
import socket
import stat
import subprocess
from pathlib import Path

import pytest

import sandbox
from fixtures_influxdb import INFLUX_HOST, INFLUX_PORT
from fixtures_systemctl import STUB_DIR

PROXY_INCLUDE = Path("/etc/velmora/influxdb_proxy.conf")
PROXY_INCLUDE_PATTERN = "/etc/velmora/influxdb_proxy*.conf"
FRONT_PORT = 443


def proxy_line(server, port):
    """The include file's text that tsdbsetup writes for these settings."""
    return "proxy_pass http://{}:{}/;\n".format(server, port)


DEFAULT_PROXY_LINE = proxy_line(INFLUX_HOST, INFLUX_PORT)


def port_open(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.settimeout(1.0)
        return sock.connect_ex((host, port)) == 0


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


def plain_file(path):
    """Whether `path` is a file as a plain create makes it: root's, the mode
    the umask gives, no extended attributes."""
    info = path.stat()
    umask = os.umask(0)
    os.umask(umask)
    return ((info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (0, 0, 0o666 & ~umask)
            and not os.listxattr(path))


class TlsFiles:
    """A CA and server certificates for this run (EC keys: quick to make).

    "localhost" (DNS:localhost, IP:127.0.0.1, IP:::1) and "wrong"
    (DNS:wrong.invalid), both signed by the CA; .ca, .cert(name), .key(name)."""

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


class NginxServer:
    """nginx serving HTTPS on 127.0.0.1:443 in front of the include file.

    Also on [::1]:443 where the sandbox has ::1 (see .addresses).  .serve(line),
    .reload() (through the systemctl stand-in), .stop(), .start(),
    .quit_listening(), .wait_stopped(), .is_running(), .access_log,
    .error_log (paths)."""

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
        self.addresses = ["127.0.0.1"] + (["[::1]"] if sandbox.has_ipv6_loopback() else [])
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
            base=self.base, listen=listen, include=PROXY_INCLUDE_PATTERN,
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
        sandbox.wait_until(lambda: self.is_running() and port_open("127.0.0.1", FRONT_PORT),
                           what="nginx to listen")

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
        sandbox.wait_until(lambda: not port_open("127.0.0.1", FRONT_PORT), what="nginx to stop listening")

    def _signal(self, signum):
        self._ending = self.processes()
        if self._ending:
            os.kill(self._ending[0], signum)

    def wait_stopped(self):
        """Waits until the processes of the last stop or quit have ended."""
        sandbox.wait_until(lambda: not any(pid_alive(pid) for pid in self._ending), what="nginx to end")

    def reload(self):
        proc = subprocess.run(
            [str(STUB_DIR / "systemctl"), "reload", "nginx"],
            env=sandbox.merged_env({**self.environment(), "VELMORA_SYSTEMCTL_LOG": None,
                                    "VELMORA_SYSTEMCTL_FAIL": None}),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
        )
        if proc.returncode != 0:
            raise RuntimeError("nginx reload failed:\n" + proc.stdout + proc.stderr)

    def serve(self, line, reload=False):
        """Makes the include file, alone in its directory, hold `line` and nginx
        run and serve it, whatever the last test left (a changed file, a link
        or a directory there, other files beside it, nginx stopped). `reload`:
        nginx may have loaded another text meanwhile (a reload through the
        stand-in while a site's file was mounted there), so reload it anyway."""
        PROXY_INCLUDE.parent.mkdir(parents=True, exist_ok=True)
        for entry in PROXY_INCLUDE.parent.iterdir():
            if entry.is_dir() and not entry.is_symlink():
                shutil.rmtree(entry)
            elif entry != PROXY_INCLUDE or entry.is_symlink():
                entry.unlink()
        changed = not PROXY_INCLUDE.is_file() or PROXY_INCLUDE.read_bytes() != line.encode()
        if changed or not plain_file(PROXY_INCLUDE):
            # A new file: not the mode, owner or attributes a test gave the old one.
            PROXY_INCLUDE.unlink(missing_ok=True)
            PROXY_INCLUDE.write_text(line)
        if not self.is_running():
            self.wait_stopped()
            self.start()
        elif changed or reload:
            self.reload()


@pytest.fixture(scope="session")
def influx_tls():
    """The run's TlsFiles; REQUESTS_CA_BUNDLE points at its CA for the test process and every child."""
    tls = TlsFiles(sandbox.short_tempdir("tls-")).make()
    os.environ["REQUESTS_CA_BUNDLE"] = str(tls.ca)
    return tls


@pytest.fixture(scope="session")
def nginx_front(influx_tls, systemctl_stub):
    """The session's NginxServer, started on first use with the include file's default text."""
    server = NginxServer(sandbox.short_tempdir("nginx-"), influx_tls)
    os.environ.update(server.environment())
    PROXY_INCLUDE.write_text(DEFAULT_PROXY_LINE)
    server.write_config()
    server.start()
    yield server
    server.stop()
