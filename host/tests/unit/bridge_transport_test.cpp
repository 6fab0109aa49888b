// The bridge's transports: what the IPC endpoint and the message channel accept, the calls they
// hand to the gate, and the answers they give back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "permissions_test_support.hpp"
#include "shell/ipc_transport.hpp"
#include "shell/json_limits.hpp"

namespace orlavie::shell {
namespace {

using testing::RecordingPlugin;
using testing::TestApp;

// The web view address each request claims unless a case changes it. The reader copies it into the
// call's url.
constexpr const char* kLocalPage = "orlavie://localhost/index.html";
// The run's key, as the message channel's reader is given it.
constexpr const char* kRunKey = "KEY";
// The calling document's token, as the bridge draws it.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Builds a POST as the platform hands it over. A Content-Type header is added only for a non-empty
// type, so "" tests a missing header. The key header is always added last, so pop_back removes it.
platform::IpcHttpRequest post(std::string uri, std::string content_type, std::string body,
                              std::string key = "KEY") {
  platform::IpcHttpRequest request;
  request.uri = std::move(uri);
  request.method = "POST";
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
  request.headers.emplace_back("Orlavie-Invoke-Key", std::move(key));
  request.body.assign(body.begin(), body.end());
  request.webview_uri = kLocalPage;
  return request;
}

// An array holding an array, `depth` levels in all.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// What a page posted to the message channel to end the host: arguments two million levels deep.
std::string two_million_levels(std::string_view key) {
  // Puts the key member before the arguments, so the reader meets the key before the two million
  // levels. The document token and id 1 lead the text.
  return R"({"document":"0123456789abcdef0123456789abcdef","id":1,"cmd":"plugin:window|title","Orlavie-Invoke-Key":")" + std::string(key) +
         R"(","json":)" + nested(2'000'000) + "}";
}

std::optional<std::string> header(const platform::HttpResponse& response, std::string_view name) {
  // Returns the value of the first header whose name matches exactly, case included, or nothing.
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST(IpcEndpoint, requests_it_cannot_read_are_refused_with_the_transport_text) {
  struct Case {
    const char* scenario;
    platform::IpcHttpRequest request;
    std::string text;
  };
  // Three requests that post cannot build directly: one with no web view address, one whose body
  // the engine marked as failed, and one whose body was never read.
  auto without_page = post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "{}");
  without_page.webview_uri.clear();
  auto read_failed = post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "{\"a");
  read_failed.body_state = platform::IpcBody::ReadFailed;
  auto unread_text = post("ipc://localhost/a", "text/plain", "", "wrong");
  unread_text.body_state = platform::IpcBody::NotRead;
  // The empty-path cases give the no-command text, while a broken percent escape gives the
  // malformed text. The last case shows the content type is checked even when the body was never
  // read.
  const Case cases[] = {
      {"no path", post("ipc://localhost", "application/json", "{}"), std::string(kNoCommandKey)},
      {"an empty path", post("ipc://localhost/", "application/json", "{}"),
       std::string(kNoCommandKey)},
      {"an address that cannot be read", post("ipc:plugin", "application/json", "{}"),
       std::string(kNoCommandKey)},
      {"a cut percent escape", post("ipc://localhost/plugin%3", "application/json", "{}"),
       std::string(kMalformedCommandKey)},
      {"a percent escape that is not hex",
       post("ipc://localhost/plugin%zzupdater", "application/json", "{}"),
       std::string(kMalformedCommandKey)},
      {"no page address", without_page, std::string(kNoPageAddress)},
      {"no content type", post("ipc://localhost/a", "", "{}"), std::string(kNoContentType)},
      {"a content type of neither kind", post("ipc://localhost/a", "text/plain", "{}"),
       std::string(kUnsupportedContentType) + ": text/plain"},
      {"a JSON body that does not parse", post("ipc://localhost/a", "application/json", "{\"a\":"),
       std::string(kInvalidJsonBody)},
      {"an empty JSON body", post("ipc://localhost/a", "application/json", ""),
       std::string(kInvalidJsonBody)},
      {"trailing text after the JSON value", post("ipc://localhost/a", "application/json", "{} x"),
       std::string(kInvalidJsonBody)},
      {"a body the engine failed to hand over whole", read_failed, std::string(kUnreadableBody)},
      {"a content type of neither kind, the body left unread", unread_text,
       std::string(kUnsupportedContentType) + ": text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto call = read_ipc_http_request(c.request);
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error(), c.text);
  }
}

TEST(IpcEndpoint, a_readable_request_becomes_the_call_as_sent) {
  auto request = post("ipc://localhost/plugin%3Aupdater%7Cdownload_and_install", "application/json",
                      R"({"onEvent":"__CHANNEL__:5","rid":7})", "the-key");
  request.headers.emplace_back("Origin", "orlavie://localhost");
  const auto call = read_ipc_http_request(request);
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->cmd, "plugin:updater|download_and_install");
  EXPECT_EQ(call->url, kLocalPage);
  EXPECT_EQ(std::get<nlohmann::json>(call->body),
            (nlohmann::json{{"onEvent", "__CHANNEL__:5"}, {"rid", 7}}));
  EXPECT_EQ(call->invoke_key, "the-key");
  // The key stays out of the option headers handed to the command.
  const Headers expected{{"Content-Type", "application/json"}, {"Origin", "orlavie://localhost"}};
  EXPECT_EQ(call->headers, expected);
}

TEST(IpcEndpoint, keys_and_bodies_are_read_exactly) {
  struct Case {
    const char* scenario;
    platform::IpcHttpRequest request;
    std::string cmd;
    InvokeBody body;
    std::string key;
  };
  // Lower-case header names and an upper-case media type with a charset parameter are still read
  // as JSON, so the body "null" becomes JSON null and the key "k2" is found.
  auto lower_case_header = post("ipc://localhost/x", "", "null");
  lower_case_header.headers = {{"content-type", "APPLICATION/JSON; charset=utf-8"},
                               {"orlavie-invoke-key", "k2"}};
  // Removes the key header, which post always adds last.
  auto no_key = post("ipc://localhost/x", "application/json", "1");
  no_key.headers.pop_back();
  // Octet-stream bodies stay raw bytes, including nul and 0xff. In the path, %20 becomes a space,
  // a bare + stays +, %2B becomes +, and %C3%A9 becomes the two bytes C3 A9. Anything after ? is
  // dropped.
  const Case cases[] = {
      {"raw bytes stay bytes",
       post("ipc://localhost/x", "application/octet-stream", std::string("\0\xff{", 3)), "x",
       Bytes{0x00, 0xff, '{'}, "KEY"},
      {"an empty byte body", post("ipc://localhost/x", "application/octet-stream", ""), "x",
       Bytes{}, "KEY"},
      {"escapes decode to the bytes of the key, plus signs stay",
       post("ipc://localhost/a%20b+c%2B%C3%A9", "application/json", "[]"), "a b+c+\xc3\xa9",
       nlohmann::json::array(), "KEY"},
      {"the query is not part of the key",
       post("ipc://localhost/a%7Cb?x=1", "application/json", "{}"), "a|b", nlohmann::json::object(),
       "KEY"},
      {"header names in any case, a media type with parameters", lower_case_header, "x",
       nlohmann::json(nullptr), "k2"},
      {"no key header gives an empty key for the gate to refuse", no_key, "x", nlohmann::json(1),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto call = read_ipc_http_request(c.request);
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->cmd, c.cmd);
    EXPECT_EQ(call->body, c.body);
    EXPECT_EQ(call->invoke_key, c.key);
  }
}

// The platform reads a body only when this says the request carries the run's key, so it must
// say so exactly when the gate will find that key in the call.
TEST(IpcEndpoint, only_a_request_with_the_runs_key_may_have_its_body_read) {
  struct Case {
    const char* scenario;
    Headers headers;
    bool carries;
  };
  // Header names match in any case, but the value must equal the run's key exactly. With two key
  // headers the last one decides: "KEY" then "x" is false, and "x" then "KEY" is true.
  const Case cases[] = {
      {"the key", {{"Orlavie-Invoke-Key", "KEY"}}, true},
      {"the header name in another case", {{"orlavie-invoke-key", "KEY"}}, true},
      {"no key header", {{"Content-Type", "application/json"}}, false},
      {"an empty key", {{"Orlavie-Invoke-Key", ""}}, false},
      {"one character different", {{"Orlavie-Invoke-Key", "KEz"}}, false},
      {"the key in another case", {{"Orlavie-Invoke-Key", "key"}}, false},
      {"a space added", {{"Orlavie-Invoke-Key", "KEY "}}, false},
      {"the key, then another",
       {{"Orlavie-Invoke-Key", "KEY"}, {"Orlavie-Invoke-Key", "x"}},
       false},
      {"another key, then the key",
       {{"Orlavie-Invoke-Key", "x"}, {"Orlavie-Invoke-Key", "KEY"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto request = post("ipc://localhost/x", "application/json", "{}");
    request.headers = c.headers;
    request.headers.emplace_back("Content-Type", "application/json");
    // carries_invoke_key and the key read into the call must agree in every case, which is the
    // promise the comment above requires.
    EXPECT_EQ(carries_invoke_key(request, "KEY"), c.carries);
    const auto call = read_ipc_http_request(request);
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->invoke_key == "KEY", c.carries);
  }
}

TEST(IpcEndpoint, answers_carry_the_outcome_the_value_and_the_cross_origin_headers) {
  struct Case {
    const char* scenario;
    int status;
    InvokeResponse response;
    const char* origin;
    const char* content_type;
    const char* outcome;
    std::string body;
  };
  // The origin passed in is echoed into Access-Control-Allow-Origin as given, "*" or the page
  // origin. A refusal is still status 200 with outcome "error" and a JSON string body. Only the
  // unreadable request uses 400.
  const Case cases[] = {
      {"a JSON result", 200, InvokeResponse::result(nlohmann::json{{"rid", 1}}),
       "orlavie://localhost", "application/json", "ok", R"({"rid":1})"},
      {"a null result", 200, InvokeResponse::result(nlohmann::json(nullptr)), "*",
       "application/json", "ok", "null"},
      {"bytes", 200, InvokeResponse::result(Bytes{1, 2, 0}), "*", "application/octet-stream", "ok",
       std::string("\x01\x02\x00", 3)},
      {"a refusal is a bare JSON string", 200, InvokeResponse::error("plugin tray not found"), "*",
       "application/json", "error", "\"plugin tray not found\""},
      {"a key that is not UTF-8 is written with a replacement character", 200,
       InvokeResponse::error("Command plugin:\xff| not allowed by ACL"), "*", "application/json",
       "error", "\"Command plugin:\xef\xbf\xbd| not allowed by ACL\""},
      {"an unreadable request", 400, InvokeResponse::error(std::string(kNoCommandKey)), "*",
       "application/json", "error", "\"" + std::string(kNoCommandKey) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto http = ipc_http_response(c.status, c.response, c.origin);
    EXPECT_EQ(http.status, c.status);
    EXPECT_EQ(http.body, c.body);
    EXPECT_EQ(header(http, "Content-Type"), c.content_type);
    EXPECT_EQ(header(http, "Orlavie-Response"), c.outcome);
    EXPECT_EQ(header(http, "Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(header(http, "Access-Control-Expose-Headers"), "Orlavie-Response");
  }
}

TEST(IpcEndpoint, arguments_are_read_up_to_the_nesting_limit_and_refused_past_it) {
  struct Case {
    const char* scenario;
    std::string body;
    bool readable;
  };
  // kMaxJsonDepth levels are read and one more is refused. The object case puts "1" after
  // kMaxJsonDepth − 1 arrays inside one object, so objects count toward the depth. A million
  // opening brackets never closed still gives the depth text rather than invalid JSON.
  const Case cases[] = {
      {"at the limit", nested(kMaxJsonDepth), true},
      {"objects and arrays at the limit",
       R"({"a":)" + nested(kMaxJsonDepth - 1).insert(kMaxJsonDepth - 1, "1") + "}", true},
      {"brackets inside a string do not count", "[\"" + nested(kMaxJsonDepth + 1) + "\"]", true},
      {"one level past it", nested(kMaxJsonDepth + 1), false},
      {"an object one level past it",
       std::string(kMaxJsonDepth + 1, '[') + "{}" + std::string(kMaxJsonDepth + 1, ']'), false},
      {"half a million levels", nested(500'000), false},
      {"a million levels, never closed", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto call = read_ipc_http_request(post("ipc://localhost/x", "application/json", c.body));
    if (c.readable) {
      ASSERT_TRUE(call.has_value()) << call.error();
      // A readable body must parse to the same value as the standard parser gives for it.
      EXPECT_EQ(std::get<nlohmann::json>(call->body), nlohmann::json::parse(c.body));
    } else {
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), kTooDeepArguments);
    }
  }
}

TEST(IpcEndpoint, bodies_are_read_up_to_the_size_limit_and_bytes_are_moved_into_the_call) {
  auto at_limit = post("ipc://localhost/x", "application/octet-stream", "");
  at_limit.body.assign(platform::kMaxIpcBodySize, 0x5a);
  // Keeps the buffer's address so the test can check that the reader moves the vector into the
  // call instead of copying it.
  const std::uint8_t* data = at_limit.body.data();
  const auto bytes = read_ipc_http_request(std::move(at_limit));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  ASSERT_EQ(std::get<Bytes>(bytes->body).size(), platform::kMaxIpcBodySize);
  EXPECT_EQ(std::get<Bytes>(bytes->body).data(), data) << "the body was copied";

  // kMaxIpcBodySize − 2 characters plus two quotes make a JSON body of exactly the limit.
  const std::string text(platform::kMaxIpcBodySize - 2, 'a');
  const auto json =
      read_ipc_http_request(post("ipc://localhost/x", "application/json", "\"" + text + "\""));
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(std::get<nlohmann::json>(json->body), text);

  for (const char* type : {"application/json", "application/octet-stream"}) {
    SCOPED_TRACE(type);
    auto past_limit = post("ipc://localhost/x", type, "");
    // One byte past the limit is refused. So is a request the platform already marked TooLarge
    // with an empty body, for both content types.
    past_limit.body.assign(platform::kMaxIpcBodySize + 1, '1');
    auto cut_short = post("ipc://localhost/x", type, "");
    cut_short.body_state = platform::IpcBody::TooLarge;
    for (auto* request : {&past_limit, &cut_short}) {
      const auto call = read_ipc_http_request(*request);
      ASSERT_FALSE(call.has_value());
      EXPECT_EQ(call.error(), kTooLargeBody);
    }
  }
}

TEST(IpcEndpoint, a_command_key_of_megabytes_is_read_as_sent) {
  std::string encoded;
  // A million repeats of "%7Cx" give 4,000,000 encoded characters, which decode to 2,000,000. With
  // the 7 of "plugin:", that is the size asserted below.
  for (int i = 0; i < 1'000'000; ++i) encoded += "%7Cx";
  const auto call =
      read_ipc_http_request(post("ipc://localhost/plugin:" + encoded, "application/json", "{}"));
  ASSERT_TRUE(call.has_value()) << call.error();
  ASSERT_EQ(call->cmd.size(), 7U + 2'000'000U);
  EXPECT_TRUE(call->cmd.starts_with("plugin:|x|x") && call->cmd.ends_with("|x"));
}

// The endpoint over the real application's gate.
class EndpointThroughGate : public ::testing::Test {
 protected:
  // Sends `request` as the bridge of one document sends its calls, each with an id of its own.
  std::optional<platform::HttpResponse> send(platform::IpcHttpRequest request) {
    // Each send carries the document token and a fresh call id counting from 1, as one document's
    // bridge would.
    request.headers.emplace_back("Orlavie-Document", kToken);
    request.headers.emplace_back("Orlavie-Call", std::to_string(++calls_));
    std::optional<platform::HttpResponse> out;
    ::testing::internal::CaptureStderr();
    // The answer comes only through the callback. If it is never called, `out` stays empty, which
    // is how a dropped call shows.
    answer_ipc_http_request(application_gate(test_.app()), test_.app().documents(), request,
                            [&out](platform::HttpResponse response) { out = std::move(response); });
    stderr_ = ::testing::internal::GetCapturedStderr();
    return out;
  }
  TestApp test_;
  std::string stderr_;
  std::uint64_t calls_ = 0;
};

TEST_F(EndpointThroughGate, a_granted_call_reaches_its_plugin_and_settles_with_its_result) {
  // test_.key() is the run's key, which the gate accepts.
  auto request =
      post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "{}", test_.key());
  request.headers.emplace_back("Origin", "orlavie://localhost");
  const auto response = send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(header(*response, "Orlavie-Response"), "ok");
  EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "orlavie://localhost");
  EXPECT_EQ(nlohmann::json::parse(response->body), RecordingPlugin::forwarded("updater", "check"));
  ASSERT_EQ(test_.records().size(), 1U);
  // The recorded call carries the web view address as its url.
  EXPECT_EQ(test_.records()[0].call.url, kLocalPage);
}

TEST_F(EndpointThroughGate, the_web_views_address_decides_not_the_requests_origin_header) {
  auto request =
      post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "{}", test_.key());
  request.headers.emplace_back("Origin", "orlavie://localhost");
  request.headers.emplace_back("Referer", "orlavie://localhost/index.html");
  // Origin and Referer name the local page, but the web view sits at a remote address. The ACL
  // refusal shows that the web view address alone is judged.
  request.webview_uri = "https://api.orlavie.com/page";
  const auto response = send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "\"Command plugin:updater|check not allowed by ACL\"");
  EXPECT_TRUE(test_.records().empty());
}

TEST_F(EndpointThroughGate, a_wrong_key_is_never_answered) {
  const auto response =
      send(post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "{}", "wrong"));
  // A wrong key gets no response at all: the callback is never called. Standard error names the
  // key header instead.
  EXPECT_FALSE(response.has_value());
  EXPECT_NE(stderr_.find("Orlavie-Invoke-Key"), std::string::npos);
  EXPECT_TRUE(test_.records().empty());
}

TEST_F(EndpointThroughGate, a_body_left_unread_still_reaches_the_gate_which_drops_the_call) {
  // Read, an empty body would be refused as invalid JSON, and that answer would settle the call.
  auto request = post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", "", "wrong");
  request.body_state = platform::IpcBody::NotRead;
  const auto response = send(request);
  EXPECT_FALSE(response.has_value());
  // The received key "wrong" on standard error shows that the call with an unread body still
  // reached the gate.
  EXPECT_NE(stderr_.find(R"(received "wrong")"), std::string::npos) << stderr_;
  EXPECT_TRUE(test_.records().empty());
}

TEST_F(EndpointThroughGate, an_unreadable_request_is_refused_before_the_gate) {
  // Even with a wrong key: the transport answers first, and no line is written.
  const auto response = send(post("ipc://localhost/", "application/json", "{}", "wrong"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(header(*response, "Orlavie-Response"), "error");
  EXPECT_EQ(response->body, "\"" + std::string(kNoCommandKey) + "\"");
  // Empty standard error shows that the gate never saw the call.
  EXPECT_TRUE(stderr_.empty());
}

TEST_F(EndpointThroughGate, arguments_past_the_nesting_limit_are_refused_before_the_gate) {
  // Both one level past the limit and 500,000 levels get a 400 answer, and no plugin is reached.
  for (const auto& body : {nested(kMaxJsonDepth + 1), nested(500'000)}) {
    const auto response = send(
        post("ipc://localhost/plugin%3Aupdater%7Ccheck", "application/json", body, test_.key()));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(header(*response, "Orlavie-Response"), "error");
    EXPECT_EQ(response->body, "\"" + std::string(kTooDeepArguments) + "\"");
  }
  EXPECT_TRUE(test_.records().empty());
}

TEST_F(EndpointThroughGate, a_command_key_of_megabytes_is_refused_with_the_key) {
  // The 3,000,000-character key is not cut: it reaches the gate and comes back whole in the ACL
  // refusal, with status 200.
  const std::string key = "plugin:updater|" + std::string(3'000'000, 'c');
  const auto response = send(post("ipc://localhost/" + key, "application/json", "{}", test_.key()));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "\"Command " + key + " not allowed by ACL\"");
}

TEST(MessageChannel, texts_without_a_usable_call_id_are_dropped) {
  // Dropped outright: empty text, text that is not JSON, a non-object, a missing document or id,
  // and an id that is a string, negative, fractional, 2^53 or null.
  const char* texts[] = {
      "",
      "not json",
      "[1]",
      R"({"cmd":"plugin:updater|check","json":{}})",
      R"({"document":"0123456789abcdef0123456789abcdef","id":"1","cmd":"x","json":{}})",
      R"({"document":"0123456789abcdef0123456789abcdef","id":-1,"cmd":"x","json":{}})",
      R"({"document":"0123456789abcdef0123456789abcdef","id":1.5,"cmd":"x","json":{}})",
      R"({"document":"0123456789abcdef0123456789abcdef","id":9007199254740992,"cmd":"x","json":{}})",
      R"({"document":"0123456789abcdef0123456789abcdef","id":null,"cmd":"x","json":{}})",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(read_channel_message(text, kLocalPage, kRunKey).has_value()) << text;
  }
  // 9007199254740991, 2^53 − 1, is the largest id still read.
  EXPECT_TRUE(
      read_channel_message(R"({"document":"0123456789abcdef0123456789abcdef","id":9007199254740991,"cmd":"x","json":{}})", kLocalPage, kRunKey));
}

TEST(MessageChannel, calls_it_cannot_read_are_answered_with_the_transport_text) {
  struct Case {
    const char* text;
    const char* page;
    std::string_view error;
  };
  // Each text has a usable id of 4, so it is answered with an error. A missing, empty or
  // non-string cmd gives the no-command text, and an empty page address gives its own text. The
  // body must be exactly one of json or bytes, with bytes an array of integers from 0 to 255.
  const Case cases[] = {
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"json":{}})", kLocalPage, kNoCommandKey},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"","json":{}})", kLocalPage, kNoCommandKey},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":7,"json":{}})", kLocalPage, kNoCommandKey},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","json":{}})", "", kNoPageAddress},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x"})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","json":{},"bytes":[]})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","bytes":"AAE="})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","bytes":[1,256]})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","bytes":[1,-1]})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","bytes":[1,"2"]})", kLocalPage, kUnsupportedBody},
      {R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"x","bytes":[1.5]})", kLocalPage, kUnsupportedBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = read_channel_message(c.text, c.page, kRunKey);
    ASSERT_TRUE(message.has_value());
    // The id is read even when the call itself is refused, so the answer can reach the waiting
    // call.
    EXPECT_EQ(message->id, 4U);
    ASSERT_FALSE(message->call.has_value());
    EXPECT_EQ(message->call.error(), c.error);
  }
}

TEST(MessageChannel, a_readable_text_becomes_the_call_as_sent) {
  const auto json_call = read_channel_message(
      R"({"document":"0123456789abcdef0123456789abcdef","id":12,"cmd":"plugin:updater|check","Orlavie-Invoke-Key":"K","json":{"a":[1]}})",
      kLocalPage, kRunKey);
  ASSERT_TRUE(json_call && json_call->call);
  EXPECT_EQ(json_call->id, 12U);
  EXPECT_EQ(json_call->call->cmd, "plugin:updater|check");
  EXPECT_EQ(json_call->call->url, kLocalPage);
  EXPECT_EQ(json_call->call->invoke_key, "K");
  EXPECT_EQ(std::get<nlohmann::json>(json_call->call->body), (nlohmann::json{{"a", {1}}}));
  // Calls from the message channel carry no option headers.
  EXPECT_TRUE(json_call->call->headers.empty());

  const auto bytes_call =
      read_channel_message(R"({"document":"0123456789abcdef0123456789abcdef","id":0,"cmd":"c","bytes":[0,255,7]})", kLocalPage, kRunKey);
  ASSERT_TRUE(bytes_call && bytes_call->call);
  EXPECT_EQ(bytes_call->call->body, InvokeBody(Bytes{0, 255, 7}));
  EXPECT_EQ(bytes_call->call->invoke_key, "") << "a missing key is the empty key";
}

TEST(MessageChannel, answers_call_the_bridge_with_the_value) {
  EXPECT_EQ(
      channel_answer_script(kToken, 3, InvokeResponse::result(nlohmann::json{{"v", "</script>\u2028"}})),
      "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 3, true, {\"v\":\"</script>\u2028\"}, false);");
  EXPECT_EQ(channel_answer_script(kToken, 4294967296, InvokeResponse::error("Command x not found")),
            "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 4294967296, false, \"Command x not found\", false);");
  // Bytes are written as a JSON array of numbers, with the last flag set to true.
  EXPECT_EQ(channel_answer_script(kToken, 5, InvokeResponse::result(Bytes{0, 128, 255})),
            "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 5, true, [0,128,255], true);");
  EXPECT_EQ(channel_answer_script(kToken, 6, InvokeResponse::error("quote \" and \\ and \n")),
            "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 6, false, \"quote \\\" and \\\\ and \\n\", false);");
}

TEST(MessageChannel, calls_pass_the_same_gate_and_are_answered_in_the_page) {
  TestApp test;
  const Gate gate = application_gate(test.app());
  struct Case {
    const char* scenario;
    std::string text;
    std::optional<std::string> script;  // empty: never answered
  };
  const std::string key = test.key();
  // The granted call is answered with the plugin's echo, and the refusals with their texts. A
  // wrong key or no usable id yields no script.
  const Case cases[] = {
      {"a granted call",
       R"({"document":"0123456789abcdef0123456789abcdef","id":21,"cmd":"plugin:process|restart","Orlavie-Invoke-Key":")" + key +
           R"(","json":{}})",
       R"(window.__ORLAVIE_IPC_ANSWER__("0123456789abcdef0123456789abcdef", 21, true, {"command":"restart","plugin":"process"}, false);)"},
      {"a refused call",
       R"({"document":"0123456789abcdef0123456789abcdef","id":22,"cmd":"plugin:process|exit","Orlavie-Invoke-Key":")" + key + R"(","json":{}})",
       R"(window.__ORLAVIE_IPC_ANSWER__("0123456789abcdef0123456789abcdef", 22, false, "Command plugin:process|exit not allowed by ACL", false);)"},
      {"an unreadable call", R"({"document":"0123456789abcdef0123456789abcdef","id":23,"Orlavie-Invoke-Key":")" + key + R"(","json":{}})",
       "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 23, false, \"" + std::string(kNoCommandKey) + "\", false);"},
      {"a wrong key",
       R"({"document":"0123456789abcdef0123456789abcdef","id":24,"cmd":"plugin:process|restart","Orlavie-Invoke-Key":"nope","json":{}})",
       std::nullopt},
      {"no usable id",
       R"({"cmd":"plugin:process|restart","Orlavie-Invoke-Key":")" + key + R"(","json":{}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::vector<std::string> scripts;
    ::testing::internal::CaptureStderr();
    answer_channel_message(gate, test.app().documents(), c.text, kLocalPage,
                           [&](std::string s) { scripts.push_back(std::move(s)); });
    ::testing::internal::GetCapturedStderr();
    if (c.script) {
      ASSERT_EQ(scripts.size(), 1U);
      EXPECT_EQ(scripts[0], *c.script);
    } else {
      EXPECT_TRUE(scripts.empty());
    }
  }
}

// What the reader made of a text: the call, the text it is refused with, or nothing.
struct ChannelOutcome {
  std::optional<std::string> error;
  std::optional<InvokeBody> body;
  std::string key;
};

ChannelOutcome read_one(std::string_view text) {
  const auto message = read_channel_message(text, kLocalPage, kRunKey);
  if (!message) return {};
  // A refused call carries no key in the outcome, so the key is given as "".
  if (!message->call) return {message->call.error(), std::nullopt, ""};
  return {std::nullopt, message->call->body, message->call->invoke_key};
}

TEST(MessageChannel, arguments_are_read_up_to_the_nesting_limit) {
  // Builds a text with the key placed before the given members.
  const auto text = [](std::string_view key, std::string_view members) {
    return R"({"document":"0123456789abcdef0123456789abcdef","id":9,"cmd":"x","Orlavie-Invoke-Key":")" + std::string(key) + R"(",)" +
           std::string(members) + "}";
  };
  const auto too_deep = std::string(kTooDeepArguments);
  const nlohmann::json null(nullptr);
  struct Case {
    const char* scenario;
    std::string text;
    std::optional<std::string> error;  // the text it is refused with
    std::optional<InvokeBody> body;    // else the arguments the call carries on to the gate
    std::string key;
  };
  // With the run's key, arguments past the limit are refused, even when the key comes after them.
  // With another key or none, the call goes on to the gate with a null body, unread, for the gate
  // to refuse the key. Depth in an extra member or in bytes also counts. A missing or too-deep cmd
  // gives the no-command text before depth.
  const Case cases[] = {
      {"at the limit", text(kRunKey, R"("json":)" + nested(kMaxJsonDepth)), std::nullopt,
       nlohmann::json::parse(nested(kMaxJsonDepth)), kRunKey},
      {"one level past it, with the run's key", text(kRunKey, R"("json":)" + nested(513)), too_deep,
       std::nullopt, ""},
      {"one level past it, with another key: on to the gate unread",
       text("nope", R"("json":)" + nested(513)), std::nullopt, null, "nope"},
      {"one level past it, without a key: on to the gate unread",
       R"({"document":"0123456789abcdef0123456789abcdef","id":9,"cmd":"x","json":)" + nested(513) + "}", std::nullopt, null, ""},
      {"two million levels, with another key", two_million_levels("nope"), std::nullopt, null,
       "nope"},
      {"two million levels, with the run's key", two_million_levels(kRunKey), too_deep,
       std::nullopt, ""},
      {"the key after the arguments",
       R"({"document":"0123456789abcdef0123456789abcdef","id":9,"cmd":"x","json":)" + nested(513) + R"(,"Orlavie-Invoke-Key":"KEY"})", too_deep,
       std::nullopt, ""},
      {"too deep in another member", text(kRunKey, R"("json":{},"extra":)" + nested(2'000'000)),
       too_deep, std::nullopt, ""},
      {"too deep in bytes", text(kRunKey, R"("bytes":)" + nested(2'000'000)), too_deep,
       std::nullopt, ""},
      {"too deep and no command key",
       R"({"document":"0123456789abcdef0123456789abcdef","id":9,"Orlavie-Invoke-Key":"KEY","json":)" + nested(2'000'000) + "}",
       std::string(kNoCommandKey), std::nullopt, ""},
      {"a command key that is too deep",
       R"({"document":"0123456789abcdef0123456789abcdef","id":9,"cmd":)" + nested(2'000'000) + R"(,"Orlavie-Invoke-Key":"KEY","json":{}})",
       std::string(kNoCommandKey), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto outcome = read_one(c.text);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.body, c.body);
    EXPECT_EQ(outcome.key, c.key);
  }
  // A text nested too deep as a whole, or with a too-deep id, is dropped with no answer.
  for (const auto& dropped : {nested(2'000'000), R"({"document":"0123456789abcdef0123456789abcdef","id":)" + nested(2'000'000) + "}"}) {
    EXPECT_FALSE(read_channel_message(dropped, kLocalPage, kRunKey).has_value());
  }
}

TEST(MessageChannel, texts_are_read_up_to_the_size_limit) {
  const std::string start = R"({"document":"0123456789abcdef0123456789abcdef","id":5,"cmd":"x","Orlavie-Invoke-Key":"KEY","json":")";
  const std::string end = "\"}";
  const std::string at_limit =
      start + std::string(platform::kMaxChannelMessageSize - start.size() - end.size(), 'a') + end;
  ASSERT_EQ(at_limit.size(), platform::kMaxChannelMessageSize);
  const auto read = read_one(at_limit);
  ASSERT_TRUE(read.body.has_value()) << read.error.value_or("dropped");
  EXPECT_EQ(std::get<nlohmann::json>(*read.body).get_ref<const std::string&>().size(),
            platform::kMaxChannelMessageSize - start.size() - end.size());

  // One more 'a' after the start makes the text one byte past the limit; it is dropped without an
  // answer.
  const std::string past_limit = start + std::string(1, 'a') + at_limit.substr(start.size());
  EXPECT_FALSE(read_channel_message(past_limit, kLocalPage, kRunKey).has_value());
}

TEST(MessageChannel, bytes_of_millions_of_entries_are_read_as_bytes) {
  Bytes expected(2'000'000);
  std::string entries;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Every thousandth entry is 255 and the others are i % 10, mixing one- and three-digit numbers
    // across two million entries.
    expected[i] = static_cast<std::uint8_t>(i % 1000 == 0 ? 255 : i % 10);
    entries += (i == 0 ? "" : ",") + std::to_string(expected[i]);
  }
  // The two million entries must stay under the size limit, so the text tests count and not size.
  ASSERT_LT(entries.size(), platform::kMaxChannelMessageSize);
  EXPECT_EQ(read_one(R"({"document":"0123456789abcdef0123456789abcdef","id":1,"cmd":"c","bytes":[)" + entries + "]}").body, InvokeBody(expected));

  const auto unsupported = std::string(kUnsupportedBody);
  struct Case {
    const char* scenario;
    std::string members;
    std::optional<std::string> error;
    std::optional<InvokeBody> body;
  };
  // With duplicate bytes members the last one decides, and an array following a non-array is read.
  // -0, null, true, nested arrays and objects are refused. A member named bytes inside the json
  // arguments stays ordinary JSON.
  const Case cases[] = {
      {"the last of two wins", R"("bytes":[1,2],"bytes":[3])", std::nullopt, Bytes{3}},
      {"a non-array after an array", R"("bytes":[1,2],"bytes":1)", unsupported, std::nullopt},
      {"an array after a non-array", R"("bytes":"x","bytes":[4])", std::nullopt, Bytes{4}},
      {"a bad entry last", R"("bytes":[)" + entries + ",256]", unsupported, std::nullopt},
      {"an array inside", R"("bytes":[1,[2],3])", unsupported, std::nullopt},
      {"an object inside", R"("bytes":[1,{"a":[2]},3])", unsupported, std::nullopt},
      {"an object", R"("bytes":{"0":1})", unsupported, std::nullopt},
      {"-0", R"("bytes":[-0])", unsupported, std::nullopt},
      {"null", R"("bytes":[null])", unsupported, std::nullopt},
      {"true", R"("bytes":[true])", unsupported, std::nullopt},
      {"a member of the arguments named bytes stays JSON",
       R"("json":{"bytes":[1,[2],300],"a":{"bytes":[0]}})", std::nullopt,
       nlohmann::json::parse(R"({"bytes":[1,[2],300],"a":{"bytes":[0]}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto outcome = read_one(R"({"document":"0123456789abcdef0123456789abcdef","id":1,"cmd":"c",)" + c.members + "}");
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.body, c.body);
  }
}

TEST(MessageChannel, too_deep_or_too_long_texts_never_end_the_host_and_later_calls_are_answered) {
  TestApp test;
  const Gate gate = application_gate(test.app());
  const std::string key = test.key();
  const std::string long_key = "plugin:process|" + std::string(3'000'000, 'k');
  struct Case {
    const char* scenario;
    std::string text;
    std::optional<std::string> script;  // empty: never answered
    const char* received;               // the key named on standard error, if any
  };
  // Each text runs through the same gate in turn. The expected scripts show an answer only for a
  // readable id with the run's key, or none otherwise. A key is named on standard error only when
  // the gate saw a wrong one.
  const Case cases[] = {
      {"two million levels with another key", two_million_levels("nope"), std::nullopt, "nope"},
      {"two million levels with the run's key", two_million_levels(key),
       "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 1, false, \"" + std::string(kTooDeepArguments) +
           "\", false);",
       nullptr},
      {"a text past the size limit",
       R"({"document":"0123456789abcdef0123456789abcdef","id":2,"cmd":"plugin:process|restart","Orlavie-Invoke-Key":")" + key + R"(","json":")" +
           std::string(platform::kMaxChannelMessageSize, 'a') + R"("})",
       std::nullopt, nullptr},
      {"a command key of megabytes",
       R"({"document":"0123456789abcdef0123456789abcdef","id":3,"cmd":")" + long_key + R"(","Orlavie-Invoke-Key":")" + key + R"(","json":{}})",
       "window.__ORLAVIE_IPC_ANSWER__(\"0123456789abcdef0123456789abcdef\", 3, false, \"Command " + long_key +
           " not allowed by ACL\", false);",
       nullptr},
      {"then a granted call",
       R"({"document":"0123456789abcdef0123456789abcdef","id":4,"cmd":"plugin:process|restart","Orlavie-Invoke-Key":")" + key + R"(","json":{}})",
       R"(window.__ORLAVIE_IPC_ANSWER__("0123456789abcdef0123456789abcdef", 4, true, {"command":"restart","plugin":"process"}, false);)",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::vector<std::string> scripts;
    ::testing::internal::CaptureStderr();
    answer_channel_message(gate, test.app().documents(), c.text, kLocalPage,
                           [&](std::string s) { scripts.push_back(std::move(s)); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.script) {
      ASSERT_EQ(scripts.size(), 1U);
      EXPECT_EQ(scripts[0], *c.script);
    } else {
      EXPECT_TRUE(scripts.empty());
    }
    if (c.received != nullptr) {
      EXPECT_NE(err.find("received \"" + std::string(c.received) + "\""), std::string::npos) << err;
    } else {
      // With the run's key nothing is written, and only the first 200 characters are printed if
      // something is.
      EXPECT_TRUE(err.empty()) << err.substr(0, 200);
    }
  }
  // Only the final granted call reached a plugin. The huge texts before it neither ended the host
  // nor kept later calls from being answered.
  ASSERT_EQ(test.records().size(), 1U);
  EXPECT_EQ(test.records()[0].command, "restart");
}

}  // namespace
}  // namespace orlavie::shell
