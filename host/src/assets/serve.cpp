/*
 * Answers a request for an embedded web asset. asset_request_path turns the URL into a relative
 * path, resolve_asset looks it up in the table with fallbacks that end at the index page, and
 * serve_asset_request builds the response. When a policy is configured, HTML pages are made valid
 * UTF-8 and stamped with nonces before the Content-Security-Policy header is rendered. Header
 * values are checked last, and any failure becomes a plain-text 500 that carries the same
 * Access-Control-Allow-Origin.
 */
#include "assets/serve.hpp"

#include "config/configuration.hpp"
#include "shell/utf8.hpp"

namespace orlavie::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into '/' and "%c3%a9" into two raw bytes. A '%' not followed by two hex digits, as
// in "%G1" or a trailing "%4", is copied as it is. The result need not be UTF-8, which is why
// asset_request_path passes it through utf8_lossy.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t first = text.find('%');
  if (first == std::string_view::npos) return std::string(text);
  out.append(text, 0, first);
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A header value may hold visible characters, spaces and tabs, and bytes from 0x80 up; control
// characters (CR and LF above all) would let a value end the header early.
bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Every failure, a missing asset included, is reported with status 500.
AssetResponse failure_response(std::string text, const ServeSettings& settings) {
  return {500,
          {{"Content-Type", "text/plain"},
           {"Access-Control-Allow-Origin", std::string(settings.page_origin)}},
          std::move(text)};
}

std::vector<CspHashSource> of_kind(std::span<const CspHashSource> hashes, CspHashKind kind) {
  std::vector<CspHashSource> out;
  for (const auto& hash : hashes) {
    if (hash.kind == kind) out.push_back(hash);
  }
  return out;
}

// Stamps fresh nonces into the page and returns the completed policy header.
std::string prepare_html_page(std::string& page, std::string_view policy,
                              const EmbeddedAssetTable& table, std::string_view key,
                              const ServeSettings& settings) {
  CspDirectiveMap directives = parse_csp_policy(policy);
  const auto hashes = embedded_asset_csp_hashes(table, key);
  // Script and style are handled separately, each with its own placeholder, directive and hashes
  // of its kind. Each is handled only when the settings allow that directive to be extended.
  if (settings.may_extend_script_src) {
    apply_csp_nonces(page, config::SCRIPT_NONCE_PLACEHOLDER, directives, "script-src",
                     of_kind(hashes, CspHashKind::Script));
  }
  if (settings.may_extend_style_src) {
    apply_csp_nonces(page, config::STYLE_NONCE_PLACEHOLDER, directives, "style-src",
                     of_kind(hashes, CspHashKind::Style));
  }
  return render_csp_header(directives);
}

}  // namespace

std::string asset_request_path(std::string_view url, std::string_view page_origin) {
  std::size_t end = 0;
  while (end < url.size() && url[end] != '?' && url[end] != '#') ++end;
  url = url.substr(0, end);

  // The origin must end where the host ends: "orlavie://localhostX/" is another origin.
  std::string_view rest;
  // A URL of another origin leaves rest empty, and the request then resolves to "index.html".
  if (url.starts_with(page_origin) &&
      (url.size() == page_origin.size() || url[page_origin.size()] == '/')) {
    rest = url.substr(page_origin.size());
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);

  // Decoding happens here, so an encoded "%2F" acts as a separator later in embedded_asset_key.
  std::string path = shell::utf8_lossy(percent_decode(rest));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string embedded_asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  std::size_t start = 0;
  // Backslashes separate segments just as slashes do, and empty and "." segments are dropped. So
  // a\./b//c gives "/a/b/c", and an empty path gives "/".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key += '/';
      key += segment;
    }
    start = end + 1;
  }
  if (key.empty()) key.push_back('/');
  return key;
}

std::expected<ResolvedAsset, std::string> resolve_asset(const EmbeddedAssetTable& table,
                                                        std::string_view request_path) {
  const std::string path(request_path);
  std::optional<ResolvedAsset> found;
  auto attempt = [&](std::string key) {
    if (auto bytes = embedded_asset_get(table, key)) {
      found = ResolvedAsset{std::move(key), std::move(*bytes)};
    }
    return found.has_value();
  };
  // Candidates are tried in this order and the first that decodes wins; for "docs" they are
  // "/docs", "/docs.html", "/docs/index.html", then "/index.html". A failed Brotli decode also
  // moves on to the next candidate.
  if (attempt(embedded_asset_key(path)) || attempt(embedded_asset_key(path + ".html")) ||
      attempt(embedded_asset_key(path + "/index.html")) || attempt("/index.html")) {
    return std::move(*found);
  }
  return std::unexpected("asset not found: " + path);
}

AssetResponse serve_asset_request(std::string_view url, const EmbeddedAssetTable& table,
                                  const ServeSettings& settings) {
  const std::string path = asset_request_path(url, settings.page_origin);
  auto resolved = resolve_asset(table, path);
  if (!resolved) return failure_response(std::move(resolved.error()), settings);

  AssetResponse response;
  std::optional<std::string> policy_header;
  // The test uses the resolved key, so a request for "docs" served from "/docs.html" gets the
  // policy too.
  if (resolved->key.ends_with(".html") && settings.policy) {
    // Made valid UTF-8 before the nonces are stamped into it.
    response.body = shell::utf8_lossy(std::move(resolved->bytes));
    policy_header =
        prepare_html_page(response.body, *settings.policy, table, resolved->key, settings);
  } else {
    response.body = std::move(resolved->bytes);
  }

  response.headers.reserve(3);
  response.headers.emplace_back("Access-Control-Allow-Origin", settings.page_origin);
  // Typed from the request path, not the resolved key. For "docs", if sniffing finds nothing, the
  // dotless path matches no extension entry and the type is text/html.
  response.headers.emplace_back("Content-Type", asset_content_type(path, response.body));
  if (policy_header) {
    response.headers.emplace_back("Content-Security-Policy", std::move(*policy_header));
  }

  // Checked only after all headers are built, the settings' origin included. One bad value
  // replaces the whole response with a 500.
  for (const auto& [name, value] : response.headers) {
    if (!is_valid_header_value(value)) {
      return failure_response("invalid value for header " + name, settings);
    }
  }
  return response;
}

}  // namespace orlavie::assets
