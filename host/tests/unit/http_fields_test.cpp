/*
 * Checks header validation and assembly: is_valid_field_name accepts only token characters,
 * is_valid_field_value rejects control characters, and request_headers runs both over a list of
 * pairs, lower-cases the names and reports the first fault.
 */
#include "updater/http_fields.hpp"

#include <gtest/gtest.h>

namespace orlavie::updater {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HttpFields, names_are_tokens_and_values_hold_no_control_character) {
  for (const char* name : {"accept", "X-Custom_1", "a!#$%&'*+-.^_`|~z", "0"}) {
    EXPECT_TRUE(is_valid_field_name(name)) << name;
  }
  // Space, separators such as ':', '(', '/' and '"', control characters, the empty name and
  // non-ASCII bytes each fail.
  for (const char* name : {"", "x header", "x:y", "x\ty", "x\r\n", "(x)", "x/y", "é", "x\"y"}) {
    EXPECT_FALSE(is_valid_field_name(name)) << name;
  }
  for (const std::string& value :
       {std::string(""), std::string("text/plain; q=0.5"), std::string("a\tb"),
        std::string(" lead"), std::string("caf\xC3\xA9"), std::string("\x80\xFF")}) {
    EXPECT_TRUE(is_valid_field_value(value)) << value;
  }
  for (const std::string& value :
       {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
        std::string("\x7F"), std::string("\x1B")}) {
    EXPECT_FALSE(is_valid_field_value(value));
  }
}

TEST(HttpFields, pairs_become_lower_case_headers_and_a_later_name_replaces_an_earlier_one) {
  const auto headers = request_headers(
      {{"ACCEPT", "text/plain"}, {"X-One", "1"}, {"accept", "text/html"}, {"x-two", ""}});
  ASSERT_TRUE(headers.has_value());
  const shell::Headers expected{{"accept", "text/html"}, {"x-one", "1"}, {"x-two", ""}};
  EXPECT_EQ(*headers, expected);
  ASSERT_NE(find_header(*headers, "x-one"), nullptr);
  EXPECT_EQ(*find_header(*headers, "x-one"), "1");
  // find_header compares against the lower-cased stored names exactly, so "X-One" finds nothing.
  EXPECT_EQ(find_header(*headers, "X-One"), nullptr);
}

// Pairs are checked in order and the first faulty pair decides; within one pair a bad name is
// reported before its value, as the fourth and fifth cases show.
TEST(HttpFields, the_first_bad_pair_names_its_fault) {
  const std::pair<Pairs, const char*> cases[] = {
      {{{"x header", "1"}}, kInvalidHeaderName},
      {{{"", "1"}}, kInvalidHeaderName},
      {{{"x-ok", "a\nb"}}, kInvalidHeaderValue},
      {{{"x-ok", "1"}, {"bad name", "a\nb"}}, kInvalidHeaderName},
      {{{"x-ok", "a\rb"}, {"bad name", "1"}}, kInvalidHeaderValue},
  };
  for (const auto& [pairs, text] : cases) {
    const auto headers = request_headers(pairs);
    ASSERT_FALSE(headers.has_value());
    EXPECT_EQ(headers.error(), text);
  }
}

}  // namespace
}  // namespace orlavie::updater
