/*
 * Checks how long a failure is remembered and which failures give way when the entry or byte bound
 * is reached. Times are passed in as whole seconds, so no test waits for a clock.
 */
#include "feed/failure_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace tf::feed {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

Time At(std::int64_t seconds) { return InUtc(seconds * kSecond); }

// An empty string stands for no failure found, so the remembered errors here all have a text.
std::string Found(FailureMemory& memory, std::string_view upstream,
                  std::int64_t ticket, std::int64_t at) {
  std::optional<Error> e = memory.Find(upstream, ticket, At(at));
  return e ? e->message : "";
}

TEST(FailureMemoryTest, RemembersForItsIntervalPerUpstreamAndTicket) {
  FailureMemory memory(std::chrono::seconds(60));
  memory.Remember("a", 1, Error{"boom"}, At(100));
  EXPECT_EQ(Found(memory, "a", 1, 100), "boom");
  EXPECT_EQ(Found(memory, "a", 1, 159), "boom");
  EXPECT_EQ(Found(memory, "a", 2, 120), "");
  EXPECT_EQ(Found(memory, "b", 1, 120), "");
  EXPECT_EQ(Found(memory, "a", 1, 160), "");
  EXPECT_EQ(memory.size(), 0u);  // an ended entry goes when found

  memory.Remember("a", 1, Error{"boom"}, At(200));
  memory.Remember("a", 1, Error{"bang"}, At(230));  // the later one counts
  // The second failure ends at 290, the first would have ended at 260: an answer at 280 shows that
  // the interval was restarted.
  EXPECT_EQ(Found(memory, "a", 1, 280), "bang");
  memory.Forget("a", 1);
  // 231 lies within the interval, so only Forget can have removed the entry.
  EXPECT_EQ(Found(memory, "a", 1, 231), "");
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_EQ(memory.bytes(), 0u);

  FailureMemory off(std::chrono::seconds(0));
  off.Remember("a", 1, Error{"boom"}, At(100));
  EXPECT_EQ(Found(off, "a", 1, 100), "");
}

TEST(FailureMemoryTest, BoundedByEntriesAndBytesEndingSoonestFirst) {
  FailureMemory memory(std::chrono::seconds(60), /*max_entries=*/3,
                       /*max_bytes=*/20);
  memory.Remember("a", 1, Error{"x1"}, At(10));
  memory.Remember("a", 2, Error{"x2"}, At(11));
  memory.Remember("a", 3, Error{"x3"}, At(12));
  // The four would cost 12 of the 20 bytes, so it is the bound of 3 entries that drops ticket 1,
  // which ends first, at 70.
  memory.Remember("a", 4, Error{"x4"}, At(13));  // ticket 1 makes room
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_EQ(Found(memory, "a", 1, 14), "");
  EXPECT_EQ(Found(memory, "a", 4, 14), "x4");
  EXPECT_EQ(memory.bytes(), 9u);  // three of "a" and two bytes of text

  // 16 in all: tickets 2 and 3 make room, ticket 4 stays.
  memory.Remember("a", 5, Error{"fifteen bytes.."}, At(14));
  // The 9 bytes held and the 16 new ones make 25. Dropping ticket 2 leaves 22, still over 20, and
  // dropping ticket 3 leaves 19.
  EXPECT_EQ(memory.size(), 2u);
  EXPECT_EQ(memory.bytes(), 19u);
  EXPECT_EQ(Found(memory, "a", 2, 15), "");
  EXPECT_EQ(Found(memory, "a", 4, 15), "x4");
  EXPECT_EQ(Found(memory, "a", 5, 15), "fifteen bytes..");

  // One byte of name and 20 of text cost 21, over the whole bound, so it is refused without
  // dropping ticket 5.
  memory.Remember("a", 6, Error{std::string(20, 'z')}, At(15));  // too large
  EXPECT_EQ(Found(memory, "a", 6, 15), "");
  EXPECT_EQ(Found(memory, "a", 5, 15), "fifteen bytes..");

  // Ended entries go before live ones, whatever the bound.
  memory.Remember("b", 1, Error{"y"}, At(80));
  // Tickets 4 and 5 ended at 73 and 74, so both go at 80 although the new entry would have fitted
  // beside them.
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_EQ(Found(memory, "b", 1, 81), "y");
}

}  // namespace
}  // namespace tf::feed
