#pragma once
#include <optional>

#include "assets/embedded_table.hpp"
#include "config/configuration.hpp"
#include "shell/command_access.hpp"

namespace orlavie::config {

// The one compiled-in record the application is built from.
struct GeneratedContext {
  Configuration config;
  PackageInfo package;
  std::optional<IconImage> default_window_icon;
  const assets::EmbeddedAssetTable* assets = nullptr;  // the embedded-files provider
  shell::CommandAccessTable permissions;
};

// Assembles the generated context from the compiled-in constants and the embedded files' data.
// Parse failures of the stored texts end the process abnormally; they cannot happen for the
// values that ship.
GeneratedContext build_generated_context(const assets::EmbeddedAssetTable& assets);

// The configuration record alone, as the build stores it.
Configuration make_configuration();

// The update settings, built key by key.
nlohmann::json make_update_settings();

}  // namespace orlavie::config
