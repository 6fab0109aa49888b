/*
 * Checks icon pixel conversion: icon_bgra_to_rgba swaps blue and red in each 4-byte pixel and
 * takes alpha from an optional mask only when every alpha byte is zero, large_icon_size falls back
 * to 32 on each axis, and the embedded default icon decodes to 32 by 32 RGBA.
 */
#include "config/icon.hpp"

#include <gtest/gtest.h>

namespace orlavie::config {
namespace {

using Pixels = std::vector<std::uint8_t>;

struct PixelCase {
  const char* name;
  Pixels bgra;
  std::optional<Pixels> mask;
  std::optional<Pixels> rgba;  // nullopt: no icon
};

// With all alpha zero, a pixel whose mask group starts with 0 gets alpha 255 and any other gets 0;
// in the first case the groups start 0 and 255, giving 255 and 0.
TEST(IconPixels, alpha_comes_from_the_mask_only_when_every_alpha_byte_is_zero) {
  const PixelCase cases[] = {
      {"all alpha zero: mask 0 is opaque, mask set is transparent",
       {1, 2, 3, 0, 4, 5, 6, 0}, Pixels{0, 0, 0, 0, 255, 255, 255, 0},
       Pixels{3, 2, 1, 255, 6, 5, 4, 0}},
      {"only the mask's first byte counts",
       {1, 2, 3, 0}, Pixels{0, 255, 255, 255}, Pixels{3, 2, 1, 255}},
      {"one non-zero alpha keeps every alpha as read",
       {1, 2, 3, 0, 4, 5, 6, 9}, Pixels{0, 0, 0, 0, 0, 0, 0, 0},
       Pixels{3, 2, 1, 0, 6, 5, 4, 9}},
      {"a shorter mask covers only its own pixels",
       {1, 2, 3, 0, 4, 5, 6, 0}, Pixels{0, 0, 0, 0}, Pixels{3, 2, 1, 255, 6, 5, 4, 0}},
      {"all alpha zero without a mask gives no icon", {1, 2, 3, 0}, std::nullopt, std::nullopt},
      {"any alpha without a mask is fine", {10, 20, 30, 40}, std::nullopt, Pixels{30, 20, 10, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent mask stays nullopt rather than an empty span, since no mask with all alpha zero
    // means no icon.
    std::optional<std::span<const std::uint8_t>> mask;
    if (c.mask) mask = std::span<const std::uint8_t>(*c.mask);
    EXPECT_EQ(icon_bgra_to_rgba(c.bgra, mask), c.rgba);
  }
}

TEST(IconSize, a_system_size_below_one_asks_for_32_in_that_direction) {
  EXPECT_EQ(large_icon_size(0, 0), std::make_pair(32U, 32U));
  EXPECT_EQ(large_icon_size(-1, 48), std::make_pair(32U, 48U));
  EXPECT_EQ(large_icon_size(48, 0), std::make_pair(48U, 32U));
  EXPECT_EQ(large_icon_size(64, 64), std::make_pair(64U, 64U));
}

TEST(DefaultWindowIcon, is_the_embedded_mark_at_32_pixels_with_opaque_and_clear_parts) {
  const auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32U);
  EXPECT_EQ(icon->height, 32U);
  ASSERT_EQ(icon->rgba.size(), 32U * 32U * 4U);
  // The mark is a rounded square: the corner is clear, the centre is opaque.
  EXPECT_EQ(icon->rgba[3], 0);
  // (16 * 32 + 16) * 4 + 3 = 2115 is the alpha byte of the pixel at row 16, column 16; rgba[3]
  // above is the top-left pixel's alpha.
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace orlavie::config
