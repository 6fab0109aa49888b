/*
 * Checks the version reader, the total order on versions and the update decision built on that
 * order, through parse_semver, compare, is_update and parse_announced_version. The helper v turns
 * literal text into a SemVer and records a failure when the text is refused, so the ordering and
 * update tests can rely on well-formed input. Accepted texts must print back unchanged, and build
 * metadata takes part in the order. Announced versions may carry leading lower-case v's that plain
 * parsing refuses.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace orlavie::updater {
namespace {

// Parses text that the calling test expects to be valid. On refusal the EXPECT records a failure
// with the reader's message and a default SemVer comes back, so the test goes on and reports later
// mismatches too.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

TEST(SemVer, reads_complete_versions_and_refuses_everything_else) {
  struct Case {
    const char* text;
    bool valid;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value, so one more in a component is
  // refused. Leading zeros are refused in numeric components and numeric pre-release identifiers,
  // but kept in build metadata ("1.0.0+001").
  const Case cases[] = {
      {"0.10.2", true},
      {"1.0.0-alpha.1+build.7", true},
      {"1.0.0+001", true},
      {"1.0.0-x-y.z--", true},
      {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"v1.0.0", false},
      {"1.0.0+a+b", false},
      {"1.0.0-é", false},
      {"", false},
      {"1.-1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_semver(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid);
    if (parsed) {
      // Every accepted text must print back exactly as written, so the reader loses nothing of its
      // input, leading zeros in build metadata included.
      EXPECT_EQ(parsed->to_string(), c.text);
    }
  }
}

// Build metadata ranks above the bare version ("0.10.2" < "0.10.2+0"). Numeric identifiers rank
// below alphanumeric ones ("+10" < "+a"). When the shared identifiers are equal, the longer list
// wins ("+1" < "+1.0").
TEST(SemVer, orders_pre_release_then_build_metadata) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {
      "0.9.9",          "0.10.2-0",          "0.10.2-1",    "0.10.2-10",   "0.10.2-alpha",
      "0.10.2-alpha.1", "0.10.2-alpha.beta", "0.10.2-beta", "0.10.2-rc.1", "0.10.2",
      "0.10.2+0",       "0.10.2+1",          "0.10.2+1.0",  "0.10.2+2",    "0.10.2+10",
      "0.10.2+a",       "0.10.3-beta",       "0.10.3",      "0.11.0",      "1.0.0",
  };
  // Checks only neighbouring pairs, each both ways and against itself; i + 1 < size stops at the
  // last pair, so 20 versions give 19 pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_EQ(compare(v(ascending[i]), v(ascending[i + 1])), std::strong_ordering::less);
    EXPECT_EQ(compare(v(ascending[i + 1]), v(ascending[i])), std::strong_ordering::greater);
    EXPECT_EQ(compare(v(ascending[i]), v(ascending[i])), std::strong_ordering::equal);
  }
  // Numbers of any length compare as numbers; equal values in other spellings are still told
  // apart, so that only identical versions are equal.
  EXPECT_EQ(compare(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000")),
            std::strong_ordering::less);
  // "01" and "1" are the same number, but the texts differ, so compare still orders them,
  // zero-padded first, and keeps equal for identical versions only.
  EXPECT_EQ(compare(v("1.0.0+01"), v("1.0.0+1")), std::strong_ordering::less);
}

TEST(SemVer, an_update_ranks_above_the_running_version_unless_downgrades_are_allowed) {
  struct Case {
    const char* announced;
    bool update;
    bool update_with_downgrades;
  };
  // Without downgrades, only strictly higher versions count. With downgrades, any version other
  // than the running one counts, lower ones included. The running version itself is never an
  // update either way.
  const Case cases[] = {
      {"0.10.2", false, false}, {"0.10.2-rc.1", false, true}, {"0.9.9", false, true},
      {"0.10.2+1", true, true}, {"0.10.3-beta", true, true},  {"0.10.3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    EXPECT_EQ(is_update(v("0.10.2"), v(c.announced)), c.update);
    EXPECT_EQ(is_update(v("0.10.2"), v(c.announced), true), c.update_with_downgrades);
  }
  // "+2" ranks above a running "+1", so this counts in either mode.
  EXPECT_TRUE(is_update(v("0.10.2+1"), v("0.10.2+2"), true));
  // The bare version ranks below its own build "+1", so going back to it is a downgrade and is
  // refused by default.
  EXPECT_FALSE(is_update(v("0.10.2+1"), v("0.10.2"), false));
}

// Only lower-case v's are stripped, any number of them, and what remains must be a complete
// version.
TEST(SemVer, announced_versions_drop_any_number_of_leading_lower_case_v) {
  const std::pair<const char*, const char*> read[] = {
      {"v0.10.3", "0.10.3"}, {"vv1.2.3", "1.2.3"}, {"0.10.3+b", "0.10.3+b"}};
  for (const auto& [text, canonical] : read) {
    SCOPED_TRACE(text);
    const auto version = parse_announced_version(text);
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->to_string(), canonical);
  }
  // An upper-case V, a lone v, a blank after the v, an empty text or a trailing v all leave text
  // that the plain reader refuses.
  for (const char* text : {"V1.2.3", "v", "", "v 1.2.3", "1.2.3v"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_announced_version(text).has_value());
  }
}

}  // namespace
}  // namespace orlavie::updater
