#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "assets/asset_hash.hpp"
#include "assets/serve.hpp"

namespace orlavie::assets {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Decodes one whole Brotli stream. The decoder writes into its own window buffer and the output
// is taken from there, so each chunk is copied once, straight to its place. The output starts
// at the compressed length and grows to fit what the decoder holds, which for a file that fits
// the window is the whole file at once: one exact allocation instead of repeated doublings.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  out.reserve(stream.size());
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  while (true) {
    std::size_t available_out = 0;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(decoder.get())) {
      std::size_t size = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &size);
      if (out.capacity() - out.size() < size) {
        out.reserve(std::max(out.size() + size, out.capacity() * 2));
      }
      out.append(reinterpret_cast<const char*>(chunk), size);
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A truncated stream asks for more input; bytes after the stream's end are refused as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
  }
}

}  // namespace

const EmbeddedAsset* embedded_asset_find(const EmbeddedAssetTable& table, std::string_view key) {
  if (table.assets.empty() || table.displacements.empty()) return nullptr;
  const std::uint64_t hash = asset_key_hash(key, table.seed);
  const std::uint32_t displacement =
      table.displacements[asset_bucket(hash, table.displacements.size())];
  const EmbeddedAsset& asset = table.assets[asset_slot(hash, displacement, table.assets.size())];
  return asset.key == key ? &asset : nullptr;
}

std::optional<std::string> embedded_asset_get(const EmbeddedAssetTable& table,
                                              std::string_view key) {
  const EmbeddedAsset* asset = embedded_asset_find(table, key);
  if (asset == nullptr) return std::nullopt;
  return brotli_decode(asset->brotli);
}

std::vector<CspHashSource> embedded_asset_csp_hashes(const EmbeddedAssetTable& table,
                                                     std::string_view page_key) {
  std::vector<CspHashSource> hashes(table.global_hashes.begin(), table.global_hashes.end());
  for (const auto& page : table.page_hashes) {
    if (page.page_key == page_key) {
      hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
      break;
    }
  }
  return hashes;
}

}  // namespace orlavie::assets
