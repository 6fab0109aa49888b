/*
 * Installs a Windows update from verified package bytes. install_update_windows reads the package
 * kind, makes a fresh private temporary folder and hands over to install_from_folder, which writes
 * or extracts the installer, releases the page resources, builds the command line and launches it.
 * Every outside effect goes through an InstallEffects value, so tests can replace the effects
 * while the order of release, launch and exit stays fixed here. TempNameSource supplies the random
 * folder-name suffixes, and SingleInstaller runs installations one at a time under a mutex.
 */
#include "updater/install.hpp"

#include <array>
#include <cstdlib>

#include "platform/platform.hpp"
#include "updater/installer_command.hpp"
#include "updater/package.hpp"

namespace orlavie::updater {
namespace {

constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kInstallerFileMode = 0755;
// The folder is the user's own, as the per-user temporary folder is on Windows.
constexpr unsigned kTempDirMode = 0700;

// Whether `text` can stand in a file name without naming another folder.
bool fits_in_a_name(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set. Built from the literal alone, the set would
  // end at the NUL and let an embedded NUL through.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<void, std::string> check_name_parts(std::string_view app_name,
                                                  std::string_view version) {
  if (fits_in_a_name(app_name) && fits_in_a_name(version)) return {};
  return std::unexpected("the application name or version cannot be part of a file name");
}

// Everything of an installation after its folder was made, up to the launch and the exit.
std::expected<void, std::string> install_from_folder(std::span<const std::uint8_t> verified,
                                                     PackageKind kind,
                                                     const std::filesystem::path& folder,
                                                     const UpdateToInstall& update,
                                                     const InstallEffects& effects) {
  std::filesystem::path installer;
  PackageKind installer_kind = kind;
  if (kind == PackageKind::Zip) {
    // An archive is listed after extraction and the installer is picked by name, so the launched
    // kind comes from the chosen file rather than from the package.
    if (auto extracted = extract_zip(verified, folder); !extracted) return extracted;
    const auto names = platform::list_dir(folder);
    if (!names) return std::unexpected(names.error().message);
    const auto chosen = choose_installer(*names);
    if (!chosen) return std::unexpected(std::string(kNoInstallerInArchive));
    installer = folder / chosen->name;
    installer_kind = chosen->kind;
  } else {
    const std::string extension = kind == PackageKind::Nsis ? ".exe" : ".msi";
    // Both name parts were checked by make_updater_temp_dir before this runs. For example, "App",
    // "1.2.0" and Nsis give "App-1.2.0-installer.exe".
    installer = folder / (update.app_name + "-" + update.version + "-installer" + extension);
    if (auto written = write_installer_file(installer, verified); !written) return written;
  }

  // The resources are released only once the installer is on disk, so a failed write or extraction
  // leaves the page's resources in place.
  effects.release_page_resources();

  std::string program;
  std::vector<std::string> args;
  if (installer_kind == PackageKind::Nsis) {
    program = installer.string();
    args = nsis_arguments(update.install_mode, update.restart_after_install,
                          update.launch_arguments, update.installer_arguments);
  } else {
    program = msiexec_program(effects.system_root);
    args = msi_arguments(update.install_mode, update.restart_after_install, installer.string(),
                         update.launch_arguments, update.installer_arguments);
  }
  // A result above 32 means the launch started. A result of 32 or less is an error code, which
  // launch_failure_text turns into text.
  const int code = effects.launch(program, join_arguments(args));
  if (code > 32) {
    effects.exit_process();
    return {};
  }
  return std::unexpected(launch_failure_text(code));
}

}  // namespace

std::string TempNameSource::next_suffix() {
  // Each of the 62 characters is equally likely, which gives 62^6 possible suffixes.
  std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
  std::string suffix(6, '\0');
  for (auto& c : suffix) c = kNameCharacters[pick(engine_)];
  return suffix;
}

std::expected<std::filesystem::path, std::string> make_updater_temp_dir(
    const std::filesystem::path& temp_root, std::string_view app_name, std::string_view version,
    const TempNameSource::SeedSource& seed) {
  if (auto ok = check_name_parts(app_name, version); !ok) return std::unexpected(ok.error());
  const std::string prefix = std::string(app_name) + "-" + std::string(version) + "-updater-";
  TempNameSource names(seed);
  std::size_t collisions = 0;
  for (std::size_t attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    auto path = temp_root / (prefix + names.next_suffix());
    auto made = platform::create_new_dir(path, kTempDirMode);
    if (made) return path;
    // Only a name that already exists is retried. Any other error, such as a denied access, ends
    // the attempt at once.
    if (!made.error().already_exists) return std::unexpected(made.error().message);
    // With kCollisionsBeforeReseed at 3, collisions 3, 6, 9 and so on draw a fresh seed. This
    // replaces a generator that keeps producing taken names.
    if (++collisions % kCollisionsBeforeReseed == 0) names.reseed();
  }
  return std::unexpected("too many temporary files exist");
}

std::expected<void, std::string> write_installer_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> bytes) {
  auto file = platform::create_new_file(path, kInstallerFileMode);
  if (!file) return std::unexpected(file.error().message);
  auto written = file->write_all(bytes);
  // A failed close counts as a failure too, so its file is removed just like one whose write
  // failed.
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    std::error_code ignored;
    // Removal errors are ignored, so the caller gets the write or close error.
    std::filesystem::remove(path, ignored);
    return std::unexpected(written.error().message);
  }
  return {};
}

std::string launch_failure_text(int code) {
  switch (code) {
    case 0:
      return "the system is out of memory or resources";
    case 2:
    case 3:
    case 5:
    case 8:
    case 11:
      return platform::launch_error_message(code);
    case 26:
      return "a sharing violation occurred";
    case 27:
    case 31:
      return "no application is associated with the installer";
    case 28:
    case 29:
    case 30:
      return "the DDE transaction failed";
    case 32:
      return "the specified DLL was not found";
    default:
      return "ShellExecuteW failed with code " + std::to_string(code);
  }
}

InstallEffects real_install_effects(std::function<void()> release_page_resources) {
  // An unset SYSTEMROOT leaves system_root empty, and msiexec_program then falls back to the bare
  // program name.
  const char* system_root = std::getenv("SYSTEMROOT");
  return InstallEffects{
      .temp_root = platform::temp_dir(),
      .system_root =
          system_root != nullptr ? std::optional<std::string>(system_root) : std::nullopt,
      .seed =
          [] {
            std::array<std::uint8_t, 8> bytes{};
            platform::fill_random(bytes);
            std::uint64_t value = 0;
            // The eight random bytes are packed big-endian, so the first byte ends up in the top
            // eight bits.
            for (const auto b : bytes) value = (value << 8) | b;
            return value;
          },
      .release_page_resources = std::move(release_page_resources),
      .launch =
          [](const std::string& program, const std::string& parameters) {
            return platform::launch_installer(program, parameters);
          },
      // Ends at once from the launching thread: no destructor of this process may run while the
      // event loop still works on the main thread.
      .exit_process = [] { platform::terminate_process(0); },
  };
}

std::expected<void, std::string> install_update_windows(std::span<const std::uint8_t> verified,
                                                        const UpdateToInstall& update,
                                                        const InstallEffects& effects) {
  // The kind is read before any folder exists, so an unrecognised package leaves nothing on disk.
  const auto kind = package_kind(verified);
  if (!kind) return std::unexpected(kind.error());
  auto folder =
      make_updater_temp_dir(effects.temp_root, update.app_name, update.version, effects.seed);
  if (!folder) return std::unexpected(folder.error());
  auto installed = install_from_folder(verified, *kind, *folder, update, effects);
  if (!installed) {
    // Whatever a failure left behind, down to a truncated file on a full disk, would otherwise
    // hold its space until someone empties the temporary folder. The failure's own text is what
    // the page needs; a folder that cannot be removed is not reported over it.
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  }
  return installed;
}

std::expected<void, std::string> SingleInstaller::run(const Installation& installation) {
  const std::lock_guard lock(mutex_);
  if (started_) return std::unexpected(std::string(kInstallerStartedAlready));
  auto installed = installation();
  // A failed installation leaves started_ false, so a later call may try again. The lock is held
  // for the whole call, so concurrent callers wait instead of running side by side.
  started_ = installed.has_value();
  return installed;
}

}  // namespace orlavie::updater
