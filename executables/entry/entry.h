// Program entry shared by the four programs: starts the embedded runtime,
// runs the program's main module in it and turns the outcome into the exit
// status; and the main guard of the three one-shot programs.
#pragma once

#include "runtime/objects.h"

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>

namespace velmora {

namespace py = pybind11;

// The body of a main module: receives the fresh "__main__" module object and
// does, in order, what the program's module body does. Failures are runtime
// exceptions (py::error_already_set); an exit request is sys.exit().
using ModuleBody = void (*)(py::module_ &main);

// argc/argv as main() received them; dotted_name is the main module's name in
// the package of programs, e.g. "executables.tsdb_quota".
int run_program(int argc, char **argv, const char *dotted_name, ModuleBody body);

// The main guard of a one-shot program: runs `main`; a keyboard interrupt
// ends the program with status 1 and nothing printed; an exception of one of
// the program's own classes (named in the module's namespace `g`, tested in
// order) is printed and ends the program with its status; anything else
// passes on to the entry.
struct ExitFor {
    const char *exception_class;
    int status;
};
void run_main_guard(Globals g, const std::function<void()> &main, std::initializer_list<ExitFor> exits);

}  // namespace velmora
