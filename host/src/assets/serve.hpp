#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assets/embedded_table.hpp"

namespace orlavie::assets {

struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the file server takes from the configuration.
struct ServeSettings {
  std::string_view page_origin;            // scheme and host, no trailing "/"
  std::optional<std::string_view> policy;  // the content-security policy, when there is one
  bool may_extend_script_src = true;
  bool may_extend_style_src = true;
};

// Directive name -> its sources in order. One is built per HTML response.
using CspDirectiveMap = std::unordered_map<std::string, std::vector<std::string>>;

struct ResolvedAsset {
  std::string key;    // the key that answered
  std::string bytes;  // the decompressed file
};

// Answers one request of the local origin from the embedded table. Reads only the URL.
// Safe to call from many threads at once: it shares nothing but the read-only table.
AssetResponse serve_asset_request(std::string_view url, const EmbeddedAssetTable& table,
                                  const ServeSettings& settings);

// The request path of `url`: query and fragment cut off, the page origin removed from the front
// (a URL on any other origin gives the empty path), one trailing "/" removed, percent-decoded
// with invalid UTF-8 replaced by U+FFFD, one leading "/" removed; the empty path is "index.html".
std::string asset_request_path(std::string_view url, std::string_view page_origin);

// The table entry stored under exactly `key`, or null. One hash and one key comparison.
const EmbeddedAsset* embedded_asset_find(const EmbeddedAssetTable& table, std::string_view key);

// The decompressed file stored under exactly `key`; nothing when absent or undecodable.
std::optional<std::string> embedded_asset_get(const EmbeddedAssetTable& table,
                                              std::string_view key);

// The policy sources of the page `page_key`: every global hash, then the page's own.
std::vector<CspHashSource> embedded_asset_csp_hashes(const EmbeddedAssetTable& table,
                                                     std::string_view page_key);

// "/" followed by the segments of `path` ("/" and "\" separate them), without empty and "."
// segments; ".." is kept as written.
std::string embedded_asset_key(std::string_view path);

// The first of key(P), key(P + ".html"), key(P + "/index.html"), "/index.html" that the table
// answers; otherwise "asset not found: " followed by P.
std::expected<ResolvedAsset, std::string> resolve_asset(const EmbeddedAssetTable& table,
                                                        std::string_view request_path);

// The content type from the request path and the final body: sniffed from the body unless the
// path ends with ".svg", otherwise from the path's extension.
std::string_view asset_content_type(std::string_view request_path, std::string_view body);

CspDirectiveMap parse_csp_policy(std::string_view policy);

// Replaces each `placeholder` in `page` by a fresh nonce and adds "'self'", the nonces and the
// hash sources to `directive`. Leaves the map alone when there is neither a nonce nor a hash.
void apply_csp_nonces(std::string& page, std::string_view placeholder, CspDirectiveMap& policy,
                      std::string_view directive, std::span<const CspHashSource> hashes);

std::string render_csp_header(const CspDirectiveMap& policy);

}  // namespace orlavie::assets
