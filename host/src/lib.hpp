#pragma once

#include <memory>

#include "shell/app_builder.hpp"

namespace orlavie {

// Checks a plugin's name and adds it to the builder; a reserved name ends the process with
// "valid plugin: " and the error.
void add_plugin_or_abort(shell::AppBuilder& builder, std::unique_ptr<shell::Plugin> plugin);

// The desktop host's entry: draws the invoke key, renders the bridge script, registers the
// updater and process plugins, assembles the generated context on a big-stack thread, builds
// the application and runs its event loop on the main thread for good.
[[noreturn]] void run_desktop_host(int argc, char** argv);

}  // namespace orlavie
