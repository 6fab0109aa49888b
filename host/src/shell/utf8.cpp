#include "shell/utf8.hpp"

namespace orlavie::shell {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it is ill-formed;
// `maximal` receives the length of its maximal ill-formed prefix, which one U+FFFD replaces.
std::size_t sequence_length(std::string_view bytes, std::size_t& maximal) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  std::size_t i = 1;
  for (; i <= continuation && i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < low || c > high) break;
    low = 0x80;
    high = 0xBF;
  }
  maximal = i;
  return i == continuation + 1 ? i : 0;
}

// Where the first ill-formed UTF-8 sequence of `bytes` starts; npos when there is none.
std::size_t first_invalid(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t maximal = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(bytes.substr(i), maximal);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid(bytes) == std::string_view::npos;
}

std::string utf8_lossy(std::string bytes) {
  std::size_t i = first_invalid(bytes);
  if (i == std::string_view::npos) return bytes;
  std::string out(bytes, 0, i);
  const std::string_view rest(bytes);
  std::size_t maximal = 0;
  while (i < rest.size()) {
    const std::size_t length = sequence_length(rest.substr(i), maximal);
    if (length == 0) {
      out += kReplacementCharacter;
      i += maximal;
    } else {
      out.append(rest, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace orlavie::shell
