/*
 * Returns one default-constructed asset table, built on first call.
 */
#include "assets/embedded_table.hpp"

namespace orlavie::assets {
const EmbeddedAssetTable& embedded_web_assets() {
  static const EmbeddedAssetTable table{};
  return table;
}
}  // namespace orlavie::assets
