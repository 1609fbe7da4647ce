/*
 * Judges the age of stored rows and picks the date a feed document carries. A cached ticket has to
 * pass the freshness test before it is decoded. Sums and differences of times are worked out in
 * Wide, because two 64-bit nanosecond counts, or a count and the zero instant, can lie further
 * apart than 64 bits hold.
 */
#include "feed/dates.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tf::feed {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr double kFreshMinutes = 5.0;
// 0001-01-01T00:00:00Z, the time of a row whose lastupdated is missing. It
// lies before the range of 64-bit Unix nanoseconds.
constexpr Wide kZeroInstantNanos = Wide{-62'135'596'800} * 1'000'000'000;

// The whole second `t` falls in (earlier ones for instants before 1970).
std::int64_t Second(const Time& t) {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::nanoseconds(t.unix_nanos))
      .count();
}

}  // namespace

bool IsFresh(const Time& now, const std::optional<Time>& lastupdated) {
  const Wide then =
      lastupdated ? Wide{lastupdated->unix_nanos} : kZeroInstantNanos;
  std::int64_t diff = Clamp(Wide{now.unix_nanos} - then);
  // Distance counts in both directions. The smallest 64-bit value has no positive counterpart, so
  // negating it would overflow; the largest value stands in.
  if (diff < 0) {
    diff = diff == std::numeric_limits<std::int64_t>::min()
               ? std::numeric_limits<std::int64_t>::max()
               : -diff;
  }
  // A row exactly 300 s old gives 5 + 0.0, which is not below 5.0, and is stale.
  const double minutes =
      static_cast<double>(diff / kNanosPerMinute) +
      static_cast<double>(diff % kNanosPerMinute) / 60000000000.0;
  return minutes < kFreshMinutes;
}

std::int64_t SecondsLeft(const Time& now,
                         const std::optional<Time>& lastupdated) {
  if (!lastupdated) return 0;
  const Wide left = Wide{lastupdated->unix_nanos} +
                    Wide{kFreshSeconds} * kNanosPerSecond -
                    Wide{now.unix_nanos};
  if (left <= 0) return 0;
  // A row dated an hour ahead would have 3900 s left and is cut to 600.
  return std::min<std::int64_t>(Clamp(left / kNanosPerSecond),
                                2 * kFreshSeconds);
}

Result<whmcs::GetTicketResponse> ReadCachedTicket(
    const std::optional<TicketRow>& row, const Time& now) {
  if (!row) return Fail("no rows in result set");
  if (!row->response) return Fail("stored response is NULL");
  if (!IsFresh(now, row->lastupdated)) {
    return Fail("No cached response available");
  }
  whmcs::GetTicketResponse record;
  if (Status st = whmcs::DecodeJson(*row->response, record); !st) {
    return std::unexpected(st.error());
  }
  return record;
}

Time DocumentDate(const Time& pub_date, const std::optional<Time>& newest_row,
                  const Time& now) {
  Time date = pub_date;
  // Whole seconds are compared, so a row within pub_date's own second leaves pub_date and its
  // offset in place.
  if (newest_row && Second(*newest_row) > Second(date)) date = *newest_row;
  // Comes last, so that `now` caps whichever date was chosen.
  if (Second(date) > Second(now)) date = now;
  return Time{Clamp(Wide{Second(date)} * kNanosPerSecond), date.offset_seconds};
}

}  // namespace tf::feed
