/*
 * Pins down the tag format, the date conversions in both directions and the choice between tag and
 * date conditions. All dates are built around one fixed instant, so the expected texts and Unix
 * seconds can be checked against each other. The decision table feeds headers straight to
 * NotModified, with no server involved.
 */
#include "http/conditional.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tf::http {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// 2024-03-05T07:08:09Z.
constexpr std::int64_t kMarch5 = 1'709'622'489;

TEST(StrongTagTest, QuotedHexOfTheBytesAlone) {
  const std::string tag = StrongTag("abc");
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(tag, "\"ba7816bf8f01cfea414140de5dae2223\"");
  EXPECT_EQ(StrongTag("abc"), tag);
  EXPECT_NE(StrongTag("abd"), tag);
}

TEST(HttpDateTest, FormatAndParse) {
  // The added 999,999,999 ns is one short of the next second, so rounding up or to the nearest
  // second would print :10 instead of :09.
  EXPECT_EQ(FormatHttpDate(InUtc(kMarch5 * kSecond + 999'999'999)),
            "Tue, 05 Mar 2024 07:08:09 GMT");
  // The zone a time is shown in changes nothing.
  EXPECT_EQ(FormatHttpDate(Time{kMarch5 * kSecond, 3600}),
            "Tue, 05 Mar 2024 07:08:09 GMT");
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"Tue, 05 Mar 2024 07:08:09 GMT", kMarch5},
      {"Tuesday, 05-Mar-24 07:08:09 GMT", kMarch5},
      {"Tue Mar  5 07:08:09 2024", kMarch5},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"Tue, 05 Mar 2024 07:08:09 GMT trailing", std::nullopt},
      {"Tue, 05 Mar 2024 07:08 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text), c.want);
  }
}

TEST(NotModifiedTest, Table) {
  const std::string etag = "\"abc\"";
  // The extra half second makes the "date at the second" row meaningful: the header holds :09
  // while the modification time is :09.5, and the answer must still be true.
  const Time modified = InUtc(kMarch5 * kSecond + 500'000'000);
  struct Case {
    const char* name;
    // Kept as a list because repeated If-None-Match lines count together: a match in the second
    // line is enough.
    std::vector<Header> headers;
    bool want;
  } cases[] = {
      {"no condition", {}, false},
      {"same tag", {{"If-None-Match", "\"abc\""}}, true},
      {"weak form of the tag", {{"If-None-Match", "W/\"abc\""}}, true},
      {"in a list", {{"if-none-match", "\"x\", W/\"abc\""}}, true},
      {"any", {{"If-None-Match", "*"}}, true},
      {"other tag", {{"If-None-Match", "\"abd\""}}, false},
      {"second header line",
       {{"If-None-Match", "\"x\""}, {"If-None-Match", "\"abc\""}},
       true},
      {"unquoted", {{"If-None-Match", "abc"}}, false},
      {"date at the second",
       {{"If-Modified-Since", FormatHttpDate(modified)}},
       true},
      {"date after",
       {{"If-Modified-Since", "Wed, 06 Mar 2024 00:00:00 GMT"}},
       true},
      {"date before",
       {{"If-Modified-Since", "Tue, 05 Mar 2024 07:08:08 GMT"}},
       false},
      {"unreadable date", {{"If-Modified-Since", "soon"}}, false},
      {"tag decides over date",
       {{"If-None-Match", "\"abd\""},
        {"If-Modified-Since", "Wed, 06 Mar 2024 00:00:00 GMT"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = "GET";
    r.headers = c.headers;
    EXPECT_EQ(NotModified(r, etag, modified), c.want);
  }
}

}  // namespace
}  // namespace tf::http
