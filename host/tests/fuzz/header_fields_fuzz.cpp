// Header fields, for any text: the page's request headers for the update check and the download,
// and the download's "Content-Length". The input as a whole, and each of its lines, is checked as
// a field name, a field value and a content length against a plain reading of each rule; the
// lines, split at their first ":" into name and value, are the page's header pairs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/download_events.hpp"
#include "updater/http_fields.hpp"

namespace orlavie::fuzz {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxPairs = 16;

bool is_token_char(unsigned char c) {
  const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  const bool digit = c >= '0' && c <= '9';
  return letter || digit || std::string_view("!#$%&'*+-.^_`|~").contains(static_cast<char>(c));
}

bool reference_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// Visible ASCII, blank and TAB, and every byte from 0x80 up.
bool reference_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '\t' || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
  });
}

// Printable ASCII or TAB throughout, one optional "+", then decimal digits whose value fits in
// 64 bits.
std::optional<std::uint64_t> reference_length(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  unsigned __int128 length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<unsigned>(c - '0');
    if (length > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_text(std::string_view text) {
  require(updater::is_valid_field_name(text) == reference_name(text),
          "a field name is one or more token characters");
  require(updater::is_valid_field_value(text) == reference_value(text),
          "a field value holds no control character");
  require(updater::parse_content_length(text) == reference_length(text),
          "a content length is a plain unsigned decimal number of 64 bits");
}

// The headers the pairs must give: the first bad pair's fault, else each name once, in lower
// case, where it first appeared, with the value of its last pair.
void check_headers(const Pairs& pairs) {
  const auto headers = updater::request_headers(pairs);
  shell::Headers expected;
  for (const auto& [name, value] : pairs) {
    if (!reference_name(name) || !reference_value(value)) {
      require(!headers.has_value() &&
                  headers.error() == (reference_name(name) ? updater::kInvalidHeaderValue
                                                           : updater::kInvalidHeaderName),
              "the first bad pair names its fault");
      return;
    }
    const std::string key = lower(name);
    const auto same = std::ranges::find_if(expected, [&](const auto& h) { return h.first == key; });
    if (same == expected.end()) {
      expected.emplace_back(key, value);
    } else {
      same->second = value;
    }
  }
  require(headers.has_value() && *headers == expected,
          "headers are the pairs' names in lower case, once each, with their last value");
  for (const auto& [name, value] : expected) {
    const std::string* found = updater::find_header(*headers, name);
    require(found != nullptr && *found == value, "a header is found by its lower-case name");
  }
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  const auto text = as_text(data, size);
  check_text(text);
  InputLines lines(text);
  Pairs pairs;
  while (!lines.empty() && pairs.size() < kMaxPairs) {
    const std::string_view line = lines.line();
    check_text(line);
    const auto colon = line.find(':');
    pairs.emplace_back(line.substr(0, colon), colon == std::string_view::npos
                                                  ? std::string_view{}
                                                  : line.substr(colon + 1));
  }
  check_headers(pairs);
  return 0;
}
