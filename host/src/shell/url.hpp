#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orlavie::shell {

// An absolute URL split into the parts the host decides on. Scheme and host are lower-cased;
// nothing else is normalised.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // from the first "/" after the authority, query and fragment excluded
  std::string query;
  std::string fragment;

  std::string origin() const;  // scheme "://" host [":" port]

  // The whole URL in normal form: origin, path, "?" query and "#" fragment when present, with
  // the bytes a URL cannot carry as they are (controls, blanks, quotes, angle brackets, bytes from
  // 0x7F up; in the path also "{", "}" and "`") percent-encoded. Existing "%" escapes are kept.
  std::string serialize() const;
};

// Strict parser for "scheme://host[:port][/path][?query][#fragment]". Refuses what it cannot
// read instead of guessing: no scheme, an empty host where one is needed, a bad port.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace orlavie::shell
