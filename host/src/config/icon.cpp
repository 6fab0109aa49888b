/*
 * Picks the embedded icon image nearest the system's large-icon size, decodes it to BGRA, and
 * converts it to RGBA, taking transparency from a mask when the bitmap's own alpha is all zero.
 */
#include "config/icon.hpp"

#include <algorithm>
#include <utility>

#include "config/icon_files.hpp"
#include "platform/platform.hpp"

namespace orlavie::config {

std::optional<std::vector<std::uint8_t>> icon_bgra_to_rgba(
    std::vector<std::uint8_t> bgra, std::optional<std::span<const std::uint8_t>> mask_bgra) {
  const std::size_t pixels = bgra.size() / 4;
  bool any_alpha = false;
  // Stops at the first nonzero alpha. Bytes past the last whole pixel are ignored.
  for (std::size_t i = 0; i < pixels && !any_alpha; ++i) any_alpha = bgra[i * 4 + 3] != 0;
  if (!any_alpha) {
    if (!mask_bgra) return std::nullopt;
    // For example, a 1024-pixel bitmap with a 256-pixel mask gets alpha only for its first 256
    // pixels; the rest keep alpha 0.
    const std::size_t n = std::min(pixels, mask_bgra->size() / 4);
    for (std::size_t i = 0; i < n; ++i) {
      bgra[i * 4 + 3] = (*mask_bgra)[i * 4] == 0 ? 255 : 0;
    }
  }
  // Swapping bytes 0 and 2 of each pixel turns blue-green-red-alpha into red-green-blue-alpha.
  for (std::size_t i = 0; i < pixels; ++i) std::swap(bgra[i * 4], bgra[i * 4 + 2]);
  return bgra;
}

std::pair<std::uint32_t, std::uint32_t> large_icon_size(int width, int height) {
  return {width < 1 ? 32U : static_cast<std::uint32_t>(width),
          height < 1 ? 32U : static_cast<std::uint32_t>(height)};
}

std::optional<IconImage> load_default_window_icon() {
  const auto [system_width, system_height] = platform::system_large_icon_size();
  const auto [width, height] = large_icon_size(system_width, system_height);
  // Start from the smallest embedded image at least as large as asked, else the largest.
  const auto files = icon_files();
  if (files.empty()) return std::nullopt;
  auto source = files.back();
  for (const auto& file : files) {
    // Compared against the larger dimension. A 48 × 48 request over files of 32, 64 and 128 picks
    // 64, and a 256 × 256 request keeps the largest.
    if (file.size >= std::max(width, height)) {
      source = file;
      break;
    }
  }
  auto bgra = platform::decode_icon_png(source.png, width, height);
  if (!bgra) return std::nullopt;
  // No mask is passed, so a decoded image whose alpha is all zero yields no icon.
  auto rgba = icon_bgra_to_rgba(std::move(*bgra), std::nullopt);
  if (!rgba) return std::nullopt;
  return IconImage{std::move(*rgba), width, height};
}

}  // namespace orlavie::config
