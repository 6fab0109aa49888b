// The update check's decisions that need no network: arguments, platform choice, the page's
// answer, the proxy settings. The check against a real service is in the integration tests.
#include "updater/check.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orlavie::updater {
namespace {

using Json = nlohmann::json;

TEST(CheckArguments, every_argument_is_optional_and_read_as_given) {
  for (const shell::InvokeBody& body :
       {shell::InvokeBody(Json::object()), shell::InvokeBody(Json(nullptr)),
        shell::InvokeBody(shell::Bytes{1, 2}),
        shell::InvokeBody(Json{{"headers", nullptr}, {"timeout", nullptr}, {"other", 1}})}) {
    const auto args = read_check_arguments(body);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_TRUE(args->headers.empty());
    EXPECT_FALSE(args->timeout || args->proxy || args->target);
  }
  const auto args = read_check_arguments(Json::parse(R"({
      "headers": [["ACCEPT", "text/plain"], ["X-Trace", "1"], ["x-trace", "2"]],
      "timeout": 2500, "proxy": "socks5://127.0.0.1", "target": "linux-custom"})"));
  ASSERT_TRUE(args.has_value()) << args.error();
  const shell::Headers headers{{"accept", "text/plain"}, {"x-trace", "2"}};
  EXPECT_EQ(args->headers, headers);
  EXPECT_EQ(args->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(args->proxy->scheme, "socks5");
  EXPECT_EQ(args->proxy_text, "socks5://127.0.0.1");
  EXPECT_EQ(args->target, "linux-custom");
}

TEST(CheckArguments, a_wrong_argument_fails_with_its_text) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"headers": {"accept": "x"}})",
       "invalid args `headers` for command `check`: expected a list of [name, value] pairs of "
       "strings"},
      {R"({"headers": [["accept"]]})",
       "invalid args `headers` for command `check`: expected a list of [name, value] pairs of "
       "strings"},
      {R"({"headers": [["accept", 1]]})",
       "invalid args `headers` for command `check`: expected a list of [name, value] pairs of "
       "strings"},
      {R"({"timeout": -1})",
       "invalid args `timeout` for command `check`: expected an unsigned integer (milliseconds)"},
      {R"({"timeout": 1.5})",
       "invalid args `timeout` for command `check`: expected an unsigned integer (milliseconds)"},
      {R"({"timeout": "1000"})",
       "invalid args `timeout` for command `check`: expected an unsigned integer (milliseconds)"},
      {R"({"proxy": 8080})", "invalid args `proxy` for command `check`: expected a string"},
      {R"({"target": ["linux"]})", "invalid args `target` for command `check`: expected a string"},
      // Types first, then the headers pair by pair, then the proxy.
      {R"({"headers": [["bad name", "1"]], "target": 1})",
       "invalid args `target` for command `check`: expected a string"},
      {R"({"headers": [["x-ok", "1"], ["bad name", "a\nb"]]})", "invalid HTTP header name"},
      {R"({"headers": [["x-ok", "a\u0000b"]], "proxy": "nope"})", "failed to parse header value"},
      {R"({"proxy": "nope"})", "relative URL without a base"},
      {R"({"proxy": "http://user:secret@proxy:3128"})", "URL with credentials"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto args = read_check_arguments(Json::parse(text));
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), error);
  }
  // Beyond what a duration holds, a time limit is as good as none.
  const auto huge = read_check_arguments(Json::parse(R"({"timeout": 18446744073709551615})"));
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(huge->timeout->count(), 0);
}

UpdateManifest manifest_with(std::map<std::string, std::string, std::less<>> keys) {
  UpdateManifest m;
  auto& platforms = m.platforms.emplace();
  for (const auto& [key, url] : keys) {
    platforms.emplace(key, PlatformEntry{shell::parse_url(url).value(), "sig-" + key});
  }
  return m;
}

TEST(PlatformChoice, target_then_the_kinds_key_then_the_plain_key) {
  const auto keys = fallback_platform_keys("linux", "x86_64", "nsis");
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64-nsis", "linux-x86_64"}));
  EXPECT_EQ(fallback_platform_keys("linux", "x86_64", "unknown"),
            std::vector<std::string>{"linux-x86_64"});
  EXPECT_EQ(installer_kind_or_unknown("nsis"), "nsis");
  EXPECT_EQ(installer_kind_or_unknown("NSIS"), "unknown");
  EXPECT_EQ(installer_kind_or_unknown(""), "unknown");

  const auto both =
      manifest_with({{"linux-x86_64-nsis", "https://a/"}, {"linux-x86_64", "https://b/"}});
  EXPECT_EQ(choose_platform(both, std::nullopt, keys)->signature, "sig-linux-x86_64-nsis");
  EXPECT_EQ(choose_platform(both, "linux-x86_64", keys)->signature, "sig-linux-x86_64");
  const auto plain =
      manifest_with({{"linux-x86_64", "https://b/"}, {"LINUX-X86_64-NSIS", "https://c/"}});
  EXPECT_EQ(choose_platform(plain, std::nullopt, keys)->signature, "sig-linux-x86_64");

  const auto other = manifest_with({{"windows-x86_64", "https://w/"}});
  EXPECT_EQ(choose_platform(other, std::nullopt, keys).error(),
            "None of the fallback platforms `[\"linux-x86_64-nsis\", \"linux-x86_64\"]` were found "
            "in the response `platforms` object");
  EXPECT_EQ(choose_platform(other, std::nullopt, {"linux-x86_64"}).error(),
            "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
            "`platforms` object");
  EXPECT_EQ(choose_platform(other, "linux-x86_64", keys).error(),
            "the platform `linux-x86_64` was not found in the response `platforms` object");

  UpdateManifest flat;
  flat.url = shell::parse_url("https://all/").value();
  flat.signature = "sig";
  const auto chosen = choose_platform(flat, "anything", keys);
  EXPECT_EQ(chosen->url.serialize(), "https://all/");
  EXPECT_EQ(chosen->signature, "sig");
}

TEST(UpdateSummary, carries_its_keys_in_order_with_null_for_what_is_missing) {
  FoundUpdate update;
  update.current_version = "0.10.2";
  update.version = "0.10.3";
  update.raw_json = Json::parse(R"({"version": "v0.10.3", "extra": {"b": 1, "a": 2}})");
  EXPECT_EQ(update_summary(7, update).dump(),
            R"({"rid":7,"currentVersion":"0.10.2","version":"0.10.3","date":null,"body":null,)"
            R"("rawJson":{"extra":{"a":2,"b":1},"version":"v0.10.3"}})");
  update.date = parse_rfc3339("2025-03-01T08:30:00.500+01:00").value();
  update.notes = "Corrections";
  const auto summary = update_summary(4294967295u, update);
  EXPECT_EQ(summary["rid"], 4294967295u);
  EXPECT_EQ(summary["date"], "2025-03-01T08:30:00.5+01:00");
  EXPECT_EQ(summary["body"], "Corrections");
}

TEST(ProxySettings, a_given_proxy_replaces_the_environment_and_takes_its_schemes_port) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080"},
      {"socks4://p", "socks4://p:1080"},
      {"socks4a://p:9050", "socks4a://p:9050"},
      {"http://p", "http://p:80"},
      {"HTTPS://P/", "https://p:443"},
      {"http://[::1]:3128/path?q", "http://[::1]:3128"},
  };
  for (const auto& [proxy, address] : cases) {
    EXPECT_EQ(proxy_address(shell::parse_url(proxy).value()).value_or("refused"), address) << proxy;
  }
  EXPECT_EQ(proxy_address(shell::parse_url("ftp://p").value()).error(),
            "unsupported proxy scheme `ftp`");

  std::map<std::string, std::string> env;
  const EnvironmentReader read = [&](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(environment_proxy("https", read).proxy, "");
  env = {
      {"HTTPS_PROXY", "http://upper:1"}, {"NO_PROXY", "localhost"}, {"HTTP_PROXY", "http://h:2"}};
  EXPECT_EQ(environment_proxy("https", read).proxy, "http://upper:1");
  EXPECT_EQ(environment_proxy("https", read).no_proxy, "localhost");
  EXPECT_EQ(environment_proxy("http", read).proxy, "http://h:2");
  env["https_proxy"] = "http://lower:1";
  env["no_proxy"] = "127.0.0.1";
  EXPECT_EQ(environment_proxy("https", read).proxy, "http://lower:1");
  EXPECT_EQ(environment_proxy("https", read).no_proxy, "127.0.0.1");
  env = {{"https_proxy", ""}, {"ALL_PROXY", "socks5h://all:1080"}};
  EXPECT_EQ(environment_proxy("https", read).proxy, "socks5h://all:1080");
}

}  // namespace
}  // namespace orlavie::updater
