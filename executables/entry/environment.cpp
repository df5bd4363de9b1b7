#include "entry/environment.h"

namespace velmora {

void setup_environment(py::module_ &main, const PreambleVariant &variant) {
    py::module_ builtins = py::module_::import("builtins");

    main.attr("activate_this_file") = ACTIVATE_THIS_FILE;
    py::object path = main.attr("activate_this_file");

    py::object text;
    {
        // Text mode, the locale's preferred encoding; the file is closed and
        // released right after the read (closed first, so that the runtime's
        // development mode has no unclosed file to warn of).
        py::object file = builtins.attr("open")(path);
        text = file.attr("read")();
        file.attr("close")();
    }
    py::object code = builtins.attr("compile")(text, path, "exec");
    {
        py::dict script_globals;
        script_globals["__file__"] = path;
        builtins.attr("exec")(code, script_globals, script_globals);
    }

    py::module_::import("sys").attr("path").attr("append")(WEBAPP_CODE_DIR);

    py::object environ = py::module_::import("os").attr("environ");
    environ["DJANGO_SETTINGS_MODULE"] = SETTINGS_MODULE;
    if (variant.disable_sentry) {
        environ["DJANGO_DISABLE_SENTRY"] = "true";
    }

    py::module_ django = py::module_::import("django");
    main.attr("django") = django;
    django.attr("setup")();

    main.attr(variant.settings_name) = py::module_::import("django.conf").attr("settings");
}

}  // namespace velmora
