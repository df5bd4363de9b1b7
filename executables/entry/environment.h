// The start-up preamble every program runs right after its first imports:
// activates the product environment and sets up the web framework with the
// web application's settings.
#pragma once

#include <pybind11/pybind11.h>

namespace velmora {

namespace py = pybind11;

inline constexpr const char *ACTIVATE_THIS_FILE = "/var/lib/velmora/environment/bin/activate_this.py";
inline constexpr const char *WEBAPP_CODE_DIR = "/usr/lib/velmora";
inline constexpr const char *SETTINGS_MODULE = "velmora.settings";

struct PreambleVariant {
    // Set DJANGO_DISABLE_SENTRY="true" right after DJANGO_SETTINGS_MODULE (the event service).
    bool disable_sentry = false;
    // Name under which the framework's settings object is bound in the main module.
    const char *settings_name = "settings";
};

// Binds activate_this_file, django and settings (or variant.settings_name) in `main`.
void setup_environment(py::module_ &main, const PreambleVariant &variant = {});

}  // namespace velmora
