#pragma once
#include <string>
#include <string_view>

namespace orlavie::updater {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD, so that any text
// built from outside bytes can be handed on as JSON.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orlavie::updater
