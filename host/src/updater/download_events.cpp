#include "updater/download_events.hpp"

#include <charconv>

namespace orlavie::updater {

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 || byte > 126) && byte != '\t') return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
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
  return R"({"event":"Finished"})";
}

void DownloadCollector::append(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  if (!started_) {
    started_ = true;
    send_(write_download_event(DownloadStarted{content_length_}));
  }
  body_.insert(body_.end(), chunk.begin(), chunk.end());
  send_(write_download_event(DownloadProgress{chunk.size()}));
}

std::vector<std::uint8_t> DownloadCollector::finish() {
  send_(write_download_event(DownloadFinished{}));
  return std::move(body_);
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string download_status_error(int status) {
  return "`Download request failed with status: " + std::to_string(status) + " " +
         std::string(http_reason_phrase(status)) + "`";
}

}  // namespace orlavie::updater
