#include "coro/coro.h"

#include "runtime/compat.h"

#include <Python.h>
#include <structmember.h>

#include <initializer_list>
#include <new>

namespace velmora::coro {

// ---------------------------------------------------------------- promise

Promise::~Promise() {
    Py_CLEAR(delegate);
    Py_CLEAR(yielded);
}

int Promise::traverse(visitproc visit, void *arg) const {
    Py_VISIT(delegate);
    Py_VISIT(yielded);
    Py_VISIT(resume_value.ptr());
    Py_VISIT(result.ptr());
    for (const std::optional<PyError> *held : {&resume_error, &error}) {
        if (held->has_value()) {
            Py_VISIT((*held)->type().ptr());
            Py_VISIT((*held)->value().ptr());
            Py_VISIT((*held)->trace().ptr());
        }
    }
    for (const py::object *parameter : object_parameters) {
        if (parameter != nullptr) {
            Py_VISIT(parameter->ptr());
        }
    }
    return 0;
}

void Promise::unhandled_exception() noexcept {
    error = PyError::current();
}

namespace {

PyObject *cr_await_name = nullptr;  // interned "cr_await"


// A new reference held; null when a C-API call gave none (its error is set).
py::object own(PyObject *result) {
    return py::reinterpret_steal<py::object>(result);
}

// The iterator that `await obj` delegates to: a runtime coroutine (or
// generator-based coroutine), or one of ours, is its own; else what __await__
// returns, which must be an iterator and no coroutine. Null with the error
// set when there is none; nothing here throws.
py::object awaitable_iterator(PyObject *awaitable) {
    PyTypeObject *type = Py_TYPE(awaitable);
    bool ours = type == reinterpret_cast<PyTypeObject *>(coroutine_type().ptr());
    if (PyCoro_CheckExact(awaitable) || ours) {
        // A coroutine suspended in an await of its own belongs to whoever
        // drives it: a second await would steal its steps.
        py::object awaiting = own(PyObject_GetAttr(awaitable, cr_await_name));
        if (!awaiting) {
            return awaiting;
        }
        if (!awaiting.is_none()) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return py::object();
        }
    }
    if (PyCoro_CheckExact(awaitable) || ours || compat::is_generator_coroutine(awaitable)) {
        return py::reinterpret_borrow<py::object>(awaitable);
    }
    unaryfunc getter = type->tp_as_async != nullptr ? type->tp_as_async->am_await : nullptr;
    if (getter == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", type->tp_name);
        return py::object();
    }
    py::object iterator = own(getter(awaitable));
    if (!iterator) {
        return iterator;
    }
    if (PyCoro_CheckExact(iterator.ptr()) || compat::is_generator_coroutine(iterator.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return py::object();
    }
    if (!PyIter_Check(iterator.ptr())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.ptr())->tp_name);
        return py::object();
    }
    return iterator;
}

}  // namespace

bool Awaiter::await_suspend(std::coroutine_handle<Promise>) noexcept {
    py::object iterator = awaitable_iterator(awaitable_.ptr());
    // From here on only the iterator is held, as `await` holds it: the
    // collector sees it as the delegate.
    awaitable_ = py::object();
    if (!iterator) {
        promise_.resume_error = PyError::fetch();
        return false;
    }
    PyObject *value = nullptr;
    PySendResult status = PyIter_Send(iterator.ptr(), Py_None, &value);
    if (status == PYGEN_NEXT) {
        promise_.delegate = iterator.release().ptr();
        promise_.yielded = value;
        return true;
    }
    if (status == PYGEN_RETURN) {
        promise_.resume_value = py::reinterpret_steal<py::object>(value);
    } else {
        promise_.resume_error = PyError::fetch();
    }
    return false;
}

py::object Awaiter::await_resume() {
    if (promise_.resume_error) {
        PyError error = std::move(*promise_.resume_error);
        promise_.resume_error.reset();
        error.raise();
    }
    return std::move(promise_.resume_value);
}

// ---------------------------------------------------------------- async with

AsyncContext::AsyncContext(py::object manager) : manager_(std::move(manager)) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(manager_.ptr()));
    if (PyObject *enter = PyObject_GetAttrString(type, "__aenter__")) {
        aenter_ = py::reinterpret_steal<py::object>(enter);
    } else {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol",
                     Py_TYPE(manager_.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (PyObject *exit = PyObject_GetAttrString(type, "__aexit__")) {
        aexit_ = py::reinterpret_steal<py::object>(exit);
    } else {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the asynchronous context manager protocol "
                     "(missed __aexit__ method)",
                     Py_TYPE(manager_.ptr())->tp_name);
        throw py::error_already_set();
    }
}

py::object AsyncContext::enter() {
    return aenter_(manager_);
}

py::object AsyncContext::exit(const std::optional<PyError> &failure) {
    if (failure) {
        return aexit_(manager_, failure->type(), failure->value(), failure->trace() ? failure->trace() : py::none());
    }
    return aexit_(manager_, py::none(), py::none(), py::none());
}

void AsyncContext::reraise_unsuppressed(const std::optional<PyError> &failure, py::handle exit_result) {
    if (!failure) {
        return;
    }
    if (!truthy(exit_result)) {
        failure->raise();
    }
}

// ---------------------------------------------------------------- runtime type

namespace {

struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<Promise> handle;  // empty once finished or closed
    PyObject *name;
    PyObject *qualname;
    PyObject *weakrefs;
    bool started;
    bool running;
};

PyTypeObject *coro_type = nullptr;
PyObject *close_name = nullptr;  // interned "close" and "throw"
PyObject *throw_name = nullptr;

CoroObject *as_coro(PyObject *self) {
    return reinterpret_cast<CoroObject *>(self);
}

bool is_coro(PyObject *object) {
    return Py_TYPE(object) == coro_type;
}

// While alive, the coroutine is running (cr_running): a send, throw or close
// that reaches it meanwhile, through the awaitable it drives, is refused.
class Running {
public:
    explicit Running(CoroObject *self) : self_(self) { self_->running = true; }
    ~Running() { self_->running = false; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    CoroObject *self_;
};

// Ends the frame: destroys parameters and whatever the body still holds.
void drop_frame(CoroObject *self) {
    if (self->handle) {
        auto handle = std::exchange(self->handle, {});
        handle.destroy();
    }
}

// A StopIteration out of the body would read as its return to whoever drives
// the coroutine: the runtime's coroutines raise RuntimeError in its place,
// with the StopIteration as its cause, and so does this one.
void set_runtime_error_from_stop_iteration(const PyError &stop) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    PyError error = PyError::fetch();
    PyException_SetCause(error.value().ptr(), Py_NewRef(stop.value().ptr()));
    PyException_SetContext(error.value().ptr(), Py_NewRef(stop.value().ptr()));
    error.restore();
}

// Sets the error that ended the coroutine (its body, or a throw before it
// started) as the coroutine's outcome.
void set_ending_error(const PyError &error) {
    if (error.matches(PyExc_StopIteration)) {
        set_runtime_error_from_stop_iteration(error);
    } else {
        error.restore();
    }
}

// Runs the body until its next suspension or its end.
PySendResult resume_body(CoroObject *self, PyObject **out) {
    self->started = true;
    {
        Running running(self);
        self->handle.resume();
    }
    Promise &promise = self->handle.promise();
    if (!self->handle.done()) {
        *out = std::exchange(promise.yielded, nullptr);
        return PYGEN_NEXT;
    }
    std::optional<PyError> error = std::move(promise.error);
    py::object result = std::move(promise.result);
    drop_frame(self);
    if (error) {
        set_ending_error(*error);
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// One step of the iterator being delegated to: step(delegate, &value) takes
// it and answers as PyIter_Send does. What it yields goes out; its end (a
// value, or an error left pending) resumes the body at its co_await.
//
// The coroutine counts as running until the end is stored and the iterator
// released: the release may run a finaliser, a weakref callback or a
// collection, and whatever sends to, throws into or closes this coroutine
// from there is refused ("coroutine already executing"), as the runtime's
// own coroutines refuse it, instead of running or destroying the body under
// the step in progress.
template <typename Step>
PySendResult delegate_step(CoroObject *self, Step step, PyObject **out) {
    Promise &promise = self->handle.promise();
    {
        Running running(self);
        PyObject *value = nullptr;
        PySendResult status = step(promise.delegate, &value);
        if (status == PYGEN_NEXT) {
            *out = value;
            return PYGEN_NEXT;
        }
        if (status == PYGEN_RETURN) {
            promise.resume_value = py::reinterpret_steal<py::object>(value);
        } else {
            promise.resume_error = PyError::fetch();
        }
        Py_CLEAR(promise.delegate);
    }
    return resume_body(self, out);
}

bool check_runnable(CoroObject *self) {
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// send and throw: neither runs a coroutine that is executing or finished,
// and both answer as the runtime's own coroutines do.
bool check_resumable(CoroObject *self) {
    if (!check_runnable(self)) {
        return false;
    }
    if (!self->handle) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    }
    return true;
}

PySendResult send_step(CoroObject *self, PyObject *arg, PyObject **out) {
    if (!check_resumable(self)) {
        return PYGEN_ERROR;
    }
    if (!self->started) {
        if (arg != nullptr && arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return resume_body(self, out);
    }
    PyObject *sent = arg != nullptr ? arg : Py_None;
    return delegate_step(
        self, [sent](PyObject *delegate, PyObject **value) { return PyIter_Send(delegate, sent, value); }, out);
}

// Every way in that runs the body or the awaitable it is suspended on (send,
// __next__, the loop's am_send, throw, close, the finaliser) passes through
// coro_send or coro_throw_error, and an await chain of our coroutines recurses
// through them on the C stack: each counts one level of the runtime's
// recursion depth, as resuming a runtime coroutine's frame does, so a chain
// too deep ends in the runtime's RecursionError instead of a stack overflow.
PySendResult coro_send(PyObject *object, PyObject *arg, PyObject **out) {
    *out = nullptr;
    if (Py_EnterRecursiveCall("")) {
        return PYGEN_ERROR;
    }
    PySendResult status = send_step(as_coro(object), arg, out);
    Py_LeaveRecursiveCall();
    return status;
}

PySendResult coro_throw_error(CoroObject *self, PyError error, PyObject **out);

// Closes the iterator being delegated to, as `yield from` does on close.
int close_coro(CoroObject *self);

int close_delegate(PyObject *delegate) {
    if (is_coro(delegate)) {
        return close_coro(as_coro(delegate));
    }
    PyObject *found = nullptr;
    int status = compat::lookup_attr(delegate, close_name, &found);
    py::object close = own(found);
    if (status <= 0) {
        return status;  // -1: the lookup failed; 0: nothing to close
    }
    return own(PyObject_CallNoArgs(close.ptr())) ? 0 : -1;
}

// The value a StopIteration carries, the pending error cleared.
PyObject *fetch_stop_iteration_value() {
    PyError stop = PyError::fetch();
    PyObject *value = PyObject_GetAttrString(stop.value().ptr(), "value");
    return value;
}

// GeneratorExit thrown in while the body awaits: the awaitable is closed, as
// `yield from` closes it, and the body resumes with GeneratorExit, or with
// the close's own error when closing fails.
PySendResult close_delegate_and_resume(CoroObject *self, const PyError &error, PyObject **out) {
    auto close = [&error](PyObject *delegate, PyObject **) {
        if (close_delegate(delegate) == 0) {
            error.restore();
        }
        return PYGEN_ERROR;
    };
    return delegate_step(self, close, out);
}

// Throws `error` into the iterator being delegated to, as `yield from`
// forwards it: through its throw method (ours directly), or, when it has
// none, raised at the await. Answers as PyIter_Send does.
PySendResult throw_into(PyObject *delegate, const PyError &error, PyObject **out) {
    if (is_coro(delegate)) {
        return coro_throw_error(as_coro(delegate), error, out);
    }
    PyObject *thrower = nullptr;
    int found = compat::lookup_attr(delegate, throw_name, &thrower);
    if (found <= 0) {
        if (found == 0) {
            error.restore();
        }
        return PYGEN_ERROR;
    }
    *out = PyObject_CallOneArg(thrower, error.value().ptr());
    Py_DECREF(thrower);
    if (*out != nullptr) {
        return PYGEN_NEXT;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
        return PYGEN_ERROR;
    }
    *out = fetch_stop_iteration_value();
    return *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
}

// Any other error thrown in while the body awaits goes to the awaitable: what
// it yields goes out, its end resumes the body.
PySendResult forward_throw(CoroObject *self, const PyError &error, PyObject **out) {
    auto forward = [&error](PyObject *delegate, PyObject **value) { return throw_into(delegate, error, value); };
    return delegate_step(self, forward, out);
}

PySendResult throw_step(CoroObject *self, PyError error, PyObject **out) {
    if (!check_resumable(self)) {
        return PYGEN_ERROR;
    }
    if (!self->started) {
        // Never started: the coroutine ends with the error without running.
        drop_frame(self);
        set_ending_error(error);
        return PYGEN_ERROR;
    }
    Promise &promise = self->handle.promise();
    if (promise.delegate == nullptr) {
        promise.resume_error = std::move(error);
        return resume_body(self, out);
    }
    if (error.matches(PyExc_GeneratorExit)) {
        return close_delegate_and_resume(self, error, out);
    }
    return forward_throw(self, error, out);
}

// Counts one level of recursion depth, as coro_send does.
PySendResult coro_throw_error(CoroObject *self, PyError error, PyObject **out) {
    *out = nullptr;
    if (Py_EnterRecursiveCall("")) {
        return PYGEN_ERROR;
    }
    PySendResult status = throw_step(self, std::move(error), out);
    Py_LeaveRecursiveCall();
    return status;
}

// StopIteration carrying `value`, as a generator's return sets it.
void set_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

// What send and throw give for a step: the yielded value, or StopIteration
// carrying the return value.
PyObject *step_result(PySendResult status, PyObject *out) {
    if (status == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject *method_send(PyObject *self, PyObject *arg) {
    PyObject *out = nullptr;
    PySendResult status = coro_send(self, arg, &out);
    return step_result(status, out);
}

PyObject *iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult status = coro_send(self, Py_None, &out);
    if (status == PYGEN_RETURN) {
        if (out != Py_None) {
            set_stop_iteration(out);
        }
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// The exception that throw(value) or throw(type[, value[, traceback]])
// throws in, as a generator's throw makes it; TypeError for arguments that
// make none.
PyError thrown_error(PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        throw py::error_already_set();
    }
    py::object type = py::reinterpret_borrow<py::object>(args[0]);
    py::object value = py::reinterpret_borrow<py::object>(nargs > 1 ? args[1] : nullptr);
    py::object trace = py::reinterpret_borrow<py::object>(nargs > 2 && args[2] != Py_None ? args[2] : nullptr);
    if (trace && !PyTraceBack_Check(trace.ptr())) {
        raise(PyExc_TypeError, py::str("throw() third argument must be a traceback object"));
    }
    if (PyExceptionInstance_Check(type.ptr())) {
        if (value && !value.is_none()) {
            raise(PyExc_TypeError, py::str("instance exception may not have a separate value"));
        }
        value = type;
        type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())));
        if (!trace) {
            trace = py::reinterpret_steal<py::object>(PyException_GetTraceback(value.ptr()));
        }
    } else if (!PyExceptionClass_Check(type.ptr())) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
    return PyError::fetch();  // normalised: a class with a value becomes its instance
}

PyObject *method_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    std::optional<PyError> error;
    try {
        error = thrown_error(args, nargs);
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    PyObject *out = nullptr;
    PySendResult status = coro_throw_error(as_coro(self), std::move(*error), &out);
    return step_result(status, out);
}

// close(): 0 when closed, -1 with an error set.
int close_coro(CoroObject *self) {
    if (!self->handle) {
        return 0;
    }
    if (!self->started) {
        drop_frame(self);
        return 0;
    }
    if (!check_runnable(self)) {
        return -1;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject *raw_out = nullptr;
    PySendResult status = coro_throw_error(self, PyError::fetch(), &raw_out);
    py::object out = own(raw_out);
    if (status == PYGEN_NEXT) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (status == PYGEN_RETURN) {
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject *method_close(PyObject *self, PyObject *) {
    if (close_coro(as_coro(self)) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *method_await(PyObject *self) {
    return Py_NewRef(self);
}

PyObject *method_await_noargs(PyObject *self, PyObject *) {
    return Py_NewRef(self);
}

void finalize(PyObject *object) {
    CoroObject *self = as_coro(object);
    if (!self->handle || self->running) {
        return;
    }
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    if (!self->started) {
        drop_frame(self);
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0) {
            PyErr_WriteUnraisable(object);
        }
    } else if (close_coro(self) < 0) {
        PyErr_WriteUnraisable(object);
    }
    PyErr_Restore(type, value, trace);
}

int traverse(PyObject *object, visitproc visit, void *arg) {
    CoroObject *self = as_coro(object);
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    if (self->handle) {
        return self->handle.promise().traverse(visit, arg);
    }
    return 0;
}

// The body of dealloc; `object` is untracked.
void release(PyObject *object) {
    CoroObject *self = as_coro(object);
    if (self->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(object);
    }
    PyObject_GC_Track(object);
    if (PyObject_CallFinalizerFromDealloc(object) < 0) {
        return;  // resurrected
    }
    PyObject_GC_UnTrack(object);
    drop_frame(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyTypeObject *type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// Dropping a coroutine drops its frame, which may hold the last reference to
// the next coroutine of an await chain, and so on down the chain: the
// runtime's trashcan defers the deallocations nested past a fixed depth until
// the outermost one returns, so a chain of any length is freed in a loop
// instead of a recursion as deep as the chain.
void dealloc(PyObject *object) {
    PyObject_GC_UnTrack(object);
    Py_TRASHCAN_BEGIN(object, dealloc)
    release(object);
    Py_TRASHCAN_END
}

PyObject *repr(PyObject *object) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(object)->qualname, object);
}

PyObject *get_name(PyObject *object, void *) {
    return Py_NewRef(as_coro(object)->name);
}

PyObject *get_qualname(PyObject *object, void *) {
    return Py_NewRef(as_coro(object)->qualname);
}

int set_name(PyObject *object, PyObject *value, void *) {
    return set_text_attribute(&as_coro(object)->name, value, "__name__");
}

int set_qualname(PyObject *object, PyObject *value, void *) {
    return set_text_attribute(&as_coro(object)->qualname, value, "__qualname__");
}

PyObject *get_running(PyObject *object, void *) {
    return PyBool_FromLong(as_coro(object)->running);
}

PyObject *get_await(PyObject *object, void *) {
    CoroObject *self = as_coro(object);
    if (self->handle && self->handle.promise().delegate != nullptr) {
        return Py_NewRef(self->handle.promise().delegate);
    }
    Py_RETURN_NONE;
}

PyObject *get_none(PyObject *, void *) {
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"send", method_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", method_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", method_await_noargs, METH_NOARGS, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void install() {
    if (coro_type != nullptr) {
        return;
    }
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
        {Py_tp_repr, reinterpret_cast<void *>(repr)},
        {Py_tp_traverse, reinterpret_cast<void *>(traverse)},
        {Py_tp_finalize, reinterpret_cast<void *>(finalize)},
        {Py_tp_iternext, reinterpret_cast<void *>(iternext)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_members, members},
        {Py_am_await, reinterpret_cast<void *>(method_await)},
        {Py_am_send, reinterpret_cast<void *>(coro_send)},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "velmora.coroutine",
        sizeof(CoroObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (type == nullptr) {
        throw py::error_already_set();
    }
    coro_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the life of the process
    close_name = interned("close");
    throw_name = interned("throw");
    cr_await_name = interned("cr_await");
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
}

py::handle coroutine_type() {
    return reinterpret_cast<PyObject *>(coro_type);
}


py::object make_coroutine(Coroutine &&coroutine, py::handle name, py::handle qualname) {
    CoroObject *self = PyObject_GC_New(CoroObject, coro_type);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    new (&self->handle) std::coroutine_handle<Promise>(coroutine.release());
    self->name = Py_NewRef(name.ptr());
    self->qualname = Py_NewRef(qualname.ptr());
    self->weakrefs = nullptr;
    self->started = false;
    self->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace velmora::coro
