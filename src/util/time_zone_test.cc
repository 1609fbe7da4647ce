/*
 * Checks the conversion of wall-clock times to instants, the refusal of bad names and bad file
 * contents, and the reuse of loaded zones. The tests that load a zone by name read the system's
 * zone files, so those must be installed; the damaged contents are parsed from memory.
 */
#include "util/time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tf {
namespace {

// 2024-03-05 07:08:09 and friends, as Unix seconds.
std::int64_t At(int year, int month, int day, int hour, int minute) {
  // The day count is 64-bit, so the sum is too: 2024-03-05 07:08 is 19787 days and 25680 seconds,
  // 1709622480.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

constexpr std::int64_t kNanos = 1'000'000'000;

// Local wall-clock times become instants with the zone's offset, across
// the changes of daylight saving time.
TEST(TimeZoneTest, LocalTimesBecomeInstants) {
  struct Case {
    std::string zone;
    std::int64_t wall;  // the local time, read as if UTC
    std::int32_t offset;
  } cases[] = {
      {"America/New_York", At(2024, 3, 5, 7, 8), -5 * 3600},
      {"America/New_York", At(2024, 7, 1, 12, 0), -4 * 3600},
      // Just before and after 2024-03-10 02:00, when clocks went forward.
      {"America/New_York", At(2024, 3, 10, 1, 59), -5 * 3600},
      {"America/New_York", At(2024, 3, 10, 3, 0), -4 * 3600},
      {"Europe/Berlin", At(2024, 1, 15, 9, 30), 3600},
      {"Europe/Berlin", At(2024, 8, 15, 9, 30), 2 * 3600},
      {"Asia/Kolkata", At(2024, 3, 5, 7, 8), 5 * 3600 + 1800},
      {"Australia/Sydney", At(2024, 1, 15, 9, 30), 11 * 3600},
      {"UTC", At(2024, 3, 5, 7, 8), 0},
      {"Etc/GMT+5", At(2024, 3, 5, 7, 8), -5 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + std::to_string(c.wall));
    auto zone = TimeZone::Load(c.zone);
    ASSERT_TRUE(zone.has_value()) << zone.error().message;
    EXPECT_EQ((*zone)->name(), c.zone);
    // The odd 123 ns show that the fraction survives, though offsets are looked up by whole
    // seconds.
    const Time got = (*zone)->FromLocal(InUtc(c.wall * kNanos + 123));
    // East is positive, so the offset is subtracted: 07:08 in New York at -5 h is 12:08 UTC. On 10
    // March, 03:00 at -4 h is 07:00 UTC, the very second of the change, where the new offset
    // already holds.
    EXPECT_EQ(got, (Time{(c.wall - c.offset) * kNanos + 123, c.offset}));
    EXPECT_EQ((*zone)->OffsetAt(c.wall - c.offset), c.offset);
  }
}

// A name that is not a zone's is refused, never read outside the directory.
TEST(TimeZoneTest, UnknownNamesAreRefused) {
  // "Nowhere/City" and "America" are well-formed and fail only at the file: one is absent, the
  // other a directory that yields no bytes. The rest fail the name check, for an empty or dotted
  // component, a space, or a length over 255.
  const std::string names[] = {"",
                               "Nowhere/City",
                               "America",
                               "America/",
                               "/etc/passwd",
                               "../../../etc/passwd",
                               "America/../Europe/Berlin",
                               "./UTC",
                               "America//New_York",
                               "America/New York",
                               std::string(300, 'A')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto zone = TimeZone::Load(name);
    ASSERT_FALSE(zone.has_value()) << (*zone)->name();
    EXPECT_EQ(zone.error().message, "unknown time zone " + name);
  }
}

TEST(TimeZoneTest, DamagedFilesAreRefused) {
  // The first two are shorter than the 44-byte header and the third lacks the magic. The last has
  // the magic and the full length, but its count of offset types is zero.
  const std::string damaged[] = {"", "TZif2", std::string(44, 'x'),
                                 "TZif" + std::string(40, '\0')};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.size());
    auto zone = TimeZone::Parse("Test/Zone", bytes);
    ASSERT_FALSE(zone.has_value());
    EXPECT_EQ(zone.error().message, "unknown time zone Test/Zone");
  }
}

TEST(TimeZonesTest, KeepsWhatLoads) {
  TimeZones zones;
  auto first = zones.Get("Europe/Berlin");
  auto second = zones.Get("Europe/Berlin");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both results are still held, so a second load would have given another address.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_FALSE(zones.Get("Nowhere/City").has_value());
  EXPECT_FALSE(TimeZones("/nonexistent").Get("Europe/Berlin").has_value());
}

}  // namespace
}  // namespace tf
