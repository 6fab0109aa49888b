#pragma once
// RFC 3339 dates and times, as the update service writes a release's publication date and as the
// page gets it back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orlavie::updater {

// A date and time with its offset from UTC, as read. The fraction of a second is kept as its
// digits, so that writing it back loses nothing whatever its precision.
struct DateTime {
  int year = 0;  // 0 to 9999 when read from text
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;                   // 60 only for a leap second
  std::string fraction;             // digits after ".", without trailing zeros; empty when zero
  std::int32_t offset_seconds = 0;  // east of UTC

  bool operator==(const DateTime&) const = default;
};

inline constexpr const char* kDateFormatError = "Failed to format date";

// Reads "YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)" ("t" and "z" in lower case too), with
// every field in its range: the day within its month, and a leap second (second 60) only at
// 23:59 UTC. The error is the reason, without the text read.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

// Writes the date back: the fields with their fixed widths, the fraction only when it is not
// zero, "Z" for a zero offset. A date the form cannot hold (a year outside 0 to 9999, an offset
// with seconds or of a day or more) gives kDateFormatError.
std::expected<std::string, std::string> format_rfc3339(const DateTime& date);

}  // namespace orlavie::updater
