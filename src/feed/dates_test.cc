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
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

using test::Details;
using test::Encoded;

// Each step documents `bytes` of one key, its list dated `dated`, at `now`
// (nanoseconds after kStart), and expects the date it goes out with.
TEST(DatesTest, ADocumentThatDiffersUnderTheSameListIsDatedAfterTheOneBefore) {
  struct Step {
    const char* name;
    const char* key;
    const char* bytes;
    std::int64_t dated;
    std::int64_t now;
    std::int64_t date;
  } steps[] = {
      {"first of a key: its list's time", "a", "one", 0, 5 * kSecond, 0},
      {"same bytes: the date before", "a", "one", 0, 9 * kSecond, 0},
      {"differs, same list, later second: now", "a", "two", 0,
       kMinute + 300'000'000, kMinute + 300'000'000},
      {"differs again within the second of the date before: a second on", "a",
       "three", 0, kMinute + 600'000'000, kMinute + kSecond + 300'000'000},
      {"back to bytes of before: still dated after", "a", "one", 0, 2 * kMinute,
       2 * kMinute},
      {"same bytes keep their date", "a", "one", 0, 3 * kMinute, 2 * kMinute},
      {"a newer list: its own time", "a", "four", 4 * kMinute, 4 * kMinute + 1,
       4 * kMinute},
      {"list time in the same second as the list before", "a", "five",
       4 * kMinute + 500'000'000, 4 * kMinute + 600'000'000,
       4 * kMinute + kSecond},
      {"keys are apart", "b", "two", 0, 5 * kMinute, 0},
  };
  Dates dates;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(dates.Of(s.key, s.bytes, InUtc(kStart + s.dated),
                       InUtc(kStart + s.now)),
              InUtc(kStart + s.date));
  }
}

TEST(DatesTest, ASecondOnKeepsTheZoneOfTheDateBefore) {
  Dates dates;
  const Time dated{kStart, 3600};
  EXPECT_EQ(dates.Of("a", "one", dated, dated), dated);
  EXPECT_EQ(dates.Of("a", "two", dated, dated), (Time{kStart + kSecond, 3600}));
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Time> lastupdated =
        c.lastupdated ? std::optional(InUtc(kStart + *c.lastupdated))
                      : std::nullopt;
    EXPECT_EQ(SecondsLeft(InUtc(kStart), lastupdated), c.left);
  }
}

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
  EXPECT_FALSE(ReadCachedTicket(TicketRow{now, "{not json"}, now).has_value());
}

}  // namespace
}  // namespace tf::feed
