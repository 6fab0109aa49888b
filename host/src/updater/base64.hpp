#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace orlavie::updater {

// Decodes standard base64 (the RFC 4648 alphabet) strictly: the "=" padding must be present and
// canonical, nothing else may appear (no line breaks, no blanks), and the bits that the last
// symbol carries beyond the data must be zero. The errors, first failure in reading order:
//   "Invalid symbol {byte}, offset {i}."       a byte outside the alphabet, a "=" in the first two
//                                               places of a quantum, or padding followed by data
//                                               (reported at the first "=")
//   "Invalid input length: {length}"            one symbol alone in the last quantum
//   "Invalid padding"                           the padding that the last quantum needs is missing
//   "Invalid last symbol {byte}, offset {i}."   the last symbol has non-zero unused bits
// The empty text decodes to no bytes.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace orlavie::updater
