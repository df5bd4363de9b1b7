"""The recording hop between nginx and InfluxDB, for the backfill tests.

recording_influx   a plain-HTTP forwarder on loopback that hands every request
                   to the real InfluxDB unchanged and keeps the statement (`q`)
                   of each one, so a test sees exactly what a program sent and
                   in which order while the data are InfluxDB's own.
                   .port (point INFLUX_HTTP_PORT, and so tsdbsetup's proxy
                   line, at it), .statements(), .clear().
"""
import threading

import pytest
import requests

import sandbox

FORWARDED_HEADERS = ("Authorization", "Content-Type", "Accept")


class RecordingForwarder(sandbox.HttpPeer):
    """Hands every request to InfluxDB unchanged and keeps each statement."""

    def __init__(self, target_url, host="127.0.0.1"):
        self.target_url = target_url
        self._statements = []
        self._lock = threading.Lock()
        super().__init__(host)

    def handle(self, handler):
        url, body, statement = self.read_request(handler)
        if url.path.endswith("/query"):
            with self._lock:
                self._statements.append(statement)
        headers = {name: handler.headers[name] for name in FORWARDED_HEADERS if handler.headers[name]}
        reply = requests.request(
            handler.command, self.target_url + url.path,
            params=url.query or None, data=body or None, headers=headers, timeout=60,
        )
        self.reply(handler, reply.status_code, reply.headers.get("Content-Type", "application/json"), reply.content)

    def statements(self):
        with self._lock:
            return list(self._statements)

    def clear(self):
        with self._lock:
            self._statements.clear()


@pytest.fixture
def recording_influx(influx_stack):
    """A RecordingForwarder to the reset stack's InfluxDB, closed after the test."""
    forwarder = RecordingForwarder(influx_stack.influxdb.url)
    yield forwarder
    forwarder.close()
