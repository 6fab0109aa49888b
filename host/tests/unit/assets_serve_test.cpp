// serve_asset_request over the fixture table made from tests/fixtures/assets_basic.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace orlavie::assets {
namespace {

constexpr std::string_view kOrigin = "orlavie://localhost";

ServeSettings default_settings() {
  ServeSettings settings;
  settings.page_origin = kOrigin;
  settings.policy = config::kContentSecurityPolicy;
  return settings;
}

// ORLAVIE_FIXTURE_DIR is the fixture folder. Reading in binary keeps the bytes exact for
// comparison. A missing file fails the expectation and yields an empty string.
std::string fixture_file(std::string_view relative) {
  std::ifstream in(std::string(ORLAVIE_FIXTURE_DIR) + "/" + std::string(relative),
                   std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the first header with that exact name. nullopt means the header is absent, which is not
// the same as an empty value.
std::optional<std::string> header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> header_names(const AssetResponse& response) {
  std::vector<std::string> names;
  for (const auto& entry : response.headers) names.push_back(entry.first);
  return names;
}

// The page with every nonce attribute emptied, to compare a served page with its file.
std::string without_nonce_values(const std::string& page) {
  // [^"]* stops at the first closing quote, so nonce="123" becomes nonce="". Emptying both the
  // served page and its file lets a fresh number match whatever the file holds there.
  static const std::regex nonce(R"re(nonce="[^"]*")re");
  return std::regex_replace(page, nonce, R"(nonce="")");
}

// Values are collected in page order, so they can be compared with the nonce sources of the
// policy.
std::vector<std::string> nonces_in_page(const std::string& page) {
  static const std::regex nonce(R"re(nonce="([^"]*)")re");
  std::vector<std::string> found;
  for (std::sregex_iterator it(page.begin(), page.end(), nonce), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// Keeps only 'nonce-…' sources, in order, and strips them: "'nonce-7'" gives "7".
std::vector<std::string> nonce_sources(const std::vector<std::string>& sources) {
  std::vector<std::string> found;
  for (const auto& source : sources) {
    if (source.starts_with("'nonce-") && source.ends_with("'")) {
      found.push_back(source.substr(7, source.size() - 8));
    }
  }
  return found;
}

// A missing policy header fails the expectation and parses as an empty map.
CspDirectiveMap policy_of(const AssetResponse& response) {
  auto text = header(response, "Content-Security-Policy");
  EXPECT_TRUE(text.has_value());
  return parse_csp_policy(text.value_or(""));
}

// policy marks a page. A page must carry three headers and is compared with its nonces emptied.
// Any other file carries two headers and must match byte for byte.
struct RequestCase {
  std::string_view url;
  std::string_view content_type;
  std::string_view served_file;  // relative to the fixture folder
  bool policy;
};

// Every one is answered with status 200 and carries the page origin.
const RequestCase kRequests[] = {
    // The entry page.
    {"orlavie://localhost/", "text/html", "index.html", true},
    {"orlavie://localhost", "text/html", "index.html", true},
    {"orlavie://localhost/index.html", "text/html", "index.html", true},
    {"orlavie://localhost?tab=1", "text/html", "index.html", true},
    // The main script, however the path is written.
    {"orlavie://localhost/assets/index-main.js", "text/javascript", "assets/index-main.js", false},
    {"orlavie://localhost/assets/index-main.js?v=2", "text/javascript", "assets/index-main.js",
     false},
    {"orlavie://localhost/assets/index-main.js#top", "text/javascript", "assets/index-main.js",
     false},
    {"orlavie://localhost/assets/index-main.js/", "text/javascript", "assets/index-main.js", false},
    {"orlavie://localhost/assets//index-main.js", "text/javascript", "assets/index-main.js", false},
    {"orlavie://localhost/assets/./index-main.js", "text/javascript", "assets/index-main.js",
     false},
    {"orlavie://localhost/%61ssets/index-main.js", "text/javascript", "assets/index-main.js",
     false},
    {"orlavie://localhost/assets%5Cindex-main.js", "text/javascript", "assets/index-main.js",
     false},
    // Each kind of file of the folder.
    {"orlavie://localhost/app.js", "text/javascript", "app.js", false},
    {"orlavie://localhost/assets/site.css", "text/css", "assets/site.css", false},
    {"orlavie://localhost/logo.svg", "image/svg+xml", "logo.svg", false},
    {"orlavie://localhost/photo.jpg", "image/jpeg", "photo.jpg", false},
    {"orlavie://localhost/assets/font.woff2", "application/font-woff", "assets/font.woff2", false},
    // The second and third steps of the lookup chain.
    {"orlavie://localhost/about", "text/html", "about.html", true},
    {"orlavie://localhost/about/", "text/html", "about.html", true},
    {"orlavie://localhost/about/index.html", "text/html", "about/index.html", true},
    {"orlavie://localhost/docs", "text/html", "docs/index.html", true},
    {"orlavie://localhost/docs/", "text/html", "docs/index.html", true},
    // Missing paths end at the entry page, typed by sniffing...
    {"orlavie://localhost/staff/clients", "text/html", "index.html", true},
    {"orlavie://localhost/assets/missing.js", "text/html", "index.html", true},
    {"orlavie://localhost/favicon.ico", "text/html", "index.html", true},
    {"orlavie://localhost/APP.JS", "text/html", "index.html", true},
    // ...except ".svg" paths, which are typed from the requested path.
    {"orlavie://localhost/missing.svg", "image/svg+xml", "index.html", true},
    // ".." is never resolved: this is not app.js but the last fallback.
    {"orlavie://localhost/assets/../app.js", "text/html", "index.html", true},
    {"orlavie://localhost/assets/../index.html", "text/html", "index.html", true},
    // Other origins give the empty path.
    {"orlavie://localhostX/app.js", "text/html", "index.html", true},
    {"orlavie://localhost:8080/app.js", "text/html", "index.html", true},
    {"https://example.com/app.js", "text/html", "index.html", true},
};

// Header order is checked as a whole list, so a reordering or an extra header fails the case.
TEST(AssetServe, request_table_gives_status_type_file_and_headers) {
  for (const auto& c : kRequests) {
    SCOPED_TRACE(std::string(c.url));
    auto response = serve_asset_request(c.url, embedded_web_assets(), default_settings());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), std::string(c.content_type));
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), std::string(kOrigin));
    if (c.policy) {
      EXPECT_EQ(header_names(response),
                (std::vector<std::string>{"Access-Control-Allow-Origin", "Content-Type",
                                          "Content-Security-Policy"}));
      EXPECT_EQ(without_nonce_values(response.body),
                without_nonce_values(fixture_file(c.served_file)));
    } else {
      EXPECT_EQ(header_names(response),
                (std::vector<std::string>{"Access-Control-Allow-Origin", "Content-Type"}));
      EXPECT_EQ(response.body, fixture_file(c.served_file));
    }
  }
}

// The configured policy is expected back, with the global script hashes appended to script-src and
// one nonce appended to style-src. No 'self' appears in the expected lists, so this also needs the
// configured text to list 'self' in both directives already.
TEST(AssetServe, entry_page_gets_a_style_nonce_and_script_hashes_and_keeps_other_directives) {
  auto response =
      serve_asset_request("orlavie://localhost/", embedded_web_assets(), default_settings());
  auto nonces = nonces_in_page(response.body);
  ASSERT_EQ(nonces.size(), 1u);
  EXPECT_EQ(response.body.find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);

  CspDirectiveMap expected = parse_csp_policy(config::kContentSecurityPolicy);
  for (const auto& hash : embedded_web_assets().global_hashes) {
    expected["script-src"].emplace_back(hash.source);
  }
  expected["style-src"].push_back("'nonce-" + nonces[0] + "'");
  EXPECT_EQ(policy_of(response), expected);
}

// In each response the nonce in the page equals the one in the header and has decimal form.
// insert(...).second is false on a repeat, so the second response must differ from the first.
TEST(AssetServe, two_responses_never_share_a_nonce_and_page_nonce_matches_header) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto response =
        serve_asset_request("orlavie://localhost/", embedded_web_assets(), default_settings());
    auto in_page = nonces_in_page(response.body);
    auto in_header = nonce_sources(policy_of(response)["style-src"]);
    ASSERT_EQ(in_page.size(), 1u);
    EXPECT_EQ(in_page, in_header);
    EXPECT_TRUE(std::regex_match(in_page[0], std::regex("0|[1-9][0-9]{0,19}"))) << in_page[0];
    EXPECT_TRUE(seen.insert(in_page[0]).second) << "nonce repeated: " << in_page[0];
  }
}

// Two placeholders get two different nonces. They are listed after 'self' in the order they appear
// in the page.
TEST(AssetServe, each_placeholder_gets_its_own_nonce_listed_in_page_order) {
  auto response = serve_asset_request("orlavie://localhost/two-styles.html", embedded_web_assets(),
                                      default_settings());
  auto in_page = nonces_in_page(response.body);
  ASSERT_EQ(in_page.size(), 2u);
  EXPECT_NE(in_page[0], in_page[1]);
  auto policy = policy_of(response);
  EXPECT_EQ(nonce_sources(policy["style-src"]), in_page);
  EXPECT_EQ(policy["style-src"].front(), "'self'");
}

// The script nonce goes right after 'self' and before the global hashes. "/scripted" has no
// extension and is still served as a page.
TEST(AssetServe, script_nonce_follows_self_and_precedes_the_script_hashes) {
  auto response = serve_asset_request("orlavie://localhost/scripted", embedded_web_assets(),
                                      default_settings());
  auto in_page = nonces_in_page(response.body);
  ASSERT_EQ(in_page.size(), 1u);
  std::vector<std::string> expected = {"'self'", "'nonce-" + in_page[0] + "'"};
  for (const auto& hash : embedded_web_assets().global_hashes) expected.emplace_back(hash.source);
  EXPECT_EQ(policy_of(response)["script-src"], expected);
}

TEST(AssetServe, self_is_never_listed_twice) {
  struct Case {
    std::string_view policy;
    std::string_view url;
  };
  const Case cases[] = {
      {config::kContentSecurityPolicy, "orlavie://localhost/"},
      {config::kContentSecurityPolicy, "orlavie://localhost/scripted.html"},
      {config::kContentSecurityPolicy, "orlavie://localhost/two-styles.html"},
      {"default-src 'none'", "orlavie://localhost/scripted.html"},
      {"script-src 'unsafe-eval' 'self'; style-src 'self' 'self'", "orlavie://localhost/"},
  };
  // A directive absent from the response is skipped. The rule is one 'self', or the configured
  // count when that count is higher: two stay two, and zero becomes one.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::string(c.url));
    auto settings = default_settings();
    settings.policy = c.policy;
    auto policy = policy_of(serve_asset_request(c.url, embedded_web_assets(), settings));
    for (const char* directive : {"script-src", "style-src"}) {
      if (!policy.contains(directive)) continue;
      auto& sources = policy[directive];
      auto selfs = std::count(sources.begin(), sources.end(), "'self'");
      // A policy that already repeats it is left as written; none is ever added to it.
      auto configured = parse_csp_policy(c.policy)[directive];
      auto configured_selfs = std::count(configured.begin(), configured.end(), "'self'");
      EXPECT_EQ(selfs, std::max<long>(1, configured_selfs)) << directive;
    }
  }
}

TEST(AssetServe, directives_missing_from_the_policy_are_created_only_when_something_goes_in) {
  auto settings = default_settings();
  settings.policy = "default-src 'none'";
  // about.html has no placeholder, but the script hashes still go into a new "script-src".
  auto policy =
      policy_of(serve_asset_request("orlavie://localhost/about", embedded_web_assets(), settings));
  EXPECT_EQ(policy.count("style-src"), 0u);
  ASSERT_EQ(policy.count("script-src"), 1u);
  // The created directive holds 'self' plus each global hash. With the fixture's two hashes that
  // makes 3 sources.
  EXPECT_EQ(policy["script-src"].size(), 1 + embedded_web_assets().global_hashes.size());
  EXPECT_EQ(policy["default-src"], std::vector<std::string>{"'none'"});
}

// With style-src locked, the style placeholder stays in the body unreplaced and style-src keeps
// its configured sources, while script-src still grows by the hashes. The second half checks the
// same for script-src.
TEST(AssetServe, forbidden_directives_keep_their_configured_sources_and_placeholders) {
  auto configured = parse_csp_policy(config::kContentSecurityPolicy);

  auto settings = default_settings();
  settings.may_extend_style_src = false;
  auto response = serve_asset_request("orlavie://localhost/", embedded_web_assets(), settings);
  EXPECT_NE(response.body.find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);
  EXPECT_EQ(policy_of(response)["style-src"], configured["style-src"]);
  EXPECT_GT(policy_of(response)["script-src"].size(), configured["script-src"].size());

  settings = default_settings();
  settings.may_extend_script_src = false;
  response =
      serve_asset_request("orlavie://localhost/scripted.html", embedded_web_assets(), settings);
  EXPECT_NE(response.body.find(config::SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
  EXPECT_EQ(policy_of(response)["script-src"], configured["script-src"]);
}

// Without a policy the page matches its file byte for byte, placeholders included, and gets no
// policy header.
TEST(AssetServe, without_a_policy_pages_go_out_as_stored_and_without_policy_header) {
  auto settings = default_settings();
  settings.policy.reset();
  auto response = serve_asset_request("orlavie://localhost/", embedded_web_assets(), settings);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, fixture_file("index.html"));
  EXPECT_FALSE(header(response, "Content-Security-Policy").has_value());
}

// A page can ask for any address on the local origin; one of megabytes is a missing path like
// another, whatever its escapes, separators and bytes.
TEST(AssetServe, paths_of_megabytes_end_at_the_entry_page) {
  std::string escapes;
  // 500,000 of each piece, at 6 and 5 characters, make 5,500,000 characters of escapes, dots and
  // slashes.
  for (int i = 0; i < 1'000'000; ++i) escapes += i % 2 == 0 ? "%2F%FF" : "%e9./";
  // The URLs are: 8,000,000 plain bytes; the escapes; 4,000,000 slashes, then "x" and a query of
  // 4,000,000 "?"; and a run of 4,000,000 dots ending in ".svg".
  const std::string urls[] = {
      "orlavie://localhost/" + std::string(8'000'000, 'a'),
      "orlavie://localhost/" + escapes,
      "orlavie://localhost/" + std::string(4'000'000, '/') + "x?" + std::string(4'000'000, '?'),
      "orlavie://localhost/assets/" + std::string(4'000'000, '.') + ".svg",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url.substr(0, 40));
    auto response = serve_asset_request(url, embedded_web_assets(), default_settings());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(without_nonce_values(response.body),
              without_nonce_values(fixture_file("index.html")));
  }
}

// A policy holding CR, LF, NUL or 0x7F turns the response into a 500 with a fixed body and the two
// error headers. Tab and bytes above 0x7F pass. For a script no policy header is built, so the bad
// text goes unnoticed and the answer is 200.
TEST(AssetServe, header_value_with_control_characters_gives_500_with_the_failure_text) {
  struct Case {
    std::string_view policy;
    std::string_view url;
    int status;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"default-src 'self'\r\nSet-Cookie: a=b", "orlavie://localhost/", 500},
      {"default-src 'self'\nx", "orlavie://localhost/about", 500},
      {"default-src 'self'\0x"sv, "orlavie://localhost/", 500},
      {"default-src 'self'\x7f", "orlavie://localhost/", 500},
      // Tabs and bytes above 0x7F are valid header text.
      {"default-src\t'self' caf\xc3\xa9", "orlavie://localhost/", 200},
      // The policy only goes out with pages.
      {"default-src 'self'\r\nx", "orlavie://localhost/app.js", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    auto settings = default_settings();
    settings.policy = c.policy;
    auto response = serve_asset_request(c.url, embedded_web_assets(), settings);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 500) {
      EXPECT_EQ(response.body, "invalid value for header Content-Security-Policy");
      EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                      {"Content-Type", "text/plain"},
                                      {"Access-Control-Allow-Origin", std::string(kOrigin)}}));
    }
  }
}

TEST(AssetServe, fixture_table_lists_script_hashes_in_sorted_walk_order) {
  // libsodium must be initialised before hashing. 1 means it was already initialised, so only a
  // negative result fails.
  ASSERT_GE(sodium_init(), 0);
  // The expected source is SHA-256 over the raw file bytes in standard base64, wrapped as
  // 'sha256-…': 8 characters of prefix, 44 of base64 and the closing quote give 53.
  auto source_of = [](const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The encoded length includes the terminating NUL, so text is a C string ready for
    // std::string.
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(text) + "'";
  };
  const auto& table = embedded_web_assets();
  std::vector<std::string> actual;
  for (const auto& hash : table.global_hashes) {
    EXPECT_EQ(hash.kind, CspHashKind::Script);
    EXPECT_EQ(hash.source.size(), 53u);
    actual.emplace_back(hash.source);
  }
  // app.js comes before assets/index-main.js, the order of a sorted walk of the folder. Only these
  // two scripts are hashed.
  EXPECT_EQ(actual, (std::vector<std::string>{source_of(fixture_file("app.js")),
                                              source_of(fixture_file("assets/index-main.js"))}));

  // Only the entry page is listed, and it has no hashes of its own. The fixture table holds twelve
  // entries.
  ASSERT_EQ(table.page_hashes.size(), 1u);
  EXPECT_EQ(table.page_hashes[0].page_key, "/index.html");
  EXPECT_TRUE(table.page_hashes[0].hashes.empty());
  EXPECT_EQ(table.assets.size(), 12u);
}

}  // namespace
}  // namespace orlavie::assets
