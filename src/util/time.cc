/*
 * Converts between nanoseconds since the epoch, calendar fields and the text formats of the
 * program. The formatters go through ToCivil, which applies the offset carried in Time, so they
 * need no zone lookup of their own. InLocalZone finds that offset, and Now builds on it. Two kinds
 * of thread-local state save repeated work without locks: the last offset looked up, and the last
 * text written by each of AppendClf and AppendLogStamp.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <string>

namespace tf {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                     "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whole seconds since the epoch, rounded towards the past (-1 ns is in the
// second before the epoch).
std::chrono::sys_seconds WholeSeconds(std::int64_t unix_nanos) {
  // A plain duration_cast would round towards zero and put -1 ns in second 0.
  return std::chrono::floor<seconds>(
      std::chrono::sys_time<nanoseconds>(nanoseconds(unix_nanos)));
}

std::string FormatOffset(std::int32_t offset_seconds, bool colon) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is taken off first so that / and % work on a positive number: -19800 gives 330
  // minutes, hence "-05:30". Seconds beyond a whole minute are dropped.
  const int minutes =
      (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60)
               : fmt::format("{}{:02}{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace

Time InLocalZone(std::int64_t unix_nanos) {
  const std::time_t whole = WholeSeconds(unix_nanos).time_since_epoch().count();
  // A zone's offset changes only at the start of a second, and localtime_r
  // takes a lock that every thread shares: each thread keeps the offset of
  // the last second it asked about.
  thread_local std::time_t known_second = 0;
  thread_local std::int32_t known_offset = 0;
  thread_local bool known = false;
  // The known flag is needed because second 0 is a valid time: without it, a first call for the
  // epoch would match the initial values and skip the lookup.
  if (known && whole == known_second) return Time{unix_nanos, known_offset};
  std::tm tm{};
  std::int32_t offset = 0;
  // If the lookup fails the offset stays 0, so the time is shown as UTC. That result is kept for
  // this second as well.
  if (localtime_r(&whole, &tm) != nullptr) {
    offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  }
  known_second = whole;
  known_offset = offset;
  known = true;
  return Time{unix_nanos, offset};
}

Time Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return InLocalZone(std::chrono::duration_cast<nanoseconds>(now).count());
}

std::int64_t DaysFromCivil(int year, int month, int day) {
  // The conversion to sys_days does the calendar arithmetic and checks nothing, hence the
  // requirement of a valid date.
  const std::chrono::sys_days date = std::chrono::year_month_day(
      std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
      std::chrono::day(static_cast<unsigned>(day)));
  return date.time_since_epoch().count();
}

CivilTime ToCivil(const Time& t) {
  const std::chrono::sys_seconds whole = WholeSeconds(t.unix_nanos);
  // Shifting by the offset makes plain UTC arithmetic yield the wall clock of the zone. The result
  // serves only to be split into fields; it is no longer the instant itself.
  const std::chrono::sys_seconds local = whole + seconds(t.offset_seconds);
  // Rounding down finds the midnight before, also ahead of 1970: second -1 falls on day -1, which
  // leaves 86399 seconds, or 23:59:59.
  const std::chrono::sys_days date =
      std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd(date);
  const std::chrono::hh_mm_ss<seconds> clock(local - date);

  CivilTime c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(clock.hours().count());
  c.minute = static_cast<int>(clock.minutes().count());
  c.second = static_cast<int>(clock.seconds().count());
  // c_encoding counts from 0 for Sunday, the order of kWeekdays.
  c.weekday = static_cast<int>(std::chrono::weekday(date).c_encoding());
  // Taken from the unshifted second, since an offset in whole seconds leaves the fraction alone.
  // For -1 ns the second is -1, so the fraction is -1 + 1,000,000,000 = 999,999,999.
  c.nanos = t.unix_nanos - whole.time_since_epoch().count() * 1'000'000'000;
  return c;
}

std::string FormatRfc3339Millis(const Time& t) {
  const CivilTime c = ToCivil(t);
  // The division cuts the fraction to milliseconds and does not round, so 999,999,999 ns prints as
  // .999 and cannot spill into the next second.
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
  std::string out;
  AppendClf(out, t);
  return out;
}

std::string FormatLogStamp(const Time& t) {
  std::string out;
  AppendLogStamp(out, t);
  return out;
}

namespace {

// The text of one whole second in one zone, as a format writes it. Logs
// ask for the same second many times over: each thread keeps the last.
class SecondText {
 public:
  // Appends the kept text, first rebuilding it through `write` when the second or the offset has
  // changed. The fraction of a second is not part of the key, so `write` must not use c.nanos.
  template <class Write>
  void AppendTo(std::string& out, const Time& t, Write write) {
    const std::int64_t second =
        WholeSeconds(t.unix_nanos).time_since_epoch().count();
    // The offset belongs to the key because the same instant reads differently in another zone.
    if (!known_ || second != second_ || t.offset_seconds != offset_) {
      text_.clear();
      write(text_, ToCivil(t));
      second_ = second;
      offset_ = t.offset_seconds;
      known_ = true;
    }
    out += text_;
  }

 private:
  bool known_ = false;
  std::int64_t second_ = 0;
  std::int32_t offset_ = 0;
  std::string text_;
};

}  // namespace

void AppendClf(std::string& out, const Time& t) {
  // Each format keeps its own SecondText: the key does not say which format wrote the text, so a
  // shared one would hand out the wrong format.
  thread_local SecondText kept;
  // Reading the offset from t is fine here, as the kept text is rebuilt when the offset changes.
  kept.AppendTo(out, t, [&](std::string& text, const CivilTime& c) {
    fmt::format_to(std::back_inserter(text),
                   "{:02}/{}/{:04}:{:02}:{:02}:{:02} {}", c.day,
                   kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                   FormatOffset(t.offset_seconds, false));
  });
}

void AppendLogStamp(std::string& out, const Time& t) {
  thread_local SecondText kept;
  // No zone is printed, yet the offset still matters: it has already shifted the fields of c.
  kept.AppendTo(out, t, [](std::string& text, const CivilTime& c) {
    fmt::format_to(std::back_inserter(text),
                   "{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month,
                   c.day, c.hour, c.minute, c.second);
  });
}

}  // namespace tf
