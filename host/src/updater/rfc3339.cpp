/*
 * Parses RFC 3339 timestamps into DateTime and formats DateTime back into that text. parse_rfc3339
 * drives a Reader through the date, "T", the time, an optional fraction and the offset as one
 * short-circuiting chain. The Reader keeps only the first failure, so the error returned names the
 * first thing that went wrong. After the chain come the checks for days per month, trailing text
 * and leap seconds. format_rfc3339 checks the field ranges, then writes the canonical form:
 * trailing zeros of the fraction are dropped and a zero offset is written as "Z".
 */
#include "updater/rfc3339.hpp"

#include <array>
#include <cstdio>

namespace orlavie::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_leap_year(int year) {
  // Example: 1900 is not a leap year, 2000 is.
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be between 1 and 12, or at() throws. The only caller passes a month that has
  // already been read within that range.
  return month == 2 && is_leap_year(year) ? 29 : days.at(static_cast<std::size_t>(month - 1));
}

// Reads the text left to right. Every read returns whether it succeeded; the first failure keeps
// its reason and every later read fails too, so a chain of reads stops at the first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads exactly `digits` characters, with no sign allowed. Example: a month of "13" fails as out
  // of range, and "1a" fails as not a number.
  bool number(std::size_t digits, const char* what, int low, int high, int& out) {
    if (!error_.empty()) return false;
    // at_ never passes the end of the text, so this subtraction cannot wrap.
    if (text_.size() - at_ < digits) return fail(std::string("the input ends in the ") + what);
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text_[at_ + i];
      if (!is_digit(c)) return fail(std::string("the ") + what + " is not a number");
      value = value * 10 + (c - '0');
    }
    at_ += digits;
    if (value < low || value > high) return fail(std::string("the ") + what + " is out of range");
    out = value;
    return true;
  }

  // One character, in either of two spellings.
  bool literal(char expected, char also, const char* where) {
    if (!error_.empty()) return false;
    if (at_ == text_.size() || (text_[at_] != expected && text_[at_] != also)) {
      return fail(std::string("expected \"") + expected + "\" " + where);
    }
    ++at_;
    return true;
  }

  // Returns false once an error is kept, so optional parts read nothing after a failure.
  bool next_is(char c) const { return error_.empty() && at_ < text_.size() && text_[at_] == c; }
  void skip() { ++at_; }

  std::string_view digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  bool at_end() const { return at_ == text_.size(); }

  bool fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

bool read_fraction(Reader& in, DateTime& out) {
  // Without a '.', the fraction is left untouched and the read succeeds.
  if (!in.next_is('.')) return true;
  in.skip();
  const auto digits = in.digits();
  if (digits.empty()) return in.fail("the fraction of a second has no digits");
  const auto last = digits.find_last_not_of('0');
  // Any number of digits is accepted, and trailing zeros are dropped. Example: ".1200" gives "12",
  // while ".000" leaves the fraction empty.
  if (last != std::string_view::npos) out.fraction = std::string(digits.substr(0, last + 1));
  return true;
}

bool read_offset(Reader& in, DateTime& out) {
  if (in.next_is('Z') || in.next_is('z')) {
    in.skip();
    return true;
  }
  // An offset is required. Example: "-05:30" gives -(5*3600 + 30*60) = -19800, and "-00:00" gives
  // 0, the same as "Z".
  const bool east = in.next_is('+');
  if (!east && !in.next_is('-'))
    return in.fail("expected an offset (\"Z\", \"+HH:MM\" or \"-HH:MM\")");
  in.skip();
  int hours = 0;
  int minutes = 0;
  if (!(in.number(2, "offset hour", 0, 23, hours) && in.literal(':', ':', "in the offset") &&
        in.number(2, "offset minute", 0, 59, minutes))) {
    return false;
  }
  out.offset_seconds = (east ? 1 : -1) * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime out;
  const bool date = in.number(4, "year", 0, 9999, out.year) &&
                    in.literal('-', '-', "after the year") &&
                    in.number(2, "month", 1, 12, out.month) &&
                    in.literal('-', '-', "after the month") && in.number(2, "day", 1, 31, out.day);
  // Example: 2023-02-29 is refused because 2023 has 28 days in February. After this failure, every
  // later read in the chain fails at once.
  if (date && out.day > days_in_month(out.year, out.month)) {
    in.fail("the day is out of range for its month");
  }
  const bool read =
      date && in.literal('T', 't', "between the date and the time") &&
      in.number(2, "hour", 0, 23, out.hour) && in.literal(':', ':', "after the hour") &&
      in.number(2, "minute", 0, 59, out.minute) && in.literal(':', ':', "after the minute") &&
      in.number(2, "second", 0, 60, out.second) && read_fraction(in, out) && read_offset(in, out);
  if (read && !in.at_end()) in.fail("unexpected characters after the offset");
  // A leap second is inserted after 23:59:59 UTC; at any other minute, second 60 does not exist.
  if (read && out.second == 60) {
    // Converts the local minute to UTC and wraps it into 0..1439. Example: "00:59:60+01:00" gives
    // 59 - 60 = -1, which wraps to 1439 and is accepted.
    const int utc_minute =
        ((out.hour * 60 + out.minute - out.offset_seconds / 60) % 1440 + 1440) % 1440;
    if (utc_minute != 23 * 60 + 59) in.fail("the second is out of range");
  }
  if (!in.error().empty()) return std::unexpected(in.error());
  return out;
}

std::expected<std::string, std::string> format_rfc3339(const DateTime& date) {
  const auto in_range = [](int v, int low, int high) { return v >= low && v <= high; };
  // The day is checked only against 1 to 31, and the offset must be a whole number of minutes
  // within one day.
  if (!in_range(date.year, 0, 9999) || !in_range(date.month, 1, 12) || !in_range(date.day, 1, 31) ||
      !in_range(date.hour, 0, 23) || !in_range(date.minute, 0, 59) ||
      !in_range(date.second, 0, 60) || date.offset_seconds % 60 != 0 ||
      !in_range(date.offset_seconds, -86399, 86399) ||
      date.fraction.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(std::string(kDateFormatError));
  }
  // The longest date and time, "9999-12-31T23:59:60", is 19 characters, well inside 32.
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02d-%02dT%02d:%02d:%02d", date.year,
                date.month, date.day, date.hour, date.minute, date.second);
  std::string out(buffer.data());
  const auto significant = date.fraction.find_last_not_of('0');
  if (significant != std::string::npos) {
    out += '.';
    out += date.fraction.substr(0, significant + 1);
  }
  if (date.offset_seconds == 0) {
    out += 'Z';
  } else {
    // Example: -19800 seconds is 330 minutes, which prints as "-05:30".
    const int minutes = (date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds) / 60;
    std::snprintf(buffer.data(), buffer.size(), "%c%02d:%02d", date.offset_seconds < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    out += buffer.data();
  }
  return out;
}

}  // namespace orlavie::updater
