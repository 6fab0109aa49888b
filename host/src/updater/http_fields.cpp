/*
 * Checks the header names and values that a page supplies, and turns a list of name/value pairs
 * into request headers with lower-case names and no duplicates. request_headers runs both
 * validators on each pair, lowers the name and merges repeats. find_header compares names byte for
 * byte, so it finds a header only when the caller passes a lower-case name.
 */
#include "updater/http_fields.hpp"

#include <algorithm>

namespace orlavie::updater {
namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Besides letters and digits, a token may hold only these punctuation marks, so a space, a ':'
  // or any byte from 0x80 up is rejected.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char c) {
    // Only ASCII A-Z change. Bytes from 0x80 up pass through unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

bool is_valid_field_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_valid_field_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::expected<shell::Headers, std::string> request_headers(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  shell::Headers out;
  for (const auto& [name, value] : pairs) {
    if (!is_valid_field_name(name)) return std::unexpected(std::string(kInvalidHeaderName));
    if (!is_valid_field_value(value)) return std::unexpected(std::string(kInvalidHeaderValue));
    auto key = lower(name);
    // A repeated name keeps the position of its first occurrence: ("Accept","a") and then
    // ("ACCEPT","b") give one header "accept" with the value "b" in the first slot.
    const auto same = std::ranges::find(out, key, &std::pair<std::string, std::string>::first);
    if (same != out.end()) {
      same->second = value;
    } else {
      out.emplace_back(std::move(key), value);
    }
  }
  return out;
}

const std::string* find_header(const shell::Headers& headers, std::string_view lower_case_name) {
  const auto it =
      std::ranges::find(headers, lower_case_name, &std::pair<std::string, std::string>::first);
  return it == headers.end() ? nullptr : &it->second;
}

}  // namespace orlavie::updater
