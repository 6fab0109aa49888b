#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/generated_context.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace orlavie::shell {

class Application;

// Handles calls addressed to the application itself rather than to a plugin; false when the
// call was not handled.
using CommandHandler = std::function<bool(IpcCall&, Responder&)>;
using SetupStep = std::function<std::expected<void, std::string>(Application&)>;

// What start-up fills before the application is built.
struct AppBuilder {
  std::string bridge_script;
  std::string invoke_key;
  CommandHandler command_handler;
  SetupStep setup;
  std::vector<std::unique_ptr<Plugin>> plugins;
  bool event_loop_on_any_thread = false;

  // A fresh invoke key, the bridge script rendered with it, a command handler that handles
  // nothing and a setup step that does nothing.
  static AppBuilder with_defaults();

  // Removes every plugin of the same name, then appends this one.
  AppBuilder& add_plugin(std::unique_ptr<Plugin> plugin);

  // Creates the event loop on this (main) thread, registers and sets up the shell's built-in
  // plugins, then the builder's plugins in list order. No window is created yet.
  std::expected<std::unique_ptr<Application>, std::string> build(
      config::GeneratedContext context, std::vector<std::string> launch_arguments) &&;
};

}  // namespace orlavie::shell
