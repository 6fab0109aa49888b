#pragma once
// The update check: asks each endpoint of the update service in turn whether a newer release
// exists, and keeps a release it finds for the download.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"
#include "shell/resource_table.hpp"
#include "shell/url.hpp"
#include "updater/found_update.hpp"
#include "updater/http_client.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"
#include "updater/settings.hpp"

namespace orlavie::updater {

inline constexpr const char* kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr const char* kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr const char* kNoValidRelease =
    "Could not fetch a valid release JSON from the remote";

// Answer bodies larger than this are not read: a release manifest is a few kilobytes.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;

// The page's arguments, every one optional.
struct CheckArguments {
  shell::Headers headers;  // checked, names in lower case
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<shell::Url> proxy;
  std::optional<std::string> proxy_text;  // as the page gave it
  std::optional<std::string> target;
};

// Reads the call's arguments: a wrong JSON type gives the command's "invalid args" text, then
// the headers are checked pair by pair and the proxy is parsed as a URL.
std::expected<CheckArguments, std::string> read_check_arguments(const shell::InvokeBody& body);

// What a check reads besides its arguments, gathered anew for every call.
struct CheckContext {
  std::vector<shell::Url> endpoints;
  SemVer current_version;
  std::string current_version_text;
  std::string os_name;
  std::string arch;
  std::string installer_kind;  // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"
  std::string user_agent;
  std::string root_certificates;  // test builds only
  std::expected<std::filesystem::path, std::string> executable_path;
  EnvironmentReader environment;  // the process environment when empty

  // Carried into a found update for the installation.
  std::string app_name;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> launch_arguments;
};

// The installer kind a packaging stamp names, "unknown" for anything else.
std::string installer_kind_or_unknown(std::string_view stamp);

// The platform keys looked up when the page gives no target, in order.
std::vector<std::string> fallback_platform_keys(std::string_view os_name, std::string_view arch,
                                                std::string_view installer_kind);

// The download of the platform this check is for: the top-level one of a manifest without
// platforms, the target's entry, or the first fallback key's entry.
std::expected<PlatformEntry, std::string> choose_platform(
    const UpdateManifest& manifest, const std::optional<std::string>& target,
    const std::vector<std::string>& fallback_keys);

// One check: empty when no newer release is announced. It returns at once: each endpoint's
// transfer runs on the network thread, and what it answered is read on a worker, which asks the
// next endpoint or gives `done` the outcome. `done` runs once, on a worker, or at once on the
// calling thread when the check fails before its first transfer.
using CheckOutcome = std::expected<std::optional<FoundUpdate>, std::string>;
void check_for_update(CheckArguments args, CheckContext context, UpdateThreads threads,
                      std::function<void(CheckOutcome)> done);

// The page's answer for a found update kept under `rid`, its keys in this order: "rid",
// "currentVersion", "version", "date", "body", "rawJson".
nlohmann::ordered_json update_summary(shell::ResourceId rid, const FoundUpdate& update);

// The whole command for one call: the arguments, the check, the found update added to
// `resources` (the calling web view's table) and the page's answer, null without an update,
// given to `answer` as check_for_update gives its outcome. The answer is written in advance, so
// that the summary keeps its members' order; it carries the removal of the update's entry, for
// when it reaches no page.
using CheckAnswer = std::function<void(shell::Outcome<shell::JsonText>)>;
void run_check_command(const shell::InvokeBody& body, CheckContext context,
                       shell::ResourceTable& resources, UpdateThreads threads, CheckAnswer answer);

}  // namespace orlavie::updater
