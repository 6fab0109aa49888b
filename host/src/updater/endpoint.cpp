/*
 * Builds an update address from an endpoint template. encode_version percent-escapes the version
 * text, and fill_endpoint runs replace_all once per placeholder, with each pass working over the
 * whole result of the one before it.
 */
#include "updater/endpoint.hpp"

#include <array>
#include <utility>

namespace orlavie::updater {
namespace {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // The search resumes in the input after each match, so inserted text is never searched again:
  // replacing "{{x}}" with "1" in "a{{x}}b{{x}}" gives "a1b1".
  for (auto at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

std::string encode_version(std::string_view version) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : version) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c >= 0x7F || c == '+') {
      out += '%';
      // The high nibble comes first, then the low one: "+" is 0x2B, which gives "%2B".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string fill_endpoint(std::string_view endpoint, const EndpointValues& values) {
  const std::array<std::pair<std::string_view, std::string_view>, 8> steps{{
      {"%7B%7Bcurrent_version%7D%7D", values.current_version},
      {"%7B%7Btarget%7D%7D", values.target},
      {"%7B%7Barch%7D%7D", values.arch},
      {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
      {"{{current_version}}", values.current_version},
      {"{{target}}", values.target},
      {"{{arch}}", values.arch},
      {"{{bundle_type}}", values.bundle_type},
  }};
  std::string text(endpoint);
  for (const auto& [placeholder, value] : steps) text = replace_all(text, placeholder, value);
  return text;
}

}  // namespace orlavie::updater
