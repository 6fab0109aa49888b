#pragma once
// Build-time settings, fixed when an executable is configured. Each executable carries its own
// copy (the shipped program from the CMake cache variables, test builds from their own values),
// so the core reads them only through build_settings().
#include <string_view>

namespace orlavie::config {

struct BuildSettings {
  std::string_view update_endpoint;  // update service URL template
  std::string_view updater_pubkey;   // base64 text of the minisign public-key file
  std::string_view installer_kind;   // stamped by packaging
  // Test builds only: a PEM file of root certificates that the updater's HTTP client trusts in
  // place of the system's roots. Empty in the shipped program, which trusts only the system.
  std::string_view test_root_certificates;
};

const BuildSettings& build_settings();

}  // namespace orlavie::config
