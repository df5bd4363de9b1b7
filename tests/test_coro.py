"""The C++20-coroutine bridge (executables/coro) driven from the runtime's side,
through the test-only module _corotest of the build (<build>/testmods).

Against a sanitizer build the module can only be loaded into an interpreter
that has the sanitizer runtime preloaded: then this file runs itself again in
a child pytest with LD_PRELOAD (test_under_sanitizers)."""
import asyncio
import collections.abc
import gc
import json
import subprocess
import sys
import types
import warnings
import weakref

import pytest

import sandbox

t, in_process, test_under_sanitizers = sandbox.test_module_suite("_corotest", __file__)


def drive(make):
    """Runs make() inside a loop and hands the coroutine to a Task."""
    async def main():
        return await asyncio.ensure_future(make())
    return asyncio.run(main())


def awaited(make):
    """Runs make() inside a loop and awaits it from runtime code."""
    async def main():
        return await make()
    return asyncio.run(main())


class Steps:
    """An awaitable whose iterator yields twice and returns what it was sent."""

    def __init__(self):
        self.thrown = []

    def __await__(self):
        try:
            first = yield "first"
            second = yield ("got", first)
        except ValueError as e:
            self.thrown.append(e)
            return "caught"
        return ("done", second)


@types.coroutine
def generator_coroutine(value):
    yield from asyncio.sleep(0).__await__()
    return value


class SleepAwaitable:
    def __await__(self):
        return (yield from asyncio.sleep(0, "custom").__await__())


def later(value):
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_later(0.01, future.set_result, value)
    return future


async def python_coroutine(value):
    await asyncio.sleep(0)
    return value


AWAITABLES = {
    "future resolved later": (lambda: later(42), 42),
    "asyncio.sleep": (lambda: asyncio.sleep(0.01, "slept"), "slept"),
    "python coroutine": (lambda: python_coroutine([1, 2]), [1, 2]),
    "C++ coroutine": (lambda: t.await_one(t.await_one(asyncio.sleep(0, "deep"))), "deep"),
    "tuple result": (lambda: t.immediate((1, 2)), (1, 2)),
    "none": (lambda: t.immediate(None), None),
    "custom __await__": (lambda: SleepAwaitable(), "custom"),
    "generator-based coroutine": (lambda: generator_coroutine("gen"), "gen"),
}


@in_process
def test_taken_for_a_runtime_coroutine():
    coro = t.await_one(Steps())
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert (coro.__name__, coro.__qualname__) == ("await_one", "Probe.await_one")
    assert repr(coro).startswith("<coroutine object Probe.await_one at 0x")
    assert coro.__await__() is coro
    coro.close()


@in_process
@pytest.mark.parametrize("case", list(AWAITABLES))
@pytest.mark.parametrize("run", [drive, awaited], ids=["task", "await"])
def test_await_gives_the_result(case, run):
    make, expected = AWAITABLES[case]
    assert run(lambda: t.await_one(make())) == expected
    assert run(lambda: t.await_each([make(), make()])) == [expected, expected]


async def raises_value_error():
    await asyncio.sleep(0)
    raise ValueError("boom")


def failed_future():
    future = asyncio.get_running_loop().create_future()
    future.set_exception(KeyError("gone"))
    return future


FAILURES = {
    "python coroutine": (raises_value_error, ValueError, "boom"),
    "future with an exception": (failed_future, KeyError, "gone"),
    "C++ exception": (lambda: t.raise_cxx("oops"), RuntimeError, "oops"),
    "not awaitable": (lambda: 5, TypeError, "can't be used in 'await' expression"),
}


@in_process
@pytest.mark.parametrize("case", list(FAILURES))
def test_errors_come_out_of_the_await(case):
    make, error, text = FAILURES[case]
    with pytest.raises(error, match=text):
        drive(lambda: t.await_one(make()))
    kind, caught = awaited(lambda: t.catch_error(make()))
    assert kind == "error" and type(caught) is error


@in_process
def test_caught_error_is_the_raised_object():
    raised = []

    async def raising():
        await asyncio.sleep(0)
        raised.append(OSError(5, "io"))
        raise raised[0]

    kind, caught = drive(lambda: t.catch_error(raising()))
    assert caught is raised[0]
    assert caught.__traceback__ is not None


def recording_python_coroutine(log):
    async def inner():
        try:
            await asyncio.sleep(10)
        except BaseException as e:
            log.append(("inner", type(e)))
            raise
    return inner()


IN_PROGRESS = {
    "asyncio.sleep": lambda log: asyncio.sleep(10),
    "pending future": lambda log: asyncio.get_running_loop().create_future(),
    "python coroutine": recording_python_coroutine,
    "C++ coroutine": lambda log: t.await_one(recording_python_coroutine(log)),
}


@in_process
@pytest.mark.parametrize("case", list(IN_PROGRESS))
def test_cancellation_mid_await(case):
    log = []
    seen = []

    async def main():
        task = asyncio.ensure_future(t.record_error(IN_PROGRESS[case](log), seen))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    [(error, handled)] = seen
    assert type(error) is asyncio.CancelledError and handled is error
    if case in ("python coroutine", "C++ coroutine"):
        assert log == [("inner", asyncio.CancelledError)]


@in_process
def test_cancellation_caught_in_cxx():
    async def main():
        task = asyncio.ensure_future(t.catch_error(asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    kind, error = asyncio.run(main())
    assert kind == "error" and type(error) is asyncio.CancelledError


@in_process
def test_timeout_cancels_the_awaitable():
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(asyncio.wait_for(t.await_one(asyncio.sleep(10)), 0.01))


class Manager:
    def __init__(self, suppress=False):
        self.suppress = suppress
        self.calls = []

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        return "value"

    async def __aexit__(self, kind, error, trace):
        await asyncio.sleep(0)
        self.calls.append(("exit", kind, error))
        return self.suppress


def body_raising(error):
    async def body(value):
        assert value == "value"
        await asyncio.sleep(0)
        raise error
    return body


async def body_returning(value):
    await asyncio.sleep(0)
    return ("body", value)


@in_process
@pytest.mark.parametrize("suppress", [False, True])
def test_async_context_whose_body_raises(suppress):
    manager = Manager(suppress)
    error = KeyError("k")
    if suppress:
        assert drive(lambda: t.async_with(manager, body_raising(error))) is None
    else:
        with pytest.raises(KeyError) as raised:
            drive(lambda: t.async_with(manager, body_raising(error)))
        assert raised.value is error
    assert manager.calls == ["enter", ("exit", KeyError, error)]


@in_process
def test_async_context_whose_body_returns():
    manager = Manager()
    assert drive(lambda: t.async_with(manager, body_returning)) == ("body", "value")
    assert manager.calls == ["enter", ("exit", None, None)]


@in_process
def test_async_context_cancelled_in_its_body():
    manager = Manager()

    async def main():
        task = asyncio.ensure_future(t.async_with(manager, lambda value: asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task

    assert asyncio.run(main()).cancelled()
    assert manager.calls[0] == "enter" and manager.calls[1][:2] == ("exit", asyncio.CancelledError)


@in_process
@pytest.mark.parametrize("manager, text", [
    (object(), "does not support the asynchronous context manager protocol"),
    (type("EnterOnly", (), {"__aenter__": lambda self: None})(), "missed __aexit__"),
])
def test_async_context_needs_the_protocol(manager, text):
    with pytest.raises(TypeError, match=text):
        drive(lambda: t.async_with(manager, body_returning))


# ---------------------------------------------------------------- the protocol itself

@in_process
def test_send_delegates_like_yield_from():
    coro = t.await_one(Steps())
    assert coro.send(None) == "first"
    assert coro.cr_await is not None
    assert coro.send(1) == ("got", 1)
    with pytest.raises(StopIteration) as stop:
        coro.send(2)
    assert stop.value.value == ("done", 2)
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


async def suspended_python_coroutine():
    await asyncio.sleep(0)


@in_process
@pytest.mark.parametrize("make", [
    lambda: t.await_one(Steps()),
    lambda: suspended_python_coroutine(),
], ids=["C++ coroutine", "python coroutine"])
def test_await_of_a_coroutine_awaited_elsewhere(make):
    busy = make()
    busy.send(None)
    second = t.await_one(busy)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        second.send(None)
    busy.close()


@in_process
def test_next_is_send_none():
    coro = t.await_one(Steps())
    assert coro.__next__() == "first"
    coro.close()


@in_process
@pytest.mark.parametrize("throw", [
    lambda coro, e: coro.throw(e),
    lambda coro, e: coro.throw(ValueError, e),
    lambda coro, e: coro.throw(ValueError, e, None),
], ids=["instance", "type and value", "three arguments"])
def test_throw_is_forwarded_to_the_awaitable(throw):
    steps = Steps()
    coro = t.await_one(steps)
    coro.send(None)
    error = ValueError("v")
    with pytest.raises(StopIteration) as stop:
        throw(coro, error)
    assert stop.value.value == "caught"
    assert steps.thrown == [error]


@in_process
@pytest.mark.parametrize("args, text", [
    ((5,), "exceptions must be classes or instances deriving from BaseException"),
    ((ValueError("a"), "b"), "instance exception may not have a separate value"),
    ((ValueError, None, 5), "third argument must be a traceback object"),
])
def test_throw_refuses_what_a_generator_refuses(args, text):
    coro = t.await_one(Steps())
    coro.send(None)
    with pytest.raises(TypeError, match=text):
        coro.throw(*args)
    coro.close()


@in_process
def test_first_send_must_be_none():
    coro = t.await_one(Steps())
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


@in_process
def test_throw_before_start_ends_the_coroutine():
    coro = t.await_one(Steps())
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def raise_stop_iteration():
    raise StopIteration(3)


async def python_call(function):
    return function()


class WithoutThrow:
    """An awaitable whose iterator has no throw method: what is thrown in is
    raised at the await."""

    def __await__(self):
        return iter(["suspended"])


# (make the coroutine from await_one and call, what ends it)
STOP_ITERATION = {
    "raised in the body": (lambda await_one, call: call(raise_stop_iteration), lambda coro: coro.send(None)),
    "thrown in before the start": (lambda await_one, call: call(raise_stop_iteration),
                                   lambda coro: coro.throw(StopIteration(7))),
    "thrown in at an await": (lambda await_one, call: await_one(WithoutThrow()),
                              lambda coro: (coro.send(None), coro.throw(StopIteration(7)))),
}


@in_process
@pytest.mark.parametrize("case", list(STOP_ITERATION))
def test_stop_iteration_out_of_the_coroutine_is_a_runtime_error(case):
    make, end = STOP_ITERATION[case]

    def outcome(await_one, call):
        coro = make(await_one, call)
        with pytest.raises(BaseException) as raised:
            end(coro)
        error = raised.value
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
        return type(error), str(error), repr(error.__cause__), error.__suppress_context__

    expected = outcome(python_await_one, python_call)
    assert expected[:2] == (RuntimeError, "coroutine raised StopIteration")
    assert outcome(t.await_one, t.call) == expected


async def cleaning_up(log):
    try:
        await Steps()
    finally:
        log.append("cleanup")


@in_process
def test_close_runs_the_awaitables_cleanup():
    log = []
    coro = t.await_one(t.await_one(cleaning_up(log)))
    coro.send(None)
    assert coro.close() is None
    assert log == ["cleanup"]
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


@in_process
def test_dropped_while_suspended_closes():
    log = []
    coro = t.await_one(cleaning_up(log))
    coro.send(None)
    del coro
    gc.collect()
    assert log == ["cleanup"]


@in_process
def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'Probe.await_one' was never awaited"):
        coro = t.await_one(None)
        del coro
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.await_one(None).close()


class Token:
    def __await__(self):
        return (yield from asyncio.sleep(0).__await__())


@in_process
def test_finished_coroutine_releases_its_frame():
    token = Token()
    ref = weakref.ref(token)
    coro = t.await_one(token)
    del token
    asyncio.run(t.await_one(coro))
    assert ref() is None
    assert coro.cr_await is None


@in_process
def test_a_finished_coroutine_refuses_what_the_runtime_refuses():
    async def await_one(awaitable):
        return await awaitable

    outcomes = []
    for coro in (t.await_one(Token()), await_one(Token())):
        asyncio.run(coro)
        outcome = []
        for step in (lambda: coro.send(None), lambda: coro.throw(KeyError("k")), coro.close):
            try:
                outcome.append(["returned", step()])
            except Exception as exc:
                outcome.append([type(exc).__name__, str(exc)])
        outcomes.append(outcome)
    assert outcomes[0] == outcomes[1]


@in_process
@pytest.mark.parametrize("make", [
    lambda value: t.immediate(value),
    lambda value: t.await_one(t.immediate(value)),
    lambda value: t.catch_error(t.raise_cxx("x")),
    lambda value: t.record_error(failed_future_of(value), []),
], ids=["immediate", "nested", "C++ error", "error recorded"])
def test_no_references_kept(make):
    value = object()
    before = sys.getrefcount(value)
    for _ in range(200):
        try:
            asyncio.run(make(value))
        except KeyError:
            pass
    gc.collect()
    assert sys.getrefcount(value) == before


async def failed_future_of(value):
    raise KeyError(value)


# ---------------------------------------------------------------- depth
# Each case runs in a fresh interpreter, so a stack overflow shows as its status.

CHAIN = r'''
import asyncio, json, warnings, weakref
import _corotest as t

DEPTH = 50_000


async def await_one(awaitable):
    return await awaitable


class Leaf:
    def __await__(self):
        return (yield from asyncio.sleep(0, "leaf").__await__())


def chain(wrap, leaf):
    """wrap(wrap(...wrap(leaf))), DEPTH deep: an await chain, none of it started."""
    coro = leaf
    for _ in range(DEPTH):
        coro = wrap(coro)
    return coro


def outcome(coro):
    try:
        return ["returned", asyncio.run(coro)]
    except RecursionError as exc:
        return [type(exc).__name__, str(exc)]


# The coroutines of a chain left unfinished are dropped without being awaited.
warnings.simplefilter("ignore", RuntimeWarning)
'''


def run_isolated(code, *args):
    """Runs `code` with `args` in a fresh interpreter that finds _corotest; CompletedProcess."""
    return subprocess.run(
        [sandbox.PYTHON, "-c", code, *args], env=sandbox.merged_env({"PYTHONPATH": str(sandbox.TESTMODS_DIR)}),
        capture_output=True, text=True, timeout=300,
    )


@in_process
def test_await_chain_too_deep_raises_recursion_error():
    proc = run_isolated(CHAIN + r'''
bridge = [outcome(chain(t.await_one, Leaf())), outcome(chain(t.await_one, Leaf()))]
runtime = outcome(chain(await_one, Leaf()))
print(json.dumps([bridge, runtime, asyncio.run(t.await_one(t.await_one(Leaf())))]))
''')
    assert proc.returncode == 0, proc.stderr[-3000:]
    bridge, runtime, afterwards = json.loads(proc.stdout)
    assert runtime[0] == "RecursionError"
    # The same error again: every level gave its depth back.
    assert bridge == [runtime, runtime]
    assert afterwards == "leaf"


@in_process
def test_dropping_a_deep_unstarted_chain_frees_it():
    proc = run_isolated(CHAIN + r'''
leaf = Leaf()
ref = weakref.ref(leaf)
coro = chain(t.await_one, leaf)
del leaf, coro
print(json.dumps(ref() is None))
''')
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout) is True


# ---------------------------------------------------------------- re-entry
# The iterator of an awaitable, released as the coroutine that awaited it
# takes its end (a send, a throw, a close), resumes or closes that coroutine
# from its finaliser: refused as already executing, as the runtime's own
# coroutines refuse it, and the coroutine goes on. No runtime twin here: the
# runtime's own 3.11 coroutines let the re-entry in on a throw and crash on a
# close during a close. Each case runs in a fresh interpreter, so a crash
# shows as its status.

REENTRY = r'''
import json, sys
import _corotest as t


class Reentering:
    """Yields once, then returns "sent", or "thrown" when thrown into. Once
    released it calls reenter(holder[0]) and appends the outcome to log."""

    def __init__(self, holder, reenter, log):
        self.holder, self.reenter, self.log = holder, reenter, log
        self.started = False

    def __iter__(self):
        return self

    def __next__(self):
        if not self.started:
            self.started = True
            return "suspended"
        raise StopIteration("sent")

    def send(self, value):
        return next(self)

    def throw(self, *args):
        raise StopIteration("thrown")

    def __del__(self):
        try:
            self.log.append(["returned", repr(self.reenter(self.holder[0]))])
        except Exception as exc:
            self.log.append([type(exc).__name__, str(exc)])


class Awaitable:
    def __init__(self, holder, reenter, log):
        self.args = holder, reenter, log

    def __await__(self):
        return Reentering(*self.args)


REENTER = {"send": lambda coro: coro.send(None), "close": lambda coro: coro.close()}
END = {"send": lambda coro: coro.send(None), "throw": lambda coro: coro.throw(KeyError("k")),
       "close": lambda coro: coro.close()}


def outcome(end, reenter):
    holder, log = [], []
    coro = t.await_one(Awaitable(holder, REENTER[reenter], log))
    holder.append(coro)
    coro.send(None)
    try:
        result = ["returned", END[end](coro)]
    except StopIteration as stop:
        result = ["returned", stop.value]
    except Exception as exc:
        result = [type(exc).__name__, str(exc)]
    return [result, log]


print(json.dumps(outcome(*sys.argv[1:])))
'''


@in_process
@pytest.mark.parametrize("reenter", ["send", "close"])
@pytest.mark.parametrize("end, result", [("send", "sent"), ("throw", "thrown"), ("close", None)])
def test_reentry_while_the_awaited_iterator_is_released(end, result, reenter):
    proc = run_isolated(REENTRY, end, reenter)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout) == [["returned", result], [["ValueError", "coroutine already executing"]]]


# ---------------------------------------------------------------- the collector

class Holder:
    """An awaitable that suspends once; the test hangs a coroutine on it."""

    def __await__(self):
        return (yield "suspended")


async def python_await_one(awaitable):
    return await awaitable


@in_process
@pytest.mark.parametrize("make", [lambda awaitable: t.await_one(awaitable), python_await_one], ids=["C++", "runtime"])
@pytest.mark.parametrize("started", [False, True], ids=["unstarted", "suspended"])
def test_cycle_through_a_coroutine_is_collected(make, started):
    holder = Holder()
    coro = make(holder)
    if started:
        assert coro.send(None) == "suspended"
    holder.coro = coro  # the coroutine's frame holds the holder: a cycle
    ref = weakref.ref(holder)
    del holder, coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the unstarted one was never awaited
        gc.collect()
    assert ref() is None
