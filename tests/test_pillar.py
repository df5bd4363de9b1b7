"""velnode.views.pillar: the pillar data view, through the stand-in site's real
route and HTTP server, against the real PostgreSQL.

Under the sanitizers: see fixtures_web (VELMORA_BUILD pointing at a
-DVELMORA_SANITIZE=ON build is all it takes)."""
import json

import pytest

from sandbox import assert_memory_flat, require_built, run_web


@pytest.fixture(autouse=True)
def _built():
    """Every test here skips where the build has no velnode.views.pillar module."""
    require_built("velnode/views/pillar")


PILLAR = "/api/v1/nodes/{}/pillar/"


@pytest.fixture
def pillar_nodes(postgres):
    """{"full": 1, "empty": 2}: node 1 with DNS servers and keys, node 2 with nothing; repository version 7."""
    postgres.reset()
    postgres.sql(
        "INSERT INTO velnode_node (name, dns_servers) VALUES"
        " ('full', '9.9.9.9, 2620:fe::fe 1.1.1.1'), ('empty', '')"
    )
    postgres.sql(
        "INSERT INTO velnode_sshkey (node_id, key_type, key, deleted) VALUES"
        " (1, 'ssh-ed25519', 'AAAA a@x', false), (1, 'ssh-rsa', 'BBBB', true),"
        " (1, 'ssh-rsa', 'CCCC c', false), (1, 'ssh-ed25519', 'DDDD', false),"
        " (1, 'ssh-dss', 'EEEE', true), (1, 'ssh-rsa', 'BBBB', true)"
    )
    postgres.sql("INSERT INTO velsettings_settings (id, repository_version) VALUES (1, 7)")
    return {"full": 1, "empty": 2}


DOCUMENTS = {
    "full": (
        b'{"dns_servers": ["9.9.9.9", "2620:fe::fe", "1.1.1.1"], "repository_version": 7,'
        b' "ssh_keys": {"ssh-ed25519": ["AAAA a@x", "DDDD"], "ssh-rsa": ["CCCC c"]},'
        b' "deleted_keys": {"ssh-rsa": ["BBBB", "BBBB"], "ssh-dss": ["EEEE"]}}'
    ),
    "empty": b'{"dns_servers": [], "repository_version": 7, "ssh_keys": {}, "deleted_keys": {}}',
}


@pytest.mark.parametrize("listener", ["v4", "v6", "dual"], ids=["127.0.0.1", "::1", "::ffff:127.0.0.1"])
@pytest.mark.parametrize("node", ["full", "empty"])
def test_loopback_caller_gets_the_document(web_server, pillar_nodes, listener, node):
    before = web_server.connections()
    status, headers, body = web_server.get(PILLAR.format(pillar_nodes[node]), listener=listener)
    assert (status, headers["Content-Type"], body) == (200, "application/json", DOCUMENTS[node])
    assert web_server.connections() > before  # the counter below does see the database


@pytest.mark.parametrize(
    "listener, source",
    [("v4", "127.0.0.2"), ("dual", "127.0.0.2"), ("v4", "127.1.0.1")],
    ids=["127.0.0.2", "::ffff:127.0.0.2", "127.1.0.1"],
)
@pytest.mark.parametrize("node_id", ["1", "999", "42x"])
def test_other_callers_get_an_empty_403_and_touch_nothing(web_server, pillar_nodes, listener, source, node_id):
    before = web_server.connections()
    status, _, body = web_server.get(PILLAR.format(node_id), listener=listener, source=source)
    assert (status, body) == (403, b"")
    assert web_server.connections() == before


@pytest.mark.parametrize("node_id, status", [("999", 404), ("42x", 500)])
def test_missing_node_and_bad_id(web_server, pillar_nodes, node_id, status):
    assert web_server.get(PILLAR.format(node_id))[0] == status


# ---------------------------------------------------------------------------
# The module's import: a failing import ends it with that import's own error.

FAILING_IMPORT = r"""
import json, sys
import django
django.setup()
{prepare}
try:
    import velnode.views.pillar
    outcome = ["imported"]
except Exception as exc:
    outcome = [type(exc).__name__, str(exc), exc is globals().get("RAISED", exc),
               exc.__cause__ is None, exc.__suppress_context__]
print(json.dumps(outcome))
"""

# A module whose own import raises RAISED.
BROKEN_SALTSTATE = """
import importlib.abc, importlib.util
RAISED = RuntimeError("the salt state cannot be read")
class Loader(importlib.abc.Loader):
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        raise RAISED
class Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "velnode.saltstate":
            return importlib.util.spec_from_loader(name, Loader())
sys.modules.pop("velnode.saltstate", None)
sys.meta_path.insert(0, Finder())
"""


@pytest.mark.parametrize(
    "prepare, outcome",
    [
        pytest.param(BROKEN_SALTSTATE, ["RuntimeError", "the salt state cannot be read", True, True, False],
                     id="velnode.saltstate fails"),
        pytest.param("import velsettings.models\ndel velsettings.models.Settings",
                     # the import statement's own text, with where the module came from
                     ["ImportError", "cannot import name 'Settings' from 'velsettings.models' "
                      "(/usr/lib/velmora/velsettings/models.py)", True, True, False],
                     id="no Settings"),
        pytest.param("", ["imported"], id="all there"),
    ],
)
def test_failing_import_ends_the_import_with_its_own_error(prepare, outcome):
    proc = run_web(FAILING_IMPORT.replace("{prepare}", prepare))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == outcome


# ---------------------------------------------------------------------------
# The view called directly, with the module's names rebound to recorders: the
# exact calls, their arguments and their order.

RECORDED = r'''
import json as real_json
from types import SimpleNamespace
import velnode.views.pillar as P

calls = []

class Addr(str):
    def __eq__(self, other):
        calls.append(["==", other])
        return str.__eq__(self, other)
    __hash__ = str.__hash__
    def endswith(self, suffix, *more):
        calls.append(["endswith", suffix])
        return str.endswith(self, suffix, *more)

class Request:
    def __init__(self, meta):
        self.meta = meta
    @property
    def META(self):
        calls.append(["META"])
        return self.meta

class Server:
    def __init__(self, text):
        self.text = text
    def __str__(self):
        calls.append(["str", self.text])
        return self.text

class NodeModel:
    pass

class NodeObject:
    def get_dns_servers(self, *args, **kwargs):
        calls.append(["get_dns_servers", list(args), kwargs])
        return iter([Server("9.9.9.9"), Server("2620:fe::fe")])

def key_function(name, pairs):
    def keys(*args, **kwargs):
        calls.append([name, [type(a).__name__ + ":" + str(a) for a in args], kwargs])
        def walk():
            for pair in pairs:
                calls.append(["pair", name])
                yield pair
        return walk()
    return keys

def get_object_or_404(*args, **kwargs):
    calls.append(["get_object_or_404", [a is NodeModel for a in args],
                  {k: type(v).__name__ + ":" + str(v) for k, v in kwargs.items()}])
    return NodeObject()

class Settings:
    @staticmethod
    def get(*args, **kwargs):
        calls.append(["Settings.get", list(args), kwargs])
        return SimpleNamespace(repository_version=VERSION)

def dumps(*args, **kwargs):
    calls.append(["dumps", list(args), kwargs])
    return real_json.dumps(*args, **kwargs)

def HttpResponse(*args, **kwargs):
    calls.append(["HttpResponse", list(args), kwargs])
    return "response"

# PARAMETERS
saved = dict(vars(P))
P.Node = NodeModel
P.get_object_or_404 = get_object_or_404
P.get_valid_keys_for_node = key_function("valid", VALID)
P.get_invalid_keys_for_node = key_function("invalid", INVALID)
P.Settings = Settings
P.json = SimpleNamespace(dumps=dumps)
P.HttpResponse = HttpResponse
P.status = SimpleNamespace(HTTP_403_FORBIDDEN=403)
try:
    try:
        P.pillar_data(Request(META), NODE_ID)
        outcome = None
    except Exception as exc:
        outcome = [type(exc).__name__, str(exc)]
finally:
    vars(P).update(saved)
result = [calls, outcome]
'''


def recorded(web_worker, addr, node_id="42", valid=(), invalid=(), version=3, meta=None):
    code = "VALID = {!r}\nINVALID = {!r}\nVERSION = {!r}\nNODE_ID = {!r}\nMETA = {}\n".format(
        list(valid), list(invalid), version, node_id,
        meta if meta is not None else "{{'REMOTE_ADDR': Addr({!r}), 'SERVER_NAME': 'x'}}".format(addr),
    )
    return web_worker.run(RECORDED.replace("# PARAMETERS\n", code))


def served_calls(node_id_text="int:42", version=3, valid=(), invalid=(), document=None):
    calls = [["get_object_or_404", [True], {"pk": node_id_text}], ["valid", [node_id_text], {}]]
    calls += [["pair", "valid"]] * len(valid)
    calls += [["invalid", [node_id_text], {}]]
    calls += [["pair", "invalid"]] * len(invalid)
    calls += [["get_dns_servers", [], {}], ["str", "9.9.9.9"], ["str", "2620:fe::fe"]]
    calls += [["Settings.get", [], {}], ["dumps", [document], {}]]
    calls += [["HttpResponse", [json.dumps(document)], {"content_type": "application/json"}]]
    return calls


@pytest.mark.parametrize(
    "addr, tests",
    [
        ("::1", [["==", "::1"]]),
        ("127.0.0.1", [["==", "::1"], ["endswith", "127.0.0.1"]]),
        ("::ffff:127.0.0.1", [["==", "::1"], ["endswith", "127.0.0.1"]]),
    ],
)
@pytest.mark.parametrize("node_id", ["42", 42])
def test_served_caller_calls_in_order_with_the_integer_id(web_worker, addr, tests, node_id):
    valid = [["ssh-rsa", "a"], ["ssh-ed25519", "b"], ["ssh-rsa", "c"]]
    invalid = [["ssh-dss", "d"]]
    document = {
        "dns_servers": ["9.9.9.9", "2620:fe::fe"],
        "repository_version": 3,
        "ssh_keys": {"ssh-rsa": ["a", "c"], "ssh-ed25519": ["b"]},
        "deleted_keys": {"ssh-dss": ["d"]},
    }
    calls, outcome = recorded(web_worker, addr, node_id, valid, invalid)
    assert outcome is None
    assert calls == [["META"], *tests, *served_calls(valid=valid, invalid=invalid, document=document)]


@pytest.mark.parametrize("addr", ["127.0.0.2", "::2", "0:0:0:0:0:0:0:1", "", "127.0.0.1 ", "::1 "])
@pytest.mark.parametrize("node_id", ["42", "42x", None])
def test_refused_caller_gets_403_and_nothing_else_is_called(web_worker, addr, node_id):
    calls, outcome = recorded(web_worker, addr, node_id)
    assert outcome is None
    assert calls == [
        ["META"], ["==", "::1"], ["endswith", "127.0.0.1"], ["HttpResponse", [], {"status": 403}]
    ]


@pytest.mark.parametrize(
    "case, kwargs, error",
    [
        ("no REMOTE_ADDR", {"meta": "{'SERVER_NAME': 'x'}"}, ["KeyError", "'REMOTE_ADDR'"]),
        ("id not a number", {"node_id": "42x"}, ["ValueError", "invalid literal for int() with base 10: '42x'"]),
        ("pair of three", {"valid": [["t", "k", "x"]]}, ["ValueError", "too many values to unpack (expected 2)"]),
        ("pair of one", {"invalid": [["t"]]}, ["ValueError", "not enough values to unpack (expected 2, got 1)"]),
        ("pair not iterable", {"valid": [7]}, ["TypeError", "cannot unpack non-iterable int object"]),
        ("key type not hashable", {"valid": [[["t"], "k"]]}, ["TypeError", "unhashable type: 'list'"]),
    ],
)
def test_failures_propagate(web_worker, case, kwargs, error):
    assert recorded(web_worker, "127.0.0.1", **kwargs)[1] == error


@pytest.mark.parametrize(
    "version, text",
    [(7, "7"), ("12.0", '"12.0"'), (None, "null"), (1.5, "1.5"), ([1, 2], "[1, 2]")],
)
def test_repository_version_keeps_its_json_type(web_worker, version, text):
    calls, _ = recorded(web_worker, "::1", version=version)
    assert calls[-1][1][0].split('"repository_version": ')[1].startswith(text + ",")


def test_view_is_a_function_with_two_parameters(web_worker):
    assert web_worker.run(
        "import inspect, velnode.views.pillar as P\n"
        "f = P.pillar_data\n"
        "result = [f.__name__, f.__qualname__, f.__module__, str(inspect.signature(f)),\n"
        "          P.__name__, callable(f)]"
    ) == ["pillar_data", "pillar_data", "velnode.views.pillar", "(request, node_id)",
          "velnode.views.pillar", True]


@pytest.mark.parametrize(
    "call, message",
    [
        ("f()", "pillar_data() missing 2 required positional arguments: 'request' and 'node_id'"),
        ("f(1)", "pillar_data() missing 1 required positional argument: 'node_id'"),
        ("f(request=1)", "pillar_data() missing 1 required positional argument: 'node_id'"),
        ("f(1, 2, 3)", "pillar_data() takes 2 positional arguments but 3 were given"),
        ("f(1, 2, node=3)", "pillar_data() got an unexpected keyword argument 'node'"),
        ("f(1, request=2)", "pillar_data() got multiple values for argument 'request'"),
    ],
)
def test_wrong_calls_raise_type_error_without_running(web_worker, call, message):
    assert web_worker.error(
        "import velnode.views.pillar as P\nf = P.pillar_data\n" + call
    ) == ("TypeError", message)


def test_keyword_call_runs_the_view(web_worker):
    prelude = "VALID = []\nINVALID = []\nVERSION = 1\nNODE_ID = '5'\nMETA = {'REMOTE_ADDR': '::1'}\n"
    calls, outcome = web_worker.run(RECORDED.replace("# PARAMETERS\n", prelude).replace(
        "P.pillar_data(Request(META), NODE_ID)", "P.pillar_data(node_id=NODE_ID, request=Request(META))"
    ))
    assert outcome is None and calls[0] == ["META"] and calls[1][0] == "get_object_or_404"


def test_a_million_views_leave_the_memory_flat():
    assert_memory_flat(
        r'''
from types import SimpleNamespace
import velnode.views.pillar as P

class Node:
    def get_dns_servers(self):
        return iter(["9.9.9.9", 1])

P.get_object_or_404 = lambda model, pk: Node()
P.get_valid_keys_for_node = lambda node_id: iter([("ssh-rsa", "a"), ("ssh-rsa", "b"), ("x", "c")])
P.get_invalid_keys_for_node = lambda node_id: iter([("ssh-dss", "d")])
P.Settings = SimpleNamespace(get=lambda: SimpleNamespace(repository_version=4))
served = SimpleNamespace(META={"REMOTE_ADDR": "127.0.0.1"})
refused = SimpleNamespace(META={"REMOTE_ADDR": "10.1.2.3"})
view = P.pillar_data
WATCH = [served, refused, served.META, "REMOTE_ADDR", "127.0.0.1", view, P.HttpResponse, P.json, P.status]

def call(i):
    if i % 4 == 0:
        view(served, str(i))
    elif i % 4 == 1:
        view(refused, node_id=i)
    elif i % 4 == 2:
        view(served, i)
    else:
        try:
            view(served, "x")
        except ValueError:
            pass
''')

