/*
 * Exercises the reading of cached tickets, the countdown to stale and the dating of documents at
 * fixed times. Rows and `now` are placed as nanosecond offsets from one start and passed in as
 * arguments, so no result depends on a clock. IsFresh is not called by itself; its limit is
 * checked through ReadCachedTicket, with one row four and one row five minutes old.
 */
#include "feed/dates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feed/test_records.h"

namespace tf::feed {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
// Falls on a whole second, 1700000000 s after 1970, so an offset of 30.7 s is cut to 30 s and
// expected dates can be written as plain offsets.
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

using test::Details;
using test::Encoded;

// The date is the newest stored row's, in whole seconds, within the
// channel's pubDate and now (nanoseconds after kStart).
TEST(DocumentDateTest, NewestRowWithinPubDateAndNow) {
  struct Case {
    const char* name;
    std::int64_t pub_date;
    std::optional<std::int64_t> newest_row;
    std::int64_t now;
    std::int64_t date;
  } cases[] = {
      {"no row: the pubDate", 0, std::nullopt, kMinute, 0},
      {"a row after the pubDate: the row's", 0, 30 * kSecond, kMinute,
       30 * kSecond},
      {"a row before the pubDate: the pubDate", kMinute, 0, 2 * kMinute,
       kMinute},
      {"whole seconds", 0, 30 * kSecond + 700'000'000, kMinute, 30 * kSecond},
      {"a row in the pubDate's second: the pubDate's", 400'000'000, 900'000'000,
       kMinute, 0},
      {"never after now", 0, 2 * kMinute, kMinute + 500'000'000, kMinute},
      {"a pubDate ahead of now: now", 2 * kMinute, std::nullopt, kMinute,
       kMinute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent offset must remain an absent row; read as 0 it would become a row stored at
    // kStart.
    const std::optional<Time> newest =
        c.newest_row ? std::optional<Time>(InUtc(kStart + *c.newest_row))
                     : std::nullopt;
    EXPECT_EQ(
        DocumentDate(InUtc(kStart + c.pub_date), newest, InUtc(kStart + c.now)),
        InUtc(kStart + c.date));
  }
}

TEST(DocumentDateTest, KeepsTheZoneOfTheTimeItTakes) {
  const Time pub{kStart, 3600};
  const Time row{kStart + kSecond + 5, -7200};
  // The row lies 1 s and 5 ns after pub, so it wins, loses its 5 ns and keeps its own offset of
  // -7200, not pub's 3600.
  EXPECT_EQ(DocumentDate(pub, row, Time{kStart + kMinute, 0}),
            (Time{kStart + kSecond, -7200}));
  EXPECT_EQ(DocumentDate(pub, std::nullopt, Time{kStart + kMinute, 0}), pub);
}

TEST(SecondsLeftTest, CountsDownToStaleWithinTwiceTheFreshSpan) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> lastupdated;  // after kStart
    std::int64_t left;
  } cases[] = {
      {"just stored", 0, kFreshSeconds},
      {"a minute and a half old", -90 * kSecond - 500'000'000, 209},
      {"stale", -5 * kMinute, 0},
      {"long stale", -60 * kMinute, 0},
      {"from the future", 60 * kMinute, 2 * kFreshSeconds},
      {"no time", std::nullopt, 0},
  };
  // At 90.5 s old, 209.5 s are left and the half is dropped. At exactly five minutes nothing is
  // left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Time> lastupdated =
        c.lastupdated ? std::optional(InUtc(kStart + *c.lastupdated))
                      : std::nullopt;
    EXPECT_EQ(SecondsLeft(InUtc(kStart), lastupdated), c.left);
  }
}

// The stale row and the one without a time both hold "{}", and the error expected is the one about
// age: the time is judged before the document is decoded.
TEST(ReadCachedTicketTest, Table) {
  const Time now = InUtc(kStart);
  struct Case {
    const char* name;
    std::optional<TicketRow> row;
    const char* error;  // nullptr: the details
  } cases[] = {
      {"no row", std::nullopt, "no rows in result set"},
      {"NULL document", TicketRow{now, std::nullopt},
       "stored response is NULL"},
      {"stale", TicketRow{InUtc(kStart - 5 * kMinute), "{}"},
       "No cached response available"},
      {"NULL time", TicketRow{std::nullopt, "{}"},
       "No cached response available"},
      {"fresh",
       TicketRow{InUtc(kStart - 4 * kMinute), Encoded(Details(4, "x"))},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<whmcs::GetTicketResponse> got = ReadCachedTicket(c.row, now);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->Ticketid, 4);
      ASSERT_TRUE(got->Replies.Reply.has_value());
      ASSERT_EQ(got->Replies.Reply->size(), 1u);
      EXPECT_EQ(got->Replies.Reply->front().Message, "x");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The row is as new as can be, so this failure has to come from the decoder, whose wording is
  // left open.
  EXPECT_FALSE(ReadCachedTicket(TicketRow{now, "{not json"}, now).has_value());
}

}  // namespace
}  // namespace tf::feed
