#pragma once
// Build-time search for the minimal perfect hash that the run-time lookup of the embedded table
// uses (assets/asset_hash.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orlavie::embed {

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::vector<std::size_t> slot_of_key;      // slot_of_key[i] is the slot of keys[i]
};

// Finds a seed and displacements that send the n keys to n distinct slots 0..n-1. Fails on a
// duplicate key, or in the unlikely case that no tried seed works.
std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys);

}  // namespace orlavie::embed
