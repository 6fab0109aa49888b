#pragma once
// A release that a check found, kept in the calling web view's resource table; the download and
// the installation find it there by its resource id.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"
#include "shell/url.hpp"
#include "updater/rfc3339.hpp"
#include "updater/settings.hpp"

namespace orlavie::updater {

struct FoundUpdate {
  std::string current_version;   // the running version's text
  std::string version;           // the announced version, canonical text
  std::optional<DateTime> date;  // publication date and time with its offset
  std::optional<std::string> notes;
  std::string target;       // the check's `target` argument, else the operating system's name
  shell::Url download_url;  // from the chosen platform entry, or the top-level `url`
  std::string signature;    // from the same place as download_url
  nlohmann::json raw_json;  // the manifest as parsed, as the page got it
  shell::Headers request_headers;    // the caller's headers (names in lower case), without the
                                     // Accept header the check adds
  std::optional<std::string> proxy;  // the caller's proxy URL
  // The check's time limit is not carried over: the download sets its own.
  std::optional<std::chrono::milliseconds> timeout;

  // For the installation.
  std::string app_name;
  std::string pubkey;  // base64 text of the minisign public-key file
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> launch_arguments;  // as the running host was started
  std::filesystem::path install_dir;          // the folder that holds the running executable
  bool restart_after_install = true;
};

}  // namespace orlavie::updater
