#pragma once
// Channels: the page passes "__CHANNEL__:<id>" as an argument, and the host sends it messages.
//
// Delivery: a message is queued under its channel id and, when the queue was empty, the page is
// notified; the page's bridge then collects everything queued for that id with the channel-data
// fetch command
// ("plugin:__CHANNEL__|fetch" with {"id": <id>}), which answers with the queued messages, oldest
// first, and dispatches them in that order. The bridge runs one collection per channel at a time,
// and collects again when told during one, so messages reach the page in the order they were
// queued and none waits without a notification.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"

namespace orlavie::shell {

using ChannelId = std::uint32_t;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The queues of every channel, and how the page is told that one of them has data.
class ChannelHub {
 public:
  using Notify = std::function<void(ChannelId)>;
  explicit ChannelHub(Notify notify) : notify_(std::move(notify)) {}

  // Queues `message` under `id` and, when the queue was empty, notifies the page, which then
  // collects everything queued. Any thread.
  void push(ChannelId id, JsonText message);

  // Removes and returns the messages queued under `id`, oldest first, as a JSON array.
  JsonText take(ChannelId id);

 private:
  Notify notify_;
  std::mutex mutex_;
  std::map<ChannelId, std::vector<JsonText>> queues_;
};

// The script that tells the page's bridge that channel `id` has data.
std::string channel_notify_script(ChannelId id);

// The process's hub; it notifies the main web view.
ChannelHub& channel_hub();

// A channel handle for a command: made from the page's argument, sends from any thread.
class Channel {
 public:
  // Reads "__CHANNEL__:<id>", <id> an unsigned 32-bit decimal number. The error is the reason,
  // to be put in the command's "invalid args" text.
  static std::expected<Channel, std::string> from_argument(const nlohmann::json& value,
                                                           ChannelHub& hub = channel_hub());

  ChannelId id() const { return id_; }

  // Messages of one thread reach the page in the order they were sent. A message written in
  // advance keeps its members in the order it was written with.
  void send(const nlohmann::json& message) const { hub_->push(id_, JsonText::of(message)); }
  void send_text(JsonText message) const { hub_->push(id_, std::move(message)); }

 private:
  Channel(ChannelId id, ChannelHub& hub) : id_(id), hub_(&hub) {}
  ChannelId id_;
  ChannelHub* hub_;
};

}  // namespace orlavie::shell
