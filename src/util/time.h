#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tf {

// Time arithmetic is done exactly in 128 bits, then brought back to 64.
__extension__ typedef __int128 Wide;

// `v` clamped to the range of a signed 64-bit count.
constexpr std::int64_t Clamp(Wide v) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v < kMin) return kMin;
  if (v > kMax) return kMax;
  return static_cast<std::int64_t>(v);
}

// A point in time with the zone it is shown in: nanoseconds since the Unix
// epoch, and the zone's offset east of UTC in seconds.
struct Time {
  std::int64_t unix_nanos = 0;
  std::int32_t offset_seconds = 0;

  friend bool operator==(const Time&, const Time&) = default;
};

// The current time in the process's local zone.
Time Now();

// The instant `unix_nanos` in the process's local zone.
Time InLocalZone(std::int64_t unix_nanos);

// The instant `unix_nanos` in UTC.
inline Time InUtc(std::int64_t unix_nanos) { return Time{unix_nanos, 0}; }

// Broken-down wall-clock time of t in its own zone.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int weekday;         // 0 = Sunday
  std::int64_t nanos;  // fraction of the second
};
CivilTime ToCivil(const Time& t);

// Days since 1970-01-01 of a proleptic Gregorian date.
// REQUIRES: a valid date (month 1-12, a day the month has).
std::int64_t DaysFromCivil(int year, int month, int day);

// "2024-03-05T07:08:09.123Z" or "...+01:00": RFC 3339 with milliseconds.
std::string FormatRfc3339Millis(const Time& t);

// "Tue, 05 Mar 2024 07:08:09 +0000": RFC 1123 with a numeric zone.
std::string FormatRfc1123Z(const Time& t);

// "05/Mar/2024:07:08:09 +0000": the Common Log Format time stamp.
std::string FormatClf(const Time& t);
void AppendClf(std::string& out, const Time& t);

// "2024/03/05 07:08:09": the application log's date and time.
std::string FormatLogStamp(const Time& t);
void AppendLogStamp(std::string& out, const Time& t);

}  // namespace tf
