#include "shell/channel.hpp"

#include <charconv>

#include "platform/window.hpp"

namespace orlavie::shell {

void ChannelHub::push(ChannelId id, JsonText message) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    auto& queue = queues_[id];
    first = queue.empty();
    queue.push_back(std::move(message));
  }
  if (first) notify_(id);
}

JsonText ChannelHub::take(ChannelId id) {
  std::vector<JsonText> queued;
  {
    const std::lock_guard lock(mutex_);
    const auto it = queues_.find(id);
    if (it != queues_.end()) {
      queued = std::move(it->second);
      queues_.erase(it);
    }
  }
  return JsonText::array(queued);
}

std::string channel_notify_script(ChannelId id) {
  return "window.__ORLAVIE_CHANNEL_NOTIFY__(" + std::to_string(id) + ");";
}

ChannelHub& channel_hub() {
  static ChannelHub hub(
      [](ChannelId id) { platform::evaluate_in_main_webview(channel_notify_script(id)); });
  return hub;
}

std::expected<Channel, std::string> Channel::from_argument(const nlohmann::json& value,
                                                           ChannelHub& hub) {
  const auto* text = value.get_ptr<const nlohmann::json::string_t*>();
  const std::string_view digits = text != nullptr && text->starts_with(kChannelPrefix)
                                      ? std::string_view(*text).substr(kChannelPrefix.size())
                                      : std::string_view{};
  const auto malformed = [] {
    return std::unexpected("expected a string in the channel format \"__CHANNEL__:<id>\"");
  };
  if (digits.empty()) return malformed();
  ChannelId id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return malformed();
  return Channel(id, hub);
}

}  // namespace orlavie::shell
