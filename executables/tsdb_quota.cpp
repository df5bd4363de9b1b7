// tsdb-quota: writes the memory limit, the memory-plus-swap limit and the
// block-IO weight of the metrics database service's control group (cgroup v1).

#include "common/entry.h"
#include "common/environment.h"
#include "common/pyutil.h"

#include <cerrno>

namespace {

using namespace velmora;

// Multiplies with the runtime's own arithmetic, so ints stay exact and a float percentage gives a
// float.
py::object multiply(py::handle a, py::handle b) {
    PyObject *product = PyNumber_Multiply(a.ptr(), b.ptr());
    if (product == nullptr) {
        throw py::error_already_set();
    }
    // PyNumber_Multiply returns a new reference, which reinterpret_steal takes over without adding
    // another.
    return py::reinterpret_steal<py::object>(product);
}

// write_limit turned an EINVAL from the kernel into the failure `e`.
bool refused_as_invalid(py::error_already_set &e) {
    // Reads the failure's __context__, where write_limit stored the OS error; with no context the
    // result is None, which is no OSError, so the answer is false.
    py::object cause = py::getattr(e.value(), "__context__", py::none());
    return PyObject_IsInstance(cause.ptr(), PyExc_OSError) == 1 &&
           py::getattr(cause, "errno", py::none()).equal(py::int_(EINVAL));
}

void module_body(py::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "math");
    bind_import(m, "sys");

    setup_environment(m);

    bind_from(m, "velcore.support.exceptions", "OstrelException");
    bind_from(m, "velmora.utils", "get_memory");
    bind_from(m, "velmora.utils", "get_swap");

    // Templates with a {control_group} placeholder, filled per call; since they are read through
    // the module's namespace, a changed attribute takes effect at the next call.
    m.attr("SYSTEMD_CGROUP_MEMORY_FILE") = "/sys/fs/cgroup/memory/{control_group}/memory.limit_in_bytes";
    m.attr("SYSTEMD_CGROUP_SWAP_FILE") = "/sys/fs/cgroup/memory/{control_group}/memory.memsw.limit_in_bytes";
    m.attr("SYSTEMD_CGROUP_IO_FILE") = "/sys/fs/cgroup/blkio/{control_group}/blkio.bfq.weight";
    // Base IO weight, scaled by IO_WEIGHT_PERCENTAGE and floored before it is written.
    m.attr("DEFAULT_IO_SHARES") = 100;

    // Module-level names are looked up in the module's namespace at each use.
    py::handle g = module_globals(m);

    // Writes str(value) to the file in text mode; an OSError from open, write or close becomes an
    // OstrelException naming the value and the file, and any other error passes through unchanged.
    define_function(
        m, "write_limit",
        [g](py::object file, py::object value) {
            try {
                py::object handle = py::module_::import("builtins").attr("open")(file, "w");
                try {
                    handle.attr("write")(py::str(value));
                } catch (py::error_already_set &) {
                    // A failed write still closes the file; an error from that close is dropped so
                    // the write's own error is the one rethrown.
                    try {
                        handle.attr("close")();
                    } catch (py::error_already_set &) {
                    }
                    throw;
                }
                // The kernel judges the value when the text is flushed, at close.
                handle.attr("close")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) {
                    throw;
                }
                py::object message = py::str("Unable to write limit {} to file {}: {}").format(value, file, e.value());
                py::object failure = g["OstrelException"](message);
                // Raised while the OS error is being handled: it is the context.
                PyException_SetContext(failure.ptr(), e.value().inc_ref().ptr());
                // Raising the failure's own type with the instance itself keeps that exact object,
                // context included, as the pending error that error_already_set carries out.
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(failure.ptr())), failure.ptr());
                throw py::error_already_set();
            }
        },
        py::arg("file"), py::arg("value"));

    define_function(
        m, "setup_influx_resource_limits",
        [g](py::object control_group_path) {
            // The globals are fetched once per call, so settings and the helpers are used as they
            // stand at that moment.
            py::object exists = g["os"].attr("path").attr("exists");
            py::object floor = g["math"].attr("floor");
            py::object settings = g["settings"];
            py::object write_limit = g["write_limit"];

            py::object memory_file = g["SYSTEMD_CGROUP_MEMORY_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            py::object swap_file = g["SYSTEMD_CGROUP_SWAP_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            py::object io_file = g["SYSTEMD_CGROUP_IO_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            // Limits are computed in MB; two multiplications by 1024 give bytes, for example 2048
            // MB becomes 2,147,483,648.
            py::object mib = py::int_(1024);

            // floor(get_memory() × MEMORY_LIMIT_PERCENTAGE): a total of 8000 with 0.75 gives 6000
            // MB.
            py::object memory_limit = floor(multiply(g["get_memory"](), settings.attr("MEMORY_LIMIT_PERCENTAGE")));
            // The swap share is taken once, when first needed.
            py::object swap_limit;
            auto compute_swap_limit = [&]() {
                if (!swap_limit) {
                    py::object swap_share = floor(multiply(g["get_swap"](), settings.attr("SWAP_LIMIT_PERCENTAGE")));
                    // Never below memory_limit: a swap total of 4000 × 0.5 = 2000 is raised to
                    // 6000, so the memory-plus-swap limit is never set under the memory limit.
                    swap_limit = py::module_::import("builtins").attr("max")(memory_limit, swap_share);
                }
                return swap_limit;
            };
            if (truthy(exists(memory_file))) {
                runtime_print(py::str("Setting memory limit to {}MB.").format(memory_limit));
                py::object memory_bytes = multiply(multiply(memory_limit, mib), mib);
                try {
                    write_limit(memory_file, memory_bytes);
                } catch (py::error_already_set &e) {
                    // The kernel refuses a memory limit above the group's
                    // memory-plus-swap limit, which an earlier run set from
                    // smaller numbers: raise that one first, then retry.
                    if (!e.matches(g["OstrelException"]) || !refused_as_invalid(e) ||
                        !truthy(exists(swap_file))) {
                        // Only an OstrelException caused by EINVAL, with a swap file present,
                        // takes the retry path; anything else propagates as it is.
                        throw;
                    }
                    // Tracks whether raising the memory-plus-swap limit worked; an error other
                    // than OstrelException from that write escapes at once.
                    bool swap_raised = true;
                    try {
                        write_limit(swap_file, multiply(multiply(compute_swap_limit(), mib), mib));
                    } catch (py::error_already_set &retry) {
                        if (!retry.matches(g["OstrelException"])) {
                            throw;
                        }
                        swap_raised = false;
                    }
                    // The bare rethrow sits in the outer handler, so it rethrows the first memory
                    // write's failure, not the swap write's.
                    if (!swap_raised) {
                        // No way round it: the memory limit's own failure is
                        // the one to report.
                        throw;
                    }
                    // Second try, after the memory-plus-swap limit was raised; a failure now
                    // propagates with no further retry.
                    write_limit(memory_file, memory_bytes);
                }
            } else {
                runtime_print(py::str("No memory file {}").format(memory_file));
            }

            // Sets swap_limit when the memory branch did not (memory file missing, or its first
            // write succeeded), since the print below formats it directly.
            compute_swap_limit();
            if (truthy(exists(swap_file))) {
                runtime_print(py::str("Setting swap limit to {}MB.").format(swap_limit));
                write_limit(swap_file, multiply(multiply(swap_limit, mib), mib));
            } else {
                runtime_print(py::str("No swap file {}").format(swap_file));
            }

            // 100 × 0.5, for example, floors to 50.
            py::object io_shares = floor(multiply(g["DEFAULT_IO_SHARES"], settings.attr("IO_WEIGHT_PERCENTAGE")));
            if (truthy(exists(io_file))) {
                runtime_print(py::str("Setting IO shares = {}.").format(io_shares));
                write_limit(io_file, io_shares);
            } else {
                runtime_print(py::str("No io file {}").format(io_file));
            }
        },
        py::arg("control_group_path"));

    // The functions are defined on import too; only a run as the main program reads argv and acts.
    if (!is_main(m)) {
        return;
    }
    py::list argv = g["sys"].attr("argv");
    // Without a control group path, prints the usage line and exits with status 1.
    if (py::len(argv) < 2) {
        runtime_print(py::str("Usage: tsdb-quota <control group path>"));
        sys_exit(1);
    }
    // The guard's table pairs OstrelException with status 2.
    run_main_guard(g, [&] { g["setup_influx_resource_limits"](argv[1]); }, {{"OstrelException", 2}});
}

}  // namespace

int main(int argc, char **argv) {
    return velmora::run_program(argc, argv, "executables.tsdb_quota", module_body);
}
