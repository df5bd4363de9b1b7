"""Helpers of the test sandbox that tests/run sets up.

Everything here assumes it runs inside that sandbox: /usr/lib/velmora holds the
stand-in web application, /tmp is a private tmpfs, and the network is loopback
only.  Importable from every test module and fixture file as `sandbox`.
"""
import functools
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import psycopg

TESTS_DIR = Path(__file__).resolve().parent
REPO_DIR = TESTS_DIR.parent
BUILD_DIR = Path(os.environ.get("VELMORA_BUILD") or REPO_DIR / "build")
CODE_DIR = Path("/usr/lib/velmora")
ACTIVATE_THIS = Path("/var/lib/velmora/environment/bin/activate_this.py")
PYTHON = "/usr/bin/python3"
SANDBOX_MARKER = "VELMORA_SANDBOX"


def inside_sandbox():
    return os.environ.get(SANDBOX_MARKER) == "inside" and os.path.ismount(CODE_DIR)


def program_path(name):
    """Path of a built program (whether it exists or not)."""
    return BUILD_DIR / "bin" / name


def merged_env(env=None):
    """The test process's environment updated by `env` (a None value removes)."""
    merged = dict(os.environ)
    for name, value in (env or {}).items():
        if value is None:
            merged.pop(name, None)
        else:
            merged[name] = str(value)
    return merged


@functools.lru_cache(maxsize=None)
def sanitizer_preload():
    """Sanitizer runtimes that the built extension modules need, in load order.

    /usr/bin/python3 is not instrumented: a process that imports a module of a
    sanitizer build (the web application imports velapi.hacks at set-up) needs
    libasan first in its library list."""
    found = {}
    for module in sorted((BUILD_DIR / "python").rglob("*.so")):
        listing = subprocess.run(["ldd", str(module)], capture_output=True, text=True).stdout
        for name, path in re.findall(r"^\s*(lib(?:asan|ubsan)\.so\S*) => (\S+)", listing, re.M):
            found.setdefault(name, path)
    return [found[name] for name in sorted(found)]  # libasan before libubsan


def asan_runtime():
    """The build's libasan, or None for a build without AddressSanitizer."""
    return next((path for path in sanitizer_preload() if os.path.basename(path).startswith("libasan")), None)


# The programs' options under AddressSanitizer.  GCC 12's libasan sizes each
# dynamic TLS block it sees in __tls_get_addr by a guess made for glibc 2.19: a
# block that starts 16 bytes into a page is taken to follow a header holding its
# start and size.  glibc 2.36 allocates these blocks with malloc, so those bytes
# are the sanitizer's own chunk header; the leak check at exit then scans a
# made-up range and dies ("Tracer caught signal 11").  Where a block lands
# depends on how many small allocations came first, so one run of a program
# fails every time and a slightly different one never does.  Nothing is lost
# without the interception: on this glibc it gives every other block size 0, and
# what a dynamic TLS block points to still counts as reachable without it.
PROGRAM_ASAN_OPTIONS = "intercept_tls_get_addr=0"


def leak_check_refusal(asan_options):
    """Why LeakSanitizer cannot check leaks in this sandbox (its own words), or
    None where it can.

    Its check at exit stops the process's threads with ptrace; where ptrace is
    denied (a seccomp filter, a tracer such as strace already attached) every
    check ends in a fatal error whatever the program did.  A process that does
    nothing, with the build's runtime preloaded, shows it."""
    proc = subprocess.run(
        ["/bin/true"],
        env=merged_env({"LD_PRELOAD": asan_runtime(), "ASAN_OPTIONS": asan_options + ":detect_leaks=1"}),
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
    )
    if proc.returncode == 0:
        return None
    lines = [re.sub(r"^==\d+==", "", line) for line in proc.stderr.splitlines()]
    words = " ".join(line for line in lines if line and "For debugging" not in line)
    return words or "status {}".format(proc.returncode)


def django_env(env=None):
    """Environment that makes /usr/bin/python3 a web application process
    (with the sanitizer runtimes preloaded where the build's modules need them)."""
    extra = {}
    preload = sanitizer_preload()
    if preload:
        # The interpreter keeps its objects at exit on purpose.
        extra = {"LD_PRELOAD": ":".join(preload), "ASAN_OPTIONS": "detect_leaks=0"}
    return merged_env(
        {"DJANGO_SETTINGS_MODULE": "velmora.settings", "PYTHONPATH": str(CODE_DIR), **extra, **(env or {})}
    )


def run_program(name, *args, env=None, cwd=None, timeout=60, input=None):
    """Run build/bin/<name> with the sandbox environment.

    Returns (returncode, stdout bytes, stderr bytes)."""
    proc = subprocess.run(
        [str(program_path(name)), *map(str, args)],
        env=merged_env(env),
        cwd=cwd,
        input=input,
        stdin=None if input is not None else subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def run_django(code, env=None, cwd=None, timeout=60):
    """Run Python `code` in a fresh web application process (django.setup() done).

    Returns the CompletedProcess with text output."""
    prologue = "import django\ndjango.setup()\n"
    return subprocess.run(
        [PYTHON, "-P", "-c", prologue + code],
        env=django_env(env),
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def stop_process(proc, timeout=30):
    """Terminate a child process and wait for it; kill it if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def short_tempdir(prefix):
    """A new directory with a short path (UNIX socket paths are limited)."""
    return Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))


class PostgresServer:
    """One PostgreSQL 15 cluster on a private socket directory, no TCP.

    Stop and start it as often as a test needs: it stays the same cluster."""

    BIN = Path("/usr/lib/postgresql/15/bin")
    OWNER = "postgres"

    def __init__(self, base_dir):
        self.base_dir = Path(base_dir)
        self.data_dir = self.base_dir / "data"
        self.socket_dir = self.base_dir / "socket"
        self.log_path = self.base_dir / "postgres.log"
        self.host = str(self.socket_dir)
        self.dbname = "velmora"
        self.user = "velmora"

    @property
    def dsn(self):
        return "dbname={} user={} host={}".format(self.dbname, self.user, self.host)

    def _as_owner(self, *command):
        proc = subprocess.run(
            ["runuser", "-u", self.OWNER, "--", *map(str, command)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if proc.returncode != 0:
            raise RuntimeError(
                "{} failed ({}):\n{}{}\n{}".format(
                    command[0], proc.returncode, proc.stdout, proc.stderr, self.log_tail()
                )
            )
        return proc

    def log_tail(self, lines=30):
        try:
            return "\n".join(self.log_path.read_text(errors="replace").splitlines()[-lines:])
        except OSError:
            return ""

    def init(self):
        self.base_dir.mkdir(parents=True, exist_ok=True)
        self.socket_dir.mkdir(exist_ok=True)
        for path in (self.base_dir, self.socket_dir):
            shutil.chown(path, self.OWNER, self.OWNER)
            path.chmod(0o755)
        self._as_owner(
            self.BIN / "initdb", "-D", self.data_dir, "-A", "trust", "-U", "postgres",
            "-E", "UTF8", "--locale=C.UTF-8", "--no-sync",
        )

    def start(self):
        options = "-c listen_addresses='' -k {} -c fsync=off -c full_page_writes=off".format(
            self.socket_dir
        )
        self._as_owner(
            self.BIN / "pg_ctl", "-D", self.data_dir, "-l", self.log_path, "-o", options,
            "-w", "-t", "60", "start",
        )

    def stop(self, mode="fast"):
        self._as_owner(self.BIN / "pg_ctl", "-D", self.data_dir, "-m", mode, "-w", "-t", "60", "stop")

    def is_running(self):
        proc = subprocess.run(
            ["runuser", "-u", self.OWNER, "--", str(self.BIN / "pg_ctl"), "-D", str(self.data_dir), "status"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
        )
        return proc.returncode == 0

    def connect(self, dbname=None, user=None, **kwargs):
        """A new psycopg connection (autocommit unless told otherwise)."""
        kwargs.setdefault("autocommit", True)
        return psycopg.connect(
            dbname=dbname or self.dbname, user=user or self.user, host=self.host, **kwargs
        )

    def sql(self, query, params=None, dbname=None, user=None):
        """Run one statement; the rows as a list of tuples, or None without a result."""
        with self.connect(dbname=dbname, user=user) as conn:
            cur = conn.execute(query, params)
            return cur.fetchall() if cur.description is not None else None

    def create_application_database(self):
        with self.connect(dbname="postgres", user="postgres") as conn:
            conn.execute('CREATE ROLE "{}" LOGIN CREATEDB'.format(self.user))
            conn.execute('CREATE DATABASE "{}" OWNER "{}"'.format(self.dbname, self.user))

    APPLICATION_TABLES = ("velnode_sshkey", "velnode_node", "velnode_nodestatus", "velsettings_settings")

    def reset(self):
        """Empty the web application's tables (ids start again at 1)."""
        self.sql("TRUNCATE {} RESTART IDENTITY CASCADE".format(", ".join(self.APPLICATION_TABLES)))

    def migrate(self):
        proc = subprocess.run(
            [PYTHON, "-P", "-m", "django", "migrate", "--noinput", "-v", "0"],
            env=django_env({"PGHOST": self.host}),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=300,
        )
        if proc.returncode != 0:
            raise RuntimeError("migrate failed:\n" + proc.stdout + proc.stderr)


class SettingsOverrides:
    """Settings of the stand-in web application replaced for one test.

    Every change is written at once to the JSON file that the environment
    variable VELMORA_SETTINGS_OVERRIDES names, so processes started after it
    see it.  Network values are written as their text."""

    def __init__(self, path):
        self.path = Path(path)
        self.values = {}
        self.deleted = []
        self.write()

    def write(self):
        data = dict(self.values)
        if self.deleted:
            data["__delete__"] = list(self.deleted)
        self.path.write_text(json.dumps(data, default=str))

    def set(self, **values):
        self.values.update(values)
        self.deleted = [name for name in self.deleted if name not in values]
        self.write()
        return self

    update = set

    def __setitem__(self, name, value):
        self.set(**{name: value})

    def __getitem__(self, name):
        return self.values[name]

    def delete(self, *names):
        """Remove these settings entirely from the settings module."""
        for name in names:
            self.values.pop(name, None)
            if name not in self.deleted:
                self.deleted.append(name)
        self.write()
        return self


class NotifySocket:
    """A datagram socket standing in for the service manager's NOTIFY_SOCKET."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.sock.bind(self.path)

    def receive(self, timeout=10.0):
        """The next datagram (bytes), or None when none arrives within `timeout`."""
        self.sock.settimeout(timeout if timeout > 0 else 0.0)
        try:
            return self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            return None

    def received(self):
        """Every datagram waiting now, oldest first."""
        datagrams = []
        while (datagram := self.receive(0)) is not None:
            datagrams.append(datagram)
        return datagrams

    def close(self):
        self.sock.close()


def wait_for(predicate, timeout=10.0, interval=0.05):
    """Poll `predicate` until it gives a true value; that value, or None on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value or None
        time.sleep(interval)
