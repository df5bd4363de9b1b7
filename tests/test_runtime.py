"""The runtime helpers (runtime/) driven from the runtime's side through the
test-only module _runtimetest of the build (<build>/testmods), each held
against what the runtime itself does with the same values: a plain function
of the same signature, the unpacking statement, bool(), str.format, the
except clause, the class and import statements."""
import builtins
import inspect
import sys
import traceback
import types

import pytest

import sandbox

t, in_process, test_under_sanitizers = sandbox.test_module_suite("_runtimetest", __file__)


def outcome(call):
    """("value", what call() returns), or what it raises: its type, args,
    text, and the name and path that NameError and ImportError carry."""
    try:
        return "value", call()
    except Exception as e:
        return type(e), e.args, str(e), getattr(e, "name", None), getattr(e, "path", None)


def chain(error):
    """The exception and those it happened while handling: type, text, cause
    and whether the context is shown, each."""
    links = []
    while error is not None:
        links.append((type(error), str(error), error.__cause__, error.__suppress_context__))
        error = error.__context__
    return links


# ---------------------------------------------------------------- functions

SIGNATURES = [
    "",
    "a",
    "a, b",
    "a, b, c",
    "a, b, c, d",
    "a=1",
    "a, b=2",
    "a, b=2, c=3",
    "a, /",
    "a, b, /",
    "a, /, b",
    "a, b=2, /",
    "a, /, b=2",
    "a, b, /, c=3",
    "a='x', b=None, c=2.5, d=True",
]

# Each call goes to both functions as written here: plain calls pass keywords
# by vectorcall, the starred ones through a tuple and a dict.
CALLS = [
    "", "1", "1, 2", "1, 2, 3", "1, 2, 3, 4", "1, 2, 3, 4, 5",
    "a=1", "b=2", "c=3", "zz=0", "a=1, b=2", "b=1, a=2", "a=1, b=2, c=3",
    "1, a=2", "1, 2, b=3", "1, 2, 3, c=4", "1, 2, a=3, b=4", "1, 2, 3, 4, 5, a=6",
    "1, zz=2", "1, zz=2, a=3", "zz=1, a=2, b=3", "1, 2, zz=3",
    "*(1, 2)", "*(1,), **{'b': 2}", "**{'a': 1, 'zz': 2}", "**{1: 2}",
]


def twins(signature):
    """A plain function f(signature) and one of our type with the same
    parameters, each returning the tuple of its bound arguments."""
    namespace = {}
    exec("def f({}):\n    return tuple(locals().values())".format(signature), namespace)
    python = namespace["f"]
    parameters = inspect.signature(python).parameters.values()
    ours = t.function(
        "f",
        [p.name for p in parameters],
        sum(p.kind is p.POSITIONAL_ONLY for p in parameters),
        tuple(p.default for p in parameters if p.default is not p.empty),
    )
    return python, ours


@in_process
@pytest.mark.parametrize("signature", SIGNATURES)
def test_calls_bind_as_in_a_runtime_function(signature):
    python, ours = twins(signature)
    differences = []
    for call in CALLS:
        expected = outcome(lambda: eval("f({})".format(call), {"f": python}))
        got = outcome(lambda: eval("f({})".format(call), {"f": ours}))
        if got != expected:
            differences.append((call, expected, got))
    assert not differences


@in_process
@pytest.mark.parametrize("signature", SIGNATURES)
def test_signature_as_inspect_reads_it(signature):
    python, ours = twins(signature)
    assert inspect.signature(ours) == inspect.signature(python)
    assert str(inspect.signature(ours)) == str(inspect.signature(python))


@in_process
def test_names_of_a_function():
    ours = t.function("f", ["a"])
    assert (ours.__name__, ours.__qualname__, ours.__module__) == ("f", "f", "_runtimetest")
    assert repr(ours).startswith("<function f at 0x")


def method_twins():
    """Class Probe twice: with method m(self, x) written in the runtime, and
    with one of our type stored on it."""
    namespace = {}
    exec("class Probe:\n    def m(self, x):\n        return (self, x)", namespace)
    ours_class = type("Probe", (), {})
    return namespace["Probe"], ours_class, t.method(ours_class, "m", ["self", "x"])


@in_process
def test_method_binds_to_the_instance():
    python_class, ours_class, method = method_twins()
    instance = ours_class()
    assert instance.m(1) == (instance, 1)
    assert ours_class.m(instance, 2) == (instance, 2)
    assert ours_class.m is method and ours_class.__dict__["m"] is method
    assert method.__qualname__ == python_class.m.__qualname__ == "Probe.m"
    assert inspect.signature(instance.m) == inspect.signature(python_class().m)
    for call in ["", "1, 2", "self=1", "1, x=2", "y=1"]:
        expected = outcome(lambda: eval("o.m({})".format(call), {"o": python_class()}))
        assert outcome(lambda: eval("o.m({})".format(call), {"o": instance})) == expected, call


@in_process
def test_runaway_recursion_is_a_recursion_error():
    def apply(f, x):
        return f(x, x)

    with pytest.raises(RecursionError) as python:
        apply(apply, apply)
    for _ in range(3):
        with pytest.raises(RecursionError) as ours:
            t.apply(t.apply, t.apply)
    assert str(ours.value) == str(python.value)

    # Every level is given back: a deep plain recursion still fits.
    def down(n):
        return n and down(n - 1)

    assert down(sys.getrecursionlimit() - 100) == 0


@in_process
def test_error_of_a_callback_keeps_its_traceback():
    def failing(a, b):
        raise KeyError("inner")

    with pytest.raises(KeyError) as caught:
        t.apply(failing, None)
    assert traceback.extract_tb(caught.value.__traceback__)[-1].name == "failing"


# ---------------------------------------------------------------- name lookup

LONG_NAME = "n" * 300
ONLY_BUILTINS = types.ModuleType("only_builtins")
ONLY_BUILTINS.only = 1

LOOKUPS = {
    "global": ({"value": 42}, "value"),
    "builtin": ({}, "len"),
    "global shadows the builtin": ({"len": 5}, "len"),
    "missing": ({}, "undefined_name"),
    "missing, long": ({}, LONG_NAME),
    "builtins of its own, a mapping": ({"__builtins__": {"only": 1}}, "only"),
    "builtins of its own, a mapping without it": ({"__builtins__": {"only": 1}}, "len"),
    "builtins of its own, read-only": ({"__builtins__": types.MappingProxyType({"only": 1})}, "only"),
    "builtins of its own, a module": ({"__builtins__": ONLY_BUILTINS}, "only"),
    "builtins of its own, a module without it": ({"__builtins__": ONLY_BUILTINS}, "len"),
    "builtins of its own, not a mapping": ({"__builtins__": 5}, "len"),
}


@in_process
@pytest.mark.parametrize("case", list(LOOKUPS))
def test_lookup_as_a_function_body_reads_a_name(case):
    values, name = LOOKUPS[case]
    namespace = dict(values)
    exec("def read():\n    return {}".format(name), namespace)
    expected = outcome(namespace["read"])
    del namespace["read"]
    assert outcome(lambda: t.lookup(namespace, name)) == expected


@in_process
@pytest.mark.parametrize("name", ["len", "undefined_name"])
def test_lookup_from_code_with_read_only_builtins(name):
    """A namespace without builtins of its own, read from code whose builtins
    are a read-only mapping, as a function made there reads it."""
    namespace = {}
    exec("def read():\n    return {}".format(name), namespace)
    sandboxed = {"__builtins__": types.MappingProxyType(vars(builtins)), "t": t, "outcome": outcome,
                 "FunctionType": types.FunctionType, "code": namespace["read"].__code__, "name": name}
    exec("python = outcome(FunctionType(code, {}))\nours = outcome(lambda: t.lookup({}, name))", sandboxed)
    assert sandboxed["ours"] == sandboxed["python"]


@in_process
def test_lookup_sees_a_rebinding():
    namespace = {}
    with pytest.raises(NameError):
        t.lookup(namespace, "later")
    namespace["later"] = "bound"
    assert t.lookup(namespace, "later") == "bound"


# ---------------------------------------------------------------- truth


class Truth:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        return self.answer


class Length:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length


class NoTruth:
    def __bool__(self):
        raise KeyError("no truth")


TRUTHS = {
    "True": True, "False": False, "None": None,
    "0": 0, "1": 1, "-1": -1, "2**100": 2**100, "0.0": 0.0, "-0.0": -0.0, "nan": float("nan"), "0j": 0j,
    "''": "", "'0'": "0", "b''": b"", "[]": [], "[None]": [None], "()": (), "{}": {}, "{0: 0}": {0: 0},
    "set()": set(), "range(0)": range(0), "object()": object(),
    "__bool__ True": Truth(True), "__bool__ False": Truth(False), "__bool__ gives 1": Truth(1),
    "__len__ 0": Length(0), "__len__ 3": Length(3), "__len__ -1": Length(-1), "__len__ 2**70": Length(2**70),
    "__bool__ raises": NoTruth(),
}


@in_process
@pytest.mark.parametrize("case", list(TRUTHS))
def test_truthy_is_bool(case):
    value = TRUTHS[case]
    assert outcome(lambda: t.truthy(value)) == outcome(lambda: bool(value))


# ---------------------------------------------------------------- unpacking


class Breaking:
    """An iterator that gives `good` items, then raises KeyError."""

    def __init__(self, good):
        self.good = good

    def __iter__(self):
        return self

    def __next__(self):
        if self.good == 0:
            raise KeyError("broken")
        self.good -= 1
        return "item"


class OldSequence:
    def __getitem__(self, index):
        if index < 2:
            return index
        raise IndexError(index)


class BadIterator:
    def __iter__(self):
        return 5


class NotIterable:
    __iter__ = None


UNPACKED = {
    "int": lambda: 5, "None": lambda: None, "float": lambda: 2.5,
    "[]": lambda: [], "[1]": lambda: [1], "[1, 2]": lambda: [1, 2], "[1, 2, 3]": lambda: [1, 2, 3],
    "[1, 2, 3, 4]": lambda: [1, 2, 3, 4], "(1, 2)": lambda: (1, 2), "'ab'": lambda: "ab", "'abc'": lambda: "abc",
    "b'ab'": lambda: b"ab", "dict": lambda: {"k": 1, "l": 2}, "range(3)": lambda: range(3),
    "iterator": lambda: iter([1, 2]), "generator": lambda: (n for n in range(3)),
    "raises at once": lambda: Breaking(0), "raises at the second item": lambda: Breaking(1),
    "raises after two items": lambda: Breaking(2), "raises after three items": lambda: Breaking(3),
    "__getitem__ only": OldSequence, "__iter__ gives an int": BadIterator, "__iter__ is None": NotIterable,
}


def python_unpack2(value):
    a, b = value
    return a, b


def python_unpack3(value):
    a, b, c = value
    return a, b, c


@in_process
@pytest.mark.parametrize("case", list(UNPACKED))
@pytest.mark.parametrize("width", [2, 3])
def test_unpack_is_the_unpacking_statement(case, width):
    make = UNPACKED[case]
    python, ours = {2: (python_unpack2, t.unpack2), 3: (python_unpack3, t.unpack3)}[width]
    assert outcome(lambda: ours(make())) == outcome(lambda: python(make()))


# ---------------------------------------------------------------- formatting


class BadText:
    def __str__(self):
        raise ValueError("no text")


FILLS = {
    "fields": ("{a}-{b}", {"a": 1, "b": "x"}),
    "repr": ("{a!r}", {"a": "q"}),
    "format spec": ("{a:>8.2f}|", {"a": 3.14159}),
    "braces": ("{{a}} {a}", {"a": 1}),
    "index and attribute": ("{a[k]} {b.real}", {"a": {"k": "v"}, "b": 3}),
    "non-ASCII": ("€{a}ü", {"a": "ß"}),
    "unused value": ("plain", {"a": 1}),
    "missing field": ("{missing}", {}),
    "positional field": ("{}", {"a": 1}),
    "unclosed field": ("{a", {"a": 1}),
    "bad spec": ("{a:d}", {"a": "s"}),
    "text raises": ("{a}", {"a": BadText()}),
    "key not text": ("{a}", {1: 2}),
}


@in_process
@pytest.mark.parametrize("case", list(FILLS))
def test_fill_is_str_format(case):
    template, values = FILLS[case]
    assert outcome(lambda: t.fill(template, values)) == outcome(lambda: template.format(**values))


# ---------------------------------------------------------------- errors

class NoInstance(Exception):
    """An exception class whose call gives no exception."""

    def __new__(cls, *args):
        return 5


RAISED = {
    "text": (KeyError, "k"),
    "OSError text": (OSError, "text"),
    "tuple": (ValueError, ("a", 1)),
    "None": (KeyError, None),
    "an exception": (ValueError, ValueError("inner")),
    "a call that gives no exception": (lambda message: 5, "m"),
    "a call that gives an exception class": (lambda message: KeyError, "m"),
    "a call that gives a class making no exception": (lambda message: NoInstance, "m"),
}


@in_process
@pytest.mark.parametrize("case", list(RAISED))
def test_raise_is_the_raise_statement(case):
    cls, message = RAISED[case]

    def python():
        raise cls(message)

    assert outcome(lambda: t.raise_error(cls, message)) == outcome(python)


def python_raise_while_handling(handled, raised):
    try:
        raise handled
    except BaseException:
        raise raised


def with_context(error, context):
    error.__context__ = context
    return error


HANDLING = {
    "another exception": lambda: (ValueError("first"), KeyError("second")),
    "the handled exception itself": lambda: (lambda e: (e, e))(ValueError("same")),
    "handled has a context": lambda: (with_context(ValueError("first"), TypeError("earlier")), KeyError("second")),
    "raised has a context": lambda: (ValueError("first"), with_context(KeyError("second"), TypeError("earlier"))),
}


@in_process
@pytest.mark.parametrize("case", list(HANDLING))
@pytest.mark.parametrize("outer", [False, True], ids=["", "inside an outer handler"])
def test_handling_scope_chains_as_an_except_clause(case, outer):
    def run(raise_while_handling):
        handled, raised = HANDLING[case]()
        if not outer:
            with pytest.raises(BaseException) as caught:
                raise_while_handling(handled, raised)
        else:
            try:
                raise LookupError("outer")
            except LookupError as e:
                with pytest.raises(BaseException) as caught:
                    raise_while_handling(handled, raised)
                # Handling `e` again once the inner handler is left.
                assert sys.exc_info()[1] is e
        assert caught.value is raised
        return chain(caught.value)

    assert run(t.raise_while_handling) == run(python_raise_while_handling)
    assert sys.exc_info() == (None, None, None)


CXX_ERRORS = {
    "std::out_of_range": ("out_of_range", "past the end", IndexError, "past the end"),
    "std::bad_alloc": ("bad_alloc", "", MemoryError, "std::bad_alloc"),
    "std::runtime_error": ("runtime_error", "broke", RuntimeError, "broke"),
    "not a std::exception": ("text", "thrown", RuntimeError, "Caught an unknown exception!"),
}


@in_process
@pytest.mark.parametrize("case", list(CXX_ERRORS))
def test_cxx_exception_becomes_the_runtime_error(case):
    kind, what, error, text = CXX_ERRORS[case]
    caught = t.cxx_error(kind, what)
    assert type(caught) is error and str(caught) == text
    with pytest.raises(error) as raised:
        t.raise_cxx(kind, what)
    assert str(raised.value) == text


@in_process
def test_runtime_error_thrown_in_cxx_is_itself():
    error = KeyError("mine")
    assert t.cxx_error("runtime", error) is error
    with pytest.raises(KeyError) as raised:
        t.raise_cxx("runtime", error)
    assert raised.value is error


# ---------------------------------------------------------------- module body


def python_module(name, source):
    module = types.ModuleType(name)
    exec(source, module.__dict__)
    return module


def class_facts(cls):
    return cls.__name__, cls.__qualname__, cls.__module__, cls.__bases__, cls.__doc__, sorted(vars(cls)), repr(cls)


CLASSES = {
    "no bases": ((), "class Probe:\n    pass"),
    "object": ((object,), "class Probe(object):\n    pass"),
    "dict": ((dict,), "class Probe(dict):\n    pass"),
    "two bases": ((KeyError, Warning), "class Probe(KeyError, Warning):\n    pass"),
}


@in_process
@pytest.mark.parametrize("case", list(CLASSES))
def test_define_class_is_the_class_statement(case):
    bases, source = CLASSES[case]
    ours = t.define_class("probe", "Probe", bases).Probe
    assert class_facts(ours) == class_facts(python_module("probe", source).Probe)


@in_process
def test_define_exception_is_the_class_statement():
    ours = t.define_exception("probe", "Error").Error
    python = python_module("probe", "class Error(Exception):\n    pass").Error
    assert class_facts(ours) == class_facts(python)
    assert traceback.format_exception_only(ours, ours("boom")) == ["probe.Error: boom\n"]
    assert repr(ours("boom")) == repr(python("boom"))


IMPORTS = {
    "a function": ("json", "dumps"),
    "a submodule bound already": ("os", "path"),
    "a submodule not imported yet": ("xml.dom", "pulldom"),
    "a missing name": ("json", "missing"),
    "a missing name of a built-in module": ("sys", "missing"),
    "a missing module": ("no_such_module_here", "name"),
}


@in_process
@pytest.mark.parametrize("case", list(IMPORTS))
def test_bind_from_is_the_import_statement(case):
    module, name = IMPORTS[case]
    # Ours first: a submodule it binds is the one the statement then finds.
    ours = outcome(lambda: t.bind_from(module, name))
    namespace = {}
    assert ours == outcome(lambda: exec("from {} import {}".format(module, name), namespace) or namespace[name])


@in_process
def test_bind_from_in_a_circular_import(tmp_path, monkeypatch):
    """A module that imports a name from itself before binding it."""
    monkeypatch.syspath_prepend(str(tmp_path))
    for name, importer in [("circular_python", "from circular_python import later"),
                           ("circular_ours", "import _runtimetest\n_runtimetest.bind_from('circular_ours', 'later')")]:
        (tmp_path / (name + ".py")).write_text(importer + "\nlater = 1\n")
    monkeypatch.setitem(sys.modules, "_runtimetest", t)
    try:
        python = outcome(lambda: __import__("circular_python"))
        ours = outcome(lambda: __import__("circular_ours"))
    finally:
        sys.modules.pop("circular_python", None)
        sys.modules.pop("circular_ours", None)
    assert ours[0] is python[0] is ImportError
    assert ours[2] == python[2].replace("circular_python", "circular_ours")
