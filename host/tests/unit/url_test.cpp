/*
 * Runs parse_url over a table of texts and checks each accepted URL's parts, or that the text is
 * refused; the accepted rows show scheme and host lowercased, query and fragment dropped from the
 * path, and a missing path read as "/".
 */
#include "shell/url.hpp"

#include <gtest/gtest.h>

namespace orlavie::shell {
namespace {

// A null scheme marks a text that must be refused; its other fields then keep their defaults and
// are not checked.
struct UrlCase {
  const char* text;
  const char* scheme;  // nullptr: refused
  const char* host = "";
  int port = -1;
  const char* path = "/";
};

TEST(Url, parses_absolute_urls_strictly) {
  const UrlCase cases[] = {
      {"http://localhost:5173/", "http", "localhost", 5173, "/"},
      {"orlavie://localhost/index.html?x=1#y", "orlavie", "localhost", -1, "/index.html"},
      {"HTTPS://Example.COM", "https", "example.com", -1, "/"},
      {"http://[::1]:8080/a", "http", "[::1]", 8080, "/a"},
      {"http://localhost:/a", "http", "localhost", -1, "/a"},
      {"index.html", nullptr},
      {"/index.html", nullptr},
      {"http:/x", nullptr},
      {"http://", nullptr},
      {"http://:80/", nullptr},
      {"http://host:99999/", nullptr},
      {"http://host:8x/", nullptr},
      {"http://user@host/", nullptr},
      {"1http://host/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = parse_url(c.text);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(url.has_value());
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    // An absent port compares as -1, so "localhost:" with an empty port must give no port at all.
    EXPECT_EQ(url->port.has_value() ? *url->port : -1, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

}  // namespace
}  // namespace orlavie::shell
