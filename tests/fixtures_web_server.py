"""The stand-in site over HTTP: Django's threaded WSGI server in its own process.

It listens on 127.0.0.1, on [::1] and on the dual-stack [::] (where IPv4
callers appear as ::ffff:a.b.c.d).
"""
import http.client
import json
import select
import subprocess

import pytest

import sandbox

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
    """The session's WebServer, in front of the real PostgreSQL."""
    server = WebServer(tmp_path_factory.mktemp("web-server"))
    yield server
    server.stop()
