#include "platform/linux/web_requests.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/linux/glib_owner.hpp"
#include "platform/platform.hpp"

namespace orlavie::platform::linux_web {
namespace {

using linux_glib::GBytesPtr;
using linux_glib::GObjectPtr;
using linux_glib::MainThreadRef;

// One request of the web view waiting for the shell's reply. The reply may arrive on any thread,
// at most once counts, and the request is finished on the main thread. A reply that never comes
// leaves the request pending: only this holder and its request stay alive until the reply
// function is dropped.
class PendingRequest {
 public:
  explicit PendingRequest(WebKitURISchemeRequest* request) : request_(request) {}

  static std::function<void(HttpResponse)> reply_for(WebKitURISchemeRequest* request) {
    auto pending = std::make_shared<PendingRequest>(request);
    return [pending](HttpResponse response) {
      if (pending->answered_.exchange(true)) return;
      if (is_main_thread()) {
        pending->finish(std::move(response));
        return;
      }
      (void)post_to_event_loop([pending, response = std::move(response)]() mutable {
        pending->finish(std::move(response));
      });
    };
  }

 private:
  void finish(HttpResponse response) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_.get());
    const auto size = static_cast<gint64>(response.body.size());
    auto* body = new std::string(std::move(response.body));
    const GBytesPtr bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(
        reply.get(), static_cast<guint>(response.status),
        response.reason.empty() ? nullptr : response.reason.c_str());
    // The content type goes both ways: the page's fetch() sees only the header list, and the
    // engine types the resource by the separate value.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(reply.get(), value.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
  }

  MainThreadRef request_;
  std::atomic<bool> answered_{false};
};

std::string web_view_uri(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// The body of an IPC request, read whole up to kMaxIpcBodySize. The engine hands it over as a
// stream over the request's form data, which it resolves first; a body that refers to a Blob (a
// Blob, a File or a FormData holding one) cannot be resolved in this process, which has no Blob
// registry, and webkit_uri_scheme_request_get_http_body dereferences a null pointer for it. So
// only bodies the host lets through are read: those of its bridge, which are text or bytes held
// in memory and therefore read whole without waiting.
void read_body(WebKitURISchemeRequest* request, const WebViewHost& host, IpcHttpRequest& call) {
  if (!host.may_read_ipc_body(call)) {
    call.body_state = IpcBody::NotRead;
    return;
  }
  const GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return;  // no body, or an empty one
  const auto give_up = [&call](IpcBody state) {
    std::vector<std::uint8_t>().swap(call.body);
    call.body_state = state;
  };
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const gssize n = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
    if (n == 0) return;
    if (n < 0) return give_up(IpcBody::ReadFailed);
    if (static_cast<std::size_t>(n) > kMaxIpcBodySize - call.body.size()) {
      return give_up(IpcBody::TooLarge);
    }
    call.body.insert(call.body.end(), chunk, chunk + n);
  }
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<WebViewHost*>(data);
  host.serve_local_request(webkit_uri_scheme_request_get_uri(request),
                           PendingRequest::reply_for(request));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& host = *static_cast<WebViewHost*>(data);
  IpcHttpRequest call;
  call.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  call.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer list) {
          static_cast<decltype(call.headers)*>(list)->emplace_back(name, value);
        },
        &call.headers);
  }
  call.webview_uri = web_view_uri(request);
  read_body(request, host, call);
  host.handle_ipc_request(std::move(call), PendingRequest::reply_for(request));
}

}  // namespace

void register_schemes(WebKitWebContext* context, WebViewHost& host, std::string_view local_scheme,
                      std::string_view ipc_scheme) {
  const std::string local(local_scheme);
  const std::string ipc(ipc_scheme);
  webkit_web_context_register_uri_scheme(context, local.c_str(), on_local_request, &host, nullptr);
  webkit_web_context_register_uri_scheme(context, ipc.c_str(), on_ipc_request, &host, nullptr);
}

}  // namespace orlavie::platform::linux_web
