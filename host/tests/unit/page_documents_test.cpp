// What a page starts belongs to its document: both transports over a gate whose command holds
// its calls, the web view's documents changing while the calls run.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/ipc_transport.hpp"
#include "shell/page_documents.hpp"

namespace orlavie::shell {
namespace {

constexpr const char* kKey = "KEY";
constexpr const char* kPage = "orlavie://localhost/index.html";
const std::string kFirst(32, 'a');
const std::string kSecond(32, 'b');
const std::string kThird(32, 'c');

struct HeldCall {
  IpcCall call;
  Responder responder;
};

// A web view as the transports see it: the gate hands every call with the run's key to a command
// that keeps it unanswered, tasks run at once on the test's thread, and what reaches the page is
// recorded.
class Page {
 public:
  Page()
      : documents_([](std::function<void()> task) { task(); },
                   [this](std::string script) { scripts.push_back(std::move(script)); }),
        gate_{kKey, [](const auto& read) { read(CommandAccessTable{}); },
              [](std::string_view, PluginCall&) { return std::optional<bool>(); },
              [this](IpcCall& call, Responder& responder) {
                held.push_back({call, std::move(responder)});
                return true;
              }} {}

  PageDocuments& documents() { return documents_; }

  // A load commits: a new document, whose bridge says its token first.
  void load(const std::string& token) {
    documents_.end_document();
    channel(R"({"document":")" + token + R"(","Orlavie-Invoke-Key":"KEY"})");
  }

  void request(const std::string& token, std::uint64_t id) {
    platform::IpcHttpRequest request;
    request.uri = "ipc://localhost/held";
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"},
                       {"Orlavie-Invoke-Key", kKey},
                       {"Orlavie-Document", token},
                       {"Orlavie-Call", std::to_string(id)}};
    request.body = {'{', '}'};
    request.webview_uri = kPage;
    answer_ipc_http_request(gate_, documents_, std::move(request),
                            [this](platform::HttpResponse response) {
                              replies.push_back(std::move(response.body));
                            });
  }

  void channel(const std::string& text) {
    answer_channel_message(gate_, documents_, text, kPage,
                           [this](std::string script) { scripts.push_back(std::move(script)); });
  }

  void channel_call(const std::string& token, std::uint64_t id, const char* key = kKey) {
    channel(R"({"document":")" + token + R"(","id":)" + std::to_string(id) +
            R"(,"cmd":"held","Orlavie-Invoke-Key":")" + key + R"(","json":{}})");
  }

  // Answers held call `index` with `value`; `released` counts the undoing of what it made.
  void answer(std::size_t index, int value, int& released) {
    held.at(index).responder.respond(
        {true, nlohmann::json(value), [&released] { ++released; }});
  }

  std::vector<HeldCall> held;
  std::vector<std::string> replies;
  std::vector<std::string> scripts;

 private:
  PageDocuments documents_;
  Gate gate_;
};

std::string answer_script(const std::string& token, std::uint64_t id, int value) {
  return "window.__ORLAVIE_IPC_ANSWER__(\"" + token + "\", " + std::to_string(id) + ", true, " +
         std::to_string(value) + ", false);";
}

TEST(PageDocuments, answers_and_events_reach_only_the_document_that_made_the_call) {
  Page page;
  page.load(kFirst);
  page.request(kFirst, 1);
  page.channel_call(kFirst, 2);
  ASSERT_EQ(page.held.size(), 2U);
  const auto first_channel =
      Channel::from_argument("__CHANNEL__:5", {page.documents().channels(), page.held[0].call.document});
  ASSERT_TRUE(first_channel);
  first_channel->send("before the reload");
  ASSERT_EQ(page.scripts.size(), 1U);
  EXPECT_EQ(page.scripts[0], R"(window.__ORLAVIE_CHANNEL_NOTIFY__(")" + kFirst + R"(", 5);)");

  page.load(kSecond);
  int released = 0;
  page.answer(0, 10, released);
  page.answer(1, 20, released);
  first_channel->send("after the reload");
  EXPECT_TRUE(page.replies.empty());
  EXPECT_EQ(page.scripts.size(), 1U) << page.scripts.back();
  EXPECT_EQ(released, 2) << "what the ended document's calls made was kept";
  EXPECT_EQ(page.documents().channels().take(page.held[0].call.document, 5).text(), "[]");

  // The new document may use the same call and channel ids: they are its own.
  page.channel_call(kSecond, 2);
  ASSERT_EQ(page.held.size(), 3U);
  const auto second_channel =
      Channel::from_argument("__CHANNEL__:5", {page.documents().channels(), page.held[2].call.document});
  second_channel->send("of the new page");
  page.answer(2, 30, released);
  ASSERT_EQ(page.scripts.size(), 3U);
  EXPECT_EQ(page.scripts[1], R"(window.__ORLAVIE_CHANNEL_NOTIFY__(")" + kSecond + R"(", 5);)");
  EXPECT_EQ(page.scripts[2], answer_script(kSecond, 2, 30));
  EXPECT_EQ(released, 2) << "a delivered answer's entry is the page's to close";
}

TEST(PageDocuments, only_the_current_document_is_heard) {
  struct Case {
    const char* scenario;
    std::function<void(Page&)> send;
    bool runs;
  };
  const Case cases[] = {
      {"a call of the current document", [](Page& p) { p.request(kSecond, 1); }, true},
      {"a call of the document before, over the endpoint",
       [](Page& p) { p.request(kFirst, 1); }, false},
      {"a call of the document before, over the message channel",
       [](Page& p) { p.channel_call(kFirst, 1); }, false},
      {"a third token while the document has one", [](Page& p) { p.request(kThird, 1); }, false},
      {"a token that is not one", [](Page& p) { p.request("ABCDEF", 1); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Page page;
    page.load(kFirst);
    page.load(kSecond);
    c.send(page);
    EXPECT_EQ(page.held.size(), c.runs ? 1U : 0U);
  }

  // Between a commit and the new bridge's start, neither an ended document's token nor a start
  // without the run's key can take the new document.
  Page page;
  page.load(kFirst);
  page.documents().end_document();
  page.request(kFirst, 1);
  page.channel(R"({"document":")" + kThird + R"(","Orlavie-Invoke-Key":"nope"})");
  page.channel_call(kThird, 2, "nope");
  page.channel(R"({"document":")" + kSecond + R"(","Orlavie-Invoke-Key":"KEY"})");
  page.request(kSecond, 3);
  ASSERT_EQ(page.held.size(), 1U);
  EXPECT_EQ(page.held[0].call.invoke_key, kKey);
}

TEST(PageDocuments, a_call_sent_again_over_the_message_channel_runs_once) {
  Page page;
  page.load(kFirst);
  page.request(kFirst, 7);
  page.channel_call(kFirst, 7);  // the bridge's copy after its request failed
  ASSERT_EQ(page.held.size(), 1U);
  int released = 0;
  page.answer(0, 1, released);
  EXPECT_TRUE(page.replies.empty()) << "the answer went to the request the bridge gave up";
  EXPECT_EQ(page.scripts, std::vector<std::string>{answer_script(kFirst, 7, 1)});

  // A copy after the answer, or a request after a channel call, never runs it again.
  page.channel_call(kFirst, 7);
  page.channel_call(kFirst, 8);
  page.request(kFirst, 8);
  ASSERT_EQ(page.held.size(), 2U);
  page.answer(1, 2, released);
  EXPECT_TRUE(page.replies.empty());
  EXPECT_EQ(page.scripts.back(), answer_script(kFirst, 8, 2));
  EXPECT_EQ(page.scripts.size(), 2U);
  EXPECT_EQ(released, 0);
}

TEST(PageDocuments, a_call_with_the_key_but_no_document_is_refused_by_the_endpoint) {
  Page page;
  page.load(kFirst);
  platform::IpcHttpRequest request;
  request.uri = "ipc://localhost/held";
  request.headers = {{"Content-Type", "application/json"}, {"Orlavie-Invoke-Key", kKey}};
  request.body = {'{', '}'};
  request.webview_uri = kPage;
  std::optional<platform::HttpResponse> reply;
  answer_ipc_http_request(Gate{kKey, {}, {}, {}}, page.documents(), request,
                          [&](platform::HttpResponse response) { reply = std::move(response); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, nlohmann::json(std::string(kNoDocument)).dump());
}

}  // namespace
}  // namespace orlavie::shell
