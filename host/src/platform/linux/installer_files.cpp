// The files the updater writes: the temporary folder, new folders and files, folder listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "platform/platform.hpp"

namespace orlavie::platform {
namespace {

// Builds the error from an errno value; already_exists is set only for EEXIST, which mkdir and the
// O_EXCL open below report when the path is already taken.
OsError os_error(int err) {
  return OsError{
      .code = err,
      .message = std::system_category().message(err) + " (os error " + std::to_string(err) + ")",
      .already_exists = err == EEXIST};
}

using DirOwner = std::unique_ptr<DIR, decltype([](DIR* d) { closedir(d); })>;

}  // namespace

std::filesystem::path temp_dir() {
  const char* value = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; a relative value is made absolute against the
  // current folder, and /tmp is used if that fails.
  if (value == nullptr || value[0] == '\0') return "/tmp";
  std::error_code ec;
  auto absolute = std::filesystem::absolute(value, ec);
  return ec ? std::filesystem::path("/tmp") : absolute;
}

std::expected<void, OsError> create_new_dir(const std::filesystem::path& path, unsigned mode) {
  // mkdir fails with EEXIST on any existing entry, so success always means a new folder; the mode
  // is still narrowed by the process umask.
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(os_error(errno));
  return {};
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    // The descriptor this object already holds is closed before it takes the other's, and the
    // other is left at -1 so its destructor closes nothing.
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ >= 0) ::close(handle_);
}

std::expected<void, OsError> NewFile::write_all(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) return std::unexpected(os_error(EBADF));
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the span is advanced by the count written and the
    // loop goes on until nothing remains, retrying on EINTR.
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> NewFile::close() {
  // The handle is cleared before closing, so a second close reports EBADF instead of closing the
  // same number again.
  const int handle = std::exchange(handle_, -1);
  if (handle < 0) return std::unexpected(os_error(EBADF));
  // The descriptor is released even when close reports an error, so it is never retried.
  if (::close(handle) != 0 && errno != EINTR) return std::unexpected(os_error(errno));
  return {};
}

std::expected<NewFile, OsError> create_new_file(const std::filesystem::path& path, unsigned mode) {
  // O_CREAT with O_EXCL fails on any existing path and O_NOFOLLOW refuses a final symbolic link,
  // so only a file created by this call is returned.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(os_error(errno));
  return NewFile(fd);
}

std::expected<std::vector<std::string>, OsError> list_dir(const std::filesystem::path& path) {
  const DirOwner dir(opendir(path.c_str()));
  if (!dir) return std::unexpected(os_error(errno));
  std::vector<std::string> names;
  while (true) {
    // errno is cleared before each readdir because a null return means both the end of the listing
    // and a failure; only a changed errno tells them apart.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    // The . and .. entries are skipped; the other names come in the order readdir gives them,
    // unsorted.
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace orlavie::platform
