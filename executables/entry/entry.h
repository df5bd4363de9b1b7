// Program entry shared by the four programs: starts the embedded runtime,
// runs the program's main module in it and turns the outcome into the exit
// status.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

// The body of a main module: receives the fresh "__main__" module object and
// does, in order, what the program's module body does. Failures are runtime
// exceptions (py::error_already_set); an exit request is sys.exit().
using ModuleBody = void (*)(py::module_ &main);

// argc/argv as main() received them; dotted_name is the main module's name in
// the package of programs, e.g. "executables.tsdb_quota".
int run_program(int argc, char **argv, const char *dotted_name, ModuleBody body);

}  // namespace velmora
