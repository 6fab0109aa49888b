// The update check's address, for any endpoint and values: the endpoint read as a URL and written
// in its normal form, the version encoded, the placeholders filled, and the result read again, as
// the check does. The normal form reads back to the same URL and is its own normal form; the
// encoded version holds only what an address carries and decodes back; filling replaces what a
// plain reading of the rule replaces.
//
// Input: the endpoint, then one line each for the version, the target, the architecture and the
// installer kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "shell/url.hpp"
#include "updater/endpoint.hpp"
#include "updater/semver.hpp"

namespace orlavie::fuzz {
namespace {

bool is_encoded(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == '+';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses the version's encoding, for a version that held no "%" of its own.
std::string decode_version(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
        hex_value(encoded[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

void check_version(std::string_view version) {
  const std::string encoded = updater::encode_version(version);
  for (const char c : encoded) {
    require(!is_encoded(static_cast<unsigned char>(c)),
            "an encoded version holds no control, no \"+\" and nothing from 0x7F up");
  }
  if (version.find('%') == std::string_view::npos) {
    require(decode_version(encoded) == version, "an encoded version decodes back");
  }
}

// The rule read plainly: each placeholder in turn, every occurrence in the text as it stands
// after the previous placeholders, left to right, never looking into what it has just put in.
std::string reference_fill(std::string text, const updater::EndpointValues& values) {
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
  for (const auto& [placeholder, value] : steps) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
      text.replace(at, placeholder.size(), value);
      at += value.size();
    }
  }
  return text;
}

// A URL read from a normal form: its normal form reads back to the same URL.
void check_normal_form(const shell::Url& url) {
  const std::string written = url.serialize();
  const auto again = shell::parse_url(written);
  require(again.has_value(), "a URL's normal form reads again");
  require(again->scheme == url.scheme && again->host == url.host && again->port == url.port,
          "a URL's normal form keeps its origin");
  require(again->serialize() == written, "a normal form is its own normal form");
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  InputLines lines(as_text(data, size));
  const std::string_view endpoint_text = lines.line();
  const std::string_view version = lines.line();
  const std::string_view target = lines.line();
  const std::string_view arch = lines.line();
  const std::string_view bundle_type = lines.line();

  check_version(version);
  // The check fills in the running version's canonical text.
  const auto semver = updater::parse_semver(version);
  const std::string encoded =
      updater::encode_version(semver ? semver->to_string() : std::string(version));
  const updater::EndpointValues values{encoded, target, arch, bundle_type};

  const std::string filled_text = updater::fill_endpoint(endpoint_text, values);
  require(filled_text == reference_fill(std::string(endpoint_text), values),
          "every placeholder is filled in its turn, and nothing it brings in by the same turn");

  const auto endpoint = shell::parse_url(endpoint_text);
  if (!endpoint) return 0;
  check_normal_form(*endpoint);
  const auto filled = shell::parse_url(updater::fill_endpoint(endpoint->serialize(), values));
  if (filled) check_normal_form(*filled);
  return 0;
}
