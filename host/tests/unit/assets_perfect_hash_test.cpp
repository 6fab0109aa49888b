// The build-time perfect-hash search (tools/embed-assets) against the run-time lookup.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "perfect_hash.hpp"

namespace orlavie::assets {
namespace {

// For each count from one key to 5000, the build-time search assigns slots. Each key is placed in
// its slot, and then every key is looked up again through the run-time embedded_asset_find.
TEST(AssetPerfectHash, every_key_is_found_in_its_own_slot_and_others_are_not) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 21u, 24u, 100u, 1000u, 5000u}) {
    SCOPED_TRACE("keys: " + std::to_string(n));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i) + ".js");

    auto hash = embed::build_perfect_hash(keys);
    ASSERT_TRUE(hash.has_value()) << hash.error();
    // slot_of_key is indexed like keys and holds one slot per key.
    ASSERT_EQ(hash->slot_of_key.size(), n);

    std::vector<EmbeddedAsset> assets(n);
    // used flags a slot that is handed out twice, so the assignment must be a permutation of
    // 0..n-1.
    std::vector<bool> used(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t slot = hash->slot_of_key[i];
      ASSERT_LT(slot, n);
      ASSERT_FALSE(used[slot]) << "slot " << slot << " given twice";
      used[slot] = true;
      assets[slot].key = keys[i];
    }
    // The table gets only the slots, the displacements and the seed. Its hash lists stay empty.
    EmbeddedAssetTable table;
    table.assets = assets;
    table.displacements = hash->displacements;
    table.seed = hash->seed;

    for (const auto& key : keys) {
      const EmbeddedAsset* found = embedded_asset_find(table, key);
      ASSERT_NE(found, nullptr) << key;
      EXPECT_EQ(found->key, key);
    }
    // Every slot is filled, so a nullptr for these keys shows that find compares the stored key
    // and does not trust the slot alone. The absent keys include one just past the last index, for
    // example "/assets/file-5.js" when n is 5, and a change of case.
    for (std::string absent :
         {std::string("/"), std::string(""), std::string("/assets/file-.js"),
          "/assets/file-" + std::to_string(n) + ".js", std::string("/ASSETS/file-0.js")}) {
      EXPECT_EQ(embedded_asset_find(table, absent), nullptr) << absent;
    }
  }
}

// Keys that differ only by a trailing slash, a backslash, an embedded NUL, high bytes or one
// trailing character must each get their own slot.
TEST(AssetPerfectHash, keys_that_differ_in_one_byte_or_hold_any_bytes_are_told_apart) {
  std::vector<std::string> keys = {
      "/a",        "/b",           "/a/",         "/a\\",       std::string("/a\0b", 4),
      "/\xff\xfe", "/caf\xc3\xa9", "/index.html", "/index.htm", "/index.html "};
  auto hash = embed::build_perfect_hash(keys);
  ASSERT_TRUE(hash.has_value());
  std::vector<EmbeddedAsset> assets(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) assets[hash->slot_of_key[i]].key = keys[i];
  // Positional initialisation: the slots, two members left empty, then the displacements and the
  // seed.
  EmbeddedAssetTable table{assets, {}, {}, hash->displacements, hash->seed};
  for (const auto& key : keys) {
    const EmbeddedAsset* found = embedded_asset_find(table, key);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, key);
  }
}

// A repeated key fails the build, and the error names that key. An empty key list still builds. A
// default-constructed table finds nothing through both find and get.
TEST(AssetPerfectHash, duplicate_keys_are_refused_and_an_empty_table_finds_nothing) {
  std::vector<std::string> keys = {"/a.js", "/b.js", "/a.js"};
  auto hash = embed::build_perfect_hash(keys);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error(), "duplicate key /a.js");

  auto empty = embed::build_perfect_hash({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(embedded_asset_find(EmbeddedAssetTable{}, "/index.html"), nullptr);
  EXPECT_EQ(embedded_asset_get(EmbeddedAssetTable{}, "/index.html"), std::nullopt);
}

}  // namespace
}  // namespace orlavie::assets
