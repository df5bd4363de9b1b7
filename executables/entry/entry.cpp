#include "entry/entry.h"

#include <Python.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>

namespace velmora {

namespace {

enum class DecodeError { none, out_of_memory, incomplete };

// The decoded arguments live from before the runtime starts until after it
// has finalised; they are allocated with the C library's allocator, which,
// unlike the runtime's raw allocator, does not change in between (the
// runtime installs its debug allocator at start-up under PYTHONMALLOC=debug
// or PYTHONDEVMODE=1).
//
// Decodes one argument from the locale's multibyte encoding. A byte that does
// not decode, and each byte of a sequence that decodes to a surrogate, becomes
// U+DC00 plus the byte (the surrogate escape), so every argument decodes.
wchar_t *decode_argument(const char *arg, DecodeError &error) {
    size_t remaining = std::strlen(arg);
    // Every input byte yields at most one wide character.
    auto *result = static_cast<wchar_t *>(std::malloc((remaining + 1) * sizeof(wchar_t)));
    if (result == nullptr) {
        error = DecodeError::out_of_memory;
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(arg);
    wchar_t *out = result;
    std::mbstate_t state{};
    while (remaining > 0) {
        // The terminating NUL is offered too: a sequence cut off at the end
        // of the argument then fails like any other undecodable byte.
        size_t converted = std::mbrtowc(out, reinterpret_cast<const char *>(in), remaining + 1, &state);
        if (converted == 0) {
            break;
        }
        if (converted == static_cast<size_t>(-2)) {
            // Incomplete although the whole rest was offered: cannot happen
            // for a NUL-terminated argument unless the C library misbehaves.
            std::free(result);
            error = DecodeError::incomplete;
            return nullptr;
        }
        if (converted == static_cast<size_t>(-1)) {
            *out++ = static_cast<wchar_t>(0xdc00 + *in++);
            --remaining;
            state = std::mbstate_t{};
            continue;
        }
        if (*out >= 0xd800 && *out <= 0xdfff) {
            for (size_t i = 0; i < converted; ++i) {
                *out++ = static_cast<wchar_t>(0xdc00 + *in++);
            }
            remaining -= converted;
            state = std::mbstate_t{};
            continue;
        }
        in += converted;
        remaining -= converted;
        ++out;
    }
    *out = L'\0';
    return result;
}

struct DecodedArguments {
    wchar_t **argv = nullptr;
    int count = 0;

    ~DecodedArguments() {
        for (int i = 0; i < count; ++i) {
            std::free(argv[i]);
        }
        std::free(argv);
    }
};

int fatal(const char *line) {
    std::fprintf(stderr, "%s\n", line);
    return 1;
}

// Runs `body` in a new module named "__main__", entered in sys.modules under
// `dotted_name` unless that name is taken. Returns with the error, if any,
// pending in the runtime.
void run_main_module(const char *dotted_name, ModuleBody body) {
    PyObject *raw = PyModule_New("__main__");  // __package__, __loader__, __spec__ are None
    if (raw == nullptr) {
        return;
    }
    py::module_ main = py::reinterpret_steal<py::module_>(raw);
    try {
        // Like the runtime's own __main__, the module sees the builtins.
        main.attr("__builtins__") = py::module_::import("builtins");
        py::dict modules = py::module_::import("sys").attr("modules");
        if (!modules.contains(dotted_name)) {
            modules[dotted_name] = main;
        }
        body(main);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    if (PyErr_Occurred()) {
        // The module body's own entry in the error report, outermost, as
        // the runtime writes one for a module run from source.
        _PyTraceback_Add("<module>", dotted_name, 0);
    }
}

// Flushes sys.`name` when it is there; a failure to flush is ignored.
void flush_stream(const char *name) {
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

// The status of the pending exit request, which is cleared, as the runtime
// reads it: SystemExit's code; None gives 0, an integer itself, anything else
// is written on standard error and gives 1. (PyErr_Print would finalise and
// exit on its own, and turn a failed flush at finalisation into status 120.)
int take_exit_status() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject *code = value != nullptr ? PyObject_GetAttrString(value, "code") : nullptr;
    if (code == nullptr) {
        PyErr_Clear();
        code = Py_XNewRef(value);  // no code to dig out: the exception itself is shown
    }
    int status = 0;
    if (code == nullptr || code == Py_None) {
        status = 0;
    } else if (PyLong_Check(code)) {
        status = static_cast<int>(PyLong_AsLong(code));
        PyErr_Clear();
    } else {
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
        status = 1;
    }
    Py_XDECREF(code);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    return status;
}

// Writes the error report of the pending error. What the program printed
// before stays in sys.stdout's buffer, and the process ends without
// finalising: flush it first (so a shared log reads in order) and standard
// error after.
void report_error() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    flush_stream("stdout");
    PyErr_Restore(type, value, trace);
    PyErr_Print();
    flush_stream("stderr");
}

}  // namespace

int run_program(int argc, char **argv, const char *dotted_name, ModuleBody body) {
    DecodedArguments args;
    if (argc > 0) {
        args.argv = static_cast<wchar_t **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(wchar_t *)));
        if (args.argv == nullptr) {
            return fatal("out of memory");
        }
        char *previous = ::strdup(std::setlocale(LC_ALL, nullptr));
        if (previous == nullptr) {
            return fatal("out of memory");
        }
        std::setlocale(LC_ALL, "");
        DecodeError error = DecodeError::none;
        for (; args.count < argc; ++args.count) {
            wchar_t *decoded = decode_argument(argv[args.count], error);
            if (decoded == nullptr) {
                break;
            }
            args.argv[args.count] = decoded;
        }
        std::setlocale(LC_ALL, previous);
        std::free(previous);
        if (error == DecodeError::out_of_memory) {
            return fatal("out of memory");
        }
        if (error == DecodeError::incomplete) {
            return fatal("unexpected mbrtowc result -2");
        }
    }

    // The locale handling of the runtime's own command (python3): in the C or
    // POSIX locale, as under cron or a bare service manager, the C locale is
    // coerced to UTF-8 and the UTF-8 mode is on. The classic embedding
    // sequence alone keeps ASCII there, and the first non-ASCII name a
    // program prints would end it with UnicodeEncodeError.
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    if (PyStatus status = Py_PreInitialize(&preconfig); PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }

    // The runtime's classic embedding sequence; PySys_SetArgvEx with updatepath
    // 0 leaves sys.path as the runtime set it up (neither the program's
    // directory nor the working directory is added).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (argc > 0) {
        Py_SetProgramName(args.argv[0]);
    }
    Py_Initialize();
    if (argc > 0) {
        PySys_SetArgvEx(argc, args.argv, 0);
    }
#pragma GCC diagnostic pop

    run_main_module(dotted_name, body);
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_SystemExit)) {
        int status = take_exit_status();
        Py_FinalizeEx();  // a failure to flush standard output does not change the status
        return status;
    }
    if (PyErr_Occurred()) {
        report_error();
        return 1;  // without finalising, as the runtime ends on an uncaught error
    }
    Py_FinalizeEx();  // a failure to flush standard output does not change the status
    return 0;
}

}  // namespace velmora
