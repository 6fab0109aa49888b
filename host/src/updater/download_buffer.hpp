#pragma once
// The in-memory home of a package while it downloads. It starts empty and grows as chunks
// arrive, whatever the response's Content-Length says. Growing remaps pages instead of copying
// the bytes already held, and pages cost memory only once written, so holding a package of N
// bytes costs about N bytes of memory however it arrives; the signature check, the file write and
// the archive reader then read it in place.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orlavie::updater {

class DownloadBuffer {
 public:
  DownloadBuffer() = default;
  DownloadBuffer(DownloadBuffer&& other) noexcept;
  DownloadBuffer& operator=(DownloadBuffer&& other) noexcept;
  DownloadBuffer(const DownloadBuffer&) = delete;
  DownloadBuffer& operator=(const DownloadBuffer&) = delete;
  ~DownloadBuffer();

  // Appends a chunk; the error is the operating system's text when memory cannot be had.
  std::expected<void, std::string> append(std::span<const std::uint8_t> chunk);

  std::span<const std::uint8_t> bytes() const { return {pages_.data(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::span<std::uint8_t> pages_;
  std::size_t size_ = 0;
  std::size_t backed_ = 0;  // pages backed ahead of the bytes written
};

}  // namespace orlavie::updater
