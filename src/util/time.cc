#include "util/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tf {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string FormatOffset(std::int32_t offset_seconds, bool colon) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const int minutes =
      (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60)
               : fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace

Time InLocalZone(std::int64_t unix_nanos) {
  const std::time_t seconds =
      static_cast<std::time_t>(FloorDiv(unix_nanos, kNanosPerSecond));
  std::tm tm{};
  std::int32_t offset = 0;
  if (localtime_r(&seconds, &tm) != nullptr) {
    offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  }
  return Time{unix_nanos, offset};
}

Time Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return InLocalZone(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::int64_t DaysFromCivil(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilTime ToCivil(const Time& t) {
  const std::int64_t local_seconds =
      FloorDiv(t.unix_nanos, kNanosPerSecond) + t.offset_seconds;
  const std::int64_t nanos =
      t.unix_nanos - FloorDiv(t.unix_nanos, kNanosPerSecond) * kNanosPerSecond;
  const std::int64_t days = FloorDiv(local_seconds, kSecondsPerDay);
  const std::int64_t secs = local_seconds - days * kSecondsPerDay;

  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe =
      (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  CivilTime c{};
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);
  c.nanos = nanos;
  return c;
}

std::string FormatRfc3339Millis(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", c.year, c.month, c.day,
      c.hour, c.minute, c.second, c.nanos / 1'000'000,
      t.offset_seconds == 0 ? std::string("Z")
                            : FormatOffset(t.offset_seconds, true));
}

std::string FormatRfc1123Z(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}",
                     kWeekdays[c.weekday], c.day, kMonths[c.month - 1], c.year,
                     c.hour, c.minute, c.second,
                     FormatOffset(t.offset_seconds, false));
}

std::string FormatClf(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}", c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                     FormatOffset(t.offset_seconds, false));
}

std::string FormatLogStamp(const Time& t) {
  const CivilTime c = ToCivil(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
}

}  // namespace tf
