#pragma once
// A gate as the unit tests drive it: a small permission table, and plugins that answer at once.
// Every call the gate hands to a plugin is checked against what the gate promises its plugins:
// only admitted calls, only with the run's key, and the plugin and command names split from the
// command key as sent.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gate.hpp"

namespace orlavie::fuzz {

inline constexpr std::string_view kInvokeKey = "FuzzInvokeKey0123456";
inline constexpr std::string_view kLocalPage = "orlavie://localhost/index.html";
inline constexpr std::string_view kAgencyPage = "https://api.orlavie.com/embedded/page";

// Local rules for the window "main", a rule for the web view "main" alone, a remote rule, and a
// denied rule that outweighs a granted one.
inline const shell::CommandAccessTable& fuzz_access_table() {
  static const shell::CommandAccessTable table = [] {
    using shell::CommandRule;
    using shell::RuleContext;
    const CommandRule local{{RuleContext::Kind::Local, {}}, {"main"}, {}, std::nullopt};
    const CommandRule local_webview{{RuleContext::Kind::Local, {}}, {}, {"main"}, std::nullopt};
    const CommandRule agency{
        {RuleContext::Kind::Remote, std::string(kAgencyPage)}, {"main"}, {}, std::nullopt};
    shell::CommandAccessTable out;
    out.granted["plugin:updater|check"] = {local};
    out.granted["plugin:updater|download_and_install"] = {local};
    out.granted["plugin:process|restart"] = {local, agency};
    out.granted["plugin:resources|close"] = {local_webview};
    out.granted["plugin:tray|new"] = {local};
    out.granted["plugin:window|internal_toggle_maximize"] = {local};
    out.denied["plugin:process|restart"] = {agency};
    return out;
  }();
  return table;
}

// What a plugin may rely on when the gate hands it a call.
inline void check_handed_call(std::string_view plugin, const shell::PluginCall& handed) {
  const std::string& key = handed.call.cmd;
  require(handed.call.invoke_key == kInvokeKey, "a plugin gets only calls with the run's key");
  require(key == shell::kChannelFetchCommand || !handed.rules.empty(),
          "a plugin gets only calls that a rule admits");
  require(plugin.find('|') == std::string_view::npos, "the plugin name holds no bar");
  require(handed.command.find('|') == std::string::npos, "the command name holds no bar");

  const std::string prefix = "plugin:" + std::string(plugin);
  require(key.starts_with(prefix), "the key begins with \"plugin:\" and the plugin name");
  const std::string_view after = std::string_view(key).substr(prefix.size());
  if (after.empty()) {
    require(handed.command.empty(), "a key without a bar names no command");
    return;
  }
  require(after.front() == '|', "the plugin name ends at the first bar");
  const std::string_view rest = after.substr(1);
  require(rest.starts_with(handed.command), "the command follows the first bar");
  require(rest.size() == handed.command.size() || rest[handed.command.size()] == '|',
          "the command ends at the next bar or at the end");
}

// The plugins behind the gate: "updater", "process", "resources", the channel plugin and a
// "window" plugin that knows none of its commands; there is no "tray" plugin.
inline std::optional<bool> answer_as_plugin(std::string_view plugin, shell::PluginCall& handed) {
  check_handed_call(plugin, handed);
  const std::string_view command = handed.command;
  bool known = false;
  if (plugin == "updater") {
    known = command == "check" || command == "download_and_install";
  } else if (plugin == "process") {
    known = command == "restart";
  } else if (plugin == "resources") {
    known = command == "close";
  } else if (plugin == "__CHANNEL__") {
    known = command == "fetch";
  } else if (plugin != "window") {
    return std::nullopt;
  }
  if (known) handed.responder.resolve(nlohmann::json{{"plugin", plugin}, {"command", command}});
  return known;
}

inline const shell::Gate& fuzz_gate() {
  static const shell::Gate gate{
      std::string(kInvokeKey),
      [](const std::function<void(const shell::CommandAccessTable&)>& read) {
        read(fuzz_access_table());
      },
      answer_as_plugin,
      [](shell::IpcCall& /*call*/, shell::Responder& /*responder*/) { return false; },
  };
  return gate;
}

}  // namespace orlavie::fuzz
