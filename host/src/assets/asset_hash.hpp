#pragma once
// The perfect hash shared by the build-time table generator and the run-time lookup. The
// generator picks a seed and one displacement per bucket such that every key lands in a slot of
// its own; a lookup then costs one pass over the key's bytes and one key comparison.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orlavie::assets {

// The finaliser of MurmurHash3: spreads every input bit over the whole word.
constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// 64-bit FNV-1a from a seeded offset basis, finished by mix64 so that the bucket (high bits) and
// the slot (derived from all bits) are independent enough for the displacement search.
constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix64(h);
}

constexpr std::size_t asset_bucket(std::uint64_t hash, std::size_t bucket_count) {
  return static_cast<std::size_t>((hash >> 32) % bucket_count);
}

constexpr std::size_t asset_slot(std::uint64_t hash, std::uint32_t displacement,
                                 std::size_t slot_count) {
  return static_cast<std::size_t>(mix64(hash ^ displacement) % slot_count);
}

}  // namespace orlavie::assets
