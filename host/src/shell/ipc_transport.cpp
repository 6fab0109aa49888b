#include "shell/ipc_transport.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/configuration.hpp"
#include "shell/application.hpp"
#include "shell/url.hpp"

namespace orlavie::shell {
namespace {

// Integers a page's script can hold exactly.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  const auto it = std::ranges::find_if(
      headers, [&](const auto& header) { return equal_ignoring_case(header.first, name); });
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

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
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string allow_origin(const Headers& headers) {
  const auto origin = find_header(headers, "Origin");
  return origin && !origin->empty() ? std::string(*origin) : std::string("*");
}

CallerLabels main_labels() {
  return CallerLabels{std::string(config::kMainWindowLabel), std::string(config::kMainWindowLabel)};
}

std::optional<std::uint8_t> byte_of(const nlohmann::json& item) {
  if (!item.is_number_unsigned()) return std::nullopt;
  const auto value = item.get<std::uint64_t>();
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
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
  return invoke_key_of(request.headers) == invoke_key;
}

std::expected<IpcCall, std::string> read_ipc_http_request(const platform::IpcHttpRequest& request) {
  const auto url = parse_url(request.uri);
  if (!url || url->path.size() <= 1) return std::unexpected(std::string(kNoCommandKey));
  auto key = percent_decode(std::string_view(url->path).substr(1));
  if (!key) return std::unexpected(std::string(kMalformedCommandKey));
  if (key->empty()) return std::unexpected(std::string(kNoCommandKey));
  if (request.webview_uri.empty()) return std::unexpected(std::string(kNoPageAddress));

  const auto content_type = find_header(request.headers, "Content-Type");
  if (!content_type) return std::unexpected(std::string(kNoContentType));
  const std::string_view media_type = trimmed(content_type->substr(0, content_type->find(';')));
  const bool is_json = equal_ignoring_case(media_type, "application/json");
  if (!is_json && !equal_ignoring_case(media_type, "application/octet-stream")) {
    return std::unexpected(std::string(kUnsupportedContentType) + ": " +
                           std::string(*content_type));
  }
  if (request.body_state == platform::IpcBody::ReadFailed) {
    return std::unexpected(std::string(kUnreadableBody));
  }
  InvokeBody body;
  if (request.body_state == platform::IpcBody::NotRead) {
    body = nlohmann::json(nullptr);
  } else if (is_json) {
    auto json = nlohmann::json::parse(request.body, nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string(kInvalidJsonBody));
    body = std::move(json);
  } else {
    body = Bytes(request.body.begin(), request.body.end());
  }

  IpcCall call;
  call.cmd = std::move(*key);
  call.url = request.webview_uri;
  call.body = std::move(body);
  call.invoke_key = invoke_key_of(request.headers);
  for (const auto& header : request.headers) {
    if (!equal_ignoring_case(header.first, kInvokeKeyField)) call.headers.push_back(header);
  }
  return call;
}

platform::HttpResponse ipc_http_response(int status, const InvokeResponse& response,
                                         std::string_view allow_origin) {
  platform::HttpResponse out;
  out.status = status;
  out.reason = status == 200 ? "OK" : "Bad Request";
  const auto* bytes = std::get_if<Bytes>(&response.value);
  if (bytes != nullptr) {
    out.body.assign(bytes->begin(), bytes->end());
  } else {
    out.body = dump(std::get<nlohmann::json>(response.value));
  }
  out.headers = {
      {"Content-Type", bytes != nullptr ? "application/octet-stream" : "application/json"},
      {std::string(kResponseHeader), response.ok ? "ok" : "error"},
      {"Access-Control-Allow-Origin", std::string(allow_origin)},
      {"Access-Control-Expose-Headers", std::string(kResponseHeader)},
  };
  return out;
}

std::optional<ChannelCall> read_channel_message(std::string_view text,
                                                std::string_view webview_uri) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_unsigned() ||
      id->get<std::uint64_t>() > kMaxSafeInteger) {
    return std::nullopt;
  }
  ChannelCall out{id->get<std::uint64_t>(), IpcCall{}};
  const auto fail = [&](std::string_view reason) {
    out.call = std::unexpected(std::string(reason));
    return out;
  };

  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail(kNoCommandKey);
  }
  if (webview_uri.empty()) return fail(kNoPageAddress);

  const auto json = message.find("json");
  const auto bytes = message.find("bytes");
  if ((json == message.end()) == (bytes == message.end())) return fail(kUnsupportedBody);
  IpcCall& call = *out.call;
  if (json != message.end()) {
    call.body = *json;
  } else {
    if (!bytes->is_array()) return fail(kUnsupportedBody);
    Bytes data;
    data.reserve(bytes->size());
    for (const auto& item : *bytes) {
      const auto byte = byte_of(item);
      if (!byte) return fail(kUnsupportedBody);
      data.push_back(*byte);
    }
    call.body = std::move(data);
  }
  call.cmd = cmd->get<std::string>();
  call.url = std::string(webview_uri);
  if (const auto key = message.find(kInvokeKeyField); key != message.end() && key->is_string()) {
    call.invoke_key = key->get<std::string>();
  }
  return out;
}

std::string channel_answer_script(std::uint64_t id, const InvokeResponse& response) {
  const auto* bytes = std::get_if<Bytes>(&response.value);
  const std::string value = bytes != nullptr ? dump(nlohmann::json(*bytes))
                                             : dump(std::get<nlohmann::json>(response.value));
  return "window.__ORLAVIE_IPC_ANSWER__(" + std::to_string(id) + ", " +
         (response.ok ? "true" : "false") + ", " + value + ", " +
         (bytes != nullptr ? "true" : "false") + ");";
}

void answer_ipc_http_request(const Gate& gate, const platform::IpcHttpRequest& request,
                             std::function<void(platform::HttpResponse)> reply) {
  const std::string origin = allow_origin(request.headers);
  auto call = read_ipc_http_request(request);
  if (!call) {
    reply(ipc_http_response(400, InvokeResponse::error(std::move(call.error())), origin));
    return;
  }
  Responder responder([reply = std::move(reply), origin](InvokeResponse response) {
    reply(ipc_http_response(200, response, origin));
  });
  dispatch_ipc_message(gate, main_labels(), std::move(*call), std::move(responder));
}

void answer_channel_message(const Gate& gate, std::string_view text, std::string_view webview_uri,
                            std::function<void(std::string script)> evaluate) {
  auto message = read_channel_message(text, webview_uri);
  if (!message) return;
  Responder responder([id = message->id, evaluate = std::move(evaluate)](InvokeResponse response) {
    evaluate(channel_answer_script(id, response));
  });
  if (!message->call) {
    responder.reject(std::move(message->call.error()));
    return;
  }
  dispatch_ipc_message(gate, main_labels(), std::move(*message->call), std::move(responder));
}

void handle_ipc_http_request(Application& app, platform::IpcHttpRequest request,
                             std::function<void(platform::HttpResponse)> reply) {
  answer_ipc_http_request(application_gate(app), request, std::move(reply));
}

void handle_channel_message(Application& app, std::string text, std::string webview_uri) {
  answer_channel_message(application_gate(app), text, webview_uri, [](std::string script) {
    platform::evaluate_in_main_webview(std::move(script));
  });
}

}  // namespace orlavie::shell
