/*
 * Builds the JSON event messages that report a download's progress, collects the download's body,
 * and turns HTTP status codes into failure texts. DownloadCollector is the only part with state.
 * Each non-empty append reports through send_, and the first such append also sends a Started
 * event carrying the length given at construction. finish then reports Finished and hands over the
 * body buffer.
 */
#include "updater/download_events.hpp"

#include <algorithm>
#include <charconv>

namespace orlavie::updater {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && byte != '\t') return std::nullopt;
  }
  // One leading "+" is dropped, so "+42" gives 42. A lone "+" leaves an empty view, which the next
  // line refuses.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // A value too large for 64 bits makes from_chars report an error, so "18446744073709551616"
  // gives nothing.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string write_download_event(const DownloadEvent& event) {
  if (const auto* started = std::get_if<DownloadStarted>(&event)) {
    const std::string length =
        started->content_length ? std::to_string(*started->content_length) : "null";
    return R"({"event":"Started","data":{"contentLength":)" + length + "}}";
  }
  if (const auto* progress = std::get_if<DownloadProgress>(&event)) {
    return R"({"event":"Progress","data":{"chunkLength":)" +
           std::to_string(progress->chunk_length) + "}}";
  }
  // The alternatives are tested in order, so anything that is neither Started nor Progress falls
  // through to the Finished text.
  return R"({"event":"Finished"})";
}

std::expected<void, std::string> DownloadCollector::append(std::span<const std::uint8_t> chunk) {
  // Returning before the started_ check keeps an empty chunk from sending Started, so Started goes
  // out with the first chunk that carries bytes.
  if (chunk.empty()) return {};
  if (!started_) {
    started_ = true;
    send_(write_download_event(DownloadStarted{content_length_}));
  }
  // Started has already gone out at this point. If the buffer refuses the chunk, its error is
  // returned and no Progress is sent for that chunk.
  if (auto held = body_.append(chunk); !held) return held;
  // chunkLength is this chunk's size, not a running total: chunks of 3 and 5 bytes report 3, then
  // 5.
  send_(write_download_event(DownloadProgress{chunk.size()}));
  return {};
}

DownloadBuffer DownloadCollector::finish() {
  send_(write_download_event(DownloadFinished{}));
  return std::move(body_);
}

namespace {

struct ReasonPhrase {
  int status;
  std::string_view phrase;
};

// The registered HTTP status codes and their phrases.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view http_reason_phrase(int status) {
  // This is a linear search that compares each entry's status field through the projection. A
  // status absent from the table, such as 418, gets the fallback text.
  const auto* found = std::ranges::find(kReasonPhrases, status, &ReasonPhrase::status);
  return found != std::ranges::end(kReasonPhrases) ? found->phrase : "<unknown status code>";
}

std::string download_status_error(int status) {
  // For 418 this gives "`Download request failed with status: 418 <unknown status code>`".
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(http_reason_phrase(status)) + "`";
}

}  // namespace orlavie::updater
