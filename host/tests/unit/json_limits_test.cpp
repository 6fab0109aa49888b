// The nesting limit of JSON from outside the host, and the reader that applies it.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "shell/json_limits.hpp"

namespace orlavie::shell {
namespace {

// Gives `depth` opening brackets, then `inside`, then `depth` closing brackets, so the array
// nesting equals `depth`; for example nested(2, "1") gives "[[1]]".
std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonLimits, nesting_counts_arrays_and_objects_outside_strings) {
  struct Case {
    const char* scenario;
    std::string text;
    std::size_t limit;
    bool exceeds;
  };
  // Each case pins one rule of json_nesting_exceeds. Arrays and objects count alike, and siblings
  // never add up. Brackets inside string literals are skipped, with escapes honoured. Stray
  // closers cannot pull the count down: "]]]]" then three openers still reaches 3, which passes a
  // limit of 2. Text left unclosed still counts its open depth against the limit.
  const Case cases[] = {
      {"no container", "\"[[[[\"", 0, false},
      {"one array at a limit of 0", "[]", 0, true},
      {"arrays at the limit", nested(3), 3, false},
      {"arrays past the limit", nested(4), 3, true},
      {"objects and arrays alike", R"({"a":[{"b":[]}]})", 3, true},
      {"siblings do not add up", "[[],[],[[]]]", 3, false},
      {"brackets inside strings", R"([["[[[[", "{{{{"]])", 2, false},
      {"an escaped quote keeps the string open", R"(["\"[[[[", "\\"])", 1, false},
      {"an escaped backslash ends before the quote", R"(["\\", [[]]])", 2, true},
      {"closers first do not lower the count", "]]]]" + nested(3), 2, true},
      {"unclosed", std::string(5, '['), 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds);
  }
}

TEST(JsonLimits, outside_json_is_read_up_to_the_limit_and_refused_past_it) {
  // Exactly kMaxJsonDepth arrays around 1 must be read, and the loop below walks every level to
  // reach that 1.
  const auto at_limit = parse_outside_json(nested(kMaxJsonDepth, "1"));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  const nlohmann::json* inner = &*at_limit;
  for (std::size_t level = 0; level < kMaxJsonDepth; ++level) {
    ASSERT_TRUE(inner->is_array() && inner->size() == 1U) << "level " << level;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(*inner, nlohmann::json(1));

  // One level past the limit and two million levels both get the same depth refusal, whose text
  // names 512, so this check holds only while kMaxJsonDepth is 512.
  for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{2'000'000}}) {
    const auto past = parse_outside_json(nested(depth));
    ASSERT_FALSE(past.has_value()) << depth;
    EXPECT_EQ(past.error(), "JSON nested deeper than 512 levels");
  }
}

TEST(JsonLimits, every_parser_failure_is_an_error_not_an_exception) {
  // Each text fails in a different way: empty, truncated, a trailing comma, a number too large for
  // a double in either sign, trailing text, and a lone high surrogate escape. Each must come back
  // as a non-empty error instead of a throw.
  for (const char* text : {"", "{", "[1,]", "1e400", "-1e400", "{} x", "\"\\ud800\""}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_outside_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_FALSE(parsed.error().empty());
  }
}

}  // namespace
}  // namespace orlavie::shell
