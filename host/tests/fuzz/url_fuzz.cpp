// The URL reader, for any text: whatever it accepts must write back to a URL that it reads into
// the same parts.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "shell/url.hpp"

namespace orlavie::fuzz {
namespace {

// Only the ASCII letters A to Z count as upper case; any other byte passes.
bool is_lower(const std::string& text) {
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// Rebuilds the text from the parts: origin, then path, then "?" and "#" only when query or
// fragment is not empty.
std::string written(const shell::Url& url) {
  std::string out = url.origin() + url.path;
  if (!url.query.empty()) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  const auto url = orlavie::shell::parse_url(as_text(data, size));
  // Refused text is not checked further here.
  if (!url) return 0;
  require(!url->scheme.empty() && is_lower(url->scheme), "the scheme is lower case");
  require(!url->host.empty() && is_lower(url->host), "the host is lower case and not empty");
  require(url->path.starts_with('/'), "the path begins with \"/\"");

  const auto again = orlavie::shell::parse_url(written(*url));
  require(again.has_value(), "a URL read is read again once written");
  // The parts are compared one by one, not the texts, so differences the reader itself evens out
  // do not count.
  require(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
              again->path == url->path && again->query == url->query &&
              again->fragment == url->fragment,
          "a URL written and read again has the same parts");
  return 0;
}
