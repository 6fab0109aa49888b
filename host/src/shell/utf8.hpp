#pragma once
// UTF-8 checks for text that came from outside the host and is handed on as JSON or as a page.

#include <string>
#include <string_view>

namespace orlavie::shell {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD (the WHATWG
// decoder's rule), so the text handed on is always valid UTF-8. Valid text, the usual case, is
// handed back unchanged without a copy.
std::string utf8_lossy(std::string bytes);

}  // namespace orlavie::shell
