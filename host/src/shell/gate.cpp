/*
 * Decides, for each page call, whether it may run and where it goes. dispatch_ipc_message
 * classifies the page's origin, checks the invoke key, resolves the command's rules from the
 * access table under its lock, then hands "plugin:<name>|<cmd>" keys to the named plugin and every
 * other key to the application handler, rejecting through the responder at each failed step.
 * application_gate binds those steps to an Application held by reference, so the returned Gate
 * must not outlive it.
 */
#include "shell/gate.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"
#include "shell/bridge_script.hpp"
#include "shell/url.hpp"

namespace orlavie::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// A local rule matches only local calls; a remote rule matches only a remote call whose full page
// address equals its pattern exactly.
bool context_matches(const RuleContext& rule, const CallContext& call) {
  if (rule.kind == RuleContext::Kind::Local) return call.kind == CallContext::Kind::Local;
  return call.kind == CallContext::Kind::Remote && rule.url_pattern == call.url;
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  // No wildcards: the pattern "main" matches only the label "main".
  return std::ranges::find(patterns, label) != patterns.end();
}

// A key that may hold any bytes, written as a JSON string so that the diagnostic stays one line.
std::string quoted(std::string_view text) {
  // Invalid UTF-8 is replaced instead of throwing, so any received key can be written out.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_wrong_invoke_key(std::string_view expected, std::string_view received) {
  const std::string line = std::string(kInvokeKeyField) + " mismatch: expected " +
                           quoted(expected) + ", received " + quoted(received) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // Flushed at once so the line is not held back in a buffer.
  std::fflush(stderr);
}

struct CommandName {
  std::string plugin;
  std::string command;
};

// "plugin:<plugin>|<command>[|...]": the plugin up to the first "|" (all of it without one),
// the command up to the next "|" or the end.
std::optional<CommandName> split_plugin_command(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return std::nullopt;
  key.remove_prefix(kPluginPrefix.size());
  // E.g. "plugin:fs|read|x" gives plugin "fs" and command "read"; "plugin:fs" gives plugin "fs"
  // with an empty command; a key without the prefix yields nothing and is treated as an
  // application command.
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return CommandName{std::string(key), ""};
  const std::string_view rest = key.substr(bar + 1);
  return CommandName{std::string(key.substr(0, bar)), std::string(rest.substr(0, rest.find('|')))};
}

}  // namespace

CallContext origin_context(std::string_view page_url) {
  const auto url = parse_url(page_url);
  // Only scheme and host are compared; an address that does not parse falls through to remote,
  // with the raw text as its url.
  if (url && url->scheme == kLocalScheme && url->host == kLocalHost) {
    return CallContext{CallContext::Kind::Local, {}};
  }
  return CallContext{CallContext::Kind::Remote, std::string(page_url)};
}

std::optional<std::vector<CommandRule>> resolve_command_access(const CommandAccessTable& table,
                                                               std::string_view key,
                                                               std::string_view window,
                                                               std::string_view webview,
                                                               const CallContext& context) {
  // Any deny rule whose context matches refuses the call, whatever the window or web view, and it
  // wins over every grant.
  if (const auto denied = table.denied.find(key); denied != table.denied.end()) {
    const bool refused = std::ranges::any_of(denied->second, [&](const CommandRule& rule) {
      return context_matches(rule.context, context);
    });
    if (refused) return std::nullopt;
  }
  const auto granted = table.granted.find(key);
  if (granted == table.granted.end()) return std::nullopt;
  std::vector<CommandRule> admitting;
  for (const auto& rule : granted->second) {
    if (!context_matches(rule.context, context)) continue;
    // A grant admits the call when either its web view labels or its window labels contain the
    // caller's label.
    if (any_label_matches(rule.webview_patterns, webview) ||
        any_label_matches(rule.window_patterns, window)) {
      admitting.push_back(rule);
    }
  }
  if (admitting.empty()) return std::nullopt;
  // Every admitting rule is returned, and the dispatcher passes them on to the plugin with the
  // call.
  return admitting;
}

Gate application_gate(Application& app) {
  return Gate{
      app.invoke_key(),
      [&app](const std::function<void(const CommandAccessTable&)>& read) {
        // read runs inside the application's locked access, so the table cannot change while it is
        // read.
        app.with_access_table([&](const CommandAccessTable& table) { read(table); });
      },
      [&app](std::string_view plugin, PluginCall& call) {
        return app.hand_to_plugin(plugin, call);
      },
      [&app](IpcCall& call, Responder& responder) {
        return app.handle_app_command(call, responder);
      },
  };
}

void dispatch_ipc_message(const Gate& gate, const CallerLabels& caller, IpcCall call,
                          Responder responder) {
  const CallContext context = origin_context(call.url);

  // Checked before the table is read, so such a call gets no answer of any kind.
  if (call.invoke_key != gate.invoke_key) {
    report_wrong_invoke_key(gate.invoke_key, call.invoke_key);
    return;  // The responder is dropped: the page's call never settles.
  }

  std::optional<std::vector<CommandRule>> rules;
  bool has_app_manifest = false;
  // Only these two values are copied out, so the table's lock is held just for the lookup.
  gate.read_table([&](const CommandAccessTable& table) {
    rules = resolve_command_access(table, call.cmd, caller.window, caller.webview, context);
    has_app_manifest = table.has_app_manifest;
  });

  auto name = split_plugin_command(call.cmd);
  // A non-plugin command from a local page needs no rule while the table has no app manifest,
  // which build_command_access_table always leaves false.
  const bool app_command_without_acl =
      !name && context.kind == CallContext::Kind::Local && !has_app_manifest;
  // The channel-data fetch also passes without a rule, so any document can collect its channel
  // messages.
  if (!app_command_without_acl && !rules && call.cmd != kChannelFetchCommand) {
    responder.reject("Command " + call.cmd + " not allowed by ACL");
    return;
  }

  if (name) {
    // The call and the responder move into the plugin call here; from now on they are reached only
    // through plugin_call. The rule-free fetch arrives with an empty rule list.
    PluginCall plugin_call{std::move(name->command), std::move(call), caller,
                           std::move(rules).value_or(std::vector<CommandRule>{}),
                           std::move(responder)};
    const auto known = gate.hand_to_plugin(name->plugin, plugin_call);
    if (!known) {
      plugin_call.responder.reject("plugin " + name->plugin + " not found");
    } else if (!*known) {
      plugin_call.responder.reject("Command " + plugin_call.command + " not found");
    }
    return;
  }

  // The application handler gets the call and responder by reference and answers through the
  // responder when it handles the call.
  if (!gate.handle_app_command(call, responder)) {
    responder.reject("Command " + call.cmd + " not found");
  }
}

}  // namespace orlavie::shell
