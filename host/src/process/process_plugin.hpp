#pragma once
#include <memory>

#include "shell/plugin.hpp"

namespace orlavie::process {

// "process": restart and exit of the application.
std::unique_ptr<shell::Plugin> make_process_plugin();

}  // namespace orlavie::process
