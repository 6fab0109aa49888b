#include "assets/serve.hpp"

namespace orlavie::assets {

AssetResponse serve_asset_request(std::string_view url, const EmbeddedAssetTable& /*table*/,
                                  const ServeSettings& settings) {
  return {500,
          {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(settings.page_origin)}},
          "asset not found: " + std::string(url)};
}

}  // namespace orlavie::assets
