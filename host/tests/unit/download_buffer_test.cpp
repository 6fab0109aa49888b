// The download buffer: bytes come back exactly as appended, across every growth of the mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "updater/download_buffer.hpp"

namespace orlavie::updater {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  std::iota(out.begin(), out.end(), seed);
  return out;
}

TEST(DownloadBuffer, keeps_every_byte_in_order_across_growth) {
  // Chunk sizes that cross the first mapping and several doublings, with empty chunks between.
  const std::vector<std::size_t> sizes = {0, 1, 16384, 0, (1u << 20) - 16385, 1, 3u << 20, 7,
                                          (5u << 20) + 3};
  DownloadBuffer buffer;
  std::vector<std::uint8_t> expected;
  std::uint8_t seed = 0;
  for (const std::size_t size : sizes) {
    const auto chunk = pattern(size, seed++);
    ASSERT_TRUE(buffer.append(chunk).has_value());
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_EQ(buffer.size(), expected.size());
  }
  const auto held = buffer.bytes();
  EXPECT_TRUE(std::equal(held.begin(), held.end(), expected.begin(), expected.end()));
}

TEST(DownloadBuffer, an_empty_buffer_holds_nothing_and_moves_hand_the_bytes_over) {
  DownloadBuffer empty;
  EXPECT_EQ(empty.size(), 0U);
  EXPECT_TRUE(empty.bytes().empty());

  DownloadBuffer first;
  ASSERT_TRUE(first.append(pattern(100, 9)).has_value());
  DownloadBuffer second(std::move(first));
  EXPECT_EQ(first.size(), 0U);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  ASSERT_EQ(second.size(), 100U);
  EXPECT_EQ(second.bytes()[0], 9);
  first = std::move(second);
  EXPECT_EQ(first.size(), 100U);
  EXPECT_EQ(first.bytes()[99], static_cast<std::uint8_t>(9 + 99));
}

}  // namespace
}  // namespace orlavie::updater
