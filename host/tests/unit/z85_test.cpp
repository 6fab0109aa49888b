/*
 * Checks z85_encode on fixed inputs, and that draw_invoke_key gives twenty-character keys taken
 * from kZ85Alphabet that differ from draw to draw.
 */
#include "shell/z85.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace orlavie::shell {
namespace {

TEST(Z85, encodes_the_published_example) {
  const std::array<std::uint8_t, 8> bytes{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(bytes), "HelloWorld");
}

// Each group of four bytes becomes five digits, and a zero group maps to the alphabet's first
// character five times.
TEST(Z85, sixteen_zero_bytes_give_twenty_zero_digits) {
  const std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(z85_encode(zeros), std::string(20, '0'));
}

TEST(Z85, all_ones_use_the_last_digits_of_the_alphabet) {
  const std::array<std::uint8_t, 4> ones{0xFF, 0xFF, 0xFF, 0xFF};
  // 2^32 - 1 = 82·85^4 + 23·85^3 + 54·85^2 + 12·85 + 0.
  EXPECT_EQ(z85_encode(ones), "%nSc0");
}

TEST(InvokeKey, every_draw_is_twenty_alphabet_characters_and_fresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string key = draw_invoke_key();
    ASSERT_EQ(key.size(), 20U);
    for (const char c : key) ASSERT_NE(kZ85Alphabet.find(c), std::string_view::npos) << key;
    // No quote, apostrophe or backslash can appear, so the key embeds anywhere unescaped.
    ASSERT_EQ(key.find_first_of("\"'\\"), std::string::npos);
    seen.insert(key);
  }
  // Any repeated key among the 200 draws would leave the set with fewer than 200 entries.
  EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace orlavie::shell
