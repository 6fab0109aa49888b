/*
 * Identifies an update package by its leading magic bytes and extracts ZIP packages into a folder
 * with libzip, refusing entries that would land or point outside it. extract_zip first builds a
 * plan of PlannedEntry values for every entry: its components come from zip_entry_components, its
 * type and mode from the Unix external attributes, and any link target is checked with
 * zip_link_target_inside. It then refuses any entry that lies below a link. Only after the whole
 * plan passes does it create folders and files, and it creates symlinks last. choose_installer
 * picks an installer from a folder listing by extension. The unique_ptr deleters and ZipErrorOwner
 * release libzip objects on every early return.
 */
#include "updater/package.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "platform/platform.hpp"
#include "shell/utf8.hpp"

namespace orlavie::updater {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  // The size check comes first, so input shorter than the prefix, including empty input, matches
  // nothing.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool separator(char c) {
  return c == '/' || c == '\\';
}

// Example: "C:" and "c:x" count as drives; "1:" and a lone "C" do not.
bool drive_prefix(std::string_view name) {
  const auto letter = static_cast<unsigned char>(name.empty() ? 0 : name[0]);
  return name.size() >= 2 && name[1] == ':' &&
         ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'));
}

// The components of `path`, split at both separators, without empty and "." ones.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs up to i == size so that the last component is also emitted. Example: "a//./b\\c"
  // gives "a", "b", "c"; ".." is kept for callers to resolve.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separator(path[i])) {
      const std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

// The Unix file type and permission bits carried in a ZIP entry's external attributes.
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixSymlink = 0120000;
// The set-user-ID and set-group-ID bits, which are cleared from every extracted mode.
constexpr std::uint32_t kSetUserAndGroup = 06000;
// The owner's read, write and execute bits, which are added to every Unix mode taken from the
// archive.
constexpr std::uint32_t kOwnerAll = 0700;
// Used when an entry carries no Unix mode.
constexpr unsigned kDefaultMode = 0755;
// A link's target longer than any path the system takes is no link this archive means.
constexpr std::size_t kMaxLinkTarget = 4096;

struct ZipArchiveDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipSourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveDeleter>;
using ZipSource = std::unique_ptr<zip_source_t, ZipSourceDeleter>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileDeleter>;

// Owns a zip_error_t from init to fini. It is non-copyable so that fini runs exactly once.
struct ZipErrorOwner {
  zip_error_t error{};
  ZipErrorOwner() { zip_error_init(&error); }
  ~ZipErrorOwner() { zip_error_fini(&error); }
  ZipErrorOwner(const ZipErrorOwner&) = delete;
  ZipErrorOwner& operator=(const ZipErrorOwner&) = delete;
};

// Maps libzip error codes to the three error families that extract_zip reports. Read, seek, write
// and memory failures all become a bare "i/o error".
std::string zip_failure(zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_WRITE:
    case ZIP_ER_MEMORY:
      return "i/o error";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP:
      return "unsupported Zip archive: " + shell::utf8_lossy(zip_error_strerror(error));
    default:
      return "invalid Zip archive: " + shell::utf8_lossy(zip_error_strerror(error));
  }
}

std::string outside_folder(std::string_view name) {
  return "invalid Zip archive: the entry \"" + shell::utf8_lossy(std::string(name)) +
         "\" does not name a place inside the folder";
}

enum class EntryType { Directory, File, Symlink };

// index points back into the archive for reading the entry later. components have already passed
// zip_entry_components. link_target is filled only for symlinks.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;
  std::vector<std::string> components;
  EntryType type = EntryType::File;
  unsigned mode = kDefaultMode;
  std::string link_target;
};

std::filesystem::path place(const std::filesystem::path& folder,
                            std::span<const std::string> components) {
  std::filesystem::path path = folder;
  for (const auto& c : components) path /= c;
  return path;
}

// Makes the folders on the way to `components` (all but the last when `last_too` is false).
std::expected<void, std::string> make_folders(const std::filesystem::path& folder,
                                              std::span<const std::string> components,
                                              bool last_too, unsigned last_mode) {
  std::filesystem::path path = folder;
  const std::size_t count = last_too ? components.size() : components.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    path /= components[i];
    // Only the entry's own folder gets the mode from the archive; folders on the way to it get
    // kDefaultMode.
    const unsigned mode = i + 1 == components.size() ? last_mode : kDefaultMode;
    auto made = platform::create_new_dir(path, mode);
    // A name that is taken is used as it is; when it is no folder, writing into it fails.
    if (!made && !made.error().already_exists) return std::unexpected(made.error().message);
  }
  return {};
}

std::expected<std::string, std::string> read_link_target(zip_t* archive, zip_uint64_t index) {
  const ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) return std::unexpected(zip_failure(zip_get_error(archive)));
  // Reads at most one byte more than kMaxLinkTarget. The caller can then spot an overlong target
  // by its size without reading the whole entry.
  std::string target(kMaxLinkTarget + 1, '\0');
  std::size_t filled = 0;
  while (filled < target.size()) {
    const zip_int64_t n = zip_fread(file.get(), target.data() + filled, target.size() - filled);
    if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file.get())));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  target.resize(filled);
  return target;
}

std::expected<void, std::string> write_entry(zip_t* archive, const PlannedEntry& entry,
                                             const std::filesystem::path& path) {
  const ZipFile file(zip_fopen_index(archive, entry.index, 0));
  if (!file) return std::unexpected(zip_failure(zip_get_error(archive)));
  auto out = platform::create_new_file(path, entry.mode);
  if (!out) return std::unexpected(out.error().message);
  // The contents are streamed through a 64 KiB buffer, so an entry is never held whole in memory.
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file.get())));
    if (n == 0) break;
    auto written = out->write_all(std::span(buffer).first(static_cast<std::size_t>(n)));
    if (!written) return std::unexpected(written.error().message);
  }
  // The close result is checked because a write error can first show up on close.
  if (auto closed = out->close(); !closed) return std::unexpected(closed.error().message);
  return {};
}

}  // namespace

std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {'M', 'Z'})) return PackageKind::Nsis;
  if (starts_with(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
  if (starts_with(bytes, {'P', 'K', 3, 4}) || starts_with(bytes, {'P', 'K', 5, 6}) ||
      starts_with(bytes, {'P', 'K', 7, 8}) ||
      starts_with(bytes, {'P', 'K', '0', '0', 'P', 'K', 3, 4})) {
    return PackageKind::Zip;
  }
  return std::unexpected(std::string(kInvalidUpdaterBinary));
}

// Example: "a/../b" gives {"b"} and "../x" gives nothing. "a/.." gives an empty list, which
// extract_zip accepts only for a directory entry.
std::optional<std::vector<std::string>> zip_entry_components(std::string_view name) {
  if (!name.empty() && separator(name[0])) return std::nullopt;
  std::vector<std::string> components;
  for (const auto part : split_components(name)) {
    // A drive counts wherever it stands, as in "./C:/x": joined to a folder on Windows, a
    // component that begins with one replaces the folder's whole path.
    if (drive_prefix(part)) return std::nullopt;
    if (part == "..") {
      if (components.empty()) return std::nullopt;
      components.pop_back();
    } else {
      components.emplace_back(part);
    }
  }
  return components;
}

bool zip_link_target_inside(std::span<const std::string> link, std::string_view target) {
  // An empty link path is refused here too, since depth would otherwise wrap below zero.
  if (link.empty() || target.empty() || separator(target[0])) return false;
  if (target.find('\0') != std::string_view::npos) return false;
  // depth is how many ".." steps remain before the folder is left. Example: for the link
  // {"d","l"}, "../x" passes, while "../../x" and "x/../y" are refused.
  std::size_t depth = link.size() - 1;  // the folder that holds the link
  bool descended = false;
  for (const auto part : split_components(target)) {
    if (drive_prefix(part)) return false;
    if (part != "..") {
      descended = true;
    } else if (descended || depth == 0) {
      // After a step down, ".." would climb out of whatever that step led to, which a link
      // may have made other than it looks; at the top it would leave the folder.
      return false;
    } else {
      --depth;
    }
  }
  return true;
}

std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& folder) {
  static constexpr std::uint8_t kNothing = 0;
  ZipErrorOwner error;
  // An empty archive still gets a non-null pointer. The buffer is not copied or freed by libzip,
  // so `archive` must outlive `zip`.
  ZipSource source(zip_source_buffer_create(archive.empty() ? &kNothing : archive.data(),
                                            archive.size(), 0, &error.error));
  if (!source) return std::unexpected(zip_failure(&error.error));
  const ZipArchive zip(
      zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error));
  // On failure the source is still owned here, and the unique_ptr frees it.
  if (!zip) return std::unexpected(zip_failure(&error.error));
  (void)source.release();  // the archive owns its source now

  // Every entry is checked before anything is written, so a refused archive leaves no trace.
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<PlannedEntry> plan;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_GUESS asks libzip to guess the name's encoding and return UTF-8.
    const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
    if (raw_name == nullptr) return std::unexpected(zip_failure(zip_get_error(zip.get())));
    const std::string_view name = raw_name;
    auto components = zip_entry_components(name);
    if (!components) return std::unexpected(outside_folder(name));

    PlannedEntry entry;
    entry.index = index;
    entry.name = name;
    entry.components = std::move(*components);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), index, 0, &opsys, &attributes) != 0) {
      return std::unexpected(zip_failure(zip_get_error(zip.get())));
    }
    // A Unix mode is used only when the entry was made on Unix and the upper 16 bits are non-zero.
    // Otherwise the type comes from a trailing separator and the mode stays 0755.
    const bool unix_mode = opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0;
    const std::uint32_t mode = attributes >> 16;
    // A trailing separator makes the entry a directory whatever its attributes say, even when they
    // say symlink.
    if (!name.empty() && separator(name.back())) {
      entry.type = EntryType::Directory;
    } else if (unix_mode && (mode & kUnixTypeMask) == kUnixDirectory) {
      entry.type = EntryType::Directory;
    } else if (unix_mode && (mode & kUnixTypeMask) == kUnixSymlink) {
      entry.type = EntryType::Symlink;
    }
    // The type bits are dropped by the 07777 mask. Example: 04755 becomes 0755, and 0444 becomes
    // 0744.
    if (unix_mode) entry.mode = ((mode & 07777) & ~kSetUserAndGroup) | kOwnerAll;

    // An entry name such as "./" or "a/.." resolves to the extraction folder itself.
    if (entry.components.empty()) {
      if (entry.type == EntryType::Directory) continue;  // the folder itself
      return std::unexpected(outside_folder(name));
    }
    if (entry.type == EntryType::Symlink) {
      auto target = read_link_target(zip.get(), index);
      if (!target) return std::unexpected(target.error());
      if (target->size() > kMaxLinkTarget || !zip_link_target_inside(entry.components, *target)) {
        return std::unexpected("invalid Zip archive: the link \"" +
                               shell::utf8_lossy(std::string(name)) +
                               "\" leads outside the folder");
      }
      entry.link_target = std::move(*target);
    }
    plan.push_back(std::move(entry));
  }
  // Nothing may be placed below a link: a link's own folder must be the folder it appears to be,
  // or the ".." at the start of its target would be counted from somewhere else.
  std::set<std::vector<std::string>> links;
  for (const auto& entry : plan) {
    if (entry.type == EntryType::Symlink) links.insert(entry.components);
  }
  for (const auto& entry : plan) {
    // Only proper prefixes are tested, so a link is never compared against its own path. Example:
    // the entry {"l","x"} is refused when {"l"} is a link.
    for (std::size_t n = 1; !links.empty() && n < entry.components.size(); ++n) {
      const std::vector<std::string> prefix(entry.components.begin(),
                                            entry.components.begin() + static_cast<long>(n));
      if (links.contains(prefix)) {
        return std::unexpected("invalid Zip archive: the entry \"" + shell::utf8_lossy(entry.name) +
                               "\" lies below a link");
      }
    }
  }

  // Links come last: while folders and files are written there is none that a path could pass.
  for (const auto& entry : plan) {
    if (entry.type == EntryType::Symlink) continue;
    const bool directory = entry.type == EntryType::Directory;
    // For a file this makes the folders above it. For a directory it also makes the directory
    // itself, with the entry's mode.
    if (auto made = make_folders(folder, entry.components, directory, entry.mode); !made) {
      return made;
    }
    if (directory) continue;
    if (auto written = write_entry(zip.get(), entry, place(folder, entry.components)); !written) {
      return written;
    }
  }
  for (const auto& entry : plan) {
    if (entry.type != EntryType::Symlink) continue;
    if (auto made = make_folders(folder, entry.components, false, kDefaultMode); !made) return made;
    std::error_code ec;
    // The target is written exactly as stored, so it stays relative, as zip_link_target_inside
    // required.
    std::filesystem::create_symlink(entry.link_target, place(folder, entry.components), ec);
    if (ec) {
      return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
  }
  return {};
}

// dot == 0 skips names with nothing before the dot, such as ".exe". Example: "setup.EXE" is not
// chosen, while "app.tar.exe" is chosen as Nsis.
std::optional<ChosenInstaller> choose_installer(std::span<const std::string> names) {
  for (const auto& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "exe") return ChosenInstaller{name, PackageKind::Nsis};
    if (extension == "msi") return ChosenInstaller{name, PackageKind::Msi};
  }
  return std::nullopt;
}

}  // namespace orlavie::updater
