#pragma once
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/url.hpp"

namespace orlavie::updater {

enum class InstallMode { BasicUi, Quiet, Passive };

// The updater's section of the plugin settings, checked once when the updater is set up.
struct UpdaterSettings {
  std::vector<shell::Url> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
};

inline constexpr const char* kInsecureEndpointError =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads and validates the settings. Unknown keys are ignored; "pubkey" is required; every
// endpoint must be an https URL; "windows"."installMode" is one of "basicUi", "quiet",
// "passive" and defaults to "passive".
std::expected<UpdaterSettings, std::string> parse_updater_settings(const nlohmann::json& settings);

}  // namespace orlavie::updater
