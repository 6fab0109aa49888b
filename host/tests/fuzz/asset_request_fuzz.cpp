// The local origin's file server, for any URL the web view may hand over: the request path, the
// key normalisation, the lookup chain and the whole answer, over the fixture table made from
// tests/fixtures/assets_basic. The input is also read as a request path of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assets/serve.hpp"
#include "config/configuration.hpp"
#include "fuzz_support.hpp"

namespace orlavie::fuzz {
namespace {

constexpr std::string_view kOrigin = "orlavie://localhost";

// "/" and then segments joined by "/", none of them empty or "."; never "\".
void check_key(std::string_view path) {
  const std::string key = assets::embedded_asset_key(path);
  require(key.starts_with('/'), "a key begins with \"/\"");
  require(key.find('\\') == std::string::npos, "a key holds no backslash");
  if (key != "/") {
    std::string_view rest = std::string_view(key).substr(1);
    while (true) {
      const auto slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      require(!segment.empty() && segment != ".", "a key has no empty and no \".\" segment");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  require(assets::embedded_asset_key(key) == key, "a key is its own key");
}

bool is_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

void check_response(std::string_view url, const assets::EmbeddedAssetTable& table) {
  assets::ServeSettings settings;
  settings.page_origin = kOrigin;
  settings.policy = config::kContentSecurityPolicy;
  const auto response = assets::serve_asset_request(url, table, settings);

  // The fixture table holds the entry page, so the lookup chain always ends with a file.
  require(response.status == 200, "every request is answered with a file");
  const auto resolved = assets::resolve_asset(table, assets::asset_request_path(url, kOrigin));
  require(resolved.has_value(), "the lookup chain finds the entry page at the latest");
  const bool html = resolved->key.ends_with(".html");

  require(response.headers.size() == (html ? 3U : 2U), "the policy goes out on pages only");
  require(response.headers[0].first == "Access-Control-Allow-Origin" &&
              response.headers[0].second == kOrigin,
          "every answer names the page origin");
  require(response.headers[1].first == "Content-Type", "every answer has a content type");
  for (const auto& [name, value] : response.headers) {
    require(is_header_text(value), "header values hold no control characters");
  }
  if (html) {
    require(response.body.find(config::STYLE_NONCE_PLACEHOLDER) == std::string::npos,
            "no placeholder is left in a page");
    require(is_utf8(response.body), "a page goes out as UTF-8");
  } else {
    require(response.body == resolved->bytes, "a file goes out as stored");
  }
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  const auto text = as_text(data, size);
  const auto& table = orlavie::assets::embedded_web_assets();

  const std::string path = orlavie::assets::asset_request_path(text, kOrigin);
  require(is_utf8(path), "the request path is UTF-8");
  check_key(path);
  check_key(text);
  (void)orlavie::assets::resolve_asset(table, text);

  check_response(text, table);
  return 0;
}
