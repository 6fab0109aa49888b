/*
 * Turns the build-time capability entries into the command access table: each entry becomes one
 * local-origin rule for the windows it names, filed under its key in the granted or denied map.
 */
#include "shell/capabilities.hpp"

#include <string>

namespace orlavie::shell {

CommandAccessTable build_command_access_table() {
  CommandAccessTable table;
  for (const auto& entry : capability_entries()) {
    CommandRule rule;
    rule.context.kind = RuleContext::Kind::Local;
    rule.window_patterns.assign(entry.windows.begin(), entry.windows.end());
    auto& rules = entry.allow ? table.granted : table.denied;
    rules[std::string(entry.key)].push_back(std::move(rule));
  }
  table.has_app_manifest = false;
  return table;
}

}  // namespace orlavie::shell
