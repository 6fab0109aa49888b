// The IPC endpoint, for any request a page can make: the address and its command key, the
// headers, the invoke key, the body, and the gate behind them.
//
// Input: the request's address, a line feed, the calling page's address, a line feed, header
// lines ("Name: value") up to an empty line, then the body. As the platform does, the body is
// read only when the request carries the run's key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_gate.hpp"
#include "fuzz_support.hpp"
#include "shell/ipc_transport.hpp"

namespace orlavie::fuzz {
namespace {

platform::IpcHttpRequest request_of(std::string_view text) {
  InputLines lines(text);
  platform::IpcHttpRequest request;
  request.uri = lines.line();
  request.method = "POST";
  request.webview_uri = lines.line();
  while (!lines.empty()) {
    const std::string_view line = lines.line();
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view value =
        colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  const std::string_view body = lines.rest();
  request.body.assign(body.begin(), body.end());
  return request;
}

std::optional<std::string_view> header(const platform::HttpResponse& response,
                                       std::string_view name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie;
  using namespace orlavie::fuzz;
  auto request = request_of(as_text(data, size));
  const bool carries = shell::carries_invoke_key(request, kInvokeKey);
  request.body_state = carries ? platform::IpcBody::Read : platform::IpcBody::NotRead;

  const auto call = shell::read_ipc_http_request(request);
  if (call) {
    require((call->invoke_key == kInvokeKey) == carries,
            "the body is read exactly when the gate will find the run's key");
    require(!call->cmd.empty() && !call->url.empty(), "a call has a command key and a page");
  }

  // A web view whose first document has just committed: the first token it hears is its own.
  shell::PageDocuments documents([](std::function<void()> task) { task(); },
                                 [](std::string /*script*/) {});
  documents.end_document();
  int replies = 0;
  shell::answer_ipc_http_request(fuzz_gate(), documents, request,
                                 [&](platform::HttpResponse response) {
    ++replies;
    require(call || response.status == 400, "an unreadable request gets 400");
    require(header(response, shell::kResponseHeader).has_value(), "every answer says ok or error");
    if (header(response, "Content-Type") == "application/json") {
      require(!nlohmann::json::parse(response.body, nullptr, false).is_discarded(),
              "a JSON answer is JSON");
    }
  });
  require(replies == (call && !carries ? 0 : 1),
          "a call is answered once, unless the gate drops it for its key");
  return 0;
}
