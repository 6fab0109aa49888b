/*
 * Checks how deeply outside JSON nests in one scan before nlohmann's parser builds a value, so
 * text that is too deep is rejected before any value exists.
 */
#include "shell/json_limits.hpp"

namespace orlavie::shell {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The depth rises before the check: with a limit of 2, the third '[' of "[[[" makes it 3
        // and the function returns without reading further.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // A stray closer at depth zero is ignored, so the unsigned count never wraps.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text) {
  if (json_nesting_exceeds(text)) {
    return std::unexpected("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  // A number too large for a double is reported as out of range, not as a parse error.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace orlavie::shell
