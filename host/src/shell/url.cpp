/*
 * Splits an absolute URL with an authority into scheme, host, port, path, query and fragment, and
 * writes those parts back with percent-encoding. Parsing peels off the fragment, then the query,
 * then the path, and what remains is the authority. Scheme and host are lower-cased. Serializing
 * rebuilds the origin and appends each part, encoded with that part's own byte set.
 */
#include "shell/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orlavie::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
  return std::ranges::all_of(s, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
}

enum class Part { Path, Query, Fragment };

bool needs_encoding(unsigned char c, Part part) {
  // '%' is never encoded, so escapes already in the text pass through. In the path, '#' and '?'
  // are encoded so they cannot start a fragment or query when the URL is read again.
  if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case Part::Path:
      return c == '{' || c == '}' || c == '`' || c == '#' || c == '?';
    case Part::Query:
      return c == '\'' || c == '#';
    case Part::Fragment:
      return c == '`';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, part)) {
      out += '%';
      // The high nibble comes first, then the low one; for example a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string Url::serialize() const {
  std::string out = origin();
  append_encoded(out, path, Part::Path);
  if (!query.empty()) {
    out += '?';
    append_encoded(out, query, Part::Query);
  }
  if (!fragment.empty()) {
    out += '#';
    append_encoded(out, fragment, Part::Fragment);
  }
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  // The scheme is everything before the first ':' and must start with a letter; "1x:..." and text
  // without any ':' both fail here.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) {
    return std::unexpected("relative URL without a base");
  }
  Url url;
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::unexpected("URL without an authority");
  rest.remove_prefix(2);

  // The fragment is cut first, so a '?' after '#' stays in the fragment.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));

  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("URL with credentials");
  }
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // The brackets stay in the host, and only a ':' may follow the closing one.
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority[0] != ':') return std::unexpected("invalid port number");
  } else {
    const auto port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    authority = port_colon == std::string_view::npos ? std::string_view{} : authority.substr(port_colon);
  }
  if (host.empty()) return std::unexpected("empty host");
  url.host = lower(host);
  if (authority.starts_with(':')) {
    const std::string_view digits = authority.substr(1);
    if (!digits.empty()) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // from_chars refuses signs and stray text, and "65536" parses but exceeds 65535, so both are
      // refused.
      if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) {
        return std::unexpected("invalid port number");
      }
      url.port = static_cast<std::uint16_t>(value);
    }
  }
  return url;
}

}  // namespace orlavie::shell
