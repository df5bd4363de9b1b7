// Test-only extension module: a few C++ coroutines on the bridge, for the
// runtime-side tests in tests/test_coro.py.

#include "coro/coro.h"

#include <stdexcept>

namespace {

namespace py = pybind11;
using velmora::coro::AsyncContext;
using velmora::coro::Coroutine;
using velmora::coro::HandlingScope;
using velmora::coro::PyError;

// The awaitable's result, or its error unchanged.
Coroutine await_one(py::object awaitable) {
    py::object value = co_await awaitable;
    co_return value;
}

// Awaits each awaitable in turn; the list of their results.
Coroutine await_each(py::list awaitables) {
    py::list results;
    for (py::handle awaitable : awaitables) {
        results.append(co_await awaitable);
    }
    co_return results;
}

// ("value", result) or ("error", exception): the error is caught in C++.
Coroutine catch_error(py::object awaitable) {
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
Coroutine record_error(py::object awaitable, py::list log) {
    std::optional<PyError> failure;
    try {
        py::object value = co_await awaitable;
        co_return value;
    } catch (...) {
        failure = PyError::current();
    }
    {
        HandlingScope handling(*failure);
        log.append(py::make_tuple(failure->value(), py::module_::import("sys").attr("exc_info")()[py::int_(1)]));
    }
    failure->raise();
}

// async with manager as value: await body(value)
Coroutine async_with(py::object manager, py::object body) {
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
Coroutine raise_cxx(py::str message) {
    if (message) {
        throw std::runtime_error(message.cast<std::string>());
    }
    co_return py::none();
}

// Returns `value` without awaiting anything.
Coroutine immediate(py::object value) {
    co_return value;
}

}  // namespace

PYBIND11_MODULE(_corotest, m) {
    using velmora::coro::coroutine_function;
    velmora::coro::install();
    m.attr("coroutine_type") = velmora::coro::coroutine_type();
    m.attr("await_one") = coroutine_function(await_one, "await_one", "Probe.await_one", py::arg("awaitable"));
    m.attr("await_each") = coroutine_function(await_each, "await_each", "await_each", py::arg("awaitables"));
    m.attr("catch_error") = coroutine_function(catch_error, "catch_error", "catch_error", py::arg("awaitable"));
    m.attr("record_error") =
        coroutine_function(record_error, "record_error", "record_error", py::arg("awaitable"), py::arg("log"));
    m.attr("async_with") =
        coroutine_function(async_with, "async_with", "async_with", py::arg("manager"), py::arg("body"));
    m.attr("raise_cxx") = coroutine_function(raise_cxx, "raise_cxx", "raise_cxx", py::arg("message"));
    m.attr("immediate") = coroutine_function(immediate, "immediate", "immediate", py::arg("value"));
}
