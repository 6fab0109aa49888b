#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command_access.hpp"
#include "shell/invoke.hpp"

namespace orlavie::shell {

class Application;

// A call handed to a plugin by the gate: the command's name (the part after "|"), the call, the
// calling web view, the rules that admitted it, and the responder that answers it.
struct PluginCall {
  std::string command;
  IpcCall call;
  CallerLabels caller;
  std::vector<CommandRule> rules;
  Responder responder;
};

// A named unit of the shell that brings its own commands ("plugin:<name>|<command>").
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once when the application is built, with the plugin's section of the plugin settings
  // (null when it has none).
  virtual std::expected<void, std::string> setup(Application& app, const nlohmann::json& settings) {
    (void)app;
    (void)settings;
    return {};
  }
  // Takes a call addressed to this plugin and answers it through its responder, now or later
  // from any thread. Returns false, leaving the call untouched, when the command is unknown.
  virtual bool handle(Application& app, PluginCall& call) = 0;
};

// Names the shell keeps for itself.
inline constexpr std::string_view kShellName = "shell";

// Checks a plugin's name before it may be added to a builder. The error names the reserved name.
std::expected<std::unique_ptr<Plugin>, std::string> build_plugin(std::unique_ptr<Plugin> plugin);

}  // namespace orlavie::shell
