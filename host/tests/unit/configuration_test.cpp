#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config/build_settings.hpp"
#include "config/generated_context.hpp"
#include "updater/settings.hpp"

namespace orlavie::config {
namespace {

TEST(Policy, is_one_line_of_359_ascii_bytes_with_its_ten_directives_in_order) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 359U);
  EXPECT_TRUE(std::ranges::all_of(kContentSecurityPolicy,
                                  [](unsigned char c) { return c >= 0x20 && c < 0x7F; }));
  std::vector<std::string> names;
  std::stringstream in{std::string(kContentSecurityPolicy)};
  for (std::string piece; std::getline(in, piece, ';');) {
    piece.erase(0, piece.find_first_not_of(' '));
    names.push_back(piece.substr(0, piece.find(' ')));
  }
  const std::vector<std::string> expected{"default-src", "script-src", "style-src", "img-src",
                                          "font-src",    "connect-src", "object-src", "base-uri",
                                          "form-action", "frame-src"};
  EXPECT_EQ(names, expected);
  // Media fall back to default-src, object URLs are not images, and nothing may be framed.
  EXPECT_EQ(kContentSecurityPolicy.find("media-src"), std::string_view::npos);
  EXPECT_EQ(kContentSecurityPolicy.find("blob:"), std::string_view::npos);
  EXPECT_NE(kContentSecurityPolicy.find("frame-src 'none'"), std::string_view::npos);
}

TEST(Configuration, holds_the_identity_the_window_and_the_build_folders) {
  const Configuration c = make_configuration();
  EXPECT_EQ(c.product_name, "Orlavie");
  EXPECT_EQ(c.version, "0.10.2");
  EXPECT_EQ(c.identifier, "com.orlavie.desktop");
  ASSERT_EQ(c.windows.size(), 1U);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Orlavie \u2014 Personnel");
  EXPECT_EQ(w.width, 1360);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 1100);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.user_agent || w.theme || w.devtools);
  EXPECT_TRUE(w.create && w.drag_drop_enabled && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.focus && w.focusable && w.visible && w.decorations && w.shadow &&
              w.scripts_enabled && w.general_autofill);
  EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.maximized || w.always_on_top ||
               w.always_on_bottom || w.skip_taskbar || w.content_protected || w.private_browsing ||
               w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.use_https_scheme);

  EXPECT_EQ(c.security.content_security_policy, std::string(kContentSecurityPolicy));
  EXPECT_FALSE(c.security.custom_headers.has_value());
  EXPECT_TRUE(c.security.may_extend_script_src && c.security.may_extend_style_src);
  EXPECT_FALSE(c.security.freeze_prototype);

  EXPECT_EQ(c.build.development_url.origin(), "http://localhost:5173");
  EXPECT_EQ(c.build.development_url.path, "/");
  EXPECT_EQ(c.build.web_build_folder, "../web-dist");
  EXPECT_EQ(c.installer.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.png", "icons/icon.ico"}));
  EXPECT_EQ(c.installer.kind, build_settings().installer_kind);
  EXPECT_EQ(c.installer.kind, "nsis");
}

TEST(Configuration, update_settings_live_under_updater_and_pass_validation) {
  const Configuration c = make_configuration();
  ASSERT_EQ(c.plugins.size(), 1U);
  const auto& settings = c.plugins.at("updater");
  const auto& shipped = build_settings();
  EXPECT_EQ(settings.at("endpoints"),
            nlohmann::json::array({std::string(shipped.update_endpoint)}));
  EXPECT_EQ(settings.at("pubkey"), std::string(shipped.updater_pubkey));
  EXPECT_EQ(settings.at("windows"), nlohmann::json({{"installMode", "passive"}}));
  EXPECT_EQ(shipped.updater_pubkey.size(), 152U);
  EXPECT_TRUE(shipped.test_root_certificates.empty());
  EXPECT_TRUE(shipped.update_endpoint.ends_with(
      "/api/v1/updates/desktop/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(updater::parse_updater_settings(settings).has_value());
}

TEST(GeneratedContext, parses_the_version_and_carries_the_package_information) {
  const auto ctx = build_generated_context(assets::embedded_web_assets());
  EXPECT_EQ(ctx.package.name, "Orlavie");
  EXPECT_EQ(ctx.package.version.major, 0U);
  EXPECT_EQ(ctx.package.version.minor, 10U);
  EXPECT_EQ(ctx.package.version.patch, 2U);
  EXPECT_TRUE(ctx.package.version.pre.empty() && ctx.package.version.build.empty());
  EXPECT_EQ(ctx.package.package_name, "orlavie-desktop");
  EXPECT_EQ(ctx.package.authors, "Orlavie");
  EXPECT_EQ(ctx.assets, &assets::embedded_web_assets());
}

struct SettingsCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: accepted
  updater::InstallMode mode = updater::InstallMode::Passive;
};

TEST(UpdaterSettings, are_checked_at_set_up) {
  const SettingsCase cases[] = {
      {"stored form", R"({"endpoints": ["https://a.example/u"], "pubkey": "k", "windows": {"installMode": "passive"}})", nullptr},
      {"no windows section", R"({"pubkey": "k"})", nullptr},
      {"windows without install mode", R"({"pubkey": "k", "windows": {}})", nullptr},
      {"quiet", R"({"pubkey": "k", "windows": {"installMode": "quiet"}})", nullptr, updater::InstallMode::Quiet},
      {"basic ui", R"({"pubkey": "k", "windows": {"installMode": "basicUi"}})", nullptr, updater::InstallMode::BasicUi},
      {"unknown keys ignored", R"({"pubkey": "k", "dialog": true, "windows": {"x": 1}})", nullptr},
      {"missing pubkey", R"({"endpoints": []})", "invalid updater settings: missing \"pubkey\""},
      {"pubkey of the wrong type", R"({"pubkey": 12})", "invalid updater settings: \"pubkey\" must be a text"},
      {"endpoints not a list", R"({"pubkey": "k", "endpoints": "https://a.example"})",
       "invalid updater settings: \"endpoints\" must be a list of URLs"},
      {"endpoint not a text", R"({"pubkey": "k", "endpoints": [1]})",
       "invalid updater settings: \"endpoints\" must be a list of URLs"},
      {"http endpoint", R"({"pubkey": "k", "endpoints": ["http://a.example/u"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"second endpoint http", R"({"pubkey": "k", "endpoints": ["https://a.example", "http://b.example"]})",
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"endpoint not a URL", R"({"pubkey": "k", "endpoints": ["updates"]})",
       "invalid updater endpoint: relative URL without a base"},
      {"install mode outside its values", R"({"pubkey": "k", "windows": {"installMode": "silent"}})",
       "invalid updater settings: \"installMode\" \"silent\" is not one of \"basicUi\", \"quiet\", \"passive\""},
      {"install mode case differs", R"({"pubkey": "k", "windows": {"installMode": "Passive"}})",
       "invalid updater settings: \"installMode\" \"Passive\" is not one of \"basicUi\", \"quiet\", \"passive\""},
      {"install mode of the wrong type", R"({"pubkey": "k", "windows": {"installMode": 1}})",
       "invalid updater settings: \"installMode\" must be a text"},
      {"windows of the wrong type", R"({"pubkey": "k", "windows": "passive"})",
       "invalid updater settings: \"windows\" must be an object"},
      {"not an object", R"(["pubkey"])", "invalid updater settings: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = updater::parse_updater_settings(nlohmann::json::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(parsed->install_mode, c.mode);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace orlavie::config
