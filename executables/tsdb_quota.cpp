// tsdb-quota: writes the memory limit, the memory-plus-swap limit and the
// block-IO weight of the metrics database service's control group (cgroup v1).

#include "common/entry.h"
#include "common/environment.h"
#include "common/pyutil.h"

namespace {

using namespace velmora;

py::object multiply(py::handle a, py::handle b) {
    PyObject *product = PyNumber_Multiply(a.ptr(), b.ptr());
    if (product == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(product);
}

void module_body(py::module_ &m) {
    bind_import(m, "os");
    bind_import(m, "math");
    bind_import(m, "sys");

    setup_environment(m);

    bind_from(m, "velcore.support.exceptions", "OstrelException");
    bind_from(m, "velmora.utils", "get_memory");
    bind_from(m, "velmora.utils", "get_swap");

    m.attr("SYSTEMD_CGROUP_MEMORY_FILE") = "/sys/fs/cgroup/memory/{control_group}/memory.limit_in_bytes";
    m.attr("SYSTEMD_CGROUP_SWAP_FILE") = "/sys/fs/cgroup/memory/{control_group}/memory.memsw.limit_in_bytes";
    m.attr("SYSTEMD_CGROUP_IO_FILE") = "/sys/fs/cgroup/blkio/{control_group}/blkio.bfq.weight";
    m.attr("DEFAULT_IO_SHARES") = 100;

    // Module-level names are looked up in the module's namespace at each use.
    py::dict g = m.attr("__dict__");

    define_function(
        m, "write_limit",
        [g](py::object file, py::object value) {
            py::object text = py::str(value);
            try {
                py::object handle = py::module_::import("builtins").attr("open")(file, "w");
                try {
                    handle.attr("write")(text);
                } catch (py::error_already_set &) {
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
                raise(g["OstrelException"], message);
            }
        },
        py::arg("file"), py::arg("value"));

    define_function(
        m, "setup_influx_resource_limits",
        [g](py::object control_group_path) {
            py::object exists = g["os"].attr("path").attr("exists");
            py::object floor = g["math"].attr("floor");
            py::object settings = g["settings"];
            py::object write_limit = g["write_limit"];

            py::object memory_file = g["SYSTEMD_CGROUP_MEMORY_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            py::object swap_file = g["SYSTEMD_CGROUP_SWAP_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            py::object io_file = g["SYSTEMD_CGROUP_IO_FILE"].attr("format")(py::arg("control_group") = control_group_path);
            py::object mib = py::int_(1024);

            py::object memory_limit = floor(multiply(g["get_memory"](), settings.attr("MEMORY_LIMIT_PERCENTAGE")));
            if (py::cast<bool>(exists(memory_file))) {
                py::print(py::str("Setting memory limit to {}MB.").format(memory_limit));
                write_limit(memory_file, multiply(multiply(memory_limit, mib), mib));
            } else {
                py::print(py::str("No memory file {}").format(memory_file));
            }

            py::object swap_share = floor(multiply(g["get_swap"](), settings.attr("SWAP_LIMIT_PERCENTAGE")));
            py::object swap_limit = py::module_::import("builtins").attr("max")(memory_limit, swap_share);
            if (py::cast<bool>(exists(swap_file))) {
                py::print(py::str("Setting swap limit to {}MB.").format(swap_limit));
                write_limit(swap_file, multiply(multiply(swap_limit, mib), mib));
            } else {
                py::print(py::str("No swap file {}").format(swap_file));
            }

            py::object io_shares = floor(multiply(g["DEFAULT_IO_SHARES"], settings.attr("IO_WEIGHT_PERCENTAGE")));
            if (py::cast<bool>(exists(io_file))) {
                py::print(py::str("Setting IO shares = {}.").format(io_shares));
                write_limit(io_file, io_shares);
            } else {
                py::print(py::str("No io file {}").format(io_file));
            }
        },
        py::arg("control_group_path"));

    if (!is_main(m)) {
        return;
    }
    py::list argv = g["sys"].attr("argv");
    if (py::len(argv) < 2) {
        py::print("Usage: tsdb-quota <control group path>");
        sys_exit(1);
    }
    try {
        g["setup_influx_resource_limits"](argv[1]);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyboardInterrupt)) {
            sys_exit(1);
        }
        if (e.matches(g["OstrelException"])) {
            py::print(e.value());
            sys_exit(2);
        }
        throw;
    }
}

}  // namespace

int main(int argc, char **argv) {
    return velmora::run_program(argc, argv, "executables.tsdb_quota", module_body);
}
