#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/configuration.hpp"

namespace orlavie::config {

// Turns an icon's colour bitmap, read top-down as blue, green, red, alpha, into RGBA. When every
// alpha byte is 0 the icon carries its transparency in the mask: alpha becomes 255 where the
// mask pixel's first byte is 0 and 0 elsewhere, for as many pixels as both bitmaps hold. Without
// a mask such an icon is refused.
std::optional<std::vector<std::uint8_t>> icon_bgra_to_rgba(
    std::vector<std::uint8_t> bgra, std::optional<std::span<const std::uint8_t>> mask_bgra);

// The system's large-icon size, each dimension below 1 replaced by 32.
std::pair<std::uint32_t, std::uint32_t> large_icon_size(int width, int height);

// The default window icon, from the executable's own icon files; nothing on any failure.
std::optional<IconImage> load_default_window_icon();

}  // namespace orlavie::config
