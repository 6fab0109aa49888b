/*
 * Declares the constants the host is built with: product identity, version, content-security
 * policy, development address, web build folder and nonce placeholders. It also declares the plain
 * records that make_configuration and build_generated_context fill from them: window, security,
 * build and installer settings grouped under Configuration, with package info and the icon image
 * beside it. Field defaults are only starting points, because the builders set most fields
 * explicitly. Two of the constants are parsed at startup, and a parse failure ends the process.
 */
#pragma once
// The compiled-in configuration: every value the host runs with is a constant of the executable.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/url.hpp"
#include "updater/semver.hpp"

namespace orlavie::config {

inline constexpr std::string_view kProductName = "Orlavie";
// build_generated_context parses this with updater::parse_semver and ends the process on failure,
// so it must stay a valid semantic version. make_configuration also stores the same text unparsed
// in Configuration::version.
inline constexpr std::string_view kVersion = "0.10.2";
inline constexpr std::string_view kIdentifier = "com.orlavie.desktop";
inline constexpr std::string_view kPackageName = "orlavie-desktop";
inline constexpr std::string_view kAuthors = "Orlavie";
inline constexpr std::string_view kDescription =
    "Application bureau du personnel d'Orlavie : le back-office web dans une fenêtre native";
inline constexpr std::string_view kWindowTitle = "Orlavie — Personnel";
inline constexpr std::string_view kMainWindowLabel = "main";

// make_configuration copies this into SecurityConfig::content_security_policy. script-src lists
// only 'self', so an inline script or style needs a nonce or hash source added to its directive.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https: http://localhost:* http://127.0.0.1:*; font-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost https: wss: http://localhost:* "
    "http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-src 'none'";

// make_configuration parses this with shell::parse_url and ends the process abnormally with the
// parser's error, so any change must stay a URL that parser accepts.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
// A relative path, stored as written in BuildConfig::web_build_folder.
inline constexpr std::string_view kWebBuildFolder = "../web-dist";

// The placeholders the file server replaces with fresh nonces. The web build writes the style
// one into the entry page's boot-screen style element; no page carries the script one.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__ORLAVIE_STYLE_NONCE__";
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__ORLAVIE_SCRIPT_NONCE__";

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// The one window the host opens. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  bool create = true;
  // The main window uses "index.html", a path on the local origin rather than a full URL.
  std::string url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  // The main window overrides both, to 1360 × 860.
  double width = 800;
  double height = 600;
  // The main window sets only the two minimums, 1100 × 700, and leaves both maximums empty.
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool prevent_overflow = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_class_name;
  bool without_redirection_bitmap = false;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::string> extra_browser_arguments;
  bool shadow = true;
  bool window_effects = false;
  bool private_browsing = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  std::optional<bool> background_throttling;
  bool scripts_enabled = true;
  std::optional<std::string> data_directory;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool general_autofill = true;
};

struct SecurityConfig {
  // Optional in the record, but make_configuration always fills it with kContentSecurityPolicy.
  std::optional<std::string> content_security_policy;
  std::optional<std::vector<std::pair<std::string, std::string>>> custom_headers;
  // Whether the file server may add nonces and hashes to "script-src" and "style-src".
  bool may_extend_script_src = true;
  bool may_extend_style_src = true;
  bool freeze_prototype = false;
};

struct BuildConfig {
  // Already parsed, so a malformed development address never reaches this field.
  shell::Url development_url;
  std::string web_build_folder;
};

struct InstallerConfig {
  std::vector<std::string> icons;
  std::string minimum_macos_version;
  std::string minimum_ios_version;
  std::string bundle_version;
  // Three width-height pairs; make_configuration fills them with 660 × 400, 180 × 170 and 480 ×
  // 170.
  std::array<std::pair<int, int>, 3> sizes;
  std::string kind;  // stamped by packaging
};

struct Configuration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  InstallerConfig installer;
  // make_configuration puts only "updater" here, an object with "endpoints", "pubkey" and
  // "windows".
  nlohmann::json plugins;  // keyed by plugin name
};

struct PackageInfo {
  std::string name;
  // The parsed form of kVersion.
  updater::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The default window icon: RGBA bytes, width × height × 4.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  // load_default_window_icon takes these from the system's large-icon size, with 32 for any
  // dimension below 1.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace orlavie::config
