#pragma once
// The rules for the request headers a page may add to the updater's requests.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/invoke.hpp"

namespace orlavie::updater {

inline constexpr const char* kInvalidHeaderName = "invalid HTTP header name";
inline constexpr const char* kInvalidHeaderValue = "failed to parse header value";

// A field name is a token: one or more of the letters, digits and "!#$%&'*+-.^_`|~".
bool is_valid_field_name(std::string_view name);

// A field value holds visible ASCII, blanks, tabs and bytes from 0x80 up; no other control
// character, so no line break can end it early.
bool is_valid_field_value(std::string_view value);

// Checks the pairs in order and gives them as request headers: names in lower case; a later pair
// whose name equals an earlier one's, without regard to case, replaces its value in place. The
// first bad pair gives kInvalidHeaderName or kInvalidHeaderValue.
std::expected<shell::Headers, std::string> request_headers(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// The value of the header named `lower_case_name` in headers made by request_headers.
const std::string* find_header(const shell::Headers& headers, std::string_view lower_case_name);

}  // namespace orlavie::updater
