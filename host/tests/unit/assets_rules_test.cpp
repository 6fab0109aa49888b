// The pure steps of the file server: request path, key normalisation, content type, policy
// text, nonces, and decoding of stored streams.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "assets/serve.hpp"
#include "config/configuration.hpp"

namespace orlavie::assets {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view kOrigin = "orlavie://localhost";
// kFffd is the byte sequence that the request path puts in place of ill-formed UTF-8.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Only URLs that start with exactly kOrigin followed by "/", "?", "#" or the end are read. Any
// other URL, including another port or host suffix, gives "index.html". The path is cut at the
// first "?" or "#", whichever comes first. Then one leading and one trailing slash are dropped,
// and an empty result becomes "index.html".
TEST(AssetRequestPath, url_to_request_path_table) {
  struct Case {
    std::string_view url;
    std::string expected;
  };
  const std::string r(kFffd);
  // Trace for "/%2F": the leading slash goes, and there is no trailing slash to drop. Decoding
  // then yields "/", so the slash is dropped before decoding. "%2561" decodes once, to "%61" and
  // not on to "a". "%3F%23" gives "?#" because the cut at "?" and "#" happens before decoding.
  const Case cases[] = {
      {"orlavie://localhost", "index.html"},
      {"orlavie://localhost/", "index.html"},
      {"orlavie://localhost?x=1", "index.html"},
      {"orlavie://localhost#frag", "index.html"},
      {"orlavie://localhost/a/b", "a/b"},
      {"orlavie://localhost/a/b/", "a/b"},
      {"orlavie://localhost/a//", "a/"},
      {"orlavie://localhost//a", "/a"},
      {"orlavie://localhost/a?b/c#d", "a"},
      {"orlavie://localhost/a#b?c", "a"},
      {"orlavie://localhost/a/?q", "a"},
      // Only the exact origin counts.
      {"orlavie://localhostX/a", "index.html"},
      {"orlavie://localhost.evil/a", "index.html"},
      {"orlavie://localhost:80/a", "index.html"},
      {"http://localhost/a", "index.html"},
      {"/a", "index.html"},
      {"", "index.html"},
      // Percent-decoding: two hex digits of either case; any other "%" stays.
      {"orlavie://localhost/%61ssets", "assets"},
      {"orlavie://localhost/%41%4a%4A", "AJJ"},
      {"orlavie://localhost/100%", "100%"},
      {"orlavie://localhost/%", "%"},
      {"orlavie://localhost/%4", "%4"},
      {"orlavie://localhost/%zz%4g", "%zz%4g"},
      {"orlavie://localhost/%25", "%"},
      {"orlavie://localhost/%2561", "%61"},
      {"orlavie://localhost/%3F%23", "?#"},
      {"orlavie://localhost/%2F", "/"},
      {"orlavie://localhost/a%00b", "a\0b"s},
      // Decoded bytes are read as UTF-8; each ill-formed sequence becomes one U+FFFD.
      {"orlavie://localhost/caf%C3%A9", "caf\xC3\xA9"},
      {"orlavie://localhost/caf\xC3\xA9", "caf\xC3\xA9"},
      {"orlavie://localhost/%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"orlavie://localhost/%FF", r},
      {"orlavie://localhost/a%FFb", "a" + r + "b"},
      {"orlavie://localhost/%C3", r},
      {"orlavie://localhost/%C3x", r + "x"},
      {"orlavie://localhost/%E2%82", r},
      {"orlavie://localhost/%E2%82%E2%82%AC", r + "\xE2\x82\xAC"},
      {"orlavie://localhost/%C0%AF", r + r},
      {"orlavie://localhost/%ED%A0%80", r + r + r},
      {"orlavie://localhost/%F4%90%80%80", r + r + r + r},
      {"orlavie://localhost/%80%80", r + r},
      {"orlavie://localhost/\xFF", r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_request_path(c.url, kOrigin), c.expected) << c.url;
  }
}

// embedded_asset_key turns backslashes into slashes and drops empty and "." segments and any
// trailing slash. It then puts a single "/" in front. ".." and other dot names are kept and case
// is not folded, so "assets/../index.html" never becomes the key "/index.html".
TEST(AssetKey, key_normalisation_table) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {".", "/"},
      {"index.html", "/index.html"},
      {"assets/x.js", "/assets/x.js"},
      {"assets//x.js", "/assets/x.js"},
      {"assets/./x.js", "/assets/x.js"},
      {"\\assets\\x.js", "/assets/x.js"},
      {"assets/x.js/", "/assets/x.js"},
      {"./assets\\/./x.js", "/assets/x.js"},
      {"assets/../index.html", "/assets/../index.html"},
      {"..", "/.."},
      {"a/.../b", "/a/.../b"},
      {"a/.b/c.", "/a/.b/c."},
      {"C:\\x.js", "/C:/x.js"},
      {"Assets/X.js", "/Assets/X.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedded_asset_key(c.path), c.key) << c.path;
  }
}

// The body is sniffed first, and the extension is used only when no signature matches. A path
// ending in ".svg" is always typed from its extension. The extension is the text after the last
// "." or, when there is no dot, the whole path: "js" gives text/javascript, "v1.2/app" looks up
// "2/app" and falls to text/html, and "a.woff2" is not in the table.
TEST(AssetContentType, sniffing_then_extension_table) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  };
  // A body that the sniffer types as image/jpeg. It is reused to show sniffing beating ".html" and
  // losing to ".svg".
  const auto jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF"sv;
  const Case cases[] = {
      // The web build's formats.
      {"photo.jpg", jpeg, "image/jpeg"},
      {"font.woff", "wOFF\0\1\0\0rest"sv, "application/font-woff"},
      {"font.woff2", "wOF2\0\1\0\0rest"sv, "application/font-woff"},
      {"index.html", "<!DOCTYPE html>\n<html>", "text/html"},
      {"app.js", "console.log(1)", "text/javascript"},
      {"app.mjs", "export {}", "text/javascript"},
      {"site.css", "body{}", "text/css"},
      // Sniffing wins over the extension.
      {"page.html", jpeg, "image/jpeg"},
      {"app.js", "<!DOCTYPE html><p>", "text/html"},
      {"favicon.ico", "<!DOCTYPE html>", "text/html"},
      {"data.txt", "<?xml version=\"1.0\"?>", "text/xml"},
      {"run.txt", "#!/bin/sh\n", "text/x-shellscript"},
      // ...except for ".svg" paths, even with a binary body.
      {"logo.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"logo.svg", jpeg, "image/svg+xml"},
      {"logo.svg", "<!DOCTYPE html>", "image/svg+xml"},
      // Binary formats come before the text ones.
      {"x.html", "\x89PNG\r\n\x1a\n<html>", "image/png"},
      {"x.html", "PK\3\4<!DOCTYPE html>"sv, "application/zip"},
      {"x.html", "GIF89a<html>", "image/gif"},
      {"x", "RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"x", "RIFF\0\0\0\0WAVEfmt "sv, "audio/x-wav"},
      {"x", "\0\0\0\x18\x66typisom"sv, "video/mp4"},
      {"x", "%PDF-1.7", "application/pdf"},
      {"x", "\x1f\x8b\x08\0"sv, "application/gzip"},
      {"x", "\x7f\x45LF\2\1\1"sv, "application/x-executable"},
      {"x", "\0asm\1\0\0\0"sv, "application/wasm"},
      {"x.ico", "\0\0\1\0\1\0"sv, "image/vnd.microsoft.icon"},
      // HTML: after leading white space, a known tag in any case, then a space or ">".
      {"x.txt", " \t\r\n\f<html>", "text/html"},
      {"x.txt", "<HtMl lang=fr>", "text/html"},
      {"x.txt", "<p>hi", "text/html"},
      {"x.txt", "<bR>", "text/html"},
      {"x.txt", "<a href=\"/\">", "text/html"},
      {"x.txt", "<!-- note -->", "text/html"},
      {"x.txt", "<htmlx>", "text/plain"},
      {"x.txt", "<abbr>", "text/plain"},
      {"x.txt", "<body", "text/plain"},
      {"x.txt", "\v<html>", "text/plain"},
      {"x.txt", "x<html>", "text/plain"},
      // The extension table: after the last ".", case-sensitive, HTML otherwise.
      {"a.css", "", "text/css"},
      {"a.less", "", "text/css"},
      {"a.sass", "", "text/css"},
      {"a.styl", "", "text/css"},
      {"a.csv", "", "text/csv"},
      {"a.html", "", "text/html"},
      {"a.ico", "", "image/vnd.microsoft.icon"},
      {"a.js", "", "text/javascript"},
      {"a.mjs", "", "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "", "video/mp4"},
      {"a.bin", "", "application/octet-stream"},
      {"a.rtf", "", "application/rtf"},
      {"a.svg", "", "image/svg+xml"},
      {"a.txt", "", "text/plain"},
      {"a.JS", "", "text/html"},
      {"a.woff2", "", "text/html"},
      {"staff/clients", "", "text/html"},
      {"a.min.js", "", "text/javascript"},
      {"v1.2/app", "", "text/html"},
      {"js", "", "text/javascript"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_content_type(c.path, c.body), c.type) << c.path << " / " << c.body;
  }
}

// Pieces between ";" are trimmed. The first word names the directive and the remaining words are
// its sources, so "img-src;" gives an empty list. Blank pieces, such as the one after the last
// ";", make no entry.
TEST(AssetPolicy, parse_splits_directives_and_sources) {
  auto map = parse_csp_policy("  default-src 'self' ;script-src 'self' 'unsafe-eval';img-src;  ");
  EXPECT_EQ(map, (CspDirectiveMap{{"default-src", {"'self'"}},
                                  {"script-src", {"'self'", "'unsafe-eval'"}},
                                  {"img-src", {}}}));
  // A repeated name replaces the earlier entry.
  EXPECT_EQ(parse_csp_policy("a x; b y; a z"), (CspDirectiveMap{{"a", {"z"}}, {"b", {"y"}}}));
  EXPECT_TRUE(parse_csp_policy("").empty());
}

// The equal size shows that rendering reproduces the spacing of the configured text, and no
// separator follows the last directive.
TEST(AssetPolicy, render_round_trips_the_configured_policy) {
  auto configured = parse_csp_policy(config::kContentSecurityPolicy);
  auto header = render_csp_header(configured);
  EXPECT_EQ(parse_csp_policy(header), configured);
  EXPECT_EQ(header.size(), config::kContentSecurityPolicy.size());
  EXPECT_FALSE(header.ends_with(";"));
  EXPECT_FALSE(header.ends_with(" "));

  EXPECT_EQ(render_csp_header({{"script-src", {"'self'", "'nonce-1'"}}}),
            "script-src 'self' 'nonce-1'");
}

// With no placeholder in the page and no hashes, style-src is not created and the other directives
// stay as they are.
TEST(AssetPolicy, nothing_to_add_leaves_the_directive_alone) {
  std::string page = "<p>no placeholder</p>";
  CspDirectiveMap map{{"default-src", {"'none'"}}};
  apply_csp_nonces(page, config::STYLE_NONCE_PLACEHOLDER, map, "style-src", {});
  EXPECT_EQ(page, "<p>no placeholder</p>");
  EXPECT_EQ(map, (CspDirectiveMap{{"default-src", {"'none'"}}}));
}

// 'self' is missing here, so it is appended after the existing sources, and the hashes follow in
// the order given. 'unsafe-inline' keeps its place first.
TEST(AssetPolicy, hashes_alone_go_in_after_self) {
  const CspHashSource hashes[] = {{CspHashKind::Style, "'sha256-a'"},
                                  {CspHashKind::Style, "'sha256-b'"}};
  std::string page = "<p>no placeholder</p>";
  CspDirectiveMap map{{"style-src", {"'unsafe-inline'"}}};
  apply_csp_nonces(page, config::STYLE_NONCE_PLACEHOLDER, map, "style-src", hashes);
  EXPECT_EQ(map["style-src"],
            (std::vector<std::string>{"'unsafe-inline'", "'self'", "'sha256-a'", "'sha256-b'"}));
}

// Each placeholder gets its own decimal number without a leading zero. The directive becomes
// 'self', then one nonce per placeholder in page order, then the hashes: 1 + 3 + 1 = 5 sources.
TEST(AssetPolicy, every_placeholder_gets_a_decimal_nonce_in_order) {
  const std::string placeholder(config::STYLE_NONCE_PLACEHOLDER);
  std::string page = "a" + placeholder + "b" + placeholder + placeholder + "c";
  CspDirectiveMap map{{"style-src", {"'self'"}}};
  const CspHashSource hashes[] = {{CspHashKind::Style, "'sha256-h'"}};
  apply_csp_nonces(page, placeholder, map, "style-src", hashes);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(page, m, std::regex("a([0-9]+)b([0-9]+)([0-9]+)c"))) << page;
  // Two adjacent nonces cannot be told apart in the page; take them from the policy instead.
  const auto& sources = map["style-src"];
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[4], "'sha256-h'");
  std::string joined;
  for (int i = 1; i <= 3; ++i) {
    std::smatch n;
    ASSERT_TRUE(std::regex_match(sources[i], n, std::regex("'nonce-(0|[1-9][0-9]{0,19})'")))
        << sources[i];
    joined += n[1];
  }
  EXPECT_EQ(joined, m[1].str() + m[2].str() + m[3].str());
  // substr(7, size - 8) drops the seven characters of "'nonce-" and the closing quote. For
  // "'nonce-42'" (10 characters) it gives substr(7, 2) = "42". That must equal the digits right
  // after the "a" in the page.
  EXPECT_EQ(page.substr(1, m[1].length()), sources[1].substr(7, sources[1].size() - 8));
}

// A one-entry table: with a single slot every key hashes to it, so no perfect hash is needed.
struct OneEntryTable {
  std::string key;
  std::vector<std::uint8_t> stream;
  std::vector<EmbeddedAsset> assets;
  // A single zero displacement for the single slot. The seed keeps its default.
  std::uint32_t displacement = 0;
  // table.displacements points at this object's own displacement member. The object must therefore
  // stay where it was built, because a copy's table would still point into the original.
  EmbeddedAssetTable table;

  OneEntryTable(std::string k, std::vector<std::uint8_t> s)
      : key(std::move(k)), stream(std::move(s)) {
    assets.push_back({key, stream});
    table.assets = assets;
    table.displacements = std::span<const std::uint32_t>(&displacement, 1);
  }
};

// The buffer gets the library's worst-case size plus slack and is then shrunk to the size actually
// written. A failed compression shows up as a failed expectation and is not thrown.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetDecode, stored_streams_decode_whole_or_count_as_absent) {
  // 3 << 20 is 3,145,728 bytes.
  const std::string big(3 << 20, 'x');  // compresses to a few bytes, so the output grows a lot
  // truncated loses its last byte, so the stream never ends. trailing gets one zero byte after a
  // complete stream.
  auto truncated = brotli("some text that is long enough to be cut short");
  truncated.pop_back();
  auto trailing = brotli("text");
  trailing.push_back(0);

  struct Case {
    std::string name;
    std::vector<std::uint8_t> stream;
    std::optional<std::string> expected;
  };
  // embedded_asset_get returns text only when the whole stream decodes with nothing left over. Any
  // other stream gives nullopt, the same as a missing key. "no bytes" fails while brotli("")
  // succeeds, so even an empty file needs its compressed stream.
  const Case cases[] = {
      {"empty file", brotli(""), ""},
      {"small file", brotli("hello"), "hello"},
      {"highly compressed file", brotli(big), big},
      {"garbage", {0xde, 0xad, 0xbe, 0xef}, std::nullopt},
      {"no bytes", {}, std::nullopt},
      {"truncated stream", truncated, std::nullopt},
      {"bytes after the stream", trailing, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneEntryTable one("/index.html", c.stream);
    EXPECT_EQ(embedded_asset_get(one.table, "/index.html"), c.expected);
    // With one slot, "/index.htm" lands on the same entry, so the nullopt comes from the key
    // comparison.
    EXPECT_EQ(embedded_asset_get(one.table, "/index.htm"), std::nullopt);
  }
}

// "staff" matches no entry, and the last fallback /index.html will not decode, so the chain fails
// as if the entry page were absent. The error names the request path.
TEST(AssetDecode, undecodable_entry_page_makes_the_chain_fail) {
  OneEntryTable one("/index.html", {0xde, 0xad});
  auto resolved = resolve_asset(one.table, "staff");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "asset not found: staff");
}

// embedded_asset_csp_hashes gives the global hashes first, then the hashes of the page_hashes
// entry whose key matches. A page listed with none, or not listed at all, gets the global hashes
// only.
TEST(AssetHashes, page_list_follows_the_global_list) {
  const CspHashSource globals[] = {{CspHashKind::Script, "'sha256-g1'"},
                                   {CspHashKind::Script, "'sha256-g2'"}};
  const CspHashSource own[] = {{CspHashKind::Style, "'sha256-p'"}};
  const PageHashes pages[] = {{"/index.html", {}}, {"/page.html", own}};
  EmbeddedAssetTable table;
  table.global_hashes = globals;
  table.page_hashes = pages;

  auto sources = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& h : embedded_asset_csp_hashes(table, key)) out.emplace_back(h.source);
    return out;
  };
  EXPECT_EQ(sources("/page.html"),
            (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'", "'sha256-p'"}));
  EXPECT_EQ(sources("/index.html"), (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'"}));
  EXPECT_EQ(sources("/other.html"), (std::vector<std::string>{"'sha256-g1'", "'sha256-g2'"}));
}

}  // namespace
}  // namespace orlavie::assets
