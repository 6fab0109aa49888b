// Reading outside JSON: every refusal comes back as the reader's reason, never as an exception.

#include "shell/json_limits.hpp"

#include <expected>
#include <string>

#include <gtest/gtest.h>

namespace orlavie::shell {
namespace {

TEST(OutsideJson, numbers_beyond_a_double_are_refused_with_a_reason) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: read
  };
  // The fuzz target found that the parser refuses these with out_of_range, not parse_error.
  const Case cases[] = {
      {"1e400", "number overflow"},
      {"[0, -1e400]", "number overflow"},
      {R"({"rid": 1e999})", "number overflow"},
      {"[0, -0, 1e400, -1e400, 9007199254740993, 18446744073709551615, 18446744073709551616, "
       "-9223372036854775809, 1.5e-400, 0.1]",
       "number overflow"},
      {"1e308", nullptr},
      {"1.5e-400", nullptr},
      {"18446744073709551616", nullptr},
      {R"({"rid": )", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<nlohmann::json, std::string> value;
    ASSERT_NO_THROW(value = parse_outside_json(c.text));
    if (c.reason == nullptr) {
      EXPECT_TRUE(value.has_value()) << value.error();
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_NE(value.error().find(c.reason), std::string::npos) << value.error();
    }
  }
}

}  // namespace
}  // namespace orlavie::shell
