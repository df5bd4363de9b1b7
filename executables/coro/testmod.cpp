// Test-only extension module: a few C++ coroutines on the bridge, for the
// runtime-side tests in tests/test_coro.py.

#include "coro/coro.h"

#include "runtime/module.h"

#include <stdexcept>

namespace {

namespace py = pybind11;
using velmora::Globals;
using velmora::HandlingScope;
using velmora::PyError;
using velmora::coro::AsyncContext;
using velmora::coro::Coroutine;

// The awaitable's result, or its error unchanged.
Coroutine await_one(Globals, py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

// Awaits each awaitable in turn; the list of their results.
Coroutine await_each(Globals, py::object awaitables) {
    py::list results;
    for (py::handle awaitable : awaitables) {
        results.append(co_await awaitable);
    }
    co_return results;
}

// ("value", result) or ("error", exception): the error is caught in C++.
Coroutine catch_error(Globals, py::object awaitable) {
    std::optional<PyError> failure;
    py::object value;
    try {
        value = co_await awaitable;
    } catch (...) {
        failure = PyError::current();
    }
    if (failure) {
        co_return py::make_tuple("error", failure->value());
    }
    co_return py::make_tuple("value", value);
}

// Appends the error that the await raised (cancellation included) to `log`,
// together with sys.exc_info()'s exception as the handler sees it, then
// raises it again.
Coroutine record_error(Globals, py::object awaitable, py::object log) {
    std::optional<PyError> failure;
    try {
        py::object value = co_await awaitable;
        co_return value;
    } catch (...) {
        failure = PyError::current();
    }
    {
        HandlingScope handling(*failure);
        log.attr("append")(py::make_tuple(failure->value(), py::module_::import("sys").attr("exc_info")()[py::int_(1)]));
    }
    failure->raise();
}

// async with manager as value: await body(value)
Coroutine async_with(Globals, py::object manager, py::object body) {
    AsyncContext context(manager);
    py::object value = co_await context.enter();
    std::optional<PyError> failure;
    py::object result;
    try {
        result = co_await body(value);
    } catch (...) {
        failure = PyError::current();
    }
    AsyncContext::reraise_unsuppressed(failure, co_await context.exit(failure));
    co_return result;
}

// A C++ exception leaving the body.
Coroutine raise_cxx(Globals, py::object message) {
    if (velmora::truthy(message)) {
        throw std::runtime_error(py::str(message).cast<std::string>());
    }
    co_return py::none();
}

// Returns `value` without awaiting anything.
Coroutine immediate(Globals, py::object value) {
    co_return value;
}

// Returns what function() returns, without awaiting anything; its error
// leaves the body.
Coroutine call(Globals, py::object function) {
    co_return function();
}

void module_body(py::module_ &m) {
    using velmora::define_function;
    using velmora::coro::coroutine_body;
    velmora::coro::install();
    m.attr("coroutine_type") = velmora::coro::coroutine_type();
    m.attr("await_one") = velmora::make_function(velmora::module_globals(m), "await_one", coroutine_body<&await_one>,
                                                 {{"awaitable"}}, nullptr, "Probe.await_one");
    define_function(m, "await_each", coroutine_body<&await_each>, {{"awaitables"}});
    define_function(m, "catch_error", coroutine_body<&catch_error>, {{"awaitable"}});
    define_function(m, "record_error", coroutine_body<&record_error>, {{"awaitable", "log"}});
    define_function(m, "async_with", coroutine_body<&async_with>, {{"manager", "body"}});
    define_function(m, "raise_cxx", coroutine_body<&raise_cxx>, {{"message"}});
    define_function(m, "immediate", coroutine_body<&immediate>, {{"value"}});
    define_function(m, "call", coroutine_body<&call>, {{"function"}});
}

}  // namespace

PyMODINIT_FUNC PyInit__corotest() {
    static PyModuleDef def = velmora::extension_module_def("_corotest", "C++ coroutines on the bridge, for tests.");
    return velmora::create_extension_module(def, module_body);
}
