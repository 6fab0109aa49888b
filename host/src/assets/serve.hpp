#pragma once
#include <optional>
#include <string>
#include <string_view>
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
  std::string_view page_origin;               // scheme and host, no trailing "/"
  std::optional<std::string_view> policy;     // the content-security policy, when there is one
  bool may_extend_script_src = true;
  bool may_extend_style_src = true;
};

// Answers one request of the local origin from the embedded table. Reads only the URL.
AssetResponse serve_asset_request(std::string_view url, const EmbeddedAssetTable& table,
                                  const ServeSettings& settings);

}  // namespace orlavie::assets
