/*
 * Tests UTF-8 decoding and encoding, quoting, and time conversion with tables of exact results.
 * The calendar test also walks eight centuries of days against an independent count. The rows
 * favour the edges: malformed sequences, instants just before 1970, and offsets that move the
 * date.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "util/quote.h"
#include "util/time.h"
#include "util/utf8.h"

namespace tf {
namespace {

// Rejected input must report size 1 however long the sequence claims to be, so that a caller steps
// over one byte and tries again. A real U+FFFD has the same rune but size 3 and invalid false.
TEST(Utf8Test, DecodesAndRejects) {
  struct Case {
    std::string input;
    char32_t rune;
    std::size_t size;
    bool invalid;
  } cases[] = {
      {"a", 'a', 1, false},
      {"\xC3\xA9", 0xE9, 2, false},
      {"\xE2\x80\xA8", 0x2028, 3, false},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, false},
      {"\xEF\xBF\xBD", 0xFFFD, 3, false},     // a real replacement character
      {"\xC0\xAF", 0xFFFD, 1, true},          // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, true},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, true},  // above U+10FFFF
      {"\xE2\x80", 0xFFFD, 1, true},          // truncated
      {"\x80", 0xFFFD, 1, true},              // lone continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const utf8::Decoded d = utf8::DecodeAt(c.input, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.invalid, c.invalid);
  }
}

TEST(Utf8Test, AppendEncodes) {
  std::string out;
  // One character for each encoded length from one to four bytes, then a surrogate, which must
  // come out as U+FFFD (EF BF BD).
  for (char32_t r : {char32_t{'x'}, char32_t{0xE9}, char32_t{0x20AC},
                     char32_t{0x1F600}, char32_t{0xD800}}) {
    utf8::Append(out, r);
  }
  EXPECT_EQ(out, "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(QuoteTest, EscapesControlsAndInvalidBytes) {
  // The row with NUL passes its length, since the string would otherwise end at the first byte.
  // The "bad\xFF" literal is split because the "b" of "byte" is a hex digit and would be read as
  // part of the escape.
  struct Case {
    std::string input, quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad\xFF"
       "byte",
       R"("bad\xffbyte")"},
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero width space
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD is printable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Quote(c.input), c.quoted);
  }
}

TEST(TimeTest, Formats) {
  // 2024-03-05 07:08:09.123456789 UTC
  const std::int64_t nanos =
      (DaysFromCivil(2024, 3, 5) * 86400 + 7 * 3600 + 8 * 60 + 9) *
          1'000'000'000LL +
      123'456'789;
  // The first three rows are the same instant in different zones. AppendClf and AppendLogStamp
  // keep their last text, so these rows would fail if that text were reused without comparing the
  // offset.
  struct Case {
    Time t;
    std::string rfc3339, rfc1123z, clf, stamp;
  } cases[] = {
      {Time{nanos, 0}, "2024-03-05T07:08:09.123Z",
       "Tue, 05 Mar 2024 07:08:09 +0000", "05/Mar/2024:07:08:09 +0000",
       "2024/03/05 07:08:09"},
      {Time{nanos, 3600}, "2024-03-05T08:08:09.123+01:00",
       "Tue, 05 Mar 2024 08:08:09 +0100", "05/Mar/2024:08:08:09 +0100",
       "2024/03/05 08:08:09"},
      {Time{nanos, -5 * 3600 - 1800}, "2024-03-05T01:38:09.123-05:30",
       "Tue, 05 Mar 2024 01:38:09 -0530", "05/Mar/2024:01:38:09 -0530",
       "2024/03/05 01:38:09"},
      {Time{-1, 0}, "1969-12-31T23:59:59.999Z",
       "Wed, 31 Dec 1969 23:59:59 +0000", "31/Dec/1969:23:59:59 +0000",
       "1969/12/31 23:59:59"},
      {Time{DaysFromCivil(2000, 2, 29) * 86400 * 1'000'000'000LL, 0},
       "2000-02-29T00:00:00.000Z", "Tue, 29 Feb 2000 00:00:00 +0000",
       "29/Feb/2000:00:00:00 +0000", "2000/02/29 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    EXPECT_EQ(FormatRfc3339Millis(c.t), c.rfc3339);
    EXPECT_EQ(FormatRfc1123Z(c.t), c.rfc1123z);
    EXPECT_EQ(FormatClf(c.t), c.clf);
    EXPECT_EQ(FormatLogStamp(c.t), c.stamp);
  }
}

TEST(TimeTest, CalendarDays) {
  struct Case {
    int year, month, day;
    std::int64_t days;
  };
  // The rows for 2000 are 60 days apart, 31 + 29, which shows the leap day of a year divisible by
  // 400. Dates before 1970 count as negative.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},   {2000, 1, 1, 10957},
      {2000, 3, 1, 11017},   {1900, 3, 1, -25508}, {1600, 2, 29, -135081},
      {2400, 2, 29, 157113}, {1, 1, 1, -719162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}-{}-{}", c.year, c.month, c.day));
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
  }

  // Every day of 1600..2400 (the leap rules of 4, 100 and 400 years all
  // apply), counted by hand; and back with its weekday, where the day fits
  // in nanoseconds since 1970.
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Only this starting value comes from the function under test; from here on the loop adds one
  // for each day, across months and years.
  std::int64_t days = DaysFromCivil(1600, 1, 1);
  for (int year = 1600; year <= 2400; ++year) {
    // Written out by hand so that the expected calendar does not lean on the library the code
    // uses: 1900 is no leap year, 2000 is.
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    for (int month = 1; month <= 12; ++month) {
      const int last = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
      for (int day = 1; day <= last; ++day, ++days) {
        // ASSERT stops at the first wrong day; one slip in the count would otherwise fail for each
        // day after it.
        ASSERT_EQ(DaysFromCivil(year, month, day), days)
            << year << "-" << month << "-" << day;
        // Signed 64-bit nanoseconds reach from September 1677 to April 2262, so these are the full
        // years that fit; outside them the product below would overflow.
        if (year < 1678 || year > 2261) continue;
        const CivilTime c = ToCivil(Time{days * 86400 * 1'000'000'000LL, 0});
        // Day 0 was a Thursday, hence the + 4. The second % 7 is for negative days: day -5 gives
        // -1, then 6, a Saturday.
        ASSERT_EQ(std::tuple(c.year, c.month, c.day, c.hour, c.weekday),
                  std::tuple(year, month, day, 0,
                             static_cast<int>(((days + 4) % 7 + 7) % 7)))
            << year << "-" << month << "-" << day;
      }
    }
  }
}

TEST(TimeTest, CivilTimeOfInstantsAroundMidnight) {
  struct Case {
    Time t;
    CivilTime want;
  };
  const std::int64_t day = 86400 * 1'000'000'000LL;
  // In the last row 500 ns before midnight plus 14 hours is 13:59:59 on the next day, and the
  // fraction stays 999,999,500 because an offset moves whole seconds only.
  const Case cases[] = {
      {Time{0, 0}, {1970, 1, 1, 0, 0, 0, 4, 0}},
      {Time{-1, 0}, {1969, 12, 31, 23, 59, 59, 3, 999'999'999}},
      {Time{-day, 0}, {1969, 12, 31, 0, 0, 0, 3, 0}},
      {Time{-day - 1, 0}, {1969, 12, 30, 23, 59, 59, 2, 999'999'999}},
      // The zone's offset moves the wall clock across midnight both ways.
      {Time{0, -1}, {1969, 12, 31, 23, 59, 59, 3, 0}},
      {Time{-1, 1}, {1970, 1, 1, 0, 0, 0, 4, 999'999'999}},
      {Time{day - 500, 14 * 3600}, {1970, 1, 2, 13, 59, 59, 5, 999'999'500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.t.unix_nanos, c.t.offset_seconds));
    const CivilTime got = ToCivil(c.t);
    // CivilTime has no operator==, so the fields are compared as tuples, which also prints all of
    // them when a row fails.
    EXPECT_EQ(
        std::tuple(got.year, got.month, got.day, got.hour, got.minute,
                   got.second, got.weekday, got.nanos),
        std::tuple(c.want.year, c.want.month, c.want.day, c.want.hour,
                   c.want.minute, c.want.second, c.want.weekday, c.want.nanos));
  }
}

}  // namespace
}  // namespace tf
