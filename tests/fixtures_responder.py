"""The crafted peer: a small HTTP(S) server for the replies InfluxDB cannot give.

Plain HTTP to put behind nginx (point INFLUX_SERVER / INFLUX_HTTP_PORT at its
.port and let tsdbsetup rewrite the include file), or HTTPS with one of
influx_tls's certificates to stand in for the front end.
"""
import json
import ssl
import threading

import pytest

import sandbox


class Responder(sandbox.HttpPeer):
    """A crafted HTTP(S) peer for replies that InfluxDB cannot be made to give.

    It reads the statement `q` from a form-encoded POST body (or the URL) and
    answers with the first rule whose prefix starts the statement:
    rule(prefix, status, body, action=None); `body` is bytes, text or a JSON
    value; status None closes the connection without a reply.  Unmatched
    statements get 200 {"results": [{"statement_id": 0}]}.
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
        context = None
        if certificate is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(tls_files.cert(certificate), tls_files.key(certificate))
        super().__init__(host, port, context)

    def handle(self, handler):
        url, _, statement = self.read_request(handler)
        with self._lock:
            self.requests.append({
                "method": handler.command, "path": url.path, "query": url.query,
                "q": statement, "authorization": handler.headers.get("Authorization"),
            })
        status, payload, action = self._reply_for(statement)
        if action is not None:
            action()
        if status is None:
            handler.close_connection = True
            return
        if not isinstance(payload, bytes):
            payload = payload.encode() if isinstance(payload, str) else json.dumps(payload).encode()
        self.reply(handler, status, "application/json", payload)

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


@pytest.fixture
def responder(influx_tls):
    """make_responder(certificate=None, host="127.0.0.1", port=0) -> a Responder closed after the test."""
    made = []

    def make(certificate=None, host="127.0.0.1", port=0):
        made.append(Responder(influx_tls, certificate, host, port))
        return made[-1]

    yield make
    for one in made:
        one.close()


def in_place_of_nginx(nginx, make_responder, certificate):
    """nginx stops listening and a Responder with `certificate` (a name of
    influx_tls's) serves HTTPS on 127.0.0.1:443 instead.  "localhost" names
    ::1 too, where the connection is then refused at once, and the client
    goes on to 127.0.0.1."""
    nginx.quit_listening()
    return make_responder(certificate=certificate, port=443)


@pytest.fixture
def crafted_front_end(responder, nginx_front):
    """A Responder in nginx's place with the front end's own certificate (the
    next test's stack starts nginx again)."""
    yield in_place_of_nginx(nginx_front, responder, "localhost")
    nginx_front.wait_stopped()
