// Publication dates, for any text: the reader accepts exactly what a plain reading of the form
// "YYYY-MM-DDTHH:MM:SS[.digits](Z|+HH:MM|-HH:MM)" accepts, with the calendar's days and the leap
// second at 23:59 UTC, and reads the same fields; what it reads is written, and what is written
// reads back to the same fields, hence the same instant, and is written again unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updater/rfc3339.hpp"

namespace orlavie::fuzz {
namespace {

using updater::DateTime;

// Reads exactly count decimal digits starting at at and returns their value, so "0412" read as
// four digits gives 412; it gives nothing when the text ends too early or any of those bytes is
// not 0 to 9.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Gives false past the end of the text, so callers can test any position without first checking
// the length.
bool char_at(std::string_view text, std::size_t at, std::string_view allowed) {
  return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

// The form read position by position, with the calendar's own rules for the day.
std::optional<DateTime> reference_read(std::string_view text) {
  DateTime out;
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2);
  const auto minute = digits_at(text, 14, 2);
  const auto second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !char_at(text, 4, "-") ||
      !char_at(text, 7, "-") || !char_at(text, 10, "Tt") || !char_at(text, 13, ":") ||
      !char_at(text, 16, ":")) {
    return std::nullopt;
  }
  // The calendar type decides the day, so a 31st in a 30-day month or a 29th of February outside a
  // leap year fails ok() and is refused.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // A second of 60 passes here and is only kept later if the instant falls at 23:59 UTC.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  // The fraction starts empty and the offset at zero, which is what a final "Z" leaves them as.
  out = DateTime{*year, *month, *day, *hour, *minute, *second, {}, 0};

  std::size_t at = 19;
  if (char_at(text, at, ".")) {
    // The fraction needs at least one digit after the dot; ".Z" is refused.
    const std::size_t first = ++at;
    while (char_at(text, at, "0123456789")) ++at;
    if (at == first) return std::nullopt;
    const std::string_view fraction = text.substr(first, at - first);
    // Trailing zeros are dropped, so ".500" keeps "5" and ".000" keeps an empty fraction, because
    // find_last_not_of gives npos and npos + 1 wraps to 0.
    out.fraction = std::string(fraction.substr(0, fraction.find_last_not_of('0') + 1));
  }
  if (char_at(text, at, "Zz")) {
    ++at;
  } else if (char_at(text, at, "+-")) {
    const auto offset_hour = digits_at(text, at + 1, 2);
    const auto offset_minute = digits_at(text, at + 4, 2);
    if (!offset_hour || !offset_minute || !char_at(text, at + 3, ":") || *offset_hour > 23 ||
        *offset_minute > 59) {
      return std::nullopt;
    }
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
    out.offset_seconds = (text[at] == '-' ? -1 : 1) * (*offset_hour * 3600 + *offset_minute * 60);
    // Skips the sign, two digits, the colon and two more digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset refuses the whole text.
  if (at != text.size()) return std::nullopt;

  if (out.second == 60) {
    // Subtracting the offset turns local time into UTC; seconds are left out so the 60 cannot roll
    // into the next minute. For example, 18:59:60-05:00 becomes 23:59 UTC and is kept.
    const auto utc = std::chrono::sys_days(date) + std::chrono::hours(out.hour) +
                     std::chrono::minutes(out.minute) - std::chrono::seconds(out.offset_seconds);
    const std::chrono::hh_mm_ss time(utc - std::chrono::floor<std::chrono::days>(utc));
    if (time.hours().count() != 23 || time.minutes().count() != 59) return std::nullopt;
  }
  return out;
}

}  // namespace
}  // namespace orlavie::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlavie::fuzz;
  using namespace orlavie::updater;
  const auto text = as_text(data, size);
  const auto date = parse_rfc3339(text);
  const auto reference = reference_read(text);
  // Both readers must agree on every input, accepting or refusing alike.
  require(date.has_value() == reference.has_value(), "the reader accepts what the form allows");
  if (!date) {
    require(!date.error().empty(), "a refusal says why");
    return 0;
  }
  require(*date == *reference, "the reader reads the fields the text holds");

  const auto written = format_rfc3339(*date);
  require(written.has_value(), "a date that was read can be written");
  const auto again = parse_rfc3339(*written);
  require(again.has_value() && *again == *date,
          "a written date reads back to the same fields and instant");
  // Writing again after one round trip must give the very same text.
  require(format_rfc3339(*again) == written, "a written date is written again unchanged");
  return 0;
}
