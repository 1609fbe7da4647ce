#include "log/refusal.h"

#include <limits>
#include <utility>

namespace tf::log {

RefusalLog::RefusalLog(std::string message, ClockFn clock)
    : message_(std::move(message)),
      clock_(std::move(clock)),
      next_due_(std::numeric_limits<Clock::rep>::min()) {}

RefusalLog::Clock::time_point RefusalLog::Now() const {
  return clock_ ? clock_() : Clock::now();
}

void RefusalLog::Refused(Logger& log) {
  unwritten_.fetch_add(1, std::memory_order_relaxed);
  const Clock::rep now = Now().time_since_epoch().count();
  Clock::rep due = next_due_.load(std::memory_order_relaxed);
  if (now < due) return;
  const Clock::rep next =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1))
                .count();
  // Of the threads that find a record due, one moves the time on and writes.
  if (!next_due_.compare_exchange_strong(due, next,
                                         std::memory_order_relaxed)) {
    return;
  }
  const std::int64_t count = unwritten_.exchange(0, std::memory_order_relaxed);
  // A writer of the second before that was slow may find its count taken.
  if (count == 0) return;
  log.Warn(message_, {{"refused", count}});
}

}  // namespace tf::log
