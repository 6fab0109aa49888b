// The real embedded table against the web build folder it was made from.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace orlavie::assets {
namespace {

namespace fs = std::filesystem;

// Every regular file of the folder by key, in key order.
std::map<std::string, std::string> folder_files() {
  // The keys are "/" plus the path relative to the ORLAVIE_WEB_DIST_DIR root, written with forward
  // slashes. A file at assets/app.js under the root becomes "/assets/app.js", the form
  // embedded_asset_get looks up.
  const fs::path root = ORLAVIE_WEB_DIST_DIR;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories and other entries that are not regular files are skipped, so an empty subfolder
    // adds no key.
    if (!entry.is_regular_file()) continue;
    // The file is opened in binary mode so its bytes arrive without line-ending translation, which
    // the byte-for-byte comparison needs.
    std::ifstream in(entry.path(), std::ios::binary);
    files["/" + entry.path().lexically_relative(root).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Makes a CSP hash source from the bytes: their SHA-256 digest in standard padded base64, wrapped
// as 'sha256-…' with single quotes. The table's global hashes are compared in this same form.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminating nul. The 32-byte digest encodes to 44 characters, and
  // this 45-byte buffer is a C string.
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

// Checks the match in both directions. Every folder file must be in the table with the same bytes,
// and every table key must name a folder file.
TEST(AssetWebBuild, table_holds_exactly_the_folder_byte_for_byte) {
  const auto files = folder_files();
  // Without this stop, an absent or empty build folder would make the first loop check nothing.
  ASSERT_FALSE(files.empty()) << "no web build at " << ORLAVIE_WEB_DIST_DIR;
  const auto& table = embedded_web_assets();

  for (const auto& [key, bytes] : files) {
    auto stored = embedded_asset_get(table, key);
    ASSERT_TRUE(stored.has_value()) << key << " is missing from the table";
    EXPECT_TRUE(*stored == bytes) << key << " differs from the file";
  }
  for (const auto& asset : table.assets) {
    EXPECT_TRUE(files.contains(std::string(asset.key))) << asset.key << " is not in the folder";
  }
  // Matching sizes also rule out a key stored twice in the table, which the contains check above
  // would let through.
  EXPECT_EQ(table.assets.size(), files.size());
}

TEST(AssetWebBuild, every_script_has_its_sha256_source_in_key_order) {
  // libsodium must be initialised before crypto_hash_sha256 runs inside sha256_source. sodium_init
  // returns 0, or 1 if already done, and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  std::vector<std::string> expected;
  // folder_files returns a std::map, so scripts are visited in key order. The table's global
  // hashes must list them in that same order, one per .js file.
  for (const auto& [key, bytes] : folder_files()) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(bytes));
  }
  std::vector<std::string> actual;
  for (const auto& hash : embedded_web_assets().global_hashes) {
    EXPECT_EQ(hash.kind, CspHashKind::Script);
    actual.emplace_back(hash.source);
  }
  // Guards against two empty lists comparing equal and passing.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(actual, expected);
}

TEST(AssetWebBuild, entry_page_has_an_empty_page_list_and_carries_the_style_placeholder) {
  const auto& table = embedded_web_assets();
  // Only the entry page has a page-hash entry, and its list is empty: its scripts are covered by
  // the global hashes instead.
  ASSERT_EQ(table.page_hashes.size(), 1u);
  EXPECT_EQ(table.page_hashes[0].page_key, "/index.html");
  EXPECT_TRUE(table.page_hashes[0].hashes.empty());

  auto page = embedded_asset_get(table, "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  // The stored page keeps the style placeholder for the server to fill, and has no script
  // placeholder at all.
  EXPECT_NE(page->find(config::STYLE_NONCE_PLACEHOLDER), std::string::npos);
  EXPECT_EQ(page->find(config::SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
}

TEST(AssetWebBuild, entry_page_response_lists_its_style_nonce_and_every_script_hash) {
  ServeSettings settings;
  settings.page_origin = "orlavie://localhost";
  settings.policy = config::kContentSecurityPolicy;
  // The settings match the application's own page origin and policy, so the response is the one
  // the page would get for its root address.
  auto response = serve_asset_request("orlavie://localhost/", embedded_web_assets(), settings);
  ASSERT_EQ(response.status, 200);
  // Headers are read by position: index 1 is the content type and index 2 is the policy.
  ASSERT_EQ(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[1].second, "text/html");

  std::smatch nonce;
  // In the served page the placeholder has been replaced by a decimal nonce inside the style tag.
  ASSERT_TRUE(
      std::regex_search(response.body, nonce, std::regex(R"re(<style nonce="([0-9]+)">)re")));
  auto policy = parse_csp_policy(response.headers[2].second);
  // style-src must name the very nonce written into this response's body, after 'self' and
  // 'unsafe-inline'.
  EXPECT_EQ(policy["style-src"], (std::vector<std::string>{"'self'", "'unsafe-inline'",
                                                           "'nonce-" + nonce[1].str() + "'"}));
  // script-src is 'self' followed by every global hash, in table order.
  std::vector<std::string> script_src = {"'self'"};
  for (const auto& hash : embedded_web_assets().global_hashes) script_src.emplace_back(hash.source);
  EXPECT_EQ(policy["script-src"], script_src);
}

}  // namespace
}  // namespace orlavie::assets
