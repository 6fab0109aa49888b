#pragma once
#include <memory>

#include "shell/plugin.hpp"

namespace orlavie::updater {

// "updater": update check, download and installation.
std::unique_ptr<shell::Plugin> make_updater_plugin();

}  // namespace orlavie::updater
