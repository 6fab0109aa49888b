/*
 * Assembles the application's compiled-in record. make_configuration fills the configuration from
 * the constants and the build settings. build_generated_context adds the embedded asset table, the
 * default window icon, the package info and the command access table. The development address and
 * the version are both parsed here, and a failure in either ends the process through
 * platform::abnormal_end, so no partly built record is ever returned.
 */
#include "config/generated_context.hpp"

#include "config/build_settings.hpp"
#include "config/icon.hpp"
#include "platform/platform.hpp"
#include "shell/capabilities.hpp"

namespace orlavie::config {
namespace {

// Many assignments repeat the declared defaults. Only label, url, title, the 1360 × 860 size and
// the 1100 × 700 minimums differ from a default-constructed WindowConfig.
WindowConfig make_main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kWindowTitle);
  w.create = true;
  w.drag_drop_enabled = true;
  w.center = false;
  w.width = 1360;
  w.height = 860;
  w.min_width = 1100;
  w.min_height = 700;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = false;
  w.maximized = false;
  w.visible = true;
  w.decorations = true;
  w.shadow = true;
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.scripts_enabled = true;
  w.general_autofill = true;
  return w;
}

}  // namespace

nlohmann::json make_update_settings() {
  nlohmann::json settings = nlohmann::json::object();
  // An array holding one entry, the endpoint template taken from the build settings.
  settings["endpoints"] = nlohmann::json::array({std::string(build_settings().update_endpoint)});
  settings["pubkey"] = std::string(build_settings().updater_pubkey);
  // Nested as {"windows": {"installMode": "passive"}}.
  settings["windows"] = nlohmann::json::object({{"installMode", "passive"}});
  return settings;
}

Configuration make_configuration() {
  Configuration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows.push_back(make_main_window());

  c.security.content_security_policy = std::string(kContentSecurityPolicy);
  c.security.may_extend_script_src = true;
  c.security.may_extend_style_src = true;
  c.security.freeze_prototype = false;

  auto dev_url = shell::parse_url(kDevelopmentUrl);
  // This ends the process, so the dereference on the next line only runs with a parsed URL.
  if (!dev_url) platform::abnormal_end("invalid development address: " + dev_url.error());
  c.build.development_url = std::move(*dev_url);
  c.build.web_build_folder = std::string(kWebBuildFolder);

  c.installer.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.png", "icons/icon.ico"};
  c.installer.minimum_macos_version = "10.13";
  c.installer.minimum_ios_version = "15.0";
  c.installer.bundle_version = "1";
  c.installer.sizes = {{{660, 400}, {180, 170}, {480, 170}}};
  c.installer.kind = std::string(build_settings().installer_kind);

  c.plugins = nlohmann::json::object();
  c.plugins["updater"] = make_update_settings();
  return c;
}

GeneratedContext build_generated_context(const assets::EmbeddedAssetTable& assets) {
  GeneratedContext ctx;
  ctx.config = make_configuration();
  // Only a pointer is kept, so the caller's table must stay alive as long as the context.
  ctx.assets = &assets;
  // Empty on any icon failure; the context is still built without an icon.
  ctx.default_window_icon = load_default_window_icon();

  ctx.package.name = std::string(kProductName);
  auto version = updater::parse_semver(kVersion);
  if (!version) platform::abnormal_end("invalid version " + std::string(kVersion) + ": " + version.error());
  ctx.package.version = std::move(*version);
  ctx.package.authors = std::string(kAuthors);
  ctx.package.description = std::string(kDescription);
  ctx.package.package_name = std::string(kPackageName);

  ctx.permissions = shell::build_command_access_table();
  return ctx;
}

}  // namespace orlavie::config
