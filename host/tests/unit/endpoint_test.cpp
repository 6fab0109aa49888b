/*
 * Checks how update endpoint templates become addresses: encode_version percent-encodes the
 * version, shell::parse_url and serialize normalise the template, and fill_endpoint replaces
 * placeholders in that serialized text. The helper below runs the same parse, serialize and fill
 * path, so each expectation is about serialized text, where path braces already read %7B and %7D.
 */
#include "updater/endpoint.hpp"

#include <gtest/gtest.h>

#include "shell/url.hpp"

namespace orlavie::updater {
namespace {

std::string filled(const char* endpoint, const EndpointValues& values) {
  auto url = shell::parse_url(endpoint);
  EXPECT_TRUE(url.has_value()) << endpoint;
  // value_or gives an empty Url when parsing fails, so the EXPECT above reports the bad template
  // and the case still yields a string to compare instead of throwing.
  return fill_endpoint(url.value_or(shell::Url{}).serialize(), values);
}

TEST(Endpoint, the_shipped_template_fills_to_this_platforms_address) {
  const auto version = encode_version("0.10.2");
  // The values are version, target, arch and bundle type in that order; "nsis" has no placeholder
  // in this template and leaves no trace.
  EXPECT_EQ(
      filled(
          "https://api.orlavie.com/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}",
          {version, "linux", "x86_64", "nsis"}),
      "https://api.orlavie.com/api/v1/updates/desktop/linux/x86_64/0.10.2");
}

TEST(Endpoint, the_version_is_percent_encoded_and_nothing_else_is) {
  // Only the version is encoded: '+', control bytes, DEL and bytes from 0x80 up become %XX, while
  // space, '/', '?', '#' and '%' pass through.
  const std::pair<std::string, std::string> cases[] = {
      {"1.0.0+7", "1.0.0%2B7"},
      {"1.0.0-rc.1+b.2", "1.0.0-rc.1%2Bb.2"},
      {std::string("a\x01\x1F\x7F\x80\xFF b/?#%", 12), "a%01%1F%7F%80%FF b/?#%"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_version(text), encoded);
}

TEST(Endpoint, placeholders_fill_in_order_in_path_and_query) {
  struct Case {
    const char* endpoint;
    EndpointValues values;
    const char* expected;
  };
  const Case cases[] = {
      // Every occurrence, in the path (encoded braces) and in the query (plain braces).
      {"https://h/{{target}}/{{target}}?t={{target}}&k={{bundle_type}}",
       {"1.0.0", "linux", "x86_64", "nsis"},
       "https://h/linux/linux?t=linux&k=nsis"},
      // Values go in unencoded; a placeholder a value brings in is filled only by a later step.
      {"https://h/{{target}}/{{arch}}",
       {"1.0.0", "{{arch}}", "x86_64", "nsis"},
       "https://h/x86_64/x86_64"},
      {"https://h/{{target}}?q={{arch}}",
       {"1.0.0", "%7B%7Bcurrent_version%7D%7D", "a", "k"},
       "https://h/%7B%7Bcurrent_version%7D%7D?q=a"},
      {"https://h/{{arch}}", {"1.0.0", "x", "{{target}}", "k"}, "https://h/x"},
      {"https://h/x?k={{bundle_type}}", {"1", "t", "a", "{{target}}"}, "https://h/x?k={{target}}"},
      {"https://h/{{bundle_type}}?{{target}}", {"1", "t", "a", "{{target}}"}, "https://h/t?t"},
      // Text that only looks like a placeholder stays.
      {"https://h/{target}/{{ target }}/%7b%7btarget%7d%7d",
       {"1", "t", "a", "k"},
       "https://h/%7Btarget%7D/%7B%7B%20target%20%7D%7D/%7b%7btarget%7d%7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(filled(c.endpoint, c.values), c.expected);
  }
}

// Scheme and host are lower-cased and an empty path gets "/"; the path encodes space, braces,
// backtick, quotes, angle brackets, control and non-ASCII bytes, while the query keeps braces but
// encodes space and apostrophe, and an existing %7B stays.
TEST(Endpoint, urls_serialise_with_what_they_cannot_carry_encoded) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTPS://H.example:8443/a b/{x}/`?q={y} 'z'#f `g`",
       "https://h.example:8443/a%20b/%7Bx%7D/%60?q={y}%20%27z%27#f%20%60g%60"},
      {"https://h", "https://h/"},
      {"https://h/%7B%20/\xC3\xA9", "https://h/%7B%20/%C3%A9"},
      {"https://h/\"<>\x01", "https://h/%22%3C%3E%01"},
  };
  for (const auto& [text, serialised] : cases) {
    SCOPED_TRACE(text);
    const auto url = shell::parse_url(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialize(), serialised);
  }
}

}  // namespace
}  // namespace orlavie::updater
