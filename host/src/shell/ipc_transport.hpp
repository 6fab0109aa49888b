#pragma once
#include <functional>
#include <string>

#include "platform/window.hpp"

namespace orlavie::shell {

class Application;

// A POST to the IPC endpoint: read the call, pass it to the gate, answer with its outcome.
void handle_ipc_http_request(Application& app, platform::IpcHttpRequest request,
                             std::function<void(platform::HttpResponse)> reply);

// A call that arrived over the web view's native message channel; answered by evaluating the
// bridge's callback in the page.
void handle_channel_message(Application& app, std::string text, std::string webview_uri);

}  // namespace orlavie::shell
