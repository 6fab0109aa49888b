#include "shell/ipc_transport.hpp"

#include "shell/application.hpp"

namespace orlavie::shell {

// The bridge's transport is filled in with the gate.
void handle_ipc_http_request(Application& /*app*/, platform::IpcHttpRequest /*request*/,
                             std::function<void(platform::HttpResponse)> reply) {
  reply(platform::HttpResponse{500, "Internal Server Error", {}, "not available"});
}

void handle_channel_message(Application& /*app*/, std::string /*text*/,
                            std::string /*webview_uri*/) {}

}  // namespace orlavie::shell
