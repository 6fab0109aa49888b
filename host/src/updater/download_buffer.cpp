#include "updater/download_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform.hpp"

namespace orlavie::updater {
namespace {

// The first mapping; each growth at least doubles it, so a package takes a few dozen remaps.
constexpr std::size_t kFirstCapacity = std::size_t{1} << 20;
// Pages are backed this far ahead of the bytes written: one call instead of 512 page faults,
// for at most this much memory held beyond the package.
constexpr std::size_t kBackAhead = std::size_t{2} << 20;

}  // namespace

DownloadBuffer::DownloadBuffer(DownloadBuffer&& other) noexcept
    : pages_(std::exchange(other.pages_, {})), size_(std::exchange(other.size_, 0)) {}

DownloadBuffer& DownloadBuffer::operator=(DownloadBuffer&& other) noexcept {
  if (this != &other) {
    platform::unmap_pages(pages_);
    pages_ = std::exchange(other.pages_, {});
    size_ = std::exchange(other.size_, 0);
    backed_ = std::exchange(other.backed_, 0);
  }
  return *this;
}

DownloadBuffer::~DownloadBuffer() {
  platform::unmap_pages(pages_);
}

std::expected<void, std::string> DownloadBuffer::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return {};
  if (chunk.size() > pages_.size() - size_) {
    if (chunk.size() > SIZE_MAX / 2 - size_) return std::unexpected("the package is too large");
    const std::size_t needed = size_ + chunk.size();
    const std::size_t capacity = std::max({kFirstCapacity, pages_.size() * 2, needed});
    auto grown =
        pages_.empty() ? platform::map_pages(capacity) : platform::grow_pages(pages_, capacity);
    if (!grown) return std::unexpected("cannot hold the download in memory: " + grown.error());
    pages_ = *grown;
  }
  if (size_ + chunk.size() > backed_) {
    const std::size_t end = std::min(pages_.size(), size_ + chunk.size() + kBackAhead);
    platform::back_pages(pages_.subspan(backed_, end - backed_));
    backed_ = end;
  }
  std::memcpy(pages_.data() + size_, chunk.data(), chunk.size());
  size_ += chunk.size();
  return {};
}

}  // namespace orlavie::updater
