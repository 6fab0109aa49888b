#pragma once
// The bridge's two transports between the page and the gate.
//
// The IPC endpoint: the bridge POSTs each call to ipc://localhost/<percent-encoded command key>.
//   request headers  "Orlavie-Invoke-Key" (the run's key), "Content-Type" ("application/json",
//                    or "application/octet-stream" for arguments that are raw bytes),
//                    "Orlavie-Document" (the calling document's token) and "Orlavie-Call" (the
//                    call's id, in decimal), which a call with the run's key must carry
//   request body     the arguments, as JSON text or as the bytes themselves
//   answer           HTTP 200 with "Orlavie-Response" "ok" or "error"; the value is JSON text
//                    ("application/json") or raw bytes ("application/octet-stream"). A request
//                    that cannot be read gets HTTP 400 with "Orlavie-Response" "error" and the
//                    transport's text as a JSON string; so does a body over
//                    platform::kMaxIpcBodySize, or JSON arguments nested deeper than
//                    kMaxJsonDepth.
//   Every answer carries "Access-Control-Allow-Origin" (the request's Origin, else "*") and
//   exposes "Orlavie-Response" to the page. The fetch's own promise pairs the answer with the
//   call.
//
// The message channel, used by the bridge once a request to the endpoint has failed: one JSON text
//   {"document": <token>, "id": <call id>, "cmd": <command key>, "Orlavie-Invoke-Key": <key>,
//    "json": <arguments> | "bytes": [<byte>, ...]}
// answered by evaluating window.__ORLAVIE_IPC_ANSWER__(token, id, ok, value, isBytes) in the page
// (bytes as an array of numbers). A text without a usable "id" cannot be answered and is dropped,
// and so is a text longer than platform::kMaxChannelMessageSize, which is not read at all. Arguments may nest kMaxJsonDepth levels, as on the endpoint; the message's own
// object is one more. The bridge's first text in a document is its start,
//   {"document": <token>, "Orlavie-Invoke-Key": <key>}
//
// Both hand a call with the run's key to the gate only when it comes from the current document
// (see PageDocuments) and is the first copy of that call, with the web view's current address as
// the page's address and the labels of the one window and web view, "main". A call with another
// key goes to the gate as it is, and the gate drops it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.hpp"
#include "shell/gate.hpp"
#include "shell/invoke.hpp"
#include "shell/page_documents.hpp"

namespace orlavie::shell {

// The texts of calls that a transport cannot read.
inline constexpr std::string_view kNoCommandKey = "IPC call without a command key";
inline constexpr std::string_view kMalformedCommandKey = "IPC call with a malformed command key";
inline constexpr std::string_view kNoPageAddress = "IPC call without the calling page's address";
inline constexpr std::string_view kNoContentType = "IPC call without a content type";
inline constexpr std::string_view kUnsupportedContentType =
    "IPC call with an unsupported content type";
inline constexpr std::string_view kInvalidJsonBody = "IPC call whose body is not valid JSON";
inline constexpr std::string_view kUnsupportedBody = "IPC call with an unsupported body";
inline constexpr std::string_view kUnreadableBody = "IPC call whose body could not be read";
inline constexpr std::string_view kTooLargeBody = "IPC call whose body is larger than 1 MiB";
inline constexpr std::string_view kTooDeepArguments =
    "IPC call whose arguments are nested deeper than 512 levels";
inline constexpr std::string_view kNoDocument = "IPC call without its document and call id";

inline constexpr std::string_view kResponseHeader = "Orlavie-Response";

// Whether a request of the IPC endpoint carries `invoke_key`, as the gate will compare it. Only
// such a request's body is read: it comes from the bridge, which sends its arguments as text or
// bytes, while a page's own request may carry a body the engine cannot hand over. A request
// without the key goes to the gate unread, and the gate drops it.
bool carries_invoke_key(const platform::IpcHttpRequest& request, std::string_view invoke_key);

// Reads a request of the IPC endpoint into a call; the error is the text it is rejected with.
// A body left unread becomes a null argument: the call only has to reach the gate, which drops
// it for its key. The body is moved into the call, never copied.
std::expected<IpcCall, std::string> read_ipc_http_request(platform::IpcHttpRequest request);

// The endpoint's answer: `status` 200 for an outcome of the gate, 400 for an unreadable request.
platform::HttpResponse ipc_http_response(int status, const InvokeResponse& response,
                                         std::string_view allow_origin);

// A message-channel text: the calling document's token (empty when it has none), whether it
// carried the run's key, and either the document's start or the call id with the call or the
// text it is rejected with. Empty when the text carries no usable id, or is too long to be read.
// A call with the run's key but no token cannot be answered, and is dropped later.
//
// Arguments nested too deeply are never built. The call is rejected for them when it carries
// `invoke_key`, the run's key; any other goes on without them (a null argument) to the gate,
// which drops it for its key, as the endpoint does with a body it leaves unread.
struct ChannelCall {
  std::string document;
  std::uint64_t id = 0;
  bool keyed = false;
  bool start = false;
  std::expected<IpcCall, std::string> call;
};
std::optional<ChannelCall> read_channel_message(std::string_view text, std::string_view webview_uri,
                                                std::string_view invoke_key);

// The script that settles call `id` of the document `token` in the page.
std::string channel_answer_script(std::string_view token, std::uint64_t id,
                                  const InvokeResponse& response);

// The transports over a gate and the web view's documents. `reply` and `evaluate` are called
// where the documents post their tasks, at most once per call, or never for a call that is
// dropped.
void answer_ipc_http_request(const Gate& gate, PageDocuments& documents,
                             platform::IpcHttpRequest request,
                             std::function<void(platform::HttpResponse)> reply);
void answer_channel_message(const Gate& gate, PageDocuments& documents, std::string_view text,
                            std::string_view webview_uri,
                            std::function<void(std::string script)> evaluate);

}  // namespace orlavie::shell
