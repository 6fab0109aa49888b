#pragma once
// The download of a found update and the three page commands built on it:
//   "download_and_install"  rid, onEvent, headers?, timeout?, restartAfterInstall?
//   "download"              rid, onEvent, headers?, timeout?   -> the id of the InstallerBytes
//   "install"               updateRid, bytesRid, restartAfterInstall?
// A package is held whole in memory, verified against the updater's public key, and only then
// written to disk and started; a package that fails its signature never reaches the disk.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/channel.hpp"
#include "shell/invoke.hpp"
#include "shell/resource_table.hpp"
#include "updater/download_buffer.hpp"
#include "updater/found_update.hpp"
#include "updater/http_client.hpp"
#include "updater/install.hpp"

namespace orlavie::updater {

// The complete, verified bytes of one downloaded package, held for a later "install".
struct InstallerBytes {
  DownloadBuffer bytes;
};

struct DownloadArguments {
  shell::ResourceId rid = 0;
  std::optional<shell::Channel> on_event;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // as the page gave them
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<bool> restart_after_install;
};

struct InstallArguments {
  shell::ResourceId update_rid = 0;
  shell::ResourceId bytes_rid = 0;
  std::optional<bool> restart_after_install;
};

// The arguments of "download_and_install" or "download" (`command`; only the first takes
// restartAfterInstall). A missing or mistyped argument gives the command's "invalid args" text.
std::expected<DownloadArguments, std::string> read_download_arguments(
    const shell::InvokeBody& body, std::string_view command, const shell::ChannelScope& channels);
std::expected<InstallArguments, std::string> read_install_arguments(const shell::InvokeBody& body);

// The text of an id that names nothing, or something else than expected.
std::string invalid_resource_id(shell::ResourceId id);

// The private copy of the found update `args.rid` names, with the call's overrides: `headers`
// replaces the list entirely (checked pair by pair, names in lower case, repeated names kept),
// `timeout` becomes the time limit, `restartAfterInstall` the restart flag.
std::expected<FoundUpdate, std::string> prepare_download(const shell::ResourceTable& resources,
                                                         const DownloadArguments& args);

// What a download needs besides the found update.
struct DownloadSettings {
  std::string user_agent;
  std::string root_certificates;  // test builds only
  EnvironmentReader environment;  // the process environment when empty
};

// Downloads the package of `update` into memory, reporting "Started", "Progress" and "Finished"
// through `send_event` as JSON texts. The bytes are not verified yet. It returns at once;
// `send_event` and `done` run on the network thread, `done` once, after the last event.
using DownloadOutcome = std::expected<DownloadBuffer, std::string>;
void download_package(const FoundUpdate& update, const DownloadSettings& settings,
                      std::function<void(std::string event)> send_event, HttpClient& client,
                      std::function<void(DownloadOutcome)> done);

// What the commands need of the running program. `install_effects` is asked for the effects of
// an installation when one starts (the real ones end the process once the installer runs).
// `single_installer` is one for the whole program: every command's installation runs through it.
struct UpdateCommandContext {
  DownloadSettings download;
  std::function<InstallEffects()> install_effects;
  std::shared_ptr<SingleInstaller> single_installer = std::make_shared<SingleInstaller>();
};

// The commands, each for one call, on the calling web view's resource table. The downloading ones
// return at once: the download runs on the network thread, then the verification and the
// installation on a worker, and `done` gets the outcome there, once (or at once on the calling
// thread when the arguments are refused). The installing ones give an outcome only when the
// installation failed (or, in tests, when the effects let them return); they install one at a
// time, and "install" looks its ids up only in its turn.
void run_download_and_install_command(const shell::InvokeBody& body,
                                      shell::ResourceTable& resources,
                                      const UpdateCommandContext& context, UpdateThreads threads,
                                      std::function<void(std::expected<void, std::string>)> done,
                                      const shell::ChannelScope& channels);
void run_download_command(const shell::InvokeBody& body, shell::ResourceTable& resources,
                          const UpdateCommandContext& context, UpdateThreads threads,
                          std::function<void(shell::Outcome<shell::ResourceId>)> done,
                          const shell::ChannelScope& channels);
// Runs whole on the calling thread: there is nothing to download.
std::expected<void, std::string> run_install_command(const shell::InvokeBody& body,
                                                     shell::ResourceTable& resources,
                                                     const UpdateCommandContext& context);

}  // namespace orlavie::updater
