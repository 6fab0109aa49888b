#pragma once
// One call from the page, as the bridge delivers it to the gate, and the one-shot responder
// through which it is answered.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orlavie::shell {

using Bytes = std::vector<std::uint8_t>;

// One document of the web view: each committed page load starts the next, numbered upwards.
using DocumentKey = std::uint64_t;

// A result already written as JSON text, for answers whose members must reach the page in a
// given order: a JSON value keeps its members sorted by name. It is only ever made by writing a
// value, so the transports can hand it on as it stands.
class JsonText {
 public:
  template <typename Json>
  static JsonText of(const Json& value) {
    return JsonText(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // JSON text this program wrote itself, for messages so frequent that building a value first
  // would cost more than sending them. Never text that came from outside.
  static JsonText written(std::string text) { return JsonText(std::move(text)); }
  // The JSON array of `items`, in order.
  static JsonText array(std::span<const JsonText> items);

  const std::string& text() const { return text_; }
  bool operator==(const JsonText&) const = default;

 private:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Arguments and results travel as JSON, or as raw bytes for commands that take or return bytes;
// a result may also be JSON text written in advance.
using InvokeBody = std::variant<nlohmann::json, Bytes, JsonText>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct IpcCall {
  std::string cmd;
  std::string url;
  InvokeBody body;
  Headers headers;
  std::string invoke_key;
  DocumentKey document = 0;  // the calling document
};

// The calling web view, as the gate sees it.
struct CallerLabels {
  std::string webview;
  std::string window;
};

// A call's outcome: a result value, or an error value (every refusal and command failure is a
// JSON string that the page receives bare). A result that names what the call made (an entry of a
// resource table) carries what releases it, for when the answer reaches no page.
struct InvokeResponse {
  bool ok = true;
  InvokeBody value;
  std::function<void()> undelivered;

  static InvokeResponse result(InvokeBody v) { return {true, std::move(v), nullptr}; }
  static InvokeResponse error(std::string text) {
    return {false, nlohmann::json(std::move(text)), nullptr};
  }
};

// A command's outcome on its way to the responder: the value or the error text, and for a value
// that names what the call made, what releases it when the answer reaches no page.
template <typename T>
struct Outcome : std::expected<T, std::string> {
  using std::expected<T, std::string>::expected;
  std::function<void()> undelivered;
};

// Answers a call at most once, from any thread. Dropping it unanswered leaves the page's call
// unsettled, which is what the gate does with a call that carries a wrong invoke key.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(InvokeResponse)> send) : send_(std::move(send)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() = default;

  void respond(InvokeResponse response) {
    if (auto send = std::exchange(send_, nullptr)) send(std::move(response));
  }
  void resolve(InvokeBody value) { respond(InvokeResponse::result(std::move(value))); }
  void reject(std::string text) { respond(InvokeResponse::error(std::move(text))); }
  bool answered() const { return send_ == nullptr; }

 private:
  std::function<void(InvokeResponse)> send_;
};

}  // namespace orlavie::shell
