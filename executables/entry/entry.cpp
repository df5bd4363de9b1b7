#include "entry/entry.h"

#include "runtime/compat.h"
#include "runtime/errors.h"
#include "runtime/module.h"

#include <Python.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace velmora {

namespace {

// The arguments are decoded here, as the runtime's own python.c once did,
// rather than by Py_DecodeLocale: with the C library's mbrtowc in the locale
// that the environment names, every undecodable byte escaped, and the two
// failures reported on standard error before the runtime exists.
// Py_DecodeLocale decodes by the runtime's rules instead (UTF-8 whenever its
// UTF-8 mode is on) and allocates with the runtime's raw allocator, which
// the runtime swaps for its debug allocator at start-up under
// PYTHONMALLOC=debug or PYTHONDEVMODE=1; the decoded arguments live from
// before the start until after finalisation, so they are allocated with the
// C library's allocator, which never changes.
class DecodedArguments {
public:
    DecodedArguments() = default;
    DecodedArguments(const DecodedArguments &) = delete;
    DecodedArguments &operator=(const DecodedArguments &) = delete;
    ~DecodedArguments() {
        for (int i = 0; i < count; ++i) {
            std::free(argv[i]);
        }
        std::free(argv);
    }

    wchar_t **argv = nullptr;
    int count = 0;
};

enum class DecodeError { none, out_of_memory, incomplete };

// A malloc'd wide-character buffer that grows: one wide character per byte
// is enough for nearly every encoding, and the few where one sequence stands
// for several characters make it grow.
struct WideBuffer {
    wchar_t *data = nullptr;
    size_t used = 0;
    size_t capacity = 0;

    // Room for `count` more characters; false when memory cannot be had.
    bool reserve(size_t count) {
        if (used + count <= capacity) {
            return true;
        }
        size_t wanted = std::max(capacity * 2, used + count);
        auto *grown = static_cast<wchar_t *>(std::realloc(data, wanted * sizeof(wchar_t)));
        if (grown == nullptr) {
            return false;
        }
        data = grown;
        capacity = wanted;
        return true;
    }
};

// Decodes one argument from the locale's multibyte encoding. A byte that does
// not decode, and each byte of a sequence that decodes to a surrogate, becomes
// U+DC00 plus the byte (the surrogate escape), so every argument decodes.
wchar_t *entry_decode_argument(const char *arg, DecodeError &error) {
    size_t remaining = std::strlen(arg);
    const auto *in = reinterpret_cast<const unsigned char *>(arg);
    WideBuffer buffer;
    std::mbstate_t state{};
    error = DecodeError::out_of_memory;
    while (buffer.reserve(remaining + 1)) {
        wchar_t *out = buffer.data + buffer.used;
        // The terminating NUL is offered too: a sequence cut off at the end
        // of the argument then fails like any other undecodable byte, and a
        // character still pending in `state` is given out before the end.
        size_t converted = std::mbrtowc(out, reinterpret_cast<const char *>(in), remaining + 1, &state);
        if (converted == 0 && *out == L'\0') {
            error = DecodeError::none;
            return buffer.data;
        }
        if (converted == 0 || converted == static_cast<size_t>(-3)) {
            // A further character of the sequence read last (BIG5-HKSCS has
            // byte pairs that stand for two): stored, no byte consumed.
            ++buffer.used;
            continue;
        }
        if (converted == static_cast<size_t>(-2)) {
            // Incomplete although the whole rest was offered: cannot happen
            // for a NUL-terminated argument unless the C library misbehaves.
            error = DecodeError::incomplete;
            break;
        }
        size_t escaped = converted == static_cast<size_t>(-1) ? 1
                         : (*out >= 0xd800 && *out <= 0xdfff) ? converted
                                                               : 0;
        if (escaped == 0) {
            in += converted;
            remaining -= converted;
            ++buffer.used;
            continue;
        }
        for (size_t i = 0; i < escaped; ++i) {
            buffer.data[buffer.used++] = static_cast<wchar_t>(0xdc00 + *in++);
        }
        remaining -= escaped;
        state = std::mbstate_t{};
    }
    std::free(buffer.data);
    return nullptr;
}

// Writes `line` on standard error: the runtime does not exist yet.
int entry_fatal(const char *line) {
    std::fprintf(stderr, "%s\n", line);
    return 1;
}

// Decodes argv into `args`, with LC_ALL set from the environment for the
// time of the decoding. 0, or the status after a fatal line.
int entry_decode_arguments(int argc, char **argv, DecodedArguments &args) {
    args.argv = static_cast<wchar_t **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(wchar_t *)));
    char *previous = ::strdup(std::setlocale(LC_ALL, nullptr));
    if (args.argv == nullptr || previous == nullptr) {
        std::free(previous);
        return entry_fatal("out of memory");
    }
    std::setlocale(LC_ALL, "");
    DecodeError error = DecodeError::none;
    for (; args.count < argc; ++args.count) {
        wchar_t *decoded = entry_decode_argument(argv[args.count], error);
        if (decoded == nullptr) {
            break;
        }
        args.argv[args.count] = decoded;
    }
    std::setlocale(LC_ALL, previous);
    std::free(previous);
    switch (error) {
    case DecodeError::out_of_memory:
        return entry_fatal("out of memory");
    case DecodeError::incomplete:
        return entry_fatal("unexpected mbrtowc result -2");
    case DecodeError::none:
        break;
    }
    return 0;
}

// Starts the runtime with the program name and sys.argv, leaving sys.path as
// the runtime set it up: neither the program's directory nor the working
// directory is added. It gets the locale handling of the runtime's own
// command (python3): in the C or POSIX locale, as under cron or a bare
// service manager, the C locale is coerced to UTF-8 and the UTF-8 mode is
// on. The classic embedding sequence alone keeps ASCII there, and the first
// name outside ASCII that a program prints would end it with
// UnicodeEncodeError. (The arguments were decoded before, in the locale the
// environment names; there their bytes outside ASCII are surrogate escapes,
// which the UTF-8 mode writes back out as the same bytes.)
void entry_start_runtime(const DecodedArguments &args) {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    if (PyStatus status = Py_PreInitialize(&preconfig); PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
    if (args.count > 0) {
        compat::set_program_name(args.argv[0]);
    }
    Py_Initialize();
    compat::prepare_pybind11();
    if (args.count > 0) {
        compat::set_argv(args.count, args.argv);
    }
}

// Runs `body` in a new module named "__main__", entered in sys.modules under
// `dotted_name` unless that name is taken. Returns with the error, if any,
// pending in the runtime.
void entry_run_main_module(const char *dotted_name, ModuleBody body) {
    try {
        // __package__, __loader__ and __spec__ are None; no __file__.
        py::module_ main = py::reinterpret_steal<py::module_>(steal(PyModule_New("__main__")).release());
        // Like the runtime's own __main__, the module sees the builtins.
        main.attr("__builtins__") = py::module_::import("builtins");
        py::dict modules = py::module_::import("sys").attr("modules");
        if (!contains(modules, py::str(dotted_name))) {
            modules[dotted_name] = main;
        }
        body(main);
    } catch (...) {
        PyError::current().restore();
        // The module body's own entry in the error report, outermost, as
        // the runtime writes one for a module run from source.
        compat::add_traceback_entry("<module>", dotted_name, 0);
    }
}

// Flushes sys.`name` when it is there; a failure to flush is ignored.
void entry_flush(const char *name) {
    PyObject *stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) {
        return;
    }
    PyObject *result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
}

// Writes SystemExit's code on standard error, as the runtime does for a code
// that is no integer.
void entry_write_exit_message(PyObject *code) {
    PyObject *stderr_stream = PySys_GetObject("stderr");  // borrowed
    if (stderr_stream != nullptr && stderr_stream != Py_None) {
        if (PyFile_WriteObject(code, stderr_stream, Py_PRINT_RAW) < 0) {
            PyErr_Clear();
        }
    } else {
        PyObject_Print(code, stderr, Py_PRINT_RAW);
        std::fflush(stderr);
    }
    PySys_WriteStderr("\n");
}

// The status of the pending exit request, which is cleared, as the runtime
// reads it: SystemExit's code; None gives 0, an integer itself, anything else
// is written on standard error and gives 1. (PyErr_Print would finalise and
// exit on its own, and turn a failed flush at finalisation into status 120.)
int entry_take_exit_status() {
    PyError exit = PyError::fetch();
    PyObject *code = PyObject_GetAttrString(exit.value().ptr(), "code");
    if (code == nullptr) {
        PyErr_Clear();
        code = Py_NewRef(exit.value().ptr());  // no code to dig out: the exception itself is shown
    }
    int status = 0;
    if (PyLong_Check(code)) {
        status = static_cast<int>(PyLong_AsLong(code));
        PyErr_Clear();
    } else if (code != Py_None) {
        entry_write_exit_message(code);
        status = 1;
    }
    Py_DECREF(code);
    return status;
}

// Writes the error report of the pending error. What the program printed
// before stays in sys.stdout's buffer, and the process ends without
// finalising: flush it first (so a shared log reads in order) and standard
// error after.
void entry_report_error() {
    PyError error = PyError::fetch();
    entry_flush("stdout");
    error.restore();
    PyErr_Print();
    entry_flush("stderr");
}

}  // namespace

int run_program(int argc, char **argv, const char *dotted_name, ModuleBody body) {
    DecodedArguments args;  // freed whenever the entry returns, after the runtime
    if (argc > 0) {
        if (int failed = entry_decode_arguments(argc, argv, args)) {
            return failed;
        }
    }
    entry_start_runtime(args);
    entry_run_main_module(dotted_name, body);
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        int status = entry_take_exit_status();
        Py_FinalizeEx();  // a failure to flush standard output does not change the status
        return status;
    }
    if (PyErr_Occurred()) {
        entry_report_error();
        // At once, without finalising: no atexit handler or finaliser runs
        // after an error that nobody expected.
        return 1;
    }
    Py_FinalizeEx();  // a failure to flush standard output does not change the status
    return 0;
}

void run_main_guard(Globals g, const std::function<void()> &main, std::initializer_list<ExitFor> exits) {
    try {
        main();
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        if (e.matches(PyExc_KeyboardInterrupt)) {
            sys_exit(g, 1);
        }
        for (const ExitFor &exit : exits) {
            if (e.matches(g[exit.exception_class])) {
                runtime_print(g, e.value());
                sys_exit(g, exit.status);
            }
        }
        throw;
    }
}

}  // namespace velmora
