"""Helpers of the test sandbox that tests/run sets up.

Everything here assumes it runs inside that sandbox: /usr/lib/velmora holds the
stand-in web application, /tmp is a private tmpfs, and the network is loopback
only.  Importable from every test module and fixture file as `sandbox`.
"""
import contextlib
import functools
import importlib
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
REPO_DIR = TESTS_DIR.parent
BUILD_DIR = Path(os.environ.get("VELMORA_BUILD") or REPO_DIR / "build")
TESTMODS_DIR = BUILD_DIR / "testmods"
CODE_DIR = Path("/usr/lib/velmora")
ACTIVATE_THIS = Path("/var/lib/velmora/environment/bin/activate_this.py")
PYTHON = "/usr/bin/python3"
SANDBOX_MARKER = "VELMORA_SANDBOX"


def inside_sandbox():
    return os.environ.get(SANDBOX_MARKER) == "inside" and os.path.ismount(CODE_DIR)


def refusing(*calls):
    """A preexec function: the kernel refuses the system calls `calls` (EPERM)
    to the process and everything it starts, as a container's seccomp
    profile, a security policy or a root without the capability does."""
    def load():
        import errno
        import seccomp

        rules = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for call in calls:
            rules.add_rule(seccomp.ERRNO(errno.EPERM), call)
        rules.load()
    return load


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
    for module in sorted([*(BUILD_DIR / "python").rglob("*.so"), *TESTMODS_DIR.glob("*.so")]):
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


# Set in the child pytest that rerun_under_sanitizers starts.
SANITIZER_CHILD_MARKER = "VELMORA_SANITIZER_CHILD"


def test_module_built(name):
    return any(TESTMODS_DIR.glob(name + ".*so"))


def needs_sanitizer_rerun(name):
    """Whether the tests of the test-only module `name` run in a child pytest:
    the module is of a sanitizer build, and this is not that child.  Such a
    module loads only into an interpreter with the sanitizer runtime
    preloaded, which the test process has not."""
    return test_module_built(name) and bool(sanitizer_preload()) and os.environ.get(SANITIZER_CHILD_MARKER) != "1"


def import_test_module(name):
    """The build's test-only extension module `name` (<build>/testmods), or
    None where it is not built or must wait for the sanitizer child."""
    if not test_module_built(name) or needs_sanitizer_rerun(name):
        return None
    sys.path.insert(0, str(TESTMODS_DIR))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(TESTMODS_DIR))


def test_module_suite(name, test_file):
    """What the pytest file `test_file` of the test-only module `name` binds:
    (the module, or None where this process cannot load it; the mark that
    skips a test then; the test to bind as test_under_sanitizers, which runs
    the file again in a child pytest where the build is a sanitizer build)."""
    module = import_test_module(name)
    in_process = pytest.mark.skipif(
        module is None, reason="{} is not built, or needs the sanitizer runtime preloaded".format(name))

    @pytest.mark.skipif(not needs_sanitizer_rerun(name), reason="not a sanitizer build")
    def test_under_sanitizers():
        rerun_under_sanitizers(test_file)

    return module, in_process, test_under_sanitizers


def rerun_under_sanitizers(test_file):
    """Runs the tests of `test_file` but test_under_sanitizers in a child pytest
    with the sanitizer runtime preloaded; each must run and pass, and no
    sanitizer may report.  The child leaves out the tests marked nosan, as the
    sanitizer round does."""
    env = merged_env({
        SANITIZER_CHILD_MARKER: "1",
        "LD_PRELOAD": ":".join(sanitizer_preload()),
        # The interpreter does not free everything at exit; that is not ours.
        "ASAN_OPTIONS": "detect_leaks=0",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    })
    proc = subprocess.run(
        [PYTHON, "-B", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-x", str(test_file),
         "-k", "not under_sanitizers", "-m", "not nosan"],
        cwd=TESTS_DIR, env=env, capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-5000:] + proc.stderr[-5000:]
    # Every test ran in the child: none skipped for want of the module.
    assert " passed" in proc.stdout and "skipped" not in proc.stdout, proc.stdout[-2000:]
    assert "AddressSanitizer" not in proc.stderr and "runtime error" not in proc.stderr, proc.stderr[-5000:]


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


def run_program(name, *args, env=None, cwd=None, timeout=60, input=None, preexec_fn=None):
    """Run build/bin/<name> with the sandbox environment (`preexec_fn` runs in
    the child before it starts, e.g. to set a limit).

    Returns (returncode, stdout bytes, stderr bytes)."""
    proc = subprocess.run(
        [str(program_path(name)), *map(str, args)],
        env=merged_env(env),
        cwd=cwd,
        input=input,
        preexec_fn=preexec_fn,
        stdin=None if input is not None else subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def run_web(code, env=None, cwd=None, timeout=600):
    """Run Python `code` in a fresh web application process (no django.setup()
    of its own); the CompletedProcess with text output."""
    return subprocess.run(
        [PYTHON, "-P", "-c", code],
        env=django_env(env),
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def run_django(code, env=None, cwd=None, timeout=60):
    """Run Python `code` in a fresh web application process (django.setup() done).

    Returns the CompletedProcess with text output."""
    return run_web("import django\ndjango.setup()\n" + code, env=env, cwd=cwd, timeout=timeout)


def require_built(*modules):
    """Skip unless the build holds each extension module, e.g. "velapi/hacks"."""
    for module in modules:
        directory = BUILD_DIR / "python" / os.path.dirname(module)
        if not list(directory.glob(os.path.basename(module) + ".*so")):
            pytest.skip("{} is not built under {}".format(module, BUILD_DIR / "python"))


MEMORY_MAIN = r'''
import gc, json, os, sys
import django
django.setup()


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


{setup}

def batch(count):
    for i in range(count):
        call(i)


watched = globals().get("WATCH", [])
batch({warmup})
gc.collect()
before, references = rss(), [sys.getrefcount(o) for o in watched]
batch({calls})
gc.collect()
growth = rss() - before
after = [sys.getrefcount(o) for o in watched]
references = [now - then for now, then in zip(after, references)]
print(json.dumps([growth, references]))
'''


def assert_memory_flat(setup, calls=1_000_000, warmup=100_000):
    """A fresh web application process makes `calls` calls of call(i), defined
    by `setup`, after `warmup` calls: its resident memory stays within 4 MiB
    and the reference count of each object in the list WATCH is unchanged.
    Under the sanitizers the quarantine of freed memory makes the resident size
    grow by design, so only the reference counts count there."""
    proc = run_web(MEMORY_MAIN.format(setup=setup, calls=calls, warmup=warmup))
    assert proc.returncode == 0, proc.stderr
    rss, references = json.loads(proc.stdout)
    assert not any(references), "reference counts changed: {}".format(references)
    if not sanitizer_preload():
        assert rss < 4 << 20, "resident memory grew by {} bytes".format(rss)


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
    fills = {"@MODULE@": "executables." + program, "@CLASSES@": list(classes),
             "@VALUES@": list(values), "@PATH@": str(dump)}
    script = NAMESPACE_DUMP
    for mark, value in fills.items():
        script = script.replace(mark, repr(value))
    with activation_script_extended(script):
        status, _, _ = run_program(program, *args)
    return status, json.loads(dump.read_text())


@contextlib.contextmanager
def activation_script_extended(code):
    """The activation script runs `code` after its own, until the block ends."""
    original = ACTIVATE_THIS.read_text()
    ACTIVATE_THIS.write_text(original + code)
    try:
        yield
    finally:
        ACTIVATE_THIS.write_text(original)


def stop_process(proc, timeout=30):
    """Terminate a child process and wait for it; kill it if it lingers."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def log_tail(path, lines=30):
    """The last `lines` lines of a log file, or "" when it cannot be read."""
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def short_tempdir(prefix):
    """A new directory with a short path (UNIX socket paths are limited)."""
    return Path(tempfile.mkdtemp(prefix=prefix, dir="/tmp"))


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


def wait_until(predicate, timeout=20.0, what="condition"):
    """wait_for() that raises RuntimeError on timeout, naming `what`."""
    value = wait_for(predicate, timeout=timeout)
    if not value:
        raise RuntimeError("timed out waiting for " + what)
    return value


def has_ipv6_loopback():
    """Whether this sandbox has the address ::1 to listen on."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


class HttpPeer:
    """A threaded HTTP server in the test process, on loopback; .host, .port.

    Each GET or POST goes to .handle(handler) of the subclass, in a thread of
    its own; with `ssl_context` the server speaks HTTPS."""

    def __init__(self, host="127.0.0.1", port=0, ssl_context=None):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _handle(self):
                peer.handle(self)

            do_GET = do_POST = _handle

        family = socket.AF_INET6 if ":" in host else socket.AF_INET

        class Server(ThreadingHTTPServer):
            address_family = family
            daemon_threads = True

        self.server = Server((host, port), Handler)
        if ssl_context is not None:
            self.server.socket = ssl_context.wrap_socket(self.server.socket, server_side=True)
        self.host, self.port = host, self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def handle(self, handler):
        raise NotImplementedError

    @staticmethod
    def read_request(handler):
        """(split URL, body bytes, statement `q` of the form-encoded body, else of the URL)."""
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(handler.path)
        fields = urllib.parse.parse_qs(body.decode("latin-1")) if body else {}
        fields = fields or urllib.parse.parse_qs(url.query)
        return url, body, fields.get("q", [""])[0]

    @staticmethod
    def reply(handler, status, content_type, payload):
        """Sends one whole reply and ends the connection."""
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(payload)))
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.wfile.write(payload)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
