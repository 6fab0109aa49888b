#pragma once
#include <memory>
#include <vector>

#include "shell/plugin.hpp"

namespace orlavie::shell {

// The shell's own plugins, in the order they are registered at build: "path", "event",
// "window", "webview", "app", "resources", "image", "menu", then the channel plugin. No tray.
std::vector<std::unique_ptr<Plugin>> make_builtin_plugins();

}  // namespace orlavie::shell
