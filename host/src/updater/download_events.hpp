#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "updater/download_buffer.hpp"

namespace orlavie::updater {

// The body size that a "Content-Length" value announces: only printable ASCII (32 to 126) or TAB,
// and a plain unsigned decimal number (one leading "+" allowed) that fits in 64 bits; otherwise
// nothing. It serves the "Started" event only.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
  std::uint64_t chunk_length = 0;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;

// The event's message on the page's channel, with its fields in this order:
// {"event":"Started","data":{"contentLength":N or null}},
// {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
std::string write_download_event(const DownloadEvent& event);

// Collects a download's body in memory, reporting to `send`: "Started" with the first chunk,
// "Progress" for every chunk, "Finished" from finish(). Empty chunks carry nothing and report
// nothing, so an empty body reports "Finished" alone. The buffer grows as chunks arrive; the
// announced length does not size it.
class DownloadCollector {
 public:
  DownloadCollector(std::optional<std::uint64_t> content_length,
                    std::function<void(std::string event)> send)
      : content_length_(content_length), send_(std::move(send)) {}

  // The error is the system's when the chunk cannot be held.
  std::expected<void, std::string> append(std::span<const std::uint8_t> chunk);
  // Reports "Finished" and hands the body over.
  DownloadBuffer finish();

 private:
  std::optional<std::uint64_t> content_length_;
  std::function<void(std::string event)> send_;
  DownloadBuffer body_;
  bool started_ = false;
};

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(int status);

// The failure of a download answered with a status outside 200 to 299, in backticks:
// "`Download request failed with status: 404 Not Found`".
std::string download_status_error(int status);

}  // namespace orlavie::updater
