"""Fixtures of the backfill tests: a recording hop between nginx and InfluxDB.

recording_influx   a plain-HTTP forwarder on loopback that hands every request
                   to the real InfluxDB unchanged and keeps the statement (`q`)
                   of each one, so a test sees exactly what a program sent and
                   in which order while the data are InfluxDB's own.
                   .port (point INFLUX_HTTP_PORT, and so tsdbsetup's proxy
                   line, at it), .statements(), .clear().
"""
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

FORWARDED_HEADERS = ("Authorization", "Content-Type", "Accept")


class RecordingForwarder:
    def __init__(self, target_url, host="127.0.0.1"):
        self.target_url = target_url
        self._statements = []
        self._lock = threading.Lock()
        forwarder = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _forward(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                if url.path.endswith("/query"):
                    fields = urllib.parse.parse_qs(body.decode("utf-8")) if body else {}
                    fields = fields or urllib.parse.parse_qs(url.query)
                    with forwarder._lock:
                        forwarder._statements.append(fields.get("q", [""])[0])
                headers = {name: self.headers[name] for name in FORWARDED_HEADERS if self.headers[name]}
                reply = requests.request(
                    self.command, forwarder.target_url + url.path,
                    params=url.query or None, data=body or None, headers=headers, timeout=60,
                )
                self.send_response(reply.status_code)
                self.send_header("Content-Type", reply.headers.get("Content-Type", "application/json"))
                self.send_header("Content-Length", str(len(reply.content)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply.content)

            do_GET = do_POST = _forward

        class Server(ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server((host, 0), Handler)
        self.host, self.port = host, self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def statements(self):
        with self._lock:
            return list(self._statements)

    def clear(self):
        with self._lock:
            self._statements.clear()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def recording_influx(influx_stack):
    forwarder = RecordingForwarder(influx_stack.influxdb.url)
    yield forwarder
    forwarder.close()
