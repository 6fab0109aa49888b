/*
 * Reads page calls off two transports, an HTTP request to the IPC endpoint and a text posted on
 * the web view's message channel, turns each into an IpcCall, and writes answers back as an HTTP
 * response or a script to evaluate. The two answer_ functions drive the path: parse, compare the
 * invoke key, look up the calling document in PageDocuments, take a one-shot responder from it,
 * then pass the call to dispatch_ipc_message. Calls with the wrong key still go to the gate, with
 * an empty responder, so they are reported and left unanswered.
 */
#include "shell/ipc_transport.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/configuration.hpp"
#include "shell/json_limits.hpp"
#include "shell/url.hpp"

namespace orlavie::shell {
namespace {

// Integers a page's script can hold exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// These asserts tie the error texts to the limits they name, so changing a limit stops the build
// until the text is checked.
static_assert(platform::kMaxIpcBodySize == 1024 * 1024, "kTooLargeBody names the bound");
static_assert(kMaxJsonDepth == 512, "kTooDeepArguments names the limit");

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // Byte-wise ASCII case folding, lengths must match; the unsigned char parameters keep
  // std::tolower defined for bytes above 127.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The first matching header wins, unlike invoke_key_of, which keeps the last.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  const auto it = std::ranges::find_if(
      headers, [&](const auto& header) { return equal_ignoring_case(header.first, name); });
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Only spaces and tabs are trimmed.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: every "%" must start two hex digits. Nothing else is changed.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the "%": "%4" at the end fails, while "%41" yields the single
    // byte 0x41.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Decoded bytes enter the key as they are; e.g. "%7C" becomes a "|" that split_plugin_command
    // reads as a separator.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string dump(const nlohmann::json& value) {
  // Strings with invalid UTF-8 are written with replacement characters rather than throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON text of a result that is not raw bytes.
std::string json_text_of(const InvokeBody& value) {
  // Text written in advance goes out as it stands; only a JSON value is dumped. The value must not
  // be raw bytes, or std::get throws.
  if (const auto* text = std::get_if<JsonText>(&value)) return text->text();
  return dump(std::get<nlohmann::json>(value));
}

std::string allow_origin(const Headers& headers) {
  const auto origin = find_header(headers, "Origin");
  // Echoes the request's Origin header, or "*" when it is missing or empty.
  return origin && !origin->empty() ? std::string(*origin) : std::string("*");
}

CallerLabels main_labels() {
  // Both labels are the main window's label, so every call through these transports is judged as
  // coming from the main window and its web view.
  return CallerLabels{std::string(config::kMainWindowLabel), std::string(config::kMainWindowLabel)};
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  // A view over the vector's storage, no copy; it is valid only while the vector lives unchanged.
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Builds the value of a message-channel text, leaving out what the transport does not keep.
// The entries of the top-level "bytes" array go straight into a byte vector, one byte each
// instead of one JSON value of 16 bytes or more, and that array stays empty in the value. With
// `members_only`, no member that is an array or an object is built at all: that is how a text
// nested too deeply is read for its id and keys. The parser drives this without recursion.
class ChannelTextReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ChannelTextReader(bool members_only) : members_only_(members_only) {}

  // The text's value, or nothing when the text is not JSON.
  std::optional<nlohmann::json> read(std::string_view text) {
    // Every handler returns true except parse_error, so a false result means the text is not JSON.
    if (!nlohmann::json::sax_parse(text, this)) return std::nullopt;
    return std::move(root_);
  }

  // The entries of the last top-level "bytes" array, when every one of them is a byte.
  std::optional<Bytes> take_bytes() {
    // False when no top-level "bytes" array was seen or any of its entries was not a byte.
    if (!bytes_valid_) return std::nullopt;
    return std::move(bytes_);
  }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override {
    // Only direct entries of the bytes array (skipped_ 0) up to 255 are collected; e.g. in [1,
    // 300] the 300 goes to scalar, which marks the payload invalid, as do negatives and floats.
    if (skipped_ == 0 && in_bytes_ && value <= 255) {
      // Once the payload is invalid, later bytes are still consumed but no longer kept.
      if (bytes_valid_) bytes_.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return scalar(value);
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return scalar(value);
  }
  bool string(string_t& value) override { return scalar(std::move(value)); }
  bool binary(binary_t& value) override { return scalar(std::move(value)); }

  bool start_object(std::size_t /*elements*/) override {
    return open(nlohmann::json::value_t::object);
  }
  bool start_array(std::size_t /*elements*/) override {
    return open(nlohmann::json::value_t::array);
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipped_ > 0) return true;
    // Only a member of the top-level object can carry the byte payload; a nested "bytes" is an
    // ordinary member.
    at_bytes_ = open_.size() == 1 && name == "bytes";
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::json::exception& /*error*/) override {
    // Returning false stops the parse, which read reports as nothing.
    return false;
  }

 private:
  // Values are only ever added to the innermost open container, and that container's ancestors are
  // never changed meanwhile, so the pointers in open_ stay valid.
  nlohmann::json& place(nlohmann::json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    nlohmann::json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    // A repeated key overwrites the earlier value, so the last occurrence wins.
    nlohmann::json& slot = parent[std::move(key_)];
    slot = std::move(value);
    return slot;
  }

  template <typename T>
  bool scalar(T&& value) {
    // Inside a left-out container nothing is built, and inside the bytes array a non-byte value
    // spoils the payload.
    if (skipped_ > 0) return true;
    if (in_bytes_) {
      bytes_valid_ = false;
      return true;
    }
    place(nlohmann::json(std::forward<T>(value)));
    return true;
  }

  bool open(nlohmann::json::value_t type) {
    // Left out: anything inside a left-out container, any container inside the bytes array (which
    // spoils the payload), and with members_only_ every container that is a member of the
    // top-level object. skipped_ counts the depth, so the matching closes are swallowed.
    if (skipped_ > 0 || in_bytes_ || (members_only_ && open_.size() == 1)) {
      if (in_bytes_) bytes_valid_ = false;
      ++skipped_;
      return true;
    }
    const bool bytes_array =
        at_bytes_ && open_.size() == 1 && type == nlohmann::json::value_t::array;
    open_.push_back(&place(nlohmann::json(type)));
    // The bytes array stays in the value, empty, so the message still has a "bytes" member; a
    // second top-level "bytes" array restarts the collection.
    if (bytes_array) {
      in_bytes_ = true;
      bytes_.clear();
      bytes_valid_ = true;
    }
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    in_bytes_ = false;  // what closes inside "bytes" unskipped is "bytes" itself
    open_.pop_back();
    return true;
  }

  bool members_only_;
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;  // the arrays and objects being built, innermost last
  std::string key_;                    // the member whose value comes next
  std::size_t skipped_ = 0;            // how deep inside a container that is left out
  bool at_bytes_ = false;              // the member whose value comes next is "bytes"
  // Between the opening and the closing of the top-level bytes array.
  bool in_bytes_ = false;
  // Whether every entry of that array seen so far was a byte.
  bool bytes_valid_ = false;
  Bytes bytes_;
};

// A call id as the bridge writes it: decimal digits of an integer a page's script holds exactly.
std::optional<std::uint64_t> read_call_id(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // E.g. "42" gives 42, while "", "+42", "42 " and "9007199254740992" all fail.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      id > kMaxSafeInteger) {
    return std::nullopt;
  }
  return id;
}

// The last "Orlavie-Invoke-Key" header, as read_ipc_http_request keeps it.
std::string_view invoke_key_of(const Headers& headers) {
  std::string_view key;
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.first, kInvokeKeyField)) key = header.second;
  }
  return key;
}

}  // namespace

bool carries_invoke_key(const platform::IpcHttpRequest& request, std::string_view invoke_key) {
  // Uses the same last-header rule as read_ipc_http_request, so both read the same key.
  return invoke_key_of(request.headers) == invoke_key;
}

std::expected<IpcCall, std::string> read_ipc_http_request(platform::IpcHttpRequest request) {
  const auto url = parse_url(request.uri);
  // A path of only "/" or none at all names no command.
  if (!url || url->path.size() <= 1) return std::unexpected(std::string(kNoCommandKey));
  // The command key is the whole path after its leading "/", percent-decoded; e.g.
  // "/plugin%3Afs%7Cread" becomes "plugin:fs|read".
  auto key = percent_decode(std::string_view(url->path).substr(1));
  if (!key) return std::unexpected(std::string(kMalformedCommandKey));
  if (key->empty()) return std::unexpected(std::string(kNoCommandKey));
  if (request.webview_uri.empty()) return std::unexpected(std::string(kNoPageAddress));

  const auto content_type = find_header(request.headers, "Content-Type");
  if (!content_type) return std::unexpected(std::string(kNoContentType));
  // Parameters after ";" are ignored; e.g. "application/json; charset=utf-8" counts as JSON.
  const std::string_view media_type = trimmed(content_type->substr(0, content_type->find(';')));
  const bool is_json = equal_ignoring_case(media_type, "application/json");
  if (!is_json && !equal_ignoring_case(media_type, "application/octet-stream")) {
    return std::unexpected(std::string(kUnsupportedContentType) + ": " +
                           std::string(*content_type));
  }
  if (request.body_state == platform::IpcBody::ReadFailed) {
    return std::unexpected(std::string(kUnreadableBody));
  }
  // The size is checked again even when the platform reported the body as read in full.
  if (request.body_state == platform::IpcBody::TooLarge ||
      request.body.size() > platform::kMaxIpcBodySize) {
    return std::unexpected(std::string(kTooLargeBody));
  }
  InvokeBody body;
  // A body that was never read gives the command null arguments.
  if (request.body_state == platform::IpcBody::NotRead) {
    body = nlohmann::json(nullptr);
  } else if (is_json) {
    const std::string_view text = as_text(request.body);
    // Nesting is checked on the text before it is parsed at all.
    if (json_nesting_exceeds(text)) return std::unexpected(std::string(kTooDeepArguments));
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string(kInvalidJsonBody));
    body = std::move(json);
  } else {
    body = std::move(request.body);
  }

  IpcCall call;
  call.cmd = std::move(*key);
  call.url = std::move(request.webview_uri);
  call.body = std::move(body);
  // The key is kept only in invoke_key; every other header passes on in its order, duplicates
  // included, so no command sees the key.
  call.invoke_key = invoke_key_of(request.headers);
  for (auto& header : request.headers) {
    if (!equal_ignoring_case(header.first, kInvokeKeyField)) {
      call.headers.push_back(std::move(header));
    }
  }
  return call;
}

platform::HttpResponse ipc_http_response(int status, const InvokeResponse& response,
                                         std::string_view allow_origin) {
  platform::HttpResponse out;
  out.status = status;
  // Every status other than 200 is labelled "Bad Request".
  out.reason = status == 200 ? "OK" : "Bad Request";
  const auto* bytes = std::get_if<Bytes>(&response.value);
  if (bytes != nullptr) {
    out.body.assign(bytes->begin(), bytes->end());
  } else {
    out.body = json_text_of(response.value);
  }
  // kResponseHeader tells the page whether the body is a result or an error; it is exposed so a
  // cross-origin script may read it.
  out.headers = {
      {"Content-Type", bytes != nullptr ? "application/octet-stream" : "application/json"},
      {std::string(kResponseHeader), response.ok ? "ok" : "error"},
      {"Access-Control-Allow-Origin", std::string(allow_origin)},
      {"Access-Control-Expose-Headers", std::string(kResponseHeader)},
  };
  return out;
}

std::optional<ChannelCall> read_channel_message(std::string_view text, std::string_view webview_uri,
                                                std::string_view invoke_key) {
  // The size cap applies before any parsing.
  if (text.size() > platform::kMaxChannelMessageSize) return std::nullopt;
  // The message's object is one level around the arguments.
  const bool too_deep = json_nesting_exceeds(text, kMaxJsonDepth + 1);
  // A text nested too deeply is still read, members only, so its id, document and key are known
  // and the call can be answered with an error.
  ChannelTextReader reader(too_deep);
  auto read = reader.read(text);
  // Text that is not a JSON object is dropped unanswered, since no id can be known.
  if (!read || !read->is_object()) return std::nullopt;
  nlohmann::json& message = *read;
  ChannelCall out{{}, 0, false, false, IpcCall{}};
  if (const auto document = message.find("document");
      document != message.end() && document->is_string() &&
      is_document_token(document->get_ref<const std::string&>())) {
    // The document is taken only when is_document_token accepts it, and otherwise stays empty.
    out.document = std::move(document->get_ref<std::string&>());
  }
  std::string key;
  if (const auto found = message.find(kInvokeKeyField);
      found != message.end() && found->is_string()) {
    key = std::move(found->get_ref<std::string&>());
  }
  out.keyed = key == invoke_key;

  const auto id = message.find("id");
  const auto cmd = message.find("cmd");
  // A keyed message with a document but neither id nor cmd is a start message;
  // answer_channel_message only looks its document up.
  if (id == message.end() && cmd == message.end() && out.keyed && !out.document.empty()) {
    out.start = true;
    return out;
  }
  // From here on an id is required: a message without one, or with one outside the safe range, is
  // dropped, and with one every later failure is answered under it.
  if (id == message.end() || !id->is_number_unsigned() ||
      id->get<std::uint64_t>() > kMaxSafeInteger) {
    return std::nullopt;
  }
  out.id = id->get<std::uint64_t>();
  const auto fail = [&](std::string_view reason) {
    out.call = std::unexpected(std::string(reason));
    return out;
  };

  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail(kNoCommandKey);
  }
  if (webview_uri.empty()) return fail(kNoPageAddress);

  IpcCall& call = *out.call;
  call.invoke_key = std::move(key);
  // Only a keyed too-deep call is answered with the depth error; an unkeyed one goes on with null
  // arguments, since the gate drops it for its key.
  if (too_deep) {
    if (out.keyed) return fail(kTooDeepArguments);
    call.body = nlohmann::json(nullptr);
  } else {
    const auto json = message.find("json");
    const auto bytes = message.find("bytes");
    // Exactly one of "json" and "bytes" must be present; both or neither fails.
    if ((json == message.end()) == (bytes == message.end())) return fail(kUnsupportedBody);
    if (json != message.end()) {
      call.body = std::move(*json);
    } else {
      // The bytes come from the reader, because the value's "bytes" array was built empty; a
      // "bytes" member that is not an array fails.
      auto data = bytes->is_array() ? reader.take_bytes() : std::nullopt;
      if (!data) return fail(kUnsupportedBody);
      call.body = std::move(*data);
    }
  }
  call.cmd = std::move(cmd->get_ref<std::string&>());
  call.url = std::string(webview_uri);
  return out;
}

std::string channel_answer_script(std::string_view token, std::uint64_t id,
                                  const InvokeResponse& response) {
  const auto* bytes = std::get_if<Bytes>(&response.value);
  // Raw bytes travel in the script as a JSON array of numbers, e.g. {1, 2} as [1,2], flagged by
  // the last argument true.
  const std::string value =
      bytes != nullptr ? dump(nlohmann::json(*bytes)) : json_text_of(response.value);
  return "window.__ORLAVIE_IPC_ANSWER__(\"" + std::string(token) + "\", " + std::to_string(id) +
         ", " + (response.ok ? "true" : "false") + ", " + value + ", " +
         (bytes != nullptr ? "true" : "false") + ");";
}

void answer_ipc_http_request(const Gate& gate, PageDocuments& documents,
                             platform::IpcHttpRequest request,
                             std::function<void(platform::HttpResponse)> reply) {
  // Read before the request is moved into the parser.
  const std::string origin = allow_origin(request.headers);
  auto call = read_ipc_http_request(std::move(request));
  if (!call) {
    // A malformed request is answered at once with status 400 and its error as a JSON string.
    reply(ipc_http_response(400, InvokeResponse::error(std::move(call.error())), origin));
    return;
  }
  if (call->invoke_key != gate.invoke_key) {
    // A wrong key goes to the gate with an empty responder: the gate reports it and reply is never
    // called.
    dispatch_ipc_message(gate, main_labels(), std::move(*call), Responder());
    return;
  }
  const auto token = find_header(call->headers, kDocumentField);
  // and_then runs read_call_id only when the header exists, so a missing header and a bad id both
  // end below.
  const auto id = find_header(call->headers, kCallField).and_then(read_call_id);
  if (!token || !is_document_token(*token) || !id) {
    reply(ipc_http_response(400, InvokeResponse::error(std::string(kNoDocument)), origin));
    return;
  }
  const auto document = documents.document_of(*token, true);
  if (!document) return;  // sent by a document that has gone
  call->document = *document;
  // Without a responder from receive the request gets no reply. Every answer, result or error, is
  // sent with status 200; the outcome travels in kResponseHeader.
  auto responder = documents.receive(
      *document, *id,
      [reply = std::move(reply), origin](InvokeResponse response) {
        reply(ipc_http_response(200, response, origin));
      },
      false);
  if (!responder) return;
  dispatch_ipc_message(gate, main_labels(), std::move(*call), std::move(*responder));
}

void answer_channel_message(const Gate& gate, PageDocuments& documents, std::string_view text,
                            std::string_view webview_uri,
                            std::function<void(std::string script)> evaluate) {
  auto message = read_channel_message(text, webview_uri, gate.invoke_key);
  if (!message) return;
  // A call without the right key is handed to the gate with an empty responder, so it is reported
  // on standard error and never answered.
  if (message->call && !message->keyed) {
    dispatch_ipc_message(gate, main_labels(), std::move(*message->call), Responder());
    return;
  }
  const auto document = documents.document_of(message->document, message->keyed);
  // A start message ends after the document lookup, and a message for an unknown document is
  // dropped.
  if (!document || message->start) return;
  // The message channel is the way back the bridge waits on once it has sent a call there.
  auto responder = documents.receive(
      *document, message->id,
      [token = message->document, id = message->id,
       evaluate = std::move(evaluate)](InvokeResponse response) {
        evaluate(channel_answer_script(token, id, response));
      },
      true);
  if (!responder) return;
  // A message that failed to read after its id is answered with that failure, so the page's call
  // still settles.
  if (!message->call) {
    responder->reject(std::move(message->call.error()));
    return;
  }
  message->call->document = *document;
  dispatch_ipc_message(gate, main_labels(), std::move(*message->call), std::move(*responder));
}

}  // namespace orlavie::shell
