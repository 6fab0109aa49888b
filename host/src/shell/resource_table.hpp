#pragma once
// Objects the page holds by an unsigned 32-bit id: one table for the application, one per window
// and one per web view. Ids are drawn at random and drawn again while in use.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace orlavie::shell {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  // Where ids are drawn from: the operating system's secure random source unless given.
  using IdSource = std::function<ResourceId()>;
  ResourceTable();
  explicit ResourceTable(IdSource draw_id) : draw_id_(std::move(draw_id)) {}

  template <typename T>
  ResourceId add(std::shared_ptr<T> value) {
    return add_erased(std::type_index(typeid(T)), std::move(value));
  }

  // The entry of that id, when it exists and holds a T.
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> get(ResourceId id) const {
    auto entry = find(id, std::type_index(typeid(T)), false);
    if (!entry) return std::unexpected(entry.error());
    return std::static_pointer_cast<T>(*entry);
  }

  // Removes the entry of that id and hands it over, when it exists and holds a T.
  template <typename T>
  std::expected<std::shared_ptr<T>, std::string> take(ResourceId id) {
    auto entry = find(id, std::type_index(typeid(T)), true);
    if (!entry) return std::unexpected(entry.error());
    return std::static_pointer_cast<T>(*entry);
  }

  // Removes the entry of that id whatever it holds.
  std::expected<void, std::string> remove(ResourceId id);

  // Drops every entry. The objects are released outside the lock.
  void clear();

  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  ResourceId add_erased(std::type_index type, std::shared_ptr<void> value);
  std::expected<std::shared_ptr<void>, std::string> find(ResourceId id, std::type_index type,
                                                         bool take) const;

  IdSource draw_id_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<ResourceId, Entry> entries_;
};

}  // namespace orlavie::shell
