/*
 * Encodes bytes as Z85 text and makes random invoke keys from it.
 */
#include "shell/z85.hpp"

#include <array>

#include "platform/platform.hpp"

namespace orlavie::shell {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  // Bytes after the last whole group of four are not encoded.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    std::array<char, 5> digits{};
    // Digits come out least significant first and are stored from the right.
    for (int d = 4; d >= 0; --d) {
      digits[static_cast<std::size_t>(d)] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(digits.data(), digits.size());
  }
  return out;
}

// Sixteen bytes encode to twenty characters.
std::string draw_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  platform::fill_random(bytes);
  return z85_encode(bytes);
}

}  // namespace orlavie::shell
