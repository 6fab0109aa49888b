#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orlavie::updater {

enum class PackageKind { Nsis, Msi, Zip };

inline constexpr std::string_view kInvalidUpdaterBinary = "invalid updater binary format";
inline constexpr std::string_view kNoInstallerInArchive =
    "binary for the current target not found in the archive";

// The kind of a verified package, from its first bytes: "MZ" an NSIS installer; the compound
// file header D0 CF 11 E0 A1 B1 1A E1 an MSI package; "PK" 03 04, "PK" 05 06, "PK" 07 08 or the
// spanned form 50 4B 30 30 50 4B 03 04 a ZIP archive. Anything else is refused.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> bytes);

// The place inside the extraction folder that a ZIP entry's name names, as its path components
// ("/" and "\" both separate; "." and empty components are dropped; ".." goes up). Nothing when
// the name is absolute, any of its components starts with a drive ("C:"), or it climbs above the
// folder.
std::optional<std::vector<std::string>> zip_entry_components(std::string_view name);

// Whether a symbolic link at `link` (components inside the folder) to `target` stays inside the
// folder however it resolves: the target is relative, not empty, starts no component with a
// drive, and its ".." components come only at its start, never climbing above the folder. Links
// created under these rules can only lead to further places inside, so a chain of them cannot
// leave the folder either.
bool zip_link_target_inside(std::span<const std::string> link, std::string_view target);

// Extracts every entry of the ZIP archive held in `archive` into `folder`, which must exist and
// be empty. An entry whose name or link target leads outside the folder refuses the whole archive
// before anything is written. Files get their Unix mode from the archive (without the set-user
// and set-group bits, and always readable, writable and runnable by their owner), else 0755.
// Errors: "invalid Zip archive: {detail}", "unsupported Zip archive: {detail}", "i/o error", or
// the operating system's message when a file or folder cannot be made or written.
std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& folder);

struct ChosenInstaller {
  std::string name;
  PackageKind kind;  // Nsis for "exe", Msi for "msi"
};

// The first of `names` (a folder's listing, in its order) whose extension is exactly "exe" or
// "msi", compared case-sensitively.
std::optional<ChosenInstaller> choose_installer(std::span<const std::string> names);

}  // namespace orlavie::updater
