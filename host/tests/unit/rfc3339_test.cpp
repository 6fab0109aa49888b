/*
 * Exercises the updater's RFC 3339 parser and writer. Parsed text is written back in one canonical
 * form, and that form parses to an equal value. Malformed or out-of-range text is refused with a
 * reason naming the part that failed. A DateTime the text form cannot express makes formatting
 * fail with a single generic message.
 */
#include "updater/rfc3339.hpp"

#include <gtest/gtest.h>

namespace orlavie::updater {
namespace {

// Writing normalises: lower-case t and z become upper case, and a zero offset of either sign
// becomes Z. Trailing zeros of the fraction are dropped, so ".500" becomes ".5" and ".000"
// disappears, while a twelve-digit fraction is kept whole. Feb 29 passes in 2024 and 2000, and
// second 60 passes in both leap-second rows. The final check also shows that "-00:00" and "Z"
// parse to equal values.
TEST(Rfc3339, dates_come_back_in_the_written_form) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-01T08:30:00.500+01:00", "2025-03-01T08:30:00.5+01:00"},
      {"2025-03-01T08:30:00Z", "2025-03-01T08:30:00Z"},
      {"2025-03-01t08:30:00z", "2025-03-01T08:30:00Z"},
      {"2025-03-01T08:30:00-00:00", "2025-03-01T08:30:00Z"},
      {"2025-03-01T08:30:00+00:00", "2025-03-01T08:30:00Z"},
      {"2025-03-01T08:30:00.000Z", "2025-03-01T08:30:00Z"},
      {"2025-03-01T08:30:00.123456789012-05:30", "2025-03-01T08:30:00.123456789012-05:30"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.9+23:59", "9999-12-31T23:59:59.9+23:59"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T00:59:60+01:00", "2017-01-01T00:59:60+01:00"},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    const auto date = parse_rfc3339(text);
    ASSERT_TRUE(date.has_value()) << date.error();
    const auto out = format_rfc3339(*date);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, written);
    EXPECT_EQ(parse_rfc3339(*out), date);
  }
}

// 1900 is divisible by 100 but not by 400, so it has no Feb 29. Second 60 is refused at 08:30,
// unlike the accepted leap seconds, which both fall at 23:59 UTC once their offset is applied. A
// bare date fails at the missing T, a leading sign or a two-digit year fails as the year, and
// empty input fails while still in the year.
TEST(Rfc3339, refuses_what_is_not_a_complete_valid_date_and_time) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-13-01T08:30:00Z", "the month is out of range"},
      {"2025-00-01T08:30:00Z", "the month is out of range"},
      {"2025-02-29T08:30:00Z", "the day is out of range for its month"},
      {"1900-02-29T08:30:00Z", "the day is out of range for its month"},
      {"2025-04-31T08:30:00Z", "the day is out of range for its month"},
      {"2025-03-01T24:00:00Z", "the hour is out of range"},
      {"2025-03-01T08:60:00Z", "the minute is out of range"},
      {"2025-03-01T08:30:60Z", "the second is out of range"},
      {"2025-03-01T08:30:61Z", "the second is out of range"},
      {"2025-03-01 08:30:00Z", "expected \"T\" between the date and the time"},
      {"2025-03-01T08:30:00", "expected an offset (\"Z\", \"+HH:MM\" or \"-HH:MM\")"},
      {"2025-03-01T08:30:00+0100", "expected \":\" in the offset"},
      {"2025-03-01T08:30:00+24:00", "the offset hour is out of range"},
      {"2025-03-01T08:30:00.Z", "the fraction of a second has no digits"},
      {"2025-03-01T08:30:00Zjunk", "unexpected characters after the offset"},
      {"2025-03-01", "expected \"T\" between the date and the time"},
      {"25-03-01T08:30:00Z", "the year is not a number"},
      {"+2025-03-01T08:30:00Z", "the year is not a number"},
      {"2025-3-01T08:30:00Z", "the month is not a number"},
      {"2025", "expected \"-\" after the year"},
      {"", "the input ends in the year"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto date = parse_rfc3339(text);
    ASSERT_FALSE(date.has_value());
    EXPECT_EQ(date.error(), reason);
  }
}

// The untouched date with only year 2025 set writes as "2025-01-01T00:00:00Z". The defaults are
// therefore month 1, day 1, midnight and a zero offset. Each change breaks one limit of the form:
// a five-digit year, a negative year, an offset of 3601 seconds (not a whole minute), or a
// fraction with a non-digit. Unary plus turns each captureless lambda into a function pointer, so
// the braced list has one element type.
TEST(Rfc3339, a_date_the_form_cannot_hold_is_not_written) {
  DateTime date;
  date.year = 2025;
  for (auto change :
       {+[](DateTime& d) { d.year = 10000; }, +[](DateTime& d) { d.year = -1; },
        +[](DateTime& d) { d.offset_seconds = 3601; }, +[](DateTime& d) { d.fraction = "5x"; }}) {
    DateTime changed = date;
    change(changed);
    const auto out = format_rfc3339(changed);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Failed to format date");
  }
  EXPECT_EQ(format_rfc3339(date).value_or(""), "2025-01-01T00:00:00Z");
}

}  // namespace
}  // namespace orlavie::updater
