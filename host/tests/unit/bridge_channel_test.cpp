// Channels: reading the page's channel argument, queueing messages from many threads in order,
// and handing them to the page through the channel-data fetch command.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "permissions_test_support.hpp"
#include "shell/bridge_script.hpp"
#include "shell/channel.hpp"

namespace orlavie::shell {
namespace {

using testing::make_call;
using testing::pass_gate;
using testing::TestApp;

// Accepted only: the exact upper-case prefix followed by decimal digits with no sign, space or
// hex, fitting in 32 bits. 4294967295 is read, while 4294967296, one past it, is refused.
TEST(ChannelArgument, only_the_channel_format_with_a_32_bit_id_is_read) {
  // The notification callback does nothing here; the hub is needed only to build channels.
  ChannelHub hub([](DocumentKey, ChannelId) {});
  struct Case {
    nlohmann::json value;
    std::optional<ChannelId> id;
  };
  const Case cases[] = {
      {"__CHANNEL__:0", 0U},
      {"__CHANNEL__:3141592653", 3141592653U},
      {"__CHANNEL__:4294967295", 4294967295U},
      {"__CHANNEL__:4294967296", std::nullopt},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:+1", std::nullopt},
      {"__CHANNEL__: 1", std::nullopt},
      {"__CHANNEL__:1 ", std::nullopt},
      {"__CHANNEL__:0x10", std::nullopt},
      {"__channel__:1", std::nullopt},
      {" __CHANNEL__:1", std::nullopt},
      {"1", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
      {nlohmann::json{{"id", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // {hub, 1} binds the channel to the hub and to document key 1.
    const auto channel = Channel::from_argument(c.value, {hub, 1});
    ASSERT_EQ(channel.has_value(), c.id.has_value());
    if (channel) {
      EXPECT_EQ(channel->id(), *c.id);
    } else {
      // Every refusal gives the same text, whether the value is a wrong string, a number, null or
      // an object.
      EXPECT_EQ(channel.error(), "expected a string in the channel format \"__CHANNEL__:<id>\"");
    }
  }
}

TEST(ChannelHub, a_send_to_an_empty_queue_notifies_and_a_take_empties_only_its_channel) {
  std::vector<ChannelId> notified;
  ChannelHub hub([&](DocumentKey, ChannelId id) { notified.push_back(id); });
  const auto a = Channel::from_argument("__CHANNEL__:1", {hub, 1});
  const auto b = Channel::from_argument("__CHANNEL__:2", {hub, 1});
  ASSERT_TRUE(a && b);
  // Only a send into an empty queue notifies. Channel 1 is notified by "Started" but not by
  // "Finished", which joins a queue still waiting.
  a->send({{"event", "Started"}});
  b->send(42);
  a->send("Finished");

  // The page collects everything queued once told, so a queue that already waits is not told
  // again: a download's thousands of events cost a handful of notifications.
  EXPECT_EQ(notified, (std::vector<ChannelId>{1, 2}));
  // take returns all queued messages of one channel as a JSON array text, oldest first, and
  // empties that queue. A channel never sent to, such as 99, gives "[]".
  EXPECT_EQ(hub.take(1, 1).text(), R"([{"event":"Started"},"Finished"])");
  EXPECT_EQ(hub.take(1, 1).text(), "[]");
  EXPECT_EQ(hub.take(1, 2).text(), "[42]");
  EXPECT_EQ(hub.take(1, 99).text(), "[]");
  // send_text queues JSON text already written. Queue 1 was emptied by the take above, so this
  // send notifies again.
  a->send_text(JsonText::written(R"({"event":"Progress","data":{"chunkLength":1}})"));
  EXPECT_EQ(notified, (std::vector<ChannelId>{1, 2, 1}));
  EXPECT_EQ(hub.take(1, 1).text(), R"([{"event":"Progress","data":{"chunkLength":1}}])");
}

TEST(ChannelHub, a_reader_that_takes_only_when_told_gets_every_message_of_many_threads_in_order) {
  constexpr int kThreads = 8;
  constexpr int kMessages = 2000;
  // The page's side: it takes a channel's queue only after a notification for it, and a
  // notification that comes while it takes makes it take again.
  std::mutex told_mutex;
  std::condition_variable told_changed;
  std::set<ChannelId> told;
  ChannelHub hub([&](DocumentKey, ChannelId id) {
    const std::lock_guard lock(told_mutex);
    told.insert(id);
    told_changed.notify_one();
  });

  std::atomic<bool> sending{true};
  std::map<ChannelId, std::vector<nlohmann::json>> received;
  std::thread reader([&] {
    for (;;) {
      std::set<ChannelId> due;
      {
        std::unique_lock lock(told_mutex);
        // The 5 ms timeout lets the reader wake and check `sending` even when no notification
        // comes.
        told_changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return !told.empty(); });
        // Swapping under the lock takes every pending id and leaves `told` empty. A notification
        // arriving during the takes below is kept for the next round, not lost.
        due.swap(told);
      }
      for (const ChannelId id : due) {
        for (auto& m : nlohmann::json::parse(hub.take(1, id).text())) {
          received[id].push_back(std::move(m));
        }
      }
      // The reader ends only after a round with nothing due once all senders are joined, so a last
      // notification is still collected.
      if (due.empty() && !sending.load()) return;
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Even-numbered threads send on channel 10 and odd ones on channel 11, four threads each.
      const auto channel = Channel::from_argument("__CHANNEL__:" + std::to_string(10 + t % 2), {hub, 1});
      for (int i = 0; i < kMessages; ++i) channel->send({{"thread", t}, {"seq", i}});
    });
  }
  for (auto& s : senders) s.join();
  sending.store(false);
  reader.join();

  for (const ChannelId id : {ChannelId{10}, ChannelId{11}}) {
    SCOPED_TRACE(id);
    // Each channel must hold 4 threads × 2000 messages = 8000.
    ASSERT_EQ(received[id].size(), static_cast<std::size_t>(kThreads / 2 * kMessages))
        << "messages were left queued without a notification";
    std::map<int, int> next;
    for (const auto& m : received[id]) {
      const int thread = m.at("thread");
      EXPECT_EQ(thread % 2, static_cast<int>(id - 10)) << "a message reached another channel";
      // next[] counts separately per thread. Threads may interleave, but each thread's seq values
      // must arrive as 0, 1, 2, … with no gap or swap.
      EXPECT_EQ(m.at("seq").get<int>(), next[thread]++) << "thread " << thread << " out of order";
    }
  }
}

TEST(ChannelHub, the_notification_calls_the_bridge_of_that_document_for_that_channel) {
  // The script passes the document token as a quoted string and the channel id as a bare number,
  // here the 32-bit maximum.
  EXPECT_EQ(channel_notify_script("0123456789abcdef0123456789abcdef", 4294967295U),
            R"(window.__ORLAVIE_CHANNEL_NOTIFY__("0123456789abcdef0123456789abcdef", 4294967295);)");
}

// A page may use the same channel id in its next document: each document's queues are its own,
// and a closed document's are freed, with whatever is still sent to it.
TEST(ChannelHub, each_document_has_its_own_queues_and_a_closed_one_keeps_nothing) {
  std::vector<std::pair<DocumentKey, ChannelId>> notified;
  ChannelHub hub([&](DocumentKey document, ChannelId id) { notified.emplace_back(document, id); });
  const auto first = Channel::from_argument("__CHANNEL__:7", {hub, 1});
  const auto second = Channel::from_argument("__CHANNEL__:7", {hub, 2});
  first->send("of the first");
  second->send("of the second");
  // The same channel id 7 in document 2 holds only that document's message.
  EXPECT_EQ(hub.take(2, 7).text(), R"(["of the second"])");
  // A document that never sent anything gets an empty array.
  EXPECT_EQ(hub.take(3, 7).text(), "[]");

  // After this call document 1's queue is gone, while document 2 stays open.
  hub.close_through(1);
  EXPECT_EQ(hub.take(1, 7).text(), "[]");
  // A send to the closed document is dropped: its queue stays empty, and the notified list below
  // gains no further entry for document 1.
  first->send("after the end");
  EXPECT_EQ(hub.take(1, 7).text(), "[]");
  second->send("still open");
  EXPECT_EQ(hub.take(2, 7).text(), R"(["still open"])");
  EXPECT_EQ(notified, (std::vector<std::pair<DocumentKey, ChannelId>>{{1, 7}, {2, 7}, {2, 7}}));
}

// The page collects through the gate: queued messages come back once, oldest first, to the
// document whose channel it is, and bad arguments get the command's text.
TEST(ChannelFetch, hands_the_queued_messages_to_their_document_once_in_order) {
  TestApp test;
  const Gate gate = application_gate(test.app());
  // An id above 2^31 checks that the whole unsigned 32-bit range survives the trip through the
  // JSON arguments.
  const ChannelId id = 3'141'592'653U;
  const auto channel = Channel::from_argument("__CHANNEL__:" + std::to_string(id),
                                              {test.app().documents().channels(), 1});
  ASSERT_TRUE(channel);
  channel->send({{"event", "Started"}, {"data", {{"contentLength", 10}}}});
  channel->send({{"event", "Progress"}, {"data", {{"chunkLength", 10}}}});
  // Builds a call to the channel-data command from the local page with the run's key. It sets the
  // calling document and passes it through the real gate.
  const auto fetch = [&](DocumentKey document, InvokeBody args) {
    auto call = make_call(std::string(kChannelFetchCommand), "orlavie://localhost/", test.key(),
                          std::move(args));
    call.document = document;
    return pass_gate(gate, std::move(call));
  };

  // Document 2 has no queue for this id and gets "[]". Document 1's messages stay queued for the
  // next fetch.
  const auto other = fetch(2, nlohmann::json{{"id", id}});
  ASSERT_TRUE(other && other->ok);
  EXPECT_EQ(std::get<JsonText>(other->value).text(), "[]");

  const auto first = fetch(1, nlohmann::json{{"id", id}});
  ASSERT_TRUE(first && first->ok);
  const auto messages = nlohmann::json::parse(std::get<JsonText>(first->value).text());
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0]["event"], "Started");
  EXPECT_EQ(messages[1]["event"], "Progress");

  // The earlier fetch emptied the queue, so messages are handed over only once.
  const auto again = fetch(1, nlohmann::json{{"id", id}});
  ASSERT_TRUE(again && again->ok);
  EXPECT_EQ(std::get<JsonText>(again->value).text(), "[]");

  struct Case {
    InvokeBody args;
  };
  // A missing id, a negative id, 2^32, a string id and a byte body are all refused with the same
  // argument text.
  const Case bad[] = {{nlohmann::json::object()},
                      {nlohmann::json{{"id", -1}}},
                      {nlohmann::json{{"id", 4294967296}}},
                      {nlohmann::json{{"id", "1"}}},
                      {Bytes{1}}};
  for (const auto& c : bad) {
    const auto answer = fetch(1, c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(std::get<nlohmann::json>(answer->value),
              "invalid args `id` for command `fetch`: expected an unsigned 32-bit integer");
  }
}

}  // namespace
}  // namespace orlavie::shell
