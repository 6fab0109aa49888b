/*
 * Builds a minimal perfect hash for the given keys by hashing each key with a seed and grouping
 * the keys into buckets of about four. Each bucket then gets a displacement that moves all its
 * keys into still-free slots. build_perfect_hash rejects duplicate keys, then passes up to 64
 * derived seeds to try_seed. try_seed places buckets largest first and gives up on a seed when a
 * bucket has equal hashes or no displacement fits.
 */
#include "perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "assets/asset_hash.hpp"

namespace orlavie::embed {
namespace {

constexpr std::size_t kKeysPerBucket = 4;
constexpr int kSeedAttempts = 64;
// Each bucket may try 4194304 displacements before the seed is abandoned.
constexpr std::uint32_t kDisplacementAttempts = 1u << 22;

std::expected<PerfectHash, std::string> try_seed(std::span<const std::string> keys,
                                                 std::uint64_t seed) {
  const std::size_t n = keys.size();
  // Ceiling division, so 9 keys give 3 buckets.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;

  std::vector<std::uint64_t> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = assets::asset_key_hash(keys[i], seed);
    buckets[assets::asset_bucket(hashes[i], bucket_count)].push_back(i);
  }

  // Largest buckets first, while most slots are still free.
  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHash result;
  result.seed = seed;
  result.displacements.assign(bucket_count, 0);
  result.slot_of_key.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<std::size_t> slots;

  for (std::size_t b : order) {
    const auto& members = buckets[b];
    // Buckets are sorted by descending size, so the first empty one means all later ones are empty
    // too; their displacements stay 0.
    if (members.empty()) break;
    // Keys of one bucket with equal 64-bit hashes can never be separated: try another seed.
    for (std::size_t x = 0; x < members.size(); ++x) {
      for (std::size_t y = x + 1; y < members.size(); ++y) {
        if (hashes[members[x]] == hashes[members[y]]) return std::unexpected("hash collision");
      }
    }
    bool placed = false;
    for (std::uint32_t d = 0; d < kDisplacementAttempts && !placed; ++d) {
      slots.clear();
      placed = true;
      for (std::size_t i : members) {
        std::size_t slot = assets::asset_slot(hashes[i], d, n);
        // A slot must be free of earlier buckets and of this bucket's own keys under the same
        // displacement.
        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
          placed = false;
          break;
        }
        slots.push_back(slot);
      }
      // Slots are marked taken only once the whole bucket fits, so a failed displacement claims
      // nothing.
      if (placed) {
        result.displacements[b] = d;
        for (std::size_t k = 0; k < members.size(); ++k) {
          taken[slots[k]] = true;
          result.slot_of_key[members[k]] = slots[k];
        }
      }
    }
    if (!placed) return std::unexpected("no displacement found");
  }
  return result;
}

}  // namespace

std::expected<PerfectHash, std::string> build_perfect_hash(std::span<const std::string> keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& key : keys) {
    // The string_view entries point into keys, which outlives the set.
    if (!seen.insert(key).second) return std::unexpected("duplicate key " + key);
  }
  // No keys gives seed 0 and empty vectors, without any search.
  if (keys.empty()) return PerfectHash{};
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    // The seeds are mix64 of 1 through 64, tried in order, and the first one that succeeds is
    // returned.
    auto found = try_seed(keys, assets::mix64(static_cast<std::uint64_t>(attempt) + 1));
    if (found) return found;
  }
  return std::unexpected("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace orlavie::embed
