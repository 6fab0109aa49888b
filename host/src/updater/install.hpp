#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/settings.hpp"

namespace orlavie::updater {

// What an installation needs of the found update.
struct UpdateToInstall {
  std::string app_name;
  std::string version;  // the announced version's text
  InstallMode install_mode = InstallMode::Passive;
  bool restart_after_install = true;
  std::vector<std::string> launch_arguments;     // the host's, the program path first
  std::vector<std::string> installer_arguments;  // extra arguments, passed on unchanged
};

// The six random characters (A-Z, a-z, 0-9) of temporary folder names, from a generator that
// `seed` seeds now and on every reseed().
class TempNameSource {
 public:
  using SeedSource = std::function<std::uint64_t()>;
  explicit TempNameSource(SeedSource seed) : seed_(std::move(seed)), engine_(seed_()) {}
  std::string next_suffix();
  void reseed() { engine_.seed(seed_()); }

 private:
  SeedSource seed_;
  std::mt19937_64 engine_;
};

inline constexpr std::size_t kTempDirAttempts = 65536;
inline constexpr std::size_t kCollisionsBeforeReseed = 3;

// Creates a new folder "{app name}-{version}-updater-XXXXXX" in `temp_root`. A name that is taken
// is drawn again; every third collision reseeds the generator; after 65,536 attempts in all it
// fails with "too many temporary files exist". Other failures are the system's message.
std::expected<std::filesystem::path, std::string> make_updater_temp_dir(
    const std::filesystem::path& temp_root, std::string_view app_name, std::string_view version,
    const TempNameSource::SeedSource& seed);

// Writes `bytes` as the new file `path` (it must not exist yet), runnable by its owner. When
// writing fails the file is deleted again; the error is the system's message.
std::expected<void, std::string> write_installer_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes);

// The failure text for a launch that returned `code` (32 or less).
std::string launch_failure_text(int code);

// What the installation does to the world, so that its order can be followed without ending the
// test's own process. In the program `exit_process` ends the process with 0 and never returns.
struct InstallEffects {
  std::filesystem::path temp_root;         // the system's temporary folder
  std::optional<std::string> system_root;  // SYSTEMROOT, when set
  TempNameSource::SeedSource seed;         // the system's random source
  std::function<void()> release_page_resources;
  std::function<int(const std::string& program, const std::string& parameters)> launch;
  std::function<void()> exit_process;
};

// The effects of the running program: the platform's temporary folder, random source, launch
// and process end, and the given release of the page resources (the application's, which also
// asks the windows to hide).
InstallEffects real_install_effects(std::function<void()> release_page_resources);

// Installs a verified package: its kind from its first bytes; a new temporary folder; the
// installer file written into it, or the ZIP archive extracted and its first top-level "exe" or
// "msi" chosen; the page resources released; the installer's command line built and launched;
// on success the process ended. Returns only on failure (or when `exit_process` returns). A
// failure after the folder was made removes the folder with all it holds: only the folder of an
// installer that started stays.
std::expected<void, std::string> install_update_windows(std::span<const std::uint8_t> verified,
                                                        const UpdateToInstall& update,
                                                        const InstallEffects& effects);

// The refusal of an installation asked for after an installer has started.
inline constexpr std::string_view kInstallerStartedAlready =
    "an update installer has already been started";

// Keeps a process to one started installer, however the page's installations come, at once or
// one after another: they run one at a time, and once one has started its installer every later
// one is refused before it does anything. After a failed launch the next one may still install.
class SingleInstaller {
 public:
  using Installation = std::function<std::expected<void, std::string>()>;

  // Runs `installation` alone; its success means that its installer started. In the program the
  // process ends inside the installation that starts one, so the others never get that far.
  std::expected<void, std::string> run(const Installation& installation);

 private:
  std::mutex mutex_;
  bool started_ = false;
};

}  // namespace orlavie::updater
