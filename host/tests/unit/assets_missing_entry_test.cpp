// serve_asset_request over a table without an entry page (tests/fixtures/assets_no_entry):
// the lookup chain has no last fallback, so missing paths fail.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace orlavie::assets {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Settings for every request in this file: the origin that is echoed in
// Access-Control-Allow-Origin, and the configured policy. Other ServeSettings fields keep their
// defaults.
ServeSettings default_settings() {
  ServeSettings settings;
  settings.page_origin = "orlavie://localhost";
  settings.policy = config::kContentSecurityPolicy;
  return settings;
}

// This table has no entry page, so a path that matches nothing fails with status 500 instead of
// falling back. The body names the request path: the query, the fragment and one trailing slash
// are dropped, escapes are decoded and there is no leading slash. ".." is kept, so the last case
// never reaches app.js.
TEST(AssetMissingEntry, paths_outside_the_table_give_500_with_the_request_path) {
  struct Case {
    std::string_view url;
    std::string_view body;
  };
  const Case cases[] = {
      {"orlavie://localhost/x/y", "asset not found: x/y"},
      {"orlavie://localhost/x/y/?q=1#f", "asset not found: x/y"},
      {"orlavie://localhost/", "asset not found: index.html"},
      {"orlavie://localhost", "asset not found: index.html"},
      {"orlavie://localhost/missing.svg", "asset not found: missing.svg"},
      {"orlavie://localhost/caf%C3%A9/%FF", "asset not found: caf\xC3\xA9/\xEF\xBF\xBD"},
      {"orlavie://localhost/assets/../assets/app.js", "asset not found: assets/../assets/app.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    auto response = serve_asset_request(c.url, embedded_web_assets(), default_settings());
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, c.body);
    // An error response carries exactly these two headers, in this order, and never a
    // Content-Security-Policy header.
    EXPECT_EQ(response.headers, (Headers{{"Content-Type", "text/plain"},
                                         {"Access-Control-Allow-Origin", "orlavie://localhost"}}));
  }
}

TEST(AssetMissingEntry, files_of_the_table_are_still_served) {
  auto script = serve_asset_request("orlavie://localhost/assets/app.js", embedded_web_assets(),
                                    default_settings());
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(\"no entry page\");\n");

  // Three headers means "/guide" went out as a page with its policy header, and no style
  // placeholder is left in its body.
  auto page =
      serve_asset_request("orlavie://localhost/guide", embedded_web_assets(), default_settings());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.size(), 3u);
  EXPECT_EQ(page.body.find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);
}

// This fixture holds three files and one global hash. With no entry page, page_hashes is empty,
// while the basic fixture lists its entry page there.
TEST(AssetMissingEntry, table_without_entry_page_has_no_page_list) {
  const auto& table = embedded_web_assets();
  EXPECT_EQ(table.assets.size(), 3u);
  EXPECT_EQ(table.global_hashes.size(), 1u);
  EXPECT_TRUE(table.page_hashes.empty());
}

}  // namespace
}  // namespace orlavie::assets
