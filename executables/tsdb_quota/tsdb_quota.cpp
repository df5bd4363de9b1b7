// tsdb-quota: writes the memory limit, the memory-plus-swap limit and the
// block-IO weight of the metrics database service's control group (cgroup v1).

#include "entry/entry.h"
#include "entry/environment.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/module.h"

#include <cerrno>

namespace {

using namespace velmora;

constexpr const char *USAGE = "Usage: tsdb-quota <control group path>";

py::object multiply(py::handle a, py::handle b) {
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// math.floor(total * settings.<setting>). The caller evaluates `total` (a call
// of get_memory() or get_swap()) before the setting is read here, in the
// order of that expression, so a double failure reports the first one.
py::object floored_share(Globals g, py::object total, const char *setting) {
    py::object share = g["settings"].attr(setting);
    return g["math"].attr("floor")(multiply(total, share));
}

// `megabytes` MB in bytes, in the runtime's arithmetic.
py::object in_bytes(py::handle megabytes) {
    py::int_ mib(1024);
    return multiply(multiply(megabytes, mib), mib);
}

// write_limit(file, value)
void write_limit(Globals g, py::object file, py::object value) {
    try {
        // The kernel judges the value when the text is flushed, at close.
        with_open(g, file, "w", [&](py::handle handle) { handle.attr("write")(py::str(value)); });
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        HandlingScope handling(e);
        raise(g["OstrelException"], fill("Unable to write limit {} to file {}: {}", value, file, e.value()));
    }
}

// write_limit turned an EINVAL from the kernel into the failure `e`.
bool refused_as_invalid(py::error_already_set &e) {
    py::object cause = py::getattr(e.value(), "__context__", py::none());
    return py::isinstance(cause, py::handle(PyExc_OSError)) &&
           equals(py::getattr(cause, "errno", py::none()), py::int_(EINVAL));
}

// The limit a control-group file holds now, or None when it cannot be read
// as a whole number.
py::object current_limit(Globals g, py::handle file) {
    try {
        py::object text;
        with_open(g, file, "r", [&](py::handle handle) { text = handle.attr("read")(); });
        return py::int_(text);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError)) {
            return py::none();
        }
        throw;
    }
}

// The memory-plus-swap limit in MB, computed once, when first needed: never
// below the memory limit.
class SwapLimit {
public:
    SwapLimit(Globals g, py::handle memory_limit) : g_(g), memory_limit_(memory_limit) {}
    py::object get() {
        if (!value_) {
            py::object swap_share = floored_share(g_, g_["get_swap"](), "SWAP_LIMIT_PERCENTAGE");
            value_ = g_["max"](memory_limit_, swap_share);
        }
        return value_;
    }

private:
    Globals g_;
    py::handle memory_limit_;
    py::object value_;
};

// Writes the memory limit. The kernel refuses a memory limit above the
// group's current memory-plus-swap limit (EINVAL), which an earlier run may
// have set from smaller numbers: only in that case the memory-plus-swap limit
// is raised first and the memory limit written again. Any other refusal ends
// the run as it is.
void write_memory_limit(Globals g, py::object memory_file, py::object memory_bytes, py::object swap_file,
                        SwapLimit &swap_limit) {
    try {
        g["write_limit"](memory_file, memory_bytes);
        return;
    } catch (py::error_already_set &e) {
        HandlingScope handling(e);
        if (!e.matches(g["OstrelException"]) || !refused_as_invalid(e) ||
            !truthy(g["os"].attr("path").attr("exists")(swap_file))) {
            throw;
        }
        py::object swap_now = current_limit(g, swap_file);
        if (swap_now.is_none() || !greater(memory_bytes, swap_now)) {
            throw;
        }
        try {
            g["write_limit"](swap_file, in_bytes(swap_limit.get()));
        } catch (py::error_already_set &retry) {
            if (retry.matches(g["OstrelException"])) {
                throw e;  // the memory limit's own refusal is the one to report
            }
            throw;
        }
    }
    g["write_limit"](memory_file, memory_bytes);
}

// setup_influx_resource_limits(control_group_path)
void setup_influx_resource_limits(Globals g, py::object control_group_path) {
    py::object exists = g["os"].attr("path").attr("exists");
    auto path_of = [&](const char *template_name) {
        return fill(g[template_name], py::arg("control_group") = control_group_path);
    };
    py::object memory_file = path_of("SYSTEMD_CGROUP_MEMORY_FILE");
    py::object swap_file = path_of("SYSTEMD_CGROUP_SWAP_FILE");
    py::object io_file = path_of("SYSTEMD_CGROUP_IO_FILE");

    py::object memory_limit = floored_share(g, g["get_memory"](), "MEMORY_LIMIT_PERCENTAGE");
    SwapLimit swap_limit(g, memory_limit);
    if (truthy(exists(memory_file))) {
        runtime_print(g, fill("Setting memory limit to {}MB.", memory_limit));
        write_memory_limit(g, memory_file, in_bytes(memory_limit), swap_file, swap_limit);
    } else {
        runtime_print(g, fill("No memory file {}", memory_file));
    }

    py::object swap_mb = swap_limit.get();
    if (truthy(exists(swap_file))) {
        runtime_print(g, fill("Setting swap limit to {}MB.", swap_mb));
        g["write_limit"](swap_file, in_bytes(swap_mb));
    } else {
        runtime_print(g, fill("No swap file {}", swap_file));
    }

    py::object io_shares = floored_share(g, g["DEFAULT_IO_SHARES"], "IO_WEIGHT_PERCENTAGE");
    if (truthy(exists(io_file))) {
        runtime_print(g, fill("Setting IO shares = {}.", io_shares));
        g["write_limit"](io_file, io_shares);
    } else {
        runtime_print(g, fill("No io file {}", io_file));
    }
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

    define_function(m, "write_limit", body<&write_limit>, {{"file", "value"}});
    define_function(m, "setup_influx_resource_limits", body<&setup_influx_resource_limits>, {{"control_group_path"}});

    if (!is_main(m)) {
        return;
    }
    Globals g = module_globals(m);
    py::list argv = g["sys"].attr("argv");
    if (py::len(argv) < 2) {
        runtime_print(g, py::str(USAGE));
        sys_exit(g, 1);
    }
    run_main_guard(g, [&] { g["setup_influx_resource_limits"](argv[1]); }, {{"OstrelException", 2}});
}

}  // namespace

int main(int argc, char **argv) {
    return velmora::run_program(argc, argv, "executables.tsdb_quota", module_body);
}
