/*
 * Decodes base64 in two passes. The first checks every byte, where the padding sits and how much
 * there is. The second packs the six-bit symbol values into bytes.
 */
#include "updater/base64.hpp"

#include <array>
#include <cstdint>

namespace orlavie::updater {
namespace {

constexpr std::int8_t kNotInAlphabet = -1;

// Built at compile time: each alphabet byte maps to its six-bit value, and every other byte maps
// to -1.
constexpr std::array<std::int8_t, 256> kSymbolValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kNotInAlphabet);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

std::string symbol_error(std::string_view what, unsigned char byte, std::size_t offset) {
  return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) +
         ".";
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '=') {
      // A '=' in place 0 or 1 of a quantum would leave fewer than eight data bits.
      if (i % 4 < 2) return std::unexpected(symbol_error("Invalid symbol", byte, i));
      if (padding++ == 0) first_padding = i;
      continue;
    }
    if (kSymbolValues[byte] == kNotInAlphabet) {
      return std::unexpected(symbol_error("Invalid symbol", byte, i));
    }
    if (padding > 0) return std::unexpected(symbol_error("Invalid symbol", '=', first_padding));
    ++symbols;
  }
  // A lone symbol holds six bits, too few for a byte.
  if (symbols % 4 == 1)
    return std::unexpected("Invalid input length: " + std::to_string(text.size()));
  // 6 symbols need 2 padding bytes, 7 need 1, and 8 need 0.
  if (padding != (4 - symbols % 4) % 4) return std::unexpected("Invalid padding");

  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  // After the first pass every '=' follows all the symbols, so the first `symbols` bytes of the
  // text are the data.
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) |
           static_cast<std::uint32_t>(kSymbolValues[static_cast<unsigned char>(text[i])]);
    bit_count += 6;
    // Only the low bit_count bits are still unread, so high bits shifted out of the 32-bit value
    // are never needed. For example, two symbols give 12 bits: one byte, with 4 bits left over.
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  // Two or four bits are left over after a short last quantum; a canonical encoder sets them to
  // zero, so any other value is a second spelling of the same bytes.
  if (bit_count > 0 && (bits & ((1U << bit_count) - 1)) != 0) {
    const std::size_t last = symbols - 1;
    return std::unexpected(
        symbol_error("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
  }
  return out;
}

}  // namespace orlavie::updater
