"""velapi.hacks: the REST framework speed-ups, in a real web application process
(Django 3.2 and the REST framework 3.14 from Debian, the stand-in site), where
the velapi app imports the module at start-up as the site does.

Under the sanitizers: see fixtures_web (VELMORA_BUILD pointing at a
-DVELMORA_SANITIZE=ON build is all it takes)."""
import json

import pytest

from sandbox import assert_memory_flat, require_built, run_web

TOKEN = "CRAZY_CACHE_TOKEN"


@pytest.fixture(autouse=True)
def _built():
    """Every test here skips where the build has no velapi.hacks module."""
    require_built("velapi/hacks")


# ------------------------------------------------------------ module and patches

def test_import_patches_the_rest_framework(web_worker):
    assert web_worker.run(r'''
import importlib, sys
import django.urls, rest_framework, rest_framework.fields, rest_framework.relations
import rest_framework.reverse, rest_framework.serializers
import velapi.hacks as H
names = vars(H)
result = {
    "doc": H.__doc__,
    "name": H.__name__,
    "django_reverse": H.django_reverse is django.urls.reverse,
    "rest_framework": H.rest_framework is rest_framework,
    "_reverse": H._reverse is rest_framework.reverse._reverse,
    "SkipField": H.SkipField is rest_framework.serializers.SkipField,
    "cache": type(H.DJANGO_REVERSE_CACHE).__name__,
    "get_attribute": rest_framework.fields.get_attribute is names["__get_attribute"],
    "to_representation": rest_framework.serializers.Serializer.to_representation
                         is H.to_representation_unordered,
    "drf django_reverse": rest_framework.reverse.django_reverse is H.django_reverse_cached,
    "kept before import": rest_framework.relations.get_attribute is STOCK_GET_ATTRIBUTE,
    "stock differs": [STOCK_GET_ATTRIBUTE is not names["__get_attribute"],
                      STOCK_TO_REPRESENTATION is not H.to_representation_unordered,
                      STOCK_DJANGO_REVERSE is django.urls.reverse],
    "imported again": importlib.import_module("velapi.hacks") is H
                      and sys.modules["velapi.hacks"].DJANGO_REVERSE_CACHE is H.DJANGO_REVERSE_CACHE,
}
''') == {
        "doc": "An assortment of hacks that make up for the REST framework being slow,\n"
               "patched into place upon import.",
        "name": "velapi.hacks",
        "django_reverse": True,
        "rest_framework": True,
        "_reverse": True,
        "SkipField": True,
        "cache": "dict",
        "get_attribute": True,
        "to_representation": True,
        "drf django_reverse": True,
        "kept before import": True,
        "stock differs": [True, True, True],
        "imported again": True,
    }


FRESH_IMPORT = r'''
import json, sys, types
import rest_framework.fields as F, rest_framework.serializers as S, rest_framework.reverse as R
Serializer = S.Serializer
stock = [F.get_attribute, Serializer.to_representation, R.django_reverse]
{prepare}
try:
    import velapi.hacks as H
    outcome = ["imported", H.django_reverse is getattr(sys.modules.get("django.core.urlresolvers"), "reverse", None)]
except Exception as exc:
    outcome = [type(exc).__name__, str(exc)]
now = [F.get_attribute, Serializer.to_representation, R.django_reverse]
print(json.dumps([outcome, [a is b for a, b in zip(stock, now)]]))
'''

FAILING_URLRESOLVERS = r'''
import importlib.abc, importlib.util
class Loader(importlib.abc.Loader):
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        import velmora_missing_dependency
class Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "django.core.urlresolvers":
            return importlib.util.spec_from_loader(name, Loader())
sys.meta_path.insert(0, Finder())
'''


@pytest.mark.parametrize(
    "prepare, outcome, unchanged",
    [
        pytest.param("", ["imported", False], [False, False, False], id="django.urls"),
        pytest.param(
            "old = types.ModuleType('django.core.urlresolvers')\nold.reverse = lambda *a, **k: 'old'\n"
            "sys.modules['django.core.urlresolvers'] = old",
            ["imported", True], [False, False, False], id="django.core.urlresolvers where it exists",
        ),
        pytest.param(
            FAILING_URLRESOLVERS,
            ["ModuleNotFoundError", "No module named 'velmora_missing_dependency'"],
            [True, True, True], id="failing urlresolvers propagates",
        ),
        pytest.param(
            "sys.modules['rest_framework.reverse'] = None",
            ["ModuleNotFoundError", "import of rest_framework.reverse halted; None in sys.modules"],
            [True, True, True], id="failing import leaves the framework alone",
        ),
        pytest.param(
            "S.Serializer = 1",
            ["AttributeError", "'int' object has no attribute 'to_representation'"],
            [False, True, True], id="later failure keeps earlier replacements",
        ),
    ],
)
def test_import_sequence(prepare, outcome, unchanged):
    # No django.setup() here, so the velapi app does not import the module first.
    proc = run_web(FRESH_IMPORT.format(prepare=prepare))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [outcome, unchanged]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__get_attribute", "(instance, attrs)"),
        ("to_representation_unordered", "(self, instance)"),
        ("django_reverse_cached", "(routename, args, kwargs)"),
    ],
)
def test_replacements_are_named_functions(web_worker, name, signature):
    assert web_worker.run(r'''
import inspect, pickle, velapi.hacks as H
f = vars(H)[{!r}]
class Holder:
    pass
Holder.f = f
bound = Holder().f
result = [f.__name__, f.__qualname__, f.__module__, str(inspect.signature(f)),
          Holder.f is f, bound.__func__ is f, type(bound).__name__, pickle.loads(pickle.dumps(f)) is f]
'''.format(name)) == [name, name, "velapi.hacks", signature, True, True, "method", True]


@pytest.mark.parametrize(
    "call, message",
    [
        ("G()", "__get_attribute() missing 2 required positional arguments: 'instance' and 'attrs'"),
        ("G(1)", "__get_attribute() missing 1 required positional argument: 'attrs'"),
        ("G(1, [], 2)", "__get_attribute() takes 2 positional arguments but 3 were given"),
        ("G(1, attr=[])", "__get_attribute() got an unexpected keyword argument 'attr'"),
        ("G(1, [], instance=1)", "__get_attribute() got multiple values for argument 'instance'"),
        ("H.to_representation_unordered(instance=1)",
         "to_representation_unordered() missing 1 required positional argument: 'self'"),
        ("H.django_reverse_cached('r', None)",
         "django_reverse_cached() missing 1 required positional argument: 'kwargs'"),
        ("H.django_reverse_cached('r', None, None, None)",
         "django_reverse_cached() takes 3 positional arguments but 4 were given"),
        ("H.django_reverse_cached('r', args=None, kwargs=None, current_app='x')",
         "django_reverse_cached() got an unexpected keyword argument 'current_app'"),
        ("H.django_reverse_cached(routename='r', args=None)",
         "django_reverse_cached() missing 1 required positional argument: 'kwargs'"),
        ("H.django_reverse_cached(args=None, kwargs=None)",
         "django_reverse_cached() missing 1 required positional argument: 'routename'"),
        ("H.django_reverse_cached(args=None)",
         "django_reverse_cached() missing 2 required positional arguments: 'routename' and 'kwargs'"),
    ],
)
def test_wrong_calls_raise_type_error(web_worker, call, message):
    assert web_worker.error(
        "import velapi.hacks as H\nG = vars(H)['__get_attribute']\n" + call
    ) == ("TypeError", message)


# ------------------------------------------------------------------ __get_attribute

GET_ATTRIBUTE = r'''
from types import SimpleNamespace as O
import velapi.hacks as H
G = vars(H)["__get_attribute"]

class Rec:
    """Records every attribute read that reaches it."""
    def __init__(self, **values):
        self.__dict__.update(_values=values, reads=[])
    def __getattr__(self, name):
        self.reads.append(name)
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None

def names(*items, pulled):
    for item in items:
        pulled.append(item)
        yield item

pulled = []
'''


@pytest.mark.parametrize(
    "code, expected",
    [
        ("o = O(); result = G(o, []) is o", True),
        ("result = G(None, [])", None),
        ("result = G(None, ('a', 'b'))", None),
        ("result = [G(None, names('a', 'b', pulled=pulled)), pulled]", [None, ["a"]]),
        ("r = Rec(a=None, b=1); result = [G(r, ['a', 'b']), r.reads]", [None, ["a"]]),
        ("r = Rec(a=None); result = [G(r, names('a', 'b', 'c', pulled=pulled)), pulled]",
         [None, ["a", "b"]]),
        ("inner = Rec(b=5); r = Rec(a=inner); result = [G(r, ['a', 'b']), r.reads, inner.reads]",
         [5, ["a"], ["b"]]),
        ("result = G(O(a=O(b=O(c=3))), ('a', 'b', 'c'))", 3),
        ("result = G(O(a=O(b=2)), names('a', 'b', pulled=pulled))", 2),
        ("result = G(instance=O(a=1), attrs=['a'])", 1),
        ("m = G(O(x='s'), ['x', 'upper']); result = [type(m).__name__, m.__name__, m()]",
         ["builtin_function_or_method", "upper", "S"]),
        ("class C:\n    def f(self):\n        raise AssertionError('called')\n"
         "m = G(O(c=C()), ['c', 'f']); result = [type(m).__name__, m.__name__]", ["method", "f"]),
        ("o = O(a=O(b=[1])); result = G(o, ['a', 'b']) == STOCK_GET_ATTRIBUTE(o, ['a', 'b'])", True),
    ],
)
def test_get_attribute_walks_the_chain(web_worker, code, expected):
    assert web_worker.run(GET_ATTRIBUTE + code) == expected


@pytest.mark.parametrize(
    "code, error",
    [
        ("G({'a': 1}, ['a'])", ("AttributeError", "'dict' object has no attribute 'a'")),
        ("G(O(a=O()), ['a', 'b'])", ("AttributeError", "'types.SimpleNamespace' object has no attribute 'b'")),
        ("G(O(), 5)", ("TypeError", "'int' object is not iterable")),
        ("G(O(), [1])", ("TypeError", "attribute name must be string, not 'int'")),
    ],
)
def test_get_attribute_failures(web_worker, code, error):
    assert web_worker.error(GET_ATTRIBUTE + code) == error


MISSING_OBJECTS = r'''
from django.core.exceptions import ObjectDoesNotExist
from velapi.views import NodeStatusSerializer
from velnode.models import Node, NodeStatus

class Gone:
    """Properties that look a related object up and find none."""
    @property
    def node(self):
        raise Node.DoesNotExist("gone")
    @property
    def anything(self):
        raise ObjectDoesNotExist("gone")
'''


# Django's RelatedObjectDoesNotExist is both an ObjectDoesNotExist and an
# AttributeError; a NodeStatus without a pk finds no node without a query.
@pytest.mark.parametrize(
    "code, expected",
    [
        pytest.param("result = G(NodeStatus(), ['node', 'name'])", None,
                     id="reverse one-to-one without a partner row"),
        pytest.param("result = [G(Gone(), names('node', 'name', pulled=pulled)), pulled]", [None, ["node"]],
                     id="DoesNotExist ends the chain"),
        pytest.param("r = Rec(a=Gone()); result = [G(r, ('a', 'anything', 'name')), r.reads]", [None, ["a"]],
                     id="ObjectDoesNotExist half-way"),
        pytest.param("result = NodeStatusSerializer(NodeStatus(openvpn_connected=True)).data",
                     {"id": None, "openvpn_connected": True, "node": None, "node_id": None},
                     id="serializer fields over it, required or not"),
    ],
)
def test_a_missing_related_object_ends_the_chain_with_none(web_worker, code, expected):
    assert web_worker.run(GET_ATTRIBUTE + MISSING_OBJECTS + code) == expected


# ---------------------------------------------------------- to_representation_unordered

SERIALIZERS = r'''
from types import SimpleNamespace as O
from rest_framework import serializers
from rest_framework.fields import SkipField
import velapi.hacks as H
from velnode.models import Node

class Marked(serializers.CharField):
    def to_representation(self, value):
        return "marked:" + str(value)

class Inner(serializers.Serializer):
    name = serializers.CharField()

class Plain(serializers.Serializer):
    number = serializers.IntegerField()
    secret = serializers.CharField(write_only=True)
    nothing = Marked()
    chain = serializers.CharField(source="inner.name")
    optional = serializers.CharField(required=False)
    doubled = serializers.SerializerMethodField()
    inner = Inner()
    fallback = serializers.CharField(default="dflt")

    def get_doubled(self, obj):
        return obj.number * 2

class NodeSerializer(serializers.ModelSerializer):
    class Meta:
        model = Node
        fields = ["id", "name", "dns_servers", "openvpn_ip", "node_status"]
        extra_kwargs = {"dns_servers": {"write_only": True}}

class Own(Plain):
    def to_representation(self, instance):
        return ["own", instance.number]

class OwnChild(Own):
    pass

def obj(number=3, name="in"):
    return O(number=number, secret="s", nothing=None, inner=O(name=name))

def node():
    return Node(id=7, name="n1", dns_servers="1.1.1.1", openvpn_ip=None)

def items(mapping):
    return [type(mapping).__name__, [[k, v] for k, v in mapping.items()]]
'''

PLAIN_ITEMS = [["number", 3], ["nothing", None], ["chain", "in"], ["doubled", 6],
               ["inner", {"name": "in"}], ["fallback", "dflt"]]


@pytest.mark.parametrize(
    "code, expected",
    [
        pytest.param("result = items(Plain().to_representation(obj()))", ["dict", PLAIN_ITEMS],
                     id="plain serializer"),
        pytest.param("result = items(Plain(obj()).data)", ["ReturnDict", PLAIN_ITEMS], id=".data"),
        pytest.param("result = items(STOCK_TO_REPRESENTATION(Plain(), obj()))", ["OrderedDict", PLAIN_ITEMS],
                     id="same members as the framework's own"),
        pytest.param("o = obj(); o.inner = None; result = items(Plain().to_representation(o))",
                     ["dict", [["number", 3], ["nothing", None], ["chain", None], ["doubled", 6],
                               ["inner", None], ["fallback", "dflt"]]], id="None half-way"),
        pytest.param("result = items(NodeSerializer().to_representation(node()))",
                     ["dict", [["id", 7], ["name", "n1"], ["openvpn_ip", None], ["node_status", None]]],
                     id="model serializer"),
        pytest.param("result = items(STOCK_TO_REPRESENTATION(NodeSerializer(), node()))",
                     ["OrderedDict", [["id", 7], ["name", "n1"], ["openvpn_ip", None], ["node_status", None]]],
                     id="model serializer, the framework's own"),
        pytest.param("result = Plain([obj(1, 'a'), obj(2, 'b')], many=True).data",
                     [{"number": 1, "nothing": None, "chain": "a", "doubled": 2, "inner": {"name": "a"},
                       "fallback": "dflt"},
                      {"number": 2, "nothing": None, "chain": "b", "doubled": 4, "inner": {"name": "b"},
                       "fallback": "dflt"}], id="many"),
        pytest.param("s = Plain(); s.fields['chain'].field_name = 'number'\n"
                     "result = items(s.to_representation(obj()))",
                     ["dict", [["number", "in"], ["nothing", None], ["doubled", 6], ["inner", {"name": "in"}],
                               ["fallback", "dflt"]]], id="duplicate field name"),
        pytest.param("s = Plain(); s.fields['number'].write_only = 1; s.fields['secret'].write_only = 0\n"
                     "result = items(s.to_representation(obj()))",
                     ["dict", [["secret", "s"], ["nothing", None], ["chain", "in"], ["doubled", 6],
                               ["inner", {"name": "in"}], ["fallback", "dflt"]]], id="write_only truth test"),
        pytest.param("result = [Own().to_representation(obj()), OwnChild().to_representation(obj()),\n"
                     "          Own(obj()).to_representation.__func__ is Own.to_representation,\n"
                     "          Plain().to_representation.__func__ is H.to_representation_unordered,\n"
                     "          Inner.to_representation is H.to_representation_unordered]",
                     [["own", 3], ["own", 3], True, True, True], id="own to_representation kept"),
        pytest.param("result = H.to_representation_unordered(self=Plain(), instance=obj(5, 'k'))['chain']",
                     "k", id="keywords"),
    ],
)
def test_serializer_output(web_worker, code, expected):
    assert web_worker.run(SERIALIZERS + code) == expected


SKIPPING = r'''
class Raising(serializers.CharField):
    def __init__(self, exc, **kwargs):
        super().__init__(**kwargs)
        self.exc = exc
    def get_attribute(self, instance):
        raise self.exc

class SkipSub(SkipField):
    pass

class RaisingRep(serializers.CharField):
    def to_representation(self, value):
        raise SkipField()

class Case(serializers.Serializer):
    first = serializers.IntegerField(source="number")
    second = Raising(EXC)
    third = serializers.CharField(source="inner.name")
'''


@pytest.mark.parametrize(
    "exc, skip_name, expected",
    [
        ("SkipField()", None, {"first": 3, "third": "in"}),
        ("SkipSub()", None, {"first": 3, "third": "in"}),
        ("ValueError('boom')", None, ("ValueError", "boom")),
        ("KeyError('k')", None, ("KeyError", "'k'")),
        ("KeyError('k')", "LookupError", {"first": 3, "third": "in"}),
        ("SkipField()", "KeyError", ("SkipField", "")),
        ("SkipField()", "(KeyError, SkipField)", {"first": 3, "third": "in"}),
        ("SkipField()", "42", ("TypeError",
                               "catching classes that do not inherit from BaseException is not allowed")),
    ],
)
def test_skip_field_is_read_from_the_module_at_each_use(web_worker, exc, skip_name, expected):
    code = SERIALIZERS + SKIPPING.replace("EXC", exc) + (
        "saved = H.SkipField\n"
        "H.SkipField = {}\n"
        "try:\n"
        "    result = Case().to_representation(obj())\n"
        "finally:\n"
        "    H.SkipField = saved\n"
    ).format(skip_name or "saved")
    if isinstance(expected, tuple):
        assert web_worker.error(code) == expected
    else:
        assert web_worker.run(code) == expected


PK_ONLY = r'''
from rest_framework.relations import PKOnlyObject

class Handle(PKOnlyObject):
    """A site's own pk-only stand-in, made after the module's import."""

class HandleField(serializers.PrimaryKeyRelatedField):
    def get_attribute(self, instance):
        return Handle(super().get_attribute(instance).pk)

class Linked(serializers.ModelSerializer):
    node_status = FIELD

    class Meta:
        model = Node
        fields = ["id", "node_status"]

# Without a status row and with one; a model's pk-only value needs no query.
nodes = [Node(id=7, name="alone"), Node(id=8, name="linked", node_status_id=4)]
result = [[Linked().to_representation(node) for node in nodes],
          [STOCK_TO_REPRESENTATION(Linked(), node) for node in nodes]]
'''


@pytest.mark.parametrize(
    "field, linked",
    [
        ("serializers.PrimaryKeyRelatedField(read_only=True, pk_field=serializers.UUIDField())", "4"),
        ("serializers.PrimaryKeyRelatedField(read_only=True, pk_field=serializers.CharField())", "4"),
        ("serializers.PrimaryKeyRelatedField(read_only=True, pk_field=serializers.IntegerField())", 4),
        ("HandleField(read_only=True, pk_field=serializers.CharField())", "4"),
    ],
    ids=["UUIDField", "CharField", "IntegerField", "subclass of PKOnlyObject"],
)
def test_a_pk_only_value_without_a_pk_is_none(web_worker, field, linked):
    rendered = [{"id": 7, "node_status": None}, {"id": 8, "node_status": linked}]
    # The same members as the framework's own method gives.
    assert web_worker.run(SERIALIZERS + PK_ONLY.replace("FIELD", field)) == [rendered, rendered]


def test_skip_field_from_to_representation_propagates(web_worker):
    assert web_worker.error(
        SERIALIZERS + SKIPPING.replace("EXC", "None")
        + "class Bad(serializers.Serializer):\n    x = RaisingRep(source='number')\n"
        "Bad().to_representation(obj())"
    ) == ("SkipField", "")


def test_fields_are_chosen_before_any_value_is_read(web_worker):
    assert web_worker.run(r'''
import velapi.hacks as H
events = []

class Field:
    def __init__(self, name, write_only):
        self.name, self._write_only = name, write_only
    @property
    def write_only(self):
        events.append(["write_only", self.name])
        return self._write_only
    @property
    def field_name(self):
        events.append(["field_name", self.name])
        return self.name
    def get_attribute(self, instance):
        events.append(["get_attribute", self.name, instance])
        return None if self.name == "b" else self.name.upper()
    def to_representation(self, value):
        events.append(["to_representation", self.name, value])
        return value * 2

class Fields(dict):
    def values(self):
        events.append(["values"])
        return super().values()

class Ser:
    to_representation = H.to_representation_unordered
    def __init__(self):
        self.fields = Fields(a=Field("a", False), w=Field("w", True), b=Field("b", []), c=Field("c", None))

out = Ser().to_representation("inst")
result = [out, events]
''') == [
        {"a": "AA", "b": None, "c": "CC"},
        [["values"], ["write_only", "a"], ["write_only", "w"], ["write_only", "b"], ["write_only", "c"],
         ["get_attribute", "a", "inst"], ["to_representation", "a", "A"], ["field_name", "a"],
         ["get_attribute", "b", "inst"], ["field_name", "b"],
         ["get_attribute", "c", "inst"], ["to_representation", "c", "C"], ["field_name", "c"]],
    ]


# ---------------------------------------------------------------- the reverse cache

STUBBED = r'''
import velapi.hacks as H
from rest_framework.reverse import reverse as drf_reverse
from django.urls import NoReverseMatch

ROUTES = {
    "two": "/n/%s/x/%s/",
    "one": "/o/%s/",
    "plain": "/p/",
    "braces": "/a{b}/%s/c}/",
    "braces-only": "/a{b}/c}/",
    "token": "/q/%s/?next=" + "CRAZY_CACHE_TOKEN",
    "bare-token": "/q/?next=" + "CRAZY_CACHE_TOKEN",
    "slug": "/t/%s/",
    "pair": "/r/%s/",
    "upper": "/u/%s/",
    "pad": "/d/%s/",
    "int": "/i/%s/",
    "strict": "/s/%s/",
}
# Routes whose converter refuses the token, and how.
REFUSING = {"int": NoReverseMatch, "strict": ValueError}
# Routes whose converter changes the value's text: the token's too, or only other values'.
CONVERTING = {"slug": lambda v: str(v).lower().replace(" ", "-"), "pair": lambda v: "%s-%s" % (v, v),
              "upper": lambda v: str(v).upper(), "pad": lambda v: str(v).zfill(4)}
calls = []

class Unformattable:
    def __str__(self):
        return "u"

    def __format__(self, spec):
        raise ValueError("no format")

def copy(value):
    if not isinstance(value, (list, tuple)):
        return value
    return [v if isinstance(v, (str, int, float, type(None))) else str(v) for v in value]

def stub(*args, **kwargs):
    calls.append([copy(args), {k: copy(v) for k, v in kwargs.items()}])
    name, values = args[0], kwargs.get("args") or ()
    if name == "missing":
        raise NoReverseMatch("no route " + name)
    if name in REFUSING and "CRAZY_CACHE_TOKEN" in values:
        raise REFUSING[name]("refused in " + name)
    if kwargs.get("kwargs"):
        return "/kw/" + ",".join("{}={}".format(k, v) for k, v in sorted(kwargs["kwargs"].items()))
    return ROUTES[name] % tuple(CONVERTING.get(name, str)(v) for v in values)

def outcome(call):
    try:
        return call()
    except Exception as exc:
        return [type(exc).__name__, str(exc)]

STEPS_AND_CACHE
saved = H.django_reverse, H.DJANGO_REVERSE_CACHE
H.django_reverse = stub
H.DJANGO_REVERSE_CACHE = CACHE
try:
    results = [outcome(lambda: H.django_reverse_cached(*step)) for step in STEPS]
    result = [results, calls, dict(H.DJANGO_REVERSE_CACHE)]
finally:
    H.django_reverse, H.DJANGO_REVERSE_CACHE = saved
'''


def stubbed(web_worker, steps, cache="{}"):
    return web_worker.run(STUBBED.replace("STEPS_AND_CACHE", "STEPS = {}\nCACHE = {}".format(steps, cache)))


def token_call(route, count, kwargs=None):
    return [[route], {"args": [TOKEN] * count, "kwargs": kwargs}]


def own_call(route, args, kwargs=None):
    return [[route], {"args": args, "kwargs": kwargs}]


def miss(route, args, kwargs=None):
    """A miss's calls: the reverse with tokens, then the call's own."""
    return [token_call(route, len(args), kwargs), own_call(route, args, kwargs)]


@pytest.mark.parametrize(
    "steps, results, calls, cache",
    [
        pytest.param("[('two', ['A', 'B'], None), ('two', ('C', 'D'), None)]",
                     ["/n/A/x/B/", "/n/C/x/D/"], miss("two", ["A", "B"]), {"two": "/n/{}/x/{}/"},
                     id="template made once, filled later"),
        pytest.param("[('braces', ['V'], None), ('braces', ['{}'], None), ('braces-only', None, None)]",
                     ["/a{b}/V/c}/", "/a{b}/{}/c}/", "/a{b}/c}/"],
                     miss("braces", ["V"]) + [own_call("braces-only", None)],
                     {"braces": "/a{{b}}/{}/c}}/", "braces-only": "/a{{b}}/c}}/"}, id="braces"),
        pytest.param("[('plain', [], None), ('plain', ['X', 'Y'], None), ('plain', None, None)]",
                     ["/p/", "/p/", "/p/"], [[["plain"], {"args": [], "kwargs": None}]], {"plain": "/p/"},
                     id="no slots leaves values out"),
        pytest.param("[('one', ('1',), None), ('one', [], None), ('one', None, None), ('one', ('2', '3'), None)]",
                     ["/o/1/", ["IndexError", "Replacement index 0 out of range for positional args tuple"],
                      ["IndexError", "Replacement index 0 out of range for positional args tuple"], "/o/2/"],
                     miss("one", ["1"]), {"one": "/o/{}/"}, id="slots fixed by the first call"),
        pytest.param("[('two', ['A', 'B'], {}), ('two', ['C', 'D'], {})]",
                     ["/n/A/x/B/", "/n/C/x/D/"], miss("two", ["A", "B"], {}), {"two": "/n/{}/x/{}/"},
                     id="empty kwargs takes the cache"),
        pytest.param("[('two', ['A', 'B'], None), ('two', None, {'k': 'v'}), ('two', ['A'], {'k': 'w'}),"
                     " ('one', [], {'k': 'v'})]",
                     ["/n/A/x/B/", "/kw/k=v", "/kw/k=w", "/kw/k=v"],
                     miss("two", ["A", "B"]) + [[["two"], {"args": None, "kwargs": {"k": "v"}}],
                      [["two"], {"args": ["A"], "kwargs": {"k": "w"}}],
                      [["one"], {"args": [], "kwargs": {"k": "v"}}]],
                     {"two": "/n/{}/x/{}/"}, id="keyword arguments bypass the cache"),
        pytest.param("[('one', [42], None), ('one', [1.5], None), ('one', (True,), None), ('one', [None], None),"
                     " ('one', ['a b/?c%'], None), ('one', ['\u00e9\u20ac'], None), ('one', ['{x}'], None)]",
                     ["/o/42/", "/o/1.5/", "/o/True/", "/o/None/", "/o/a b/?c%/", "/o/\u00e9\u20ac/", "/o/{x}/"],
                     miss("one", [42]), {"one": "/o/{}/"}, id="values as their text, unescaped"),
        pytest.param("[('token', ['V'], None), ('token', ['W'], None), ('bare-token', None, None)]",
                     ["/q/V/?next=CRAZY_CACHE_TOKEN", "/q/W/?next=CRAZY_CACHE_TOKEN", "/q/?next=CRAZY_CACHE_TOKEN"],
                     [token_call("token", 1), [["token"], {"args": ["V"], "kwargs": None}],
                      token_call("token", 1), [["token"], {"args": ["W"], "kwargs": None}],
                      # Without positional values the template's reverse and Django's are alike.
                      [["bare-token"], {"args": None, "kwargs": None}], [["bare-token"], {"args": None, "kwargs": None}]],
                     {}, id="a token of the route's own: no template"),
        pytest.param("[('slug', ['Hello World'], None), ('pair', ['a'], None), ('pair', ['b'], None)]",
                     ["/t/hello-world/", "/r/a-a/", "/r/b-b/"],
                     [token_call("slug", 1), [["slug"], {"args": ["Hello World"], "kwargs": None}],
                      token_call("pair", 1), [["pair"], {"args": ["a"], "kwargs": None}],
                      token_call("pair", 1), [["pair"], {"args": ["b"], "kwargs": None}]],
                     {}, id="a converter that changes the token: no template"),
        pytest.param("[('upper', ['ab'], None), ('upper', ['cd'], None), ('pad', ['7'], None)]",
                     ["/u/AB/", "/u/CD/", "/d/0007/"], miss("upper", ["ab"]) + miss("upper", ["cd"]) + miss("pad", ["7"]),
                     {}, id="a converter that changes the making call's values: no template"),
        pytest.param("[('pad', ['1234'], None), ('pad', ['7'], None)]",
                     ["/d/1234/", "/d/7/"], miss("pad", ["1234"]), {"pad": "/d/{}/"},
                     id="a converter that leaves the making call's values: a template for all"),
        pytest.param("[('one', [Unformattable()], None), ('one', ['x'], None)]",
                     ["/o/u/", "/o/x/"], miss("one", ["u"]) + miss("one", ["x"]), {"one": "/o/{}/"},
                     id="a fill that raises: no template, Django's URL"),
        pytest.param("[('missing', ['A'], None), ('missing', ['A'], None), ('missing', None, None)]",
                     [["NoReverseMatch", "no route missing"]] * 3,
                     [token_call("missing", 1), [["missing"], {"args": ["A"], "kwargs": None}]] * 2
                     + [[["missing"], {"args": None, "kwargs": None}]],
                     {}, id="reverse errors propagate, nothing stored"),
        pytest.param("[('int', [5], None), ('int', (6,), {}), ('two', ['A', 'B'], None)]",
                     ["/i/5/", "/i/6/", "/n/A/x/B/"],
                     [token_call("int", 1), [["int"], {"args": [5], "kwargs": None}],
                      token_call("int", 1, {}), [["int"], {"args": [6], "kwargs": {}}], *miss("two", ["A", "B"])],
                     {"two": "/n/{}/x/{}/"}, id="a refused token: every call reversed with the real arguments"),
        pytest.param("[('strict', [5], None), ('strict', ['x'], None)]",
                     ["/s/5/", "/s/x/"],
                     [token_call("strict", 1), [["strict"], {"args": [5], "kwargs": None}],
                      token_call("strict", 1), [["strict"], {"args": ["x"], "kwargs": None}]],
                     {}, id="any error made with the token is a refusal"),
        pytest.param("[(['not', 'hashable'], None, None)]", [["TypeError", "unhashable type: 'list'"]], [], {},
                     id="route name that cannot be a key"),
    ],
)
def test_reverse_cache(web_worker, steps, results, calls, cache):
    assert stubbed(web_worker, steps) == [results, calls, cache]


@pytest.mark.parametrize(
    "cache, steps, results, calls",
    [
        pytest.param("{'r': '/pre/{0}/{0}/'}", "[('r', ['x', 'y'], None)]", ["/pre/x/x/"], [],
                     id="template made elsewhere"),
        pytest.param("{'r': '/pre/{}/{n}/'}", "[('r', ['x'], None)]", [["KeyError", "'n'"]], [],
                     id="format errors propagate"),
        pytest.param("{'r': '/\u00e9/{}/{{}}'}", "[('r', [1], None)]", ["/\u00e9/1/{}"], [],
                     id="non-ASCII template"),
        pytest.param("{'r': '/r/{!r}/'}", "[('r', ['x'], None)]", ["/r/'x'/"], [], id="conversion"),
        pytest.param(
            "type('Cache', (dict,), {'__missing__': lambda self, key: (_ for _ in ()).throw(LookupError(key))})()",
            "[('one', ['A'], None)]", [["LookupError", "one"]], [], id="only KeyError means a miss"),
        pytest.param(
            "type('Cache', (dict,), {'__missing__': lambda self, key: (_ for _ in ()).throw(KeyError(key))})()",
            "[('one', ['A'], None), ('one', ['B'], None)]", ["/o/A/", "/o/B/"], miss("one", ["A"]),
            id="mapping of another type"),
    ],
)
def test_rebound_cache_is_used(web_worker, cache, steps, results, calls):
    assert stubbed(web_worker, steps, cache)[:2] == [results, calls]


REAL = r'''
import django.urls
from django.test import RequestFactory
from rest_framework.reverse import reverse
import velapi.hacks as H

saved = H.DJANGO_REVERSE_CACHE
H.DJANGO_REVERSE_CACHE = {}
try:
    out = []
STEPS
    result = [out, dict(H.DJANGO_REVERSE_CACHE)]
finally:
    H.DJANGO_REVERSE_CACHE = saved
'''


def real(web_worker, *steps):
    body = "".join("    out.append({})\n".format(step) for step in steps)
    return web_worker.run(REAL.replace("STEPS\n", body))


def test_reversing_through_the_framework(web_worker):
    assert real(
        web_worker,
        "reverse('reverse-two', args=['A', 'B'])",
        "reverse('reverse-two', args=(1, 2), request=RequestFactory().get('/'))",
        "reverse('reverse-plain')",
        "reverse('reverse-braces', args=['v'])",
        "django.urls.reverse('reverse-braces', args=['v'])",
        "reverse('reverse-two', args=['a b', 'c'])",
        "django.urls.reverse('reverse-two', args=['a b', 'c'])",
    ) == [
        ["/api/v1/reverse/A/B/", "http://testserver/api/v1/reverse/1/2/", "/api/v1/reverse/plain/",
         "/api/v1/reverse/b%7Br%7Daces/v/", "/api/v1/reverse/b%7Br%7Daces/v/",
         "/api/v1/reverse/a b/c/", "/api/v1/reverse/a%20b/c/"],
        {"reverse-two": "/api/v1/reverse/{}/{}/", "reverse-plain": "/api/v1/reverse/plain/",
         "reverse-braces": "/api/v1/reverse/b%7Br%7Daces/{}/"},
    ]


def test_reversing_with_keywords_goes_to_django_every_time(web_worker):
    assert real(
        web_worker,
        "reverse('reverse-two', kwargs={'first': 'k', 'second': 'w'})",
        "reverse('reverse-number', kwargs={'pk': 5})",
        "reverse('reverse-two', args=['a', 'b'])",
        "reverse('reverse-two', kwargs={'first': 'a b', 'second': '{'})",
    ) == [
        ["/api/v1/reverse/k/w/", "/api/v1/reverse/number/5/", "/api/v1/reverse/a/b/",
         "/api/v1/reverse/a%20b/%7B/"],
        {"reverse-two": "/api/v1/reverse/{}/{}/"},
    ]


def test_a_route_that_refuses_or_changes_the_token_is_reversed_with_the_real_arguments(web_worker):
    assert real(
        web_worker,
        "reverse('reverse-number', args=[5])",
        "reverse('reverse-number', args=(6,), request=RequestFactory().get('/'))",
        "reverse('reverse-two', args=['A', 'B'])",
        "reverse('reverse-number', args=[7])",
        "reverse('api-node-status', args=['8'])",
        # The converter's to_url cannot format the token ("%04d" % text).
        "reverse('reverse-year', args=[2024])",
        "reverse('reverse-year', args=(987,))",
        # The converter's to_url changes the token: a slug, a value repeated.
        "reverse('reverse-tag', args=['Hello World'])",
        "reverse('reverse-tag', args=['Other Tag'])",
        "django.urls.reverse('reverse-tag', args=['Other Tag'])",
        "reverse('reverse-pair', args=['a'])",
        "reverse('reverse-pair', args=['b'])",
        "django.urls.reverse('reverse-pair', args=['b'])",
    ) == [
        ["/api/v1/reverse/number/5/", "http://testserver/api/v1/reverse/number/6/", "/api/v1/reverse/A/B/",
         "/api/v1/reverse/number/7/", "/api/v1/statuses/8/", "/api/v1/reverse/year/2024/",
         "/api/v1/reverse/year/0987/", "/api/v1/reverse/tag/hello-world/", "/api/v1/reverse/tag/other-tag/",
         "/api/v1/reverse/tag/other-tag/", "/api/v1/reverse/pair/a-a/", "/api/v1/reverse/pair/b-b/",
         "/api/v1/reverse/pair/b-b/"],
        {"reverse-two": "/api/v1/reverse/{}/{}/"},
    ]


def test_a_template_is_kept_only_where_it_gives_the_call_s_own_url(web_worker):
    """A slug and a doubled value leave the token twice; upper case and padding
    leave it alone but change the values: each call gets Django's own URL."""
    calls = [("reverse-tag-pair", ["Hello World", "x"]), ("reverse-tag-pair", ["Other", "y"]),
             ("reverse-code", ["ab"]), ("reverse-code", ["cd"]), ("reverse-pad", [7]), ("reverse-pad", [42]),
             ("reverse-two", ["A", "B"]), ("reverse-two", ["C", "D"])]
    steps = ["[reverse({0!r}, args={1!r}), django.urls.reverse({0!r}, args={1!r})]".format(*call) for call in calls]

    urls, cache = real(web_worker, *steps)

    assert urls == [[url, url] for url in [
        "/api/v1/reverse/tagpair/hello-world/x-x/", "/api/v1/reverse/tagpair/other/y-y/",
        "/api/v1/reverse/code/AB/", "/api/v1/reverse/code/CD/",
        "/api/v1/reverse/pad/0007/", "/api/v1/reverse/pad/0042/",
        "/api/v1/reverse/A/B/", "/api/v1/reverse/C/D/"]]
    assert cache == {"reverse-two": "/api/v1/reverse/{}/{}/"}


@pytest.mark.parametrize(
    "step, error",
    [
        ("reverse('reverse-number', args=['x'])",
         ("NoReverseMatch", "Reverse for 'reverse-number' with arguments '('x',)' not found. 1 pattern(s) tried:"
                            " ['api/v1/reverse/number/(?P<pk>[0-9]+)/\\\\Z']")),
        ("reverse('reverse-year', args=['x'])", ("TypeError", "%d format: a real number is required, not str")),
    ],
    ids=["refused", "cannot be formatted"],
)
def test_a_refused_token_leaves_django_s_own_error(web_worker, step, error):
    assert web_worker.error(REAL.replace("STEPS\n", "    {}\n".format(step))) == error


# ----------------------------------------------------------- the node API over HTTP
# The stand-in site's REST framework views over real rows, through its server.

@pytest.fixture
def api_rows(postgres):
    """Node 1 with status row 1; node 2 without a status row; status row 2 without a node."""
    postgres.reset()
    postgres.sql("INSERT INTO velnode_nodestatus (openvpn_connected) VALUES (true), (false)")
    postgres.sql(
        "INSERT INTO velnode_node (name, node_status_id, dns_servers) VALUES ('linked', 1, ''), ('alone', NULL, '')"
    )


@pytest.mark.parametrize(
    "path, document",
    [
        pytest.param("/api/v1/statuses/2/", {"id": 2, "openvpn_connected": False, "node": None, "node_id": None},
                     id="status without a node"),
        pytest.param("/api/v1/nodes/2/", {"id": 2, "name": "alone", "node_status": None, "status_url": None},
                     id="node without a status"),
        pytest.param("/api/v1/nodes/1/",
                     {"id": 1, "name": "linked", "node_status": "1", "status_url": "/api/v1/statuses/1/"},
                     id="node linking its status by an int route"),
    ],
)
def test_the_node_api_serves_ordinary_model_data(web_server, api_rows, path, document):
    status, _, body = web_server.get(path)
    assert status == 200, body[-500:]
    assert json.loads(body) == document


# ---------------------------------------------------------------------- recursion
# A recursion through the replacements ends as the same algorithm written in
# the runtime's language ends: RecursionError, with the runtime's message.
# Each case runs in a fresh process, so a crash shows as the process's status.

RECURSION = r'''
import json
import rest_framework.serializers
STOCK = rest_framework.serializers.Serializer.to_representation
import django
django.setup()
from types import SimpleNamespace as O
from rest_framework import serializers
import velapi.hacks as H

class Linked(serializers.Serializer):
    """Renders `next` with a serializer of its own kind (not many=True)."""
    name = serializers.CharField()

    def get_fields(self):
        fields = super().get_fields()
        fields["next"] = Linked()
        return fields

def outcome(call):
    try:
        return ["returned", call()]
    except RecursionError as exc:
        return [type(exc).__name__, str(exc)]

def reverse_twin(routename, args, kwargs):
    """django_reverse_cached's keyword path, written in the runtime's language."""
    if kwargs:
        return reverse_twin(routename, args=args, kwargs=kwargs)

{setup}
compiled = [outcome(CALL), outcome(CALL)]
Linked.to_representation = STOCK
H.django_reverse = reverse_twin
runtime = outcome(CALL)
Linked.to_representation = H.to_representation_unordered
afterwards = Linked(O(name="last", next=None)).data
print(json.dumps([compiled, runtime, afterwards]))
'''


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param("head = O(name='a')\nhead.next = head\nCALL = lambda: Linked(head).data",
                     id="nested serializer over a reference cycle"),
        pytest.param("head = None\nfor level in range(30_000):\n    head = O(name=str(level), next=head)\n"
                     "CALL = lambda: Linked(head).data", id="nested serializer 30000 levels deep"),
        pytest.param("H.django_reverse = H.django_reverse_cached\n"
                     "CALL = lambda: H.django_reverse(routename='r', args=None, kwargs={'pk': 1})",
                     id="reverse rebound to the cached one, keyword arguments"),
    ],
)
def test_runaway_recursion_raises_recursion_error(setup):
    proc = run_web(RECURSION.replace("{setup}", setup))
    assert proc.returncode == 0, proc.stderr[-3000:]
    compiled, runtime, afterwards = json.loads(proc.stdout)
    assert runtime[0] == "RecursionError"
    # The second try fails alike: every level left gave its depth back.
    assert compiled == [runtime, runtime]
    assert afterwards == {"name": "last", "next": None}


# ------------------------------------------------------------------------ threads

def test_threads_share_the_functions(web_worker):
    assert web_worker.run(SERIALIZERS + r'''
import sys, threading
from rest_framework.reverse import reverse
G = vars(H)["__get_attribute"]

THREADS, ROUNDS = 8, 300
barrier = threading.Barrier(THREADS)
failures = []
saved_cache, saved_interval = H.DJANGO_REVERSE_CACHE, sys.getswitchinterval()
H.DJANGO_REVERSE_CACHE = {}

def work(t):
    try:
        barrier.wait()
        # Every thread misses the same fresh route at once.
        assert reverse("reverse-two", args=[t, "first"]) == "/api/v1/reverse/{}/first/".format(t)
        for i in range(ROUNDS):
            name = "t{}-{}".format(t, i)
            data = Plain(obj(i, name)).data
            assert data["chain"] == name and data["doubled"] == 2 * i, data
            assert G(obj(i, name), ["inner", "name"]) == name
            assert reverse("reverse-two", args=[t, i]) == "/api/v1/reverse/{}/{}/".format(t, i)
            assert reverse("reverse-two", kwargs={"first": t, "second": i}) == "/api/v1/reverse/{}/{}/".format(t, i)
    except BaseException as exc:
        failures.append(repr(exc))

sys.setswitchinterval(1e-6)
try:
    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    result = [failures, H.DJANGO_REVERSE_CACHE]
finally:
    sys.setswitchinterval(saved_interval)
    H.DJANGO_REVERSE_CACHE = saved_cache
''') == [[], {"reverse-two": "/api/v1/reverse/{}/{}/"}]


# ------------------------------------------------------------------------- memory

MEMORY_SETUPS = {
    "__get_attribute": r'''
from types import SimpleNamespace as O
import velapi.hacks as H
G = vars(H)["__get_attribute"]
deep = O(a=O(b=O(c="end")))
half = O(a=None)
chain = ["a", "b", "c"]
from velnode.models import NodeStatus
orphan = NodeStatus()
WATCH = [deep, half, chain, deep.a, "a", "b", "x", G, orphan, "node"]

def call(i):
    k = i % 6
    if k == 0:
        G(deep, chain)
    elif k == 1:
        G(half, ("a", "b"))
    elif k == 2:
        G(instance=deep, attrs=iter(chain))
    elif k == 3:
        try:
            G(deep, ["a", "x"])
        except AttributeError:
            pass
    elif k == 4:
        G(orphan, ("node", "name"))
    else:
        try:
            G(deep)
        except TypeError:
            pass
''',
    "to_representation_unordered": r'''
from types import SimpleNamespace as O
from rest_framework import serializers
from rest_framework.fields import SkipField
from rest_framework.relations import PKOnlyObject

class Boom(serializers.CharField):
    def get_attribute(self, instance):
        if instance.number % 2:
            raise ValueError("boom")
        raise SkipField()

class S(serializers.Serializer):
    number = serializers.IntegerField()
    secret = serializers.CharField(write_only=True)
    nothing = serializers.CharField()
    chain = serializers.CharField(source="inner.name")
    optional = serializers.CharField(required=False)
    link = serializers.CharField()
    boom = Boom()

serializer = S()
rep = serializer.to_representation
inner = O(name="n")
no_pk = PKOnlyObject(None)
WATCH = [serializer, inner, S, Boom, SkipField, *serializer.fields.values(), "number", "nothing", "chain", no_pk,
         PKOnlyObject]

def call(i):
    try:
        rep(O(number=i, secret="s", nothing=None, inner=inner, link=no_pk if i % 3 else PKOnlyObject(i)))
    except ValueError:
        pass
''',
    "django_reverse_cached": r'''
import velapi.hacks as H
from rest_framework.reverse import reverse
R = H.django_reverse_cached
H.DJANGO_REVERSE_CACHE["pre"] = "/pre/{0}/"
names = ["reverse-two-{}".format(k) for k in range(50)]
real = H.django_reverse
H.django_reverse = lambda name, args=None, kwargs=None: real(
    name if name == "reverse-number" else "reverse-two", args=args, kwargs=kwargs)
two_args, no_kwargs, pre_args, keywords = ("a", "b"), {}, ["p"], {"first": "a", "second": "b"}
WATCH = [R, H.DJANGO_REVERSE_CACHE, *names, "pre", "reverse-two", two_args, no_kwargs, pre_args, keywords,
         H.DJANGO_REVERSE_CACHE["pre"]]

def call(i):
    k = i % 6
    if k == 0:
        reverse("reverse-two", args=[i, "x"])
    elif k == 1:
        R(names[i % 50], (i, i + 1), None)
        R(names[i % 50], two_args, None)
    elif k == 2:
        R("pre", [i], {})
        R("pre", pre_args, no_kwargs)
    elif k == 3:
        R("reverse-two", None, {"first": "a", "second": i})
        R("reverse-two", None, keywords)
    elif k == 4:
        try:
            R("reverse-two", [i], None)
        except IndexError:
            pass
    else:
        R("reverse-number", [i], None)
''',
}


@pytest.mark.parametrize("function", sorted(MEMORY_SETUPS))
def test_a_million_calls_leave_the_memory_flat(function):
    assert_memory_flat(MEMORY_SETUPS[function])
