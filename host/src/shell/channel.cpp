/*
 * Implements the channel queues and the reading of channel arguments. Pushes, takes and closes all
 * run under one mutex over a map keyed by (document, channel id); the notify callback and the
 * freeing of dropped messages run outside it. Documents numbered below first_open_ count as
 * closed, so once close_through has passed them, pushes to them do nothing.
 */
#include "shell/channel.hpp"

#include <algorithm>
#include <charconv>

namespace orlavie::shell {

void ChannelHub::push(DocumentKey document, ChannelId id, JsonText message) {
  bool first = false;
  {
    const std::lock_guard lock(mutex_);
    // A document closed by close_through gets its message dropped, without a notification.
    if (document < first_open_) return;
    auto& queue = queues_[{document, id}];
    first = queue.empty();
    queue.push_back(std::move(message));
  }
  // Only the first message of an empty queue notifies: the page's fetch takes the whole queue, so
  // one notification covers the batch. The callback runs without the mutex held.
  if (first) notify_(document, id);
}

JsonText ChannelHub::take(DocumentKey document, ChannelId id) {
  std::vector<JsonText> queued;
  {
    const std::lock_guard lock(mutex_);
    const auto it = queues_.find({document, id});
    if (it != queues_.end()) {
      queued = std::move(it->second);
      queues_.erase(it);
    }
  }
  // An unknown or already emptied channel yields the empty array "[]".
  return JsonText::array(queued);
}

void ChannelHub::close_through(DocumentKey document) {
  decltype(queues_) closed;
  {
    const std::lock_guard lock(mutex_);
    // std::max keeps first_open_ from moving backwards when an older document is closed later.
    first_open_ = std::max(first_open_, document + 1);
    // The map is ordered by document first, so all queues of closed documents sit at its front;
    // e.g. after close_through(3), first_open_ is 4 and every key (0..3, any id) is extracted.
    while (!queues_.empty() && queues_.begin()->first.first < first_open_) {
      closed.insert(queues_.extract(queues_.begin()));
    }
  }
  // The messages are freed here, outside the lock.
}

std::string channel_notify_script(std::string_view token, ChannelId id) {
  return "window.__ORLAVIE_CHANNEL_NOTIFY__(\"" + std::string(token) + "\", " + std::to_string(id) +
         ");";
}

std::expected<Channel, std::string> Channel::from_argument(const nlohmann::json& value,
                                                           const ChannelScope& scope) {
  const auto* text = value.get_ptr<const nlohmann::json::string_t*>();
  const std::string_view digits = text != nullptr && text->starts_with(kChannelPrefix)
                                      ? std::string_view(*text).substr(kChannelPrefix.size())
                                      : std::string_view{};
  const auto malformed = [] {
    return std::unexpected("expected a string in the channel format \"__CHANNEL__:<id>\"");
  };
  // A non-string, a string without the prefix, and the bare prefix all end here.
  if (digits.empty()) return malformed();
  ChannelId id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Rejects trailing characters, signs and values beyond 32 bits; e.g. "__CHANNEL__:12x" and
  // "__CHANNEL__:-1" both fail.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return malformed();
  return Channel(id, scope.hub, scope.document);
}

}  // namespace orlavie::shell
