"""Fixtures for the web application's extension modules (pillar, hacks).

Sanitizer builds: /usr/bin/python3 itself is not instrumented, so a process
that loads the modules of a -DVELMORA_SANITIZE=ON build needs libasan and
libubsan first in its library list (LD_PRELOAD, with ASAN_OPTIONS=detect_leaks=0:
the interpreter keeps its objects at exit on purpose).  sandbox.django_env()
adds both when the build's modules link the runtimes, so every web application
process below gets them.  To run these suites under the sanitizers:

    cmake -S . -B build-asan -DVELMORA_SANITIZE=ON && cmake --build build-asan -j4
    VELMORA_BUILD=$PWD/build-asan tests/run test_hacks.py test_pillar.py

* web_worker: one long-lived web application process (django.setup() done, so
  velapi.hacks is imported by the velapi app as the site does it) that runs
  code snippets sent from the tests; a snippet leaves its answer in `result`.
  The REST framework's own functions are kept aside before the set-up, as
  STOCK_GET_ATTRIBUTE, STOCK_TO_REPRESENTATION and STOCK_DJANGO_REVERSE.

* web_server: the stand-in web application behind Django's threaded WSGI
  server, in its own process, listening on 127.0.0.1, on [::1] and on the
  dual-stack [::] (where IPv4 callers appear as ::ffff:a.b.c.d).  .get() sends
  one request, optionally from another source address such as 127.0.0.2;
  .connections() counts the database connections the site has opened so far.
"""
import http.client
import json
import os
import select
import subprocess

import pytest

import sandbox


def require_built(*modules):
    """Skip unless the build holds each extension module, e.g. "velapi/hacks"."""
    for module in modules:
        directory = sandbox.BUILD_DIR / "python" / os.path.dirname(module)
        if not list(directory.glob(os.path.basename(module) + ".*so")):
            pytest.skip("{} is not built under {}".format(module, sandbox.BUILD_DIR / "python"))


WORKER_MAIN = r'''
import json, os, sys, traceback
# Answers go to the original standard output; whatever a snippet prints goes to
# standard error.
answers = os.fdopen(os.dup(1), "w")
os.dup2(2, 1)
sys.stdout = sys.stderr

import rest_framework.fields, rest_framework.reverse, rest_framework.serializers
STOCK_GET_ATTRIBUTE = rest_framework.fields.get_attribute
STOCK_TO_REPRESENTATION = rest_framework.serializers.Serializer.to_representation
STOCK_DJANGO_REVERSE = rest_framework.reverse.django_reverse

import django
django.setup()

base = {"__name__": "worker", "__builtins__": __builtins__,
        "STOCK_GET_ATTRIBUTE": STOCK_GET_ATTRIBUTE,
        "STOCK_TO_REPRESENTATION": STOCK_TO_REPRESENTATION,
        "STOCK_DJANGO_REVERSE": STOCK_DJANGO_REVERSE}
answers.write("ready\n")
answers.flush()
for line in sys.stdin:
    code = json.loads(line)
    namespace = dict(base)
    try:
        exec(compile(code, "<snippet>", "exec"), namespace)
        answer = {"ok": True, "result": namespace.get("result")}
    except BaseException as exc:
        answer = {"ok": False, "type": type(exc).__name__, "message": str(exc),
                  "traceback": traceback.format_exc()}
    answers.write(json.dumps(answer, default=repr) + "\n")
    answers.flush()
'''


class SnippetError(Exception):
    """A snippet raised: .type is the exception's class name, .message its text."""

    def __init__(self, answer):
        super().__init__("{}: {}\n{}".format(answer["type"], answer["message"], answer["traceback"]))
        self.type = answer["type"]
        self.message = answer["message"]


class WebWorker:
    def __init__(self, log_path, env=None):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [sandbox.PYTHON, "-P", "-c", WORKER_MAIN],
            env=sandbox.django_env(env),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
        )
        if self._read_line(120) != "ready\n":
            raise RuntimeError("web worker did not start:\n" + self.log_tail())

    def _read_line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            self.proc.kill()
            raise RuntimeError("web worker gave no answer in {} s:\n{}".format(timeout, self.log_tail()))
        return self.proc.stdout.readline()

    def log_tail(self, lines=40):
        self.log.flush()
        with open(self.log_path, "rb") as log:
            return "\n".join(log.read().decode(errors="replace").splitlines()[-lines:])

    def answer(self, code, timeout=300):
        """Runs `code`; its answer as a dict (ok, result / type, message)."""
        self.proc.stdin.write(json.dumps(code) + "\n")
        self.proc.stdin.flush()
        line = self._read_line(timeout)
        if not line:
            raise RuntimeError("web worker died:\n" + self.log_tail())
        return json.loads(line)

    def run(self, code, timeout=300):
        """Runs `code` and returns its `result`; raises SnippetError if it raised."""
        answer = self.answer(code, timeout)
        if not answer["ok"]:
            raise SnippetError(answer)
        return answer["result"]

    def error(self, code, timeout=300):
        """Runs `code`, which must raise; (exception class name, message)."""
        answer = self.answer(code, timeout)
        assert not answer["ok"], "no exception; result: {!r}".format(answer.get("result"))
        return answer["type"], answer["message"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture(scope="session")
def web_worker(tmp_path_factory):
    worker = WebWorker(tmp_path_factory.mktemp("web-worker") / "worker.log")
    yield worker
    worker.close()
    assert worker.proc.returncode == 0, worker.log_tail()


SERVER_MAIN = r'''
import json, sys, threading
import django
django.setup()
from django.core.servers.basehttp import ThreadedWSGIServer, WSGIRequestHandler, get_internal_wsgi_application
from django.db.backends.signals import connection_created

log = open(sys.argv[1], "a", buffering=1)
connection_created.connect(lambda sender, connection, **kwargs: log.write("connection\n"), weak=False)


class Handler(WSGIRequestHandler):
    def log_message(self, format, *args):
        pass


application = get_internal_wsgi_application()
servers = [
    ThreadedWSGIServer(("127.0.0.1", 0), Handler),
    ThreadedWSGIServer(("::1", 0), Handler, ipv6=True),
    ThreadedWSGIServer(("::", 0), Handler, ipv6=True),
]
for server in servers:
    server.set_app(application)
    threading.Thread(target=server.serve_forever, daemon=True).start()
print(json.dumps([server.server_address[1] for server in servers]), flush=True)
sys.stdin.read()
'''


class WebServer:
    """The stand-in site over HTTP.  Listeners: "v4" (127.0.0.1), "v6" ([::1])
    and "dual" ([::], reached here at 127.0.0.1 so the caller is ::ffff:...)."""

    def __init__(self, directory):
        self.connection_log = directory / "connections.log"
        self.connection_log.touch()
        self.log = open(directory / "server.log", "wb")
        self.proc = subprocess.Popen(
            [sandbox.PYTHON, "-P", "-c", SERVER_MAIN, str(self.connection_log)],
            env=sandbox.django_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=self.log,
            text=True,
        )
        ready, _, _ = select.select([self.proc.stdout], [], [], 120)
        line = self.proc.stdout.readline() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError("web server did not start:\n" + (directory / "server.log").read_text())
        v4, v6, dual = json.loads(line)
        self.listeners = {"v4": ("127.0.0.1", v4), "v6": ("::1", v6), "dual": ("127.0.0.1", dual)}

    def get(self, path, listener="v4", source=None, timeout=30):
        """GET `path` from `source` (an address to bind, or None): (status, headers, body)."""
        host, port = self.listeners[listener]
        conn = http.client.HTTPConnection(
            host, port, timeout=timeout, source_address=(source, 0) if source else None
        )
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def connections(self):
        return self.connection_log.read_text().count("connection\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
        sandbox.stop_process(self.proc)
        self.log.close()


@pytest.fixture(scope="session")
def web_server(postgres, tmp_path_factory):
    server = WebServer(tmp_path_factory.mktemp("web-server"))
    yield server
    server.stop()


def run_web(code, env=None, timeout=600):
    """Runs `code` in a fresh web application process (no django.setup() of its
    own); CompletedProcess with text output."""
    return subprocess.run(
        [sandbox.PYTHON, "-P", "-c", code],
        env=sandbox.django_env(env),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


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
    if not sandbox.sanitizer_preload():
        assert rss < 4 << 20, "resident memory grew by {} bytes".format(rss)
