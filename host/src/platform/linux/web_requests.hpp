#pragma once
// The web view's two custom schemes: the local origin, answered by the shell's file server, and
// the IPC endpoint, answered by the shell's gate. Both hand the request to the shell on the main
// thread and finish it on the main thread whenever, and from whichever thread, the shell replies.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/window.hpp"

namespace orlavie::platform::linux_web {

// Registers `local_scheme` and `ipc_scheme` on `context`, answered through `host`, which must
// outlive the context.
void register_schemes(WebKitWebContext* context, WebViewHost& host, std::string_view local_scheme,
                      std::string_view ipc_scheme);

}  // namespace orlavie::platform::linux_web
