// C++20 coroutines that the runtime's event loop takes for its own coroutines.
//
// A C++ coroutine function returns `Coroutine`; through `coroutine_body` (or
// `make_coroutine`) it becomes a runtime object with send/throw/close/
// __await__/__next__, registered as a virtual subclass of
// collections.abc.Coroutine, so asyncio.run, tasks, gather and `await` from
// runtime code all drive it.
//
// Inside the body, `co_await <runtime awaitable>` delegates to the awaitable's
// __await__ iterator exactly as `yield from` does: what it yields goes out to
// whoever drives the coroutine, send/throw/close go in, its return value (the
// StopIteration value) comes back, and an error it raises is thrown here as
// py::error_already_set. Cancellation (asyncio's throw of CancelledError) is
// forwarded to the awaitable in progress.
//
// C++ forbids co_await inside a catch handler: capture the error with
// PyError::current(), leave the handler, then await (see AsyncContext).
//
// A coroutine takes its parameters by value (the frame outlives the call).
// What the cycle collector sees of a frame: its parameters of a runtime
// object type (py::object and its subclasses), the iterator it is suspended
// on, and the values passing through the promise (sent in, returned, raised).
// It does not see the body's local variables, nor runtime objects inside
// other C++ values (a std::vector of objects, a lambda's captures). So a
// reference cycle through a coroutine not yet started, or suspended with none
// of its locals in the cycle, is collected as one through a runtime coroutine
// is; a cycle through a local of a suspended body is not: it stays in memory
// until the coroutine ends or something breaks the cycle.
#pragma once

#include "runtime/errors.h"
#include "runtime/function.h"

#include <pybind11/pybind11.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::coro {

namespace py = pybind11;
using velmora::HandlingScope;
using velmora::PyError;

struct Promise;

// What a C++ coroutine function returns: owns the not yet started frame until
// make_coroutine hands it to a runtime object.
class [[nodiscard]] Coroutine {
public:
    using promise_type = Promise;
    explicit Coroutine(std::coroutine_handle<Promise> handle) : handle_(handle) {}
    Coroutine(Coroutine &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coroutine &operator=(Coroutine &&) = delete;
    ~Coroutine() {
        if (handle_) {
            handle_.destroy();
        }
    }
    std::coroutine_handle<Promise> release() { return std::exchange(handle_, {}); }

private:
    std::coroutine_handle<Promise> handle_;
};

class Awaiter {
public:
    Awaiter(Promise &promise, py::object awaitable) : promise_(promise), awaitable_(std::move(awaitable)) {}
    bool await_ready() const noexcept { return false; }
    // Gets the awaitable's iterator and takes its first step; suspends only
    // when that step yields.
    bool await_suspend(std::coroutine_handle<Promise>) noexcept;
    py::object await_resume();

private:
    Promise &promise_;
    py::object awaitable_;
};

struct Promise {
    static constexpr std::size_t kMaxObjectParameters = 6;

    PyObject *delegate = nullptr;            // iterator the body is suspended on (owned)
    PyObject *yielded = nullptr;             // its last yielded value, to hand out (owned)
    py::object resume_value;                 // what the suspended co_await returns ...
    std::optional<PyError> resume_error;     // ... or raises
    py::object result;                       // co_return value
    std::optional<PyError> error;            // error that left the body
    // The frame's own copies of the parameters that are runtime objects, for
    // the collector (a moved-from one holds nothing).
    std::array<const py::object *, kMaxObjectParameters> object_parameters{};

    // Made from the frame's parameter copies, as C++ hands them to the promise.
    template <typename... Params>
    explicit Promise(Params &...params) {
        static_assert((is_object_parameter<Params> + ... + 0) <= kMaxObjectParameters,
                      "more runtime-object parameters than Promise::kMaxObjectParameters");
        std::size_t count = 0;
        (note_parameter(params, count), ...);
    }
    Promise(const Promise &) = delete;
    ~Promise();

    // Visits every runtime object that the promise and the parameters hold.
    int traverse(visitproc visit, void *arg) const;

    Coroutine get_return_object() { return Coroutine(std::coroutine_handle<Promise>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = std::move(value); }
    void unhandled_exception() noexcept;

    Awaiter await_transform(py::object awaitable) { return Awaiter(*this, std::move(awaitable)); }
    Awaiter await_transform(py::handle awaitable) {
        return Awaiter(*this, py::reinterpret_borrow<py::object>(awaitable));
    }

private:
    template <typename T>
    static constexpr bool is_object_parameter = std::is_base_of_v<py::object, std::remove_cv_t<T>> ||
                                                std::is_same_v<velmora::Globals, std::remove_cv_t<T>>;

    template <typename T>
    void note_parameter(const T &param, std::size_t &count) {
        if constexpr (std::is_same_v<velmora::Globals, std::remove_cv_t<T>>) {
            object_parameters[count++] = &param.object();  // the module's namespace
        } else if constexpr (is_object_parameter<T>) {
            object_parameters[count++] = &param;
        }
    }
};

// `async with` taken apart, because the exit must be awaited outside a handler:
//
//   AsyncContext ctx(manager);
//   py::object value = co_await ctx.enter();
//   std::optional<PyError> failure;
//   try { ...body... } catch (...) { failure = PyError::current(); }
//   ctx.reraise_unsuppressed(failure, co_await ctx.exit(failure));
class AsyncContext {
public:
    // Looks __aenter__ and __aexit__ up on the manager's type, as `async with`
    // does; TypeError when the manager lacks them.
    explicit AsyncContext(py::object manager);
    // Calls __aenter__(); the result is to be awaited.
    py::object enter();
    // Calls __aexit__ with the failure's type, value and traceback, or three
    // Nones; the result is to be awaited.
    py::object exit(const std::optional<PyError> &failure);
    // After the awaited exit: raises the failure unless the exit's result is true.
    static void reraise_unsuppressed(const std::optional<PyError> &failure, py::handle exit_result);

private:
    py::object manager_, aenter_, aexit_;
};

// Creates the runtime's coroutine type for C++ coroutines and registers it as
// a virtual subclass of collections.abc.Coroutine. Call once, right after the
// runtime starts and before the first import that may check coroutines.
void install();
// The type object (install() must have run).
py::handle coroutine_type();

// A runtime coroutine object running `coroutine`, with __name__ and
// __qualname__ as given.
py::object make_coroutine(Coroutine &&coroutine, py::handle name, py::handle qualname);

// The body of a coroutine function made from C++ coroutine Fn (a C++ body,
// see runtime/function.h, that returns Coroutine): each call creates the
// runtime coroutine named like the function.
//
//     define_function(m, "main", coroutine_body<&module_main>, {{"dbname", "dbuser"}, 0, {...}});
template <auto Fn>
PyObject *coroutine_body(PyObject *function, PyObject *const *args) noexcept {
    try {
        Coroutine coroutine = velmora::detail::CppBody<decltype(Fn)>::template call<Fn>(function, args);
        return make_coroutine(std::move(coroutine), function_name(function), function_qualname(function))
            .release()
            .ptr();
    } catch (...) {
        PyError::current().restore();
        return nullptr;
    }
}

}  // namespace velmora::coro

// Every coroutine that returns velmora::coro::Coroutine: parameters by value,
// so the promise's view of them stays valid as long as the frame.
template <typename... Params>
struct std::coroutine_traits<velmora::coro::Coroutine, Params...> {
    static_assert(!(std::is_reference_v<Params> || ...),
                  "a C++ coroutine takes its parameters by value: its frame outlives the call");
    using promise_type = velmora::coro::Promise;
};
