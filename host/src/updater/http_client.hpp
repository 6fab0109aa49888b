#pragma once
// The updater's HTTP client: the one owner of a libcurl handle, for the update check and the
// download.
//
// Contract:
// - A client is made for one request with its settings (user agent, time limit, proxy, trusted
//   roots); making it fails only on settings it cannot use, such as a proxy of an unknown scheme.
// - get() sends one GET over HTTP/1.1 and TLS to an https address. Server certificates and host
//   names are verified against the system's trusted roots, or, in test builds only, against the
//   given roots in their place. Redirects are followed up to 10 times, to https addresses only.
//   The time limit, when there is one, covers everything from connecting to the end of the body.
// - The request carries the given headers as given (the caller writes their names in lower case),
//   "user-agent" with the settings' value unless the headers hold one, no Accept-Encoding, and
//   never libcurl's own default Accept.
// - Proxy: the settings' proxy replaces the system's settings; otherwise the environment's
//   https_proxy (or http_proxy for an http address), then all_proxy, and no_proxy, each in lower
//   case or else upper case.
// - on_head gets the final answer's status and headers (Content-Length among them) before any byte
//   of its body; on_body then gets the body chunk by chunk as the transport delivers it. The client
//   keeps no body. Either callback stops the transfer by returning false; get() then gives Stopped.
// - A failure is a text that names the address and says what failed: connection refused, time-out,
//   certificate, too many redirects, the proxy, a body cut short.
// - One thread uses a client at a time. Nothing is locked while it waits on the network.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/invoke.hpp"
#include "shell/url.hpp"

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

  static std::expected<HttpClient, std::string> create(HttpClientSettings settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  std::expected<Transfer, std::string> get(const std::string& url, const shell::Headers& headers,
                                           const HeadHandler& on_head, const BodyHandler& on_body);

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace orlavie::updater
