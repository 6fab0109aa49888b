#pragma once
#include <cstdint>
#include <span>

namespace orlavie::config {

struct IconFile {
  std::uint32_t size;  // square images: width = height
  std::span<const std::uint8_t> png;
};

// The application icon's PNG images compiled into the executable, smallest first (generated).
std::span<const IconFile> icon_files();

}  // namespace orlavie::config
