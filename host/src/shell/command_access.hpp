#pragma once
// The page's per-command permissions, resolved at build time.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orlavie::shell {

// Where a calling page must be for a rule to match.
struct CallContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url;  // remote: the page's address (local: unused)
};

struct RuleContext {
  enum class Kind { Local, Remote } kind = Kind::Local;
  std::string url_pattern;  // remote rules only
};

struct CommandRule {
  RuleContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandRule>, std::less<>> granted;
  std::map<std::string, std::vector<CommandRule>, std::less<>> denied;
  bool has_app_manifest = false;
  std::map<std::uint64_t, std::vector<std::string>> scopes;
};

}  // namespace orlavie::shell
