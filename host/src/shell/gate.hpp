#pragma once
// The gate every page call passes before any command work starts: origin test, invoke key,
// permission tables, plugin lookup. It decides only; the transports bring the calls to it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_access.hpp"
#include "shell/invoke.hpp"
#include "shell/plugin.hpp"

namespace orlavie::shell {

class Application;

// The name under which both transports carry the invoke key (a request header of the IPC
// endpoint, a member of a message-channel text).
inline constexpr std::string_view kInvokeKeyField = "Orlavie-Invoke-Key";

// Local means the page was loaded from the local origin: scheme "orlavie" and host "localhost",
// ports and paths not compared. Everything else is remote, an address that cannot be read too.
// An http(s) page on localhost is a real loopback server here, so it is remote.
CallContext origin_context(std::string_view page_url);

// The rules of `granted` that admit `key` for that window, web view and context; empty when
// none does or when a rule of `denied` matches the context. Patterns are literal labels,
// compared byte for byte. The caller holds the table's lock.
std::optional<std::vector<CommandRule>> resolve_command_access(const CommandAccessTable& table,
                                                               std::string_view key,
                                                               std::string_view window,
                                                               std::string_view webview,
                                                               const CallContext& context);

// What the gate needs of the application, so that it can be driven without a window.
struct Gate {
  std::string invoke_key;
  // Runs `read` over the command access table under the table's lock.
  std::function<void(const std::function<void(const CommandAccessTable&)>& read)> read_table;
  // Hands a call to the registered plugin of that name: empty when there is none, otherwise
  // whether the plugin knew the command (when it did not, the call is left untouched).
  std::function<std::optional<bool>(std::string_view plugin, PluginCall& call)> hand_to_plugin;
  // The application command handler: false when it did not handle the call.
  std::function<bool(IpcCall& call, Responder& responder)> handle_app_command;
};

// The gate of the application.
Gate application_gate(Application& app);

// Passes one call through the gate and hands it on, or refuses it through the responder with a
// bare text. A call with a wrong invoke key is dropped unanswered, after one line on standard
// error.
void dispatch_ipc_message(const Gate& gate, const CallerLabels& caller, IpcCall call,
                          Responder responder);

}  // namespace orlavie::shell
