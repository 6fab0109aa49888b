#pragma once
// The web application's files, compiled into the executable's read-only data by
// tools/embed-assets. A build links exactly one generated table.

#include <cstdint>
#include <span>
#include <string_view>

namespace orlavie::assets {

enum class CspHashKind { Script, Style };

struct CspHashSource {
  CspHashKind kind;
  std::string_view source;  // as written into the policy, quotes included
};

struct EmbeddedAsset {
  std::string_view key;                  // "/" + path relative to the web build folder
  std::span<const std::uint8_t> brotli;  // the whole file as one Brotli stream
};

struct PageHashes {
  std::string_view page_key;
  std::span<const CspHashSource> hashes;
};

// The entries are stored in the order of their perfect-hash slots, so the slot that a key
// hashes to is its index in `assets` (see asset_hash.hpp and embedded_asset_find).
struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const CspHashSource> global_hashes;
  std::span<const PageHashes> page_hashes;
  std::span<const std::uint32_t> displacements;  // one per bucket
  std::uint64_t seed = 0;
};

// The table of the web build this executable was built with (generated).
const EmbeddedAssetTable& embedded_web_assets();

}  // namespace orlavie::assets
