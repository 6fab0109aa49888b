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
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invoke.hpp"

namespace orlavie::shell {

using ChannelId = std::uint32_t;

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The queues of every channel. A channel belongs to the document whose call named it: its
// messages are queued, and taken, under that document and its id, and a document that has gone
// keeps none (the page may reuse an id in its next document).
class ChannelHub {
 public:
  using Notify = std::function<void(DocumentKey, ChannelId)>;
  explicit ChannelHub(Notify notify) : notify_(std::move(notify)) {}

  // Queues `message` under the channel and, when its queue was empty, notifies the page, which
  // then collects everything queued. A message for a closed document is dropped. Any thread.
  void push(DocumentKey document, ChannelId id, JsonText message);

  // Removes and returns the messages queued under the channel, oldest first, as a JSON array.
  JsonText take(DocumentKey document, ChannelId id);

  // Drops the queues of `document` and of every document before it, and what is sent to them
  // from now on.
  void close_through(DocumentKey document);

 private:
  Notify notify_;
  std::mutex mutex_;
  DocumentKey first_open_ = 0;
  std::map<std::pair<DocumentKey, ChannelId>, std::vector<JsonText>> queues_;
};

// The script that tells the bridge of the document `token` that channel `id` has data.
std::string channel_notify_script(std::string_view token, ChannelId id);

// Where the channels that a call's arguments name go: the hub, under the calling document.
struct ChannelScope {
  ChannelHub& hub;
  DocumentKey document;
};

// A channel handle for a command: made from the page's argument, sends from any thread.
class Channel {
 public:
  // Reads "__CHANNEL__:<id>", <id> an unsigned 32-bit decimal number, as a channel of the calling
  // document. The error is the reason, to be put in the command's "invalid args" text.
  static std::expected<Channel, std::string> from_argument(const nlohmann::json& value,
                                                           const ChannelScope& scope);

  ChannelId id() const { return id_; }

  // Messages of one thread reach the page in the order they were sent. A message written in
  // advance keeps its members in the order it was written with.
  void send(const nlohmann::json& message) const {
    hub_->push(document_, id_, JsonText::of(message));
  }
  void send_text(JsonText message) const { hub_->push(document_, id_, std::move(message)); }

 private:
  Channel(ChannelId id, ChannelHub& hub, DocumentKey document)
      : id_(id), hub_(&hub), document_(document) {}
  ChannelId id_;
  ChannelHub* hub_;
  DocumentKey document_;
};

}  // namespace orlavie::shell
