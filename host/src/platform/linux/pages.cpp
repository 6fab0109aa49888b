// Growable anonymous memory: mmap, and mremap to grow, which moves page tables instead of bytes.
#include <sys/mman.h>

#include <cerrno>
#include <system_error>

#include "platform/platform.hpp"

namespace orlavie::platform {
namespace {

std::string errno_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace

std::expected<std::span<std::uint8_t>, std::string> map_pages(std::size_t bytes) {
  // Anonymous private mappings start zero-filled; the kernel rounds the length up to whole pages.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_text(errno));
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(p), bytes);
}

std::expected<std::span<std::uint8_t>, std::string> grow_pages(std::span<std::uint8_t> pages,
                                                               std::size_t bytes) {
  // MREMAP_MAYMOVE lets the kernel move the mapping when it cannot grow in place, so the old
  // span's pointer must not be used after success.
  void* p = mremap(pages.data(), pages.size(), bytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return std::unexpected(errno_text(errno));
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(p), bytes);
}

void back_pages(std::span<std::uint8_t> pages) {
  // MADV_POPULATE_WRITE faults the pages in ahead of use; its result is ignored, so pages it
  // leaves unbacked are faulted on first touch instead.
  if (!pages.empty()) (void)madvise(pages.data(), pages.size(), MADV_POPULATE_WRITE);
}

void unmap_pages(std::span<std::uint8_t> pages) {
  if (!pages.empty()) munmap(pages.data(), pages.size());
}

}  // namespace orlavie::platform
