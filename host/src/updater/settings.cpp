/*
 * Turns the updater's JSON settings into UpdaterSettings, stopping at the first problem with a
 * message that names the key: optional endpoints, each an https URL, a required pubkey text, and
 * an optional Windows install mode.
 */
#include "updater/settings.hpp"

namespace orlavie::updater {
namespace {

// For example: invalid updater settings: "pubkey" must be a text.
std::string wrong_type(const std::string& key, const char* expected) {
  return "invalid updater settings: \"" + key + "\" must be " + expected;
}

}  // namespace

std::expected<UpdaterSettings, std::string> parse_updater_settings(const nlohmann::json& settings) {
  if (!settings.is_object()) return std::unexpected("invalid updater settings: expected an object");
  UpdaterSettings out;

  // Endpoints are checked before the pubkey, so settings with a bad endpoint and no pubkey report
  // the endpoint.
  if (const auto it = settings.find("endpoints"); it != settings.end()) {
    if (!it->is_array()) return std::unexpected(wrong_type("endpoints", "a list of URLs"));
    for (const auto& entry : *it) {
      if (!entry.is_string()) return std::unexpected(wrong_type("endpoints", "a list of URLs"));
      auto url = shell::parse_url(entry.get<std::string>());
      if (!url) return std::unexpected("invalid updater endpoint: " + url.error());
      // Only the scheme is checked here; a URL that shell::parse_url rejects gives that reason
      // first.
      if (url->scheme != "https") return std::unexpected(kInsecureEndpointError);
      out.endpoints.push_back(std::move(*url));
    }
  }

  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end()) return std::unexpected("invalid updater settings: missing \"pubkey\"");
  if (!pubkey->is_string()) return std::unexpected(wrong_type("pubkey", "a text"));
  out.pubkey = pubkey->get<std::string>();

  // Without "windows" or "installMode", install_mode keeps its default, Passive; the names must
  // match case exactly.
  if (const auto windows = settings.find("windows"); windows != settings.end()) {
    if (!windows->is_object()) return std::unexpected(wrong_type("windows", "an object"));
    if (const auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string()) return std::unexpected(wrong_type("installMode", "a text"));
      const auto text = mode->get<std::string>();
      if (text == "basicUi") {
        out.install_mode = InstallMode::BasicUi;
      } else if (text == "quiet") {
        out.install_mode = InstallMode::Quiet;
      } else if (text == "passive") {
        out.install_mode = InstallMode::Passive;
      } else {
        return std::unexpected("invalid updater settings: \"installMode\" \"" + text +
                               "\" is not one of \"basicUi\", \"quiet\", \"passive\"");
      }
    }
  }
  return out;
}

}  // namespace orlavie::updater
