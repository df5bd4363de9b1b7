"""The web worker: one long-lived web application process that runs snippets.

django.setup() is done in it, so velapi.hacks is imported by the velapi app as
the site does it.  The REST framework's own functions are kept aside before
the set-up, as STOCK_GET_ATTRIBUTE, STOCK_TO_REPRESENTATION and
STOCK_DJANGO_REVERSE.  The stand-in site over HTTP is fixtures_web_server.py.

Sanitizer builds: /usr/bin/python3 itself is not instrumented, so a process
that loads the modules of a -DVELMORA_SANITIZE=ON build needs libasan and
libubsan first in its library list (LD_PRELOAD, with ASAN_OPTIONS=detect_leaks=0:
the interpreter keeps its objects at exit on purpose).  sandbox.django_env()
adds both when the build's modules link the runtimes, so every web application
process of the suites gets them.  To run these suites under the sanitizers:

    cmake -S . -B build-asan -DVELMORA_SANITIZE=ON && cmake --build build-asan -j4
    VELMORA_BUILD=$PWD/build-asan tests/run test_hacks.py test_pillar.py
"""
import json
import select
import subprocess

import pytest

import sandbox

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
    """A web application process that runs the code snippets sent to it.

    .run(code) gives the snippet's `result`, .error(code) the exception it
    raised, .answer(code) either."""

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
        return sandbox.log_tail(self.log_path, lines)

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
    """The session's WebWorker; a snippet leaves its answer in `result`."""
    worker = WebWorker(tmp_path_factory.mktemp("web-worker") / "worker.log")
    yield worker
    worker.close()
    assert worker.proc.returncode == 0, worker.log_tail()
