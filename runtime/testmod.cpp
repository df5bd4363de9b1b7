// Test-only extension module: the helpers of runtime/ behind small functions
// of the runtime's own function type, for tests/test_runtime.py, which holds
// each of them against what the runtime itself does.

#include "runtime/function.h"
#include "runtime/module.h"

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace py = pybind11;
using velmora::Globals;
using velmora::PyError;

// ---------------------------------------------------------------- functions

template <std::size_t... I>
PyObject *packed(PyObject *const *args, std::index_sequence<I...>) {
    return PyTuple_Pack(sizeof...(I), args[I]...);
}

// The body of a function with N parameters: the tuple of its bound arguments.
template <std::size_t N>
PyObject *bound_arguments(PyObject *, [[maybe_unused]] PyObject *const *args) {
    return packed(args, std::make_index_sequence<N>{});
}

constexpr velmora::FunctionBody BOUND_ARGUMENTS[] = {
    bound_arguments<0>, bound_arguments<1>, bound_arguments<2>, bound_arguments<3>, bound_arguments<4>,
    bound_arguments<5>, bound_arguments<6>, bound_arguments<7>, bound_arguments<8>,
};

// Parameters from runtime values; `texts` keeps the names' storage.
velmora::Parameters parameters_of(py::handle names, py::handle positional_only, py::handle defaults,
                                  std::vector<std::string> &texts) {
    for (py::handle name : names) {
        texts.push_back(py::str(name).cast<std::string>());
    }
    velmora::Parameters parameters;
    for (const std::string &text : texts) {
        parameters.names.push_back(text.c_str());
    }
    parameters.positional_only = positional_only.cast<int>();
    for (py::handle value : defaults) {
        parameters.defaults.push_back(py::reinterpret_borrow<py::object>(value));
    }
    return parameters;
}

velmora::FunctionBody body_for(const velmora::Parameters &parameters) {
    // Too many names: make_function refuses them before it looks at the body.
    return parameters.names.size() < std::size(BOUND_ARGUMENTS) ? BOUND_ARGUMENTS[parameters.names.size()] : nullptr;
}

// function(name, names, positional_only=0, defaults=()): a function of our
// type with these parameters, returning the tuple of its bound arguments.
py::object function(Globals g, py::handle name, py::handle names, py::handle positional_only, py::handle defaults) {
    std::vector<std::string> texts;
    velmora::Parameters parameters = parameters_of(names, positional_only, defaults, texts);
    return velmora::make_function(g, py::str(name).cast<std::string>().c_str(), body_for(parameters), parameters);
}

// method(cls, name, names): such a function stored on class `cls`.
py::object method(Globals g, py::handle cls, py::handle name, py::handle names) {
    std::vector<std::string> texts;
    velmora::Parameters parameters = parameters_of(names, py::int_(0), py::tuple(), texts);
    return velmora::define_method(cls, g, py::str(name).cast<std::string>().c_str(), body_for(parameters),
                                  parameters);
}

// apply(f, x): f(x, x) -- so apply(apply, apply) calls itself without end.
py::object apply(Globals, py::handle f, py::handle x) {
    return f(x, x);
}

// ---------------------------------------------------------------- values

bool truthy(Globals, py::handle value) {
    return velmora::truthy(value);
}

py::object unpack2(Globals, py::handle value) {
    auto [a, b] = velmora::unpack<2>(value);
    return py::make_tuple(a, b);
}

py::object unpack3(Globals, py::handle value) {
    auto [a, b, c] = velmora::unpack<3>(value);
    return py::make_tuple(a, b, c);
}

py::object fill(Globals, py::handle templ, py::handle values) {
    return velmora::fill(templ, py::reinterpret_borrow<py::dict>(values));
}

// lookup(namespace, name): `name` read as a module's function reads it, with
// the dict `namespace` as the module's globals.
py::object lookup(Globals, py::handle namespace_, py::handle name) {
    return Globals(namespace_.ptr())[name];
}

// ---------------------------------------------------------------- errors

// raise_error(cls, message): raise cls(message)
void raise_error(Globals, py::handle cls, py::handle message) {
    velmora::raise(cls, message);
}

// raise_while_handling(handled, raised): raise `raised` from inside an
// except clause that caught `handled`.
void raise_while_handling(Globals, py::handle handled, py::handle raised) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(handled.ptr())), handled.ptr());
    PyError error = PyError::fetch();
    velmora::HandlingScope handling(error);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

// Throws the C++ exception named `kind` with the text `what`; "runtime" raises
// the runtime exception `what` and throws it as py::error_already_set.
[[noreturn]] void throw_named(py::handle kind, py::handle what) {
    std::string name = py::str(kind).cast<std::string>();
    if (name == "runtime") {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(what.ptr())), what.ptr());
        throw py::error_already_set();
    }
    std::string text = py::str(what).cast<std::string>();
    if (name == "out_of_range") {
        throw std::out_of_range(text);
    }
    if (name == "bad_alloc") {
        throw std::bad_alloc();
    }
    if (name == "runtime_error") {
        throw std::runtime_error(text);
    }
    throw std::move(text);  // not an exception class at all
}

// cxx_error(kind, what): PyError::current() for that exception, caught in C++.
py::object cxx_error(Globals, py::handle kind, py::handle what) {
    try {
        throw_named(kind, what);
    } catch (...) {
        return PyError::current().value();
    }
}

// raise_cxx(kind, what): the same exception left to leave the function.
void raise_cxx(Globals, py::handle kind, py::handle what) {
    throw_named(kind, what);
}

// ---------------------------------------------------------------- module body

// A fresh module `name`, as a module body receives it.
py::module_ new_module(py::handle name) {
    return py::reinterpret_steal<py::module_>(velmora::steal(PyModule_NewObject(name.ptr())).release());
}

// define_class(module_name, name, bases): the module holding the class.
py::object define_class(Globals, py::handle module_name, py::handle name, py::handle bases) {
    py::module_ m = new_module(module_name);
    velmora::define_class(m, py::str(name).cast<std::string>().c_str(), py::tuple(py::reinterpret_borrow<py::object>(bases)));
    return m;
}

// define_exception(module_name, name): the module holding the class.
py::object define_exception(Globals, py::handle module_name, py::handle name) {
    py::module_ m = new_module(module_name);
    velmora::define_exception(m, py::str(name).cast<std::string>().c_str());
    return m;
}

// bind_from(module, name): what `from module import name` binds.
py::object bind_from(Globals, py::handle module, py::handle name) {
    py::module_ m = new_module(py::str("probe"));
    std::string name_text = py::str(name).cast<std::string>();
    velmora::bind_from(m, py::str(module).cast<std::string>().c_str(), name_text.c_str());
    return m.attr(name_text.c_str());
}

void module_body(py::module_ &m) {
    using velmora::body;
    using velmora::define_function;
    define_function(m, "function", body<&function>,
                    {{"name", "names", "positional_only", "defaults"}, 0, {py::int_(0), py::tuple()}});
    define_function(m, "method", body<&method>, {{"cls", "name", "names"}});
    define_function(m, "apply", body<&apply>, {{"f", "x"}});
    define_function(m, "truthy", body<&truthy>, {{"value"}});
    define_function(m, "unpack2", body<&unpack2>, {{"value"}});
    define_function(m, "unpack3", body<&unpack3>, {{"value"}});
    define_function(m, "fill", body<&fill>, {{"template", "values"}});
    define_function(m, "lookup", body<&lookup>, {{"namespace", "name"}});
    define_function(m, "raise_error", body<&raise_error>, {{"cls", "message"}});
    define_function(m, "raise_while_handling", body<&raise_while_handling>, {{"handled", "raised"}});
    define_function(m, "cxx_error", body<&cxx_error>, {{"kind", "what"}});
    define_function(m, "raise_cxx", body<&raise_cxx>, {{"kind", "what"}});
    define_function(m, "define_class", body<&define_class>, {{"module_name", "name", "bases"}});
    define_function(m, "define_exception", body<&define_exception>, {{"module_name", "name"}});
    define_function(m, "bind_from", body<&bind_from>, {{"module", "name"}});
}

}  // namespace

PyMODINIT_FUNC PyInit__runtimetest() {
    static PyModuleDef def = velmora::extension_module_def("_runtimetest", "The runtime helpers, for tests.");
    return velmora::create_extension_module(def, module_body);
}
