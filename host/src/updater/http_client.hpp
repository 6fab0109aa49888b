#pragma once
// The updater's HTTP client: the one owner of libcurl's handles, for the update check and the
// download.
//
// Contract:
// - One client serves the whole program. Its network thread drives every transfer through one
//   libcurl multi handle, so a transfer that waits on a silent server costs a socket, never a
//   thread: the workers that serve the page's files never wait on the network. The thread starts
//   with the first request.
// - get() sets up one GET over HTTP/1.1 and TLS to an https address and returns at once; it fails
//   only on settings it cannot use, such as a proxy of an unknown scheme, and then no handler runs.
//   Server certificates and host names are verified against the system's trusted roots, or, in
//   test builds only, against the given roots in their place. Redirects are followed up to 10
//   times, to https addresses only. The time limit, when there is one, covers everything from the
//   call to the end of the body, name lookups included; transfers never queue behind one another.
// - The network thread only ever waits in libcurl's poll. A transfer that ends while the system's
//   resolver still looks up its host name (or its proxy's) leaves that lookup behind on a thread
//   of its own, which ends when the resolver gives up.
// - TCP keepalive probes an idle connection after 60 s, every 60 s, so a peer that is gone (its
//   machine asleep, the network changed) ends the transfer with the client's error instead of
//   leaving it open for good. A live server that keeps the connection open and sends nothing is
//   waited for as long as the time limit allows, without one for good.
// - The request carries the given headers as given (the caller writes their names in lower case),
//   "user-agent" with the settings' value unless the headers hold one, no Accept-Encoding, and
//   never libcurl's own default Accept.
// - Proxy: the settings' proxy replaces the system's settings; otherwise the environment's
//   https_proxy (or http_proxy for an http address), then all_proxy, and no_proxy, each in lower
//   case or else upper case.
// - The handlers run on the network thread, one at a time: on_head gets the final answer's status
//   and headers (Content-Length among them) before any byte of its body; on_body then gets the
//   body chunk by chunk as the transport delivers it; on_done comes last, once. The client keeps
//   no body. on_head or on_body stops the transfer by returning false; on_done then gets Stopped.
//   Handlers must not wait: whatever takes time belongs on a worker.
// - A failure is a text that names the address and says what failed: connection refused, time-out,
//   certificate, too many redirects, the proxy, a body cut short.
// - Destroying the client ends its thread; transfers still under way end without their handlers.
//   The program never does: it ends with transfers waiting, and nothing waits for them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"
#include "shell/url.hpp"
#include "shell/worker_runtime.hpp"

namespace orlavie::updater {

// Reads an environment variable; nullptr when it is not set.
using EnvironmentReader = std::function<const char*(const char*)>;

struct HttpClientSettings {
  std::string user_agent;
  std::optional<std::chrono::milliseconds> timeout;
  // In place of the system's proxy settings: scheme "http", "https", "socks4", "socks4a",
  // "socks5" or "socks5h".
  std::optional<shell::Url> proxy;
  // A PEM file of root certificates trusted in place of the system's. Test builds only.
  std::string root_certificates;
  // Where the system's proxy settings are read; the process environment when empty.
  EnvironmentReader environment;
};

struct ResponseHead {
  long status = 0;
  shell::Headers headers;  // as received, names as the server wrote them
  std::optional<std::uint64_t> content_length;
};

// The proxy address given to libcurl for a proxy URL: scheme, host and port, the port of the
// scheme when the URL has none (1080 for SOCKS). An unknown scheme is refused.
std::expected<std::string, std::string> proxy_address(const shell::Url& proxy);

// The environment's proxy for a request to an address of `scheme`, and its no-proxy list; empty
// texts when none is set.
struct EnvironmentProxy {
  std::string proxy;
  std::string no_proxy;
};
EnvironmentProxy environment_proxy(std::string_view scheme, const EnvironmentReader& environment);

class HttpClient {
 public:
  enum class Transfer { Complete, Stopped };
  using HeadHandler = std::function<bool(const ResponseHead&)>;
  using BodyHandler = std::function<bool(std::span<const std::uint8_t>)>;
  using DoneHandler = std::function<void(std::expected<Transfer, std::string>)>;
  struct Handlers {
    HeadHandler on_head;
    BodyHandler on_body;
    DoneHandler on_done;
  };

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any thread.
  std::expected<void, std::string> get(const HttpClientSettings& settings, const std::string& url,
                                       const shell::Headers& headers, Handlers handlers);

 private:
  struct Loop;
  std::mutex start_mutex_;
  std::unique_ptr<Loop> loop_;
};

// Where a command of the update road runs: its transfers on the client's network thread,
// everything else (reading answers, verifying, installing) on the workers.
struct UpdateThreads {
  HttpClient& client;
  shell::WorkerRuntime& workers;
};

}  // namespace orlavie::updater
