#pragma once
// Reading JSON that comes from outside the host (a page's calls, the update service's answers).
//
// The parser itself keeps its own stack, but copying, comparing, writing and destroying a value
// recurse once per level of nesting, so a value nested deeply enough exhausts a thread's stack.
// Outside JSON is therefore checked for its nesting before the parser builds anything.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orlavie::shell {

// Arrays and objects inside one another that outside JSON may hold. The bridge's calls and the
// release manifest need a handful; this leaves room for any argument a command takes.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether `text` opens more than `limit` arrays and objects inside one another. One pass over
// the bytes that skips strings (escapes included); it does not check that the text is JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses outside JSON. The error is the reason: the nesting limit, or the parser's message.
std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text);

}  // namespace orlavie::shell
