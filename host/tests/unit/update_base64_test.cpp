// The strict base64 reader of keys and signatures: every error form, and the canonical texts
// that it accepts.
#include "updater/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace orlavie::updater {
namespace {

// Error texts give the refused byte as a decimal value with its zero-based offset; the blank in
// "TW Fu" is 32 at offset 2. A '=' is accepted only in the last places of the last quantum, and
// elsewhere the first '=' is blamed, as in "TQ==TWFu" at offset 2. Length 1 mod 4 is a length
// error, while 2 or 3 mod 4 is a padding error.
TEST(Base64, decodes_canonical_text_and_refuses_every_other_spelling) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> decoded;
    const char* error;
  } cases[] = {
      {"empty", "", std::string(), nullptr},
      {"one quantum", "TWFu", std::string("Man"), nullptr},
      {"two padding characters", "TWE=", std::string("Ma"), nullptr},
      {"one byte with two padding", "TQ==", std::string("M"), nullptr},
      {"binary bytes", "AP8Q7w==", std::string("\x00\xff\x10\xef", 4), nullptr},

      {"a line break", "TWFu\nTWFu", std::nullopt, "Invalid symbol 10, offset 4."},
      {"a blank", "TW Fu", std::nullopt, "Invalid symbol 32, offset 2."},
      {"the URL-safe alphabet", "TW-_", std::nullopt, "Invalid symbol 45, offset 2."},
      {"a byte above ASCII", "TWF\xC3\xA9", std::nullopt, "Invalid symbol 195, offset 3."},
      {"a NUL byte", std::string("TW\0u", 4), std::nullopt, "Invalid symbol 0, offset 2."},
      {"padding first in a quantum", "TWFu=AAA", std::nullopt, "Invalid symbol 61, offset 4."},
      {"padding second in a quantum", "T===", std::nullopt, "Invalid symbol 61, offset 1."},
      {"data after padding", "TQ==TWFu", std::nullopt, "Invalid symbol 61, offset 2."},
      {"data after one padding character", "TWE=T", std::nullopt, "Invalid symbol 61, offset 3."},
      {"one padding character too many", "TQ===", std::nullopt, "Invalid symbol 61, offset 4."},
      {"a lone symbol at the end", "TWFuT", std::nullopt, "Invalid input length: 5"},
      {"a lone symbol", "T", std::nullopt, "Invalid input length: 1"},
      {"two symbols without padding", "TQ", std::nullopt, "Invalid padding"},
      {"three symbols without padding", "TWE", std::nullopt, "Invalid padding"},
      {"one padding character where two belong", "TQ=", std::nullopt, "Invalid padding"},
      {"a second spelling of one byte", "TR==", std::nullopt, "Invalid last symbol 82, offset 1."},
      {"a second spelling of two bytes", "TWF=", std::nullopt, "Invalid last symbol 70, offset 2."},
      // The first failure in reading order wins: the symbol error comes before the length.
      {"a bad symbol and a bad length", "TW*uT", std::nullopt, "Invalid symbol 42, offset 2."},
  };
  // A last symbol whose unused low bits are not zero is refused, as with "TR==" and "TWF=", so
  // each byte string has one accepted spelling.
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded.has_value()) << c.name;
      EXPECT_EQ(decoded.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
      // c.decoded is set in every case without an error, so value_or only satisfies the type.
      EXPECT_EQ(*decoded, c.decoded.value_or("")) << c.name;
    }
  }
}

TEST(Base64, every_byte_value_survives_at_every_position_of_a_quantum) {
  // Prefixing 0, 1 or 2 'x' bytes moves the 256 values through the three places of a quantum. The
  // lengths 256, 257 and 258 also leave 1, 2 and 3 bytes in the last quantum, which gives "==",
  // "=" and no padding.
  for (int shift = 0; shift < 3; ++shift) {
    std::string bytes(static_cast<std::size_t>(shift), 'x');
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    // Encoded with a straightforward reference encoder.
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      // n is 3 except in the last group, where 1 or 2 bytes may be left.
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < 3; ++k) {
        // Packs the group into the low 24 bits, with missing bytes as zero.
        v = (v << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
      }
      for (std::size_t k = 0; k < 4; ++k) {
        // n bytes need n + 1 symbols, taken six bits at a time from the top (shifts 18, 12, 6, 0),
        // and the rest is '='. For n = 1 that is two symbols followed by "==".
        text.push_back(k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=');
      }
    }
    const auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace orlavie::updater
