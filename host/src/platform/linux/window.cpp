// The window "main" and its web view. Filled in with the window.
#include "platform/window.hpp"

namespace orlavie::platform {

std::expected<void, std::string> create_main_window(const config::WindowConfig& /*window*/,
                                                    const std::optional<config::IconImage>& /*icon*/,
                                                    std::string_view /*identifier*/,
                                                    WebViewHost& /*host*/) {
  return {};
}

void evaluate_in_main_webview(std::string /*script*/) {}

void hide_windows() {}

}  // namespace orlavie::platform
