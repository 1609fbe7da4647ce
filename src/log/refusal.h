#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace tf::log {

// Warn records for work refused under load, one cause each: the first
// refusal writes one at once, and later ones at most one a second, each with
// "refused" = the refusals since the record before (the one writing
// included). A refusal between records costs an atomic add and a clock
// read. Thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // For tests: what the current time is.
  using ClockFn = std::function<Clock::time_point()>;

  explicit RefusalLog(std::string message, ClockFn clock = nullptr);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refusal, and writes its record to `log` when one is due.
  void Refused(Logger& log);

  std::string_view message() const { return message_; }

 private:
  Clock::time_point Now() const;

  const std::string message_;
  const ClockFn clock_;
  std::atomic<std::int64_t> unwritten_{0};
  // Clock ticks since its epoch before which no record is due; the thread
  // that moves it on writes the record.
  std::atomic<Clock::rep> next_due_;
};

}  // namespace tf::log
