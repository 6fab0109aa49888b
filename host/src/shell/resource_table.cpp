/*
 * Keeps type-erased shared objects under random 32-bit ids behind one mutex. Adding draws again
 * until an id is free. Lookups compare the stored type index with the requested one before handing
 * the pointer back. remove and clear let the objects go only after the lock is released.
 */
#include "shell/resource_table.hpp"

#include <array>
#include <cstring>

#include "platform/platform.hpp"

namespace orlavie::shell {
namespace {

// Four random bytes are copied straight into the id; byte order does not matter because every bit
// is random.
ResourceId random_id() {
  std::array<std::uint8_t, 4> bytes{};
  platform::fill_random(bytes);
  ResourceId id = 0;
  std::memcpy(&id, bytes.data(), sizeof id);
  return id;
}

}  // namespace

ResourceTable::ResourceTable() : draw_id_(random_id) {}

ResourceId ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> value) {
  // Draw outside the lock; the lock is held only to check and insert.
  for (;;) {
    // An id already in the table leaves the map unchanged, and the loop draws again.
    const ResourceId id = draw_id_();
    const std::lock_guard lock(mutex_);
    if (entries_.try_emplace(id, Entry{type, value}).second) return id;
  }
}

std::expected<std::shared_ptr<void>, std::string> ResourceTable::find(ResourceId id,
                                                                      std::type_index type,
                                                                      bool take) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected("resource id " + std::to_string(id) + " not found");
  if (it->second.type != type) {
    return std::unexpected("resource id " + std::to_string(id) + " is not of the expected type");
  }
  auto value = it->second.value;
  // With take the entry is erased under the same lock, so two takers of one id cannot both get it.
  if (take) entries_.erase(it);
  return value;
}

std::expected<void, std::string> ResourceTable::remove(ResourceId id) {
  // dropped is declared before the lock, so the removed object is released after the mutex is
  // unlocked.
  std::shared_ptr<void> dropped;
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::unexpected("resource id " + std::to_string(id) + " not found");
  dropped = std::move(it->second.value);
  entries_.erase(it);
  return {};
}

void ResourceTable::clear() {
  std::unordered_map<ResourceId, Entry> dropped;
  {
    const std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
}

std::size_t ResourceTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orlavie::shell
