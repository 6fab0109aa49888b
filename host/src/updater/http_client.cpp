#include "updater/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orlavie::updater {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

constexpr long kMaxRedirects = 10;
// A connection that has been idle this long is probed, and probed again at this interval; the
// kernel ends it after its count of unanswered probes.
constexpr long kKeepaliveSeconds = 60;
// The network thread sleeps until a socket, a libcurl timer or a new request wakes it; this only
// bounds one sleep.
constexpr int kLongestSleepMs = 60'000;

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool append(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  if (grown != list.get()) {
    (void)list.release();
    list.reset(grown);
  }
  return true;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool has_header(const shell::Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& h) { return equal_ignoring_case(h.first, name); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::uint64_t> content_length(const shell::Headers& headers) {
  std::optional<std::uint64_t> out;
  for (const auto& [name, value] : headers) {
    if (!equal_ignoring_case(name, "content-length")) continue;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    out = ec == std::errc{} && end == value.data() + value.size() && !value.empty()
              ? std::optional<std::uint64_t>(n)
              : std::nullopt;
  }
  return out;
}

// A proxy URL for error texts: without any credentials it carries.
std::string shown_proxy(std::string_view proxy) {
  const auto scheme_end = proxy.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto at = proxy.find('@', authority);
  const auto slash = proxy.find('/', authority);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::string(proxy);
  }
  return std::string(proxy.substr(0, authority)) + std::string(proxy.substr(at + 1));
}

// What one transfer has seen so far; libcurl's callbacks reach it through their user pointer.
struct TransferState {
  HttpClient::Handlers handlers;
  ResponseHead head;
  bool head_delivered = false;
  bool has_location = false;
  bool stopped = false;

  bool deliver_head() {
    head_delivered = true;
    head.content_length = content_length(head.headers);
    if (!handlers.on_head(head)) stopped = true;
    return !stopped;
  }
};

// libcurl hands over every header line of every response, those of the redirects it follows
// included. The head of the final response is complete at the blank line that ends a block which
// is neither informational (1xx) nor a redirect that libcurl follows (3xx with a Location).
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (state.head_delivered) return length;  // trailers of a chunked body
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    state.head = ResponseHead{};
    state.has_location = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), state.head.status);
    }
    return length;
  }
  if (trim(line).empty()) {
    const long status = state.head.status;
    if (status >= 100 && status < 200) return length;
    if (status >= 300 && status < 400 && state.has_location) return length;
    return state.deliver_head() ? length : 0;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const auto name = line.substr(0, colon);
  if (equal_ignoring_case(name, "location")) state.has_location = true;
  state.head.headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  return length;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  if (!state.head_delivered && !state.deliver_head()) return 0;
  if (!state.handlers.on_body(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
    state.stopped = true;
    return 0;
  }
  return length;
}

std::string what_failed(CURLcode code, long os_error,
                        std::optional<std::chrono::milliseconds> timeout) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return os_error == static_cast<long>(std::errc::connection_refused) ? "connection refused"
                                                                          : "could not connect";
    case CURLE_OPERATION_TIMEDOUT:
      return timeout ? "timed out after " + std::to_string(timeout->count()) + " ms" : "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate was refused";
    case CURLE_SSL_CACERT_BADFILE:
      return "the trusted root certificates could not be read";
    case CURLE_SSL_CONNECT_ERROR:
      return "the TLS handshake failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects (more than " + std::to_string(kMaxRedirects) + ")";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address, or a redirect's, is not https";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the host name could not be resolved";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's host name could not be resolved";
    case CURLE_PROXY:
      return "the proxy refused the connection";
    case CURLE_PARTIAL_FILE:
      return "the answer's body ended early";
    case CURLE_GOT_NOTHING:
      return "the server closed the connection without answering";
    case CURLE_RECV_ERROR:
      return "receiving the answer failed";
    case CURLE_SEND_ERROR:
      return "sending the request failed";
    case CURLE_URL_MALFORMAT:
      return "the address is malformed";
    default:
      return curl_easy_strerror(code);
  }
}

}  // namespace

std::expected<std::string, std::string> proxy_address(const shell::Url& proxy) {
  std::uint16_t default_port = 0;
  if (proxy.scheme == "http") {
    default_port = 80;
  } else if (proxy.scheme == "https") {
    default_port = 443;
  } else if (proxy.scheme == "socks4" || proxy.scheme == "socks4a" || proxy.scheme == "socks5" ||
             proxy.scheme == "socks5h") {
    default_port = 1080;
  } else {
    return std::unexpected("unsupported proxy scheme `" + proxy.scheme + "`");
  }
  return proxy.scheme + "://" + proxy.host + ":" +
         std::to_string(proxy.port.value_or(default_port));
}

EnvironmentProxy environment_proxy(std::string_view scheme, const EnvironmentReader& environment) {
  const auto read = [&](const char* lower, const char* upper) -> std::string {
    for (const char* name : {lower, upper}) {
      const char* value = environment(name);
      if (value != nullptr && *value != '\0') return value;
    }
    return {};
  };
  EnvironmentProxy out;
  out.proxy =
      scheme == "http" ? read("http_proxy", "HTTP_PROXY") : read("https_proxy", "HTTPS_PROXY");
  if (out.proxy.empty()) out.proxy = read("all_proxy", "ALL_PROXY");
  out.no_proxy = read("no_proxy", "NO_PROXY");
  return out;
}

namespace {

// One GET as the network thread runs it: the easy handle and everything libcurl reads while the
// transfer runs (the header lines, the error buffer, the callbacks' state).
class Request {
 public:
  Request(EasyHandle easy, std::string url, std::string proxy,
          std::optional<std::chrono::milliseconds> timeout, HttpClient::Handlers handlers)
      : easy_(std::move(easy)),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        timeout_(timeout),
        state_{std::move(handlers), {}} {}

  CURL* easy() const { return easy_.get(); }

  std::unexpected<std::string> failed(const std::string& reason) const {
    std::string out = "request to " + url_;
    if (!proxy_.empty()) out += " through the proxy " + shown_proxy(proxy_);
    return std::unexpected(out + " failed: " + reason);
  }

  std::expected<void, std::string> set_up(const HttpClientSettings& settings,
                                          const shell::Headers& headers,
                                          const std::string& no_proxy) {
    // The header names go out as the caller wrote them. libcurl adds an Accept of its own when
    // the list has none; an empty "Accept:" line removes it. A value that is empty must be
    // written with a semicolon, or libcurl would take the line as a removal.
    bool listed = true;
    if (!has_header(headers, "user-agent") && !settings.user_agent.empty()) {
      listed = append(lines_, "user-agent: " + settings.user_agent);
    }
    for (const auto& [name, value] : headers) {
      listed = listed && append(lines_, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_header(headers, "accept")) listed = listed && append(lines_, "Accept:");
    if (!listed) return failed("out of memory");

    CURL* easy = easy_.get();
    const auto set = [&](CURLoption option, auto value) {
      return curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    bool ok = set(CURLOPT_ERRORBUFFER, errors_.data()) && set(CURLOPT_URL, url_.c_str()) &&
              set(CURLOPT_HTTPGET, 1L) &&
              set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
              set(CURLOPT_PROTOCOLS_STR, "https") && set(CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
              set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, kMaxRedirects) &&
              set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L) && set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_HTTPHEADER, lines_.get()) &&
              set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
              set(CURLOPT_HEADERFUNCTION, &on_header_line) && set(CURLOPT_HEADERDATA, &state_) &&
              set(CURLOPT_WRITEFUNCTION, &on_body_bytes) && set(CURLOPT_WRITEDATA, &state_) &&
              set(CURLOPT_PROXY, proxy_.c_str()) && set(CURLOPT_NOPROXY, no_proxy.c_str()) &&
              set(CURLOPT_TCP_KEEPALIVE, 1L) && set(CURLOPT_TCP_KEEPIDLE, kKeepaliveSeconds) &&
              set(CURLOPT_TCP_KEEPINTVL, kKeepaliveSeconds) &&
              // Every request has a connection of its own, closed at its end, as a request made
              // alone would: nothing one transfer left open serves another.
              set(CURLOPT_FRESH_CONNECT, 1L) && set(CURLOPT_FORBID_REUSE, 1L) &&
              // A transfer that ends while its host name, or its proxy's, is still being looked
              // up leaves the lookup's thread to finish and free itself, however long the
              // system's resolver takes to give up. Otherwise libcurl would join that thread on
              // the network thread, and every other transfer would wait with it.
              set(CURLOPT_QUICK_EXIT, 1L);
    // Test builds trust their own roots, and nothing else: no system bundle, no system folder.
    if (ok && !settings.root_certificates.empty()) {
      const char* roots = settings.root_certificates.c_str();
      ok = set(CURLOPT_CAINFO, roots) && set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
           set(CURLOPT_PROXY_CAINFO, roots) &&
           set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    }
    // libcurl reads 0 as "no limit"; a limit of 0 ms is spent at once.
    if (ok && timeout_) {
      const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout_->count(), 1, LONG_MAX);
      ok = set(CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
    }
    if (!ok) return failed("the HTTP client could not be set up");
    return {};
  }

  // The end of the transfer, told to its caller.
  void finish(CURLcode code) {
    const auto done = std::move(state_.handlers.on_done);
    if (state_.stopped) return done(HttpClient::Transfer::Stopped);
    if (code != CURLE_OK) {
      long os_error = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_error);
      std::string reason = what_failed(code, os_error, timeout_);
      if (errors_[0] != '\0') reason += " (" + std::string(errors_.data()) + ")";
      return done(failed(reason));
    }
    // A final answer that looked like a redirect (a 3xx with a Location that libcurl did not
    // follow) has not been given yet.
    if (!state_.head_delivered) {
      if (state_.head.status == 0) {
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &state_.head.status);
      }
      if (!state_.deliver_head()) return done(HttpClient::Transfer::Stopped);
    }
    done(HttpClient::Transfer::Complete);
  }

 private:
  EasyHandle easy_;
  std::string url_;
  std::string proxy_;
  std::optional<std::chrono::milliseconds> timeout_;
  HeaderList lines_;
  std::array<char, CURL_ERROR_SIZE> errors_{};
  TransferState state_;
};

}  // namespace

// The network thread and the multi handle it drives. Requests arrive from any thread through a
// locked list and a wake-up; only the network thread touches the multi handle and the transfers
// it runs.
struct HttpClient::Loop {
  MultiHandle multi;
  std::mutex mutex;
  std::vector<std::unique_ptr<Request>> arriving;     // under `mutex`
  bool stopping = false;                              // under `mutex`
  std::map<CURL*, std::unique_ptr<Request>> running;  // network thread only
  std::thread thread;

  void add(std::unique_ptr<Request> request) {
    {
      const std::lock_guard lock(mutex);
      arriving.push_back(std::move(request));
    }
    curl_multi_wakeup(multi.get());
  }

  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi.get());
    thread.join();
    for (const auto& [easy, request] : running) curl_multi_remove_handle(multi.get(), easy);
    running.clear();
    arriving.clear();
  }

  void run() {
    std::vector<std::unique_ptr<Request>> taken;
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (stopping) return;
        taken.swap(arriving);
      }
      for (auto& request : taken) {
        CURL* easy = request->easy();
        const CURLMcode added = curl_multi_add_handle(multi.get(), easy);
        if (added != CURLM_OK) {
          request->finish(CURLE_OUT_OF_MEMORY);
          continue;
        }
        running.emplace(easy, std::move(request));
      }
      taken.clear();

      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      int queued = 0;
      while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message lives in the multi handle only until the transfer leaves it.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto node = running.extract(easy);
        curl_multi_remove_handle(multi.get(), easy);
        if (!node.empty()) node.mapped()->finish(code);
      }
      curl_multi_poll(multi.get(), nullptr, 0, kLongestSleepMs, nullptr);
    }
  }
};

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
  if (loop_) loop_->stop();
}

std::expected<void, std::string> HttpClient::get(const HttpClientSettings& settings,
                                                 const std::string& url,
                                                 const shell::Headers& headers, Handlers handlers) {
  initialise_curl_once();
  std::string proxy;
  std::string no_proxy;
  if (settings.proxy) {
    auto address = proxy_address(*settings.proxy);
    if (!address) return std::unexpected("could not set up the HTTP client: " + address.error());
    proxy = std::move(*address);
  } else {
    EnvironmentReader environment = settings.environment;
    if (!environment) environment = [](const char* name) { return std::getenv(name); };
    const auto scheme_end = url.find(':');
    auto from_environment = environment_proxy(scheme_end == std::string::npos
                                                  ? std::string_view{}
                                                  : std::string_view(url).substr(0, scheme_end),
                                              environment);
    proxy = std::move(from_environment.proxy);
    no_proxy = std::move(from_environment.no_proxy);
  }
  EasyHandle easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("could not set up the HTTP client"));
  auto request = std::make_unique<Request>(std::move(easy), url, std::move(proxy), settings.timeout,
                                           std::move(handlers));
  if (auto set_up = request->set_up(settings, headers, no_proxy); !set_up) return set_up;

  const std::lock_guard lock(start_mutex_);
  if (!loop_) {
    auto loop = std::make_unique<Loop>();
    loop->multi.reset(curl_multi_init());
    if (!loop->multi) return std::unexpected(std::string("could not set up the HTTP client"));
    try {
      loop->thread = std::thread([raw = loop.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      return std::unexpected("could not set up the HTTP client: " + std::string(e.what()));
    }
    loop_ = std::move(loop);
  }
  loop_->add(std::move(request));
  return {};
}

}  // namespace orlavie::updater
