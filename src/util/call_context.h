#pragma once

// What bounds one call and everything it calls in turn: a deadline and a
// stop (the client has gone, the process ends). Passed down whole, so that
// a new bound is one field here and not a parameter through every layer.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <string>

namespace tf {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  // When the call is to be given up; max: no bound of its own.
  Clock::time_point deadline = Clock::time_point::max();
  // A stop requested here ends the call early, failing it.
  std::stop_token stop;
  // When every wait of the call for the database ends: its statements, its
  // waits for a connection and for statements of other calls it shares. One
  // for all of them, so that waits that follow each other cannot add up
  // past one bound. max: none but each statement's own.
  Clock::time_point db_deadline = Clock::time_point::max();

  bool HasDeadline() const { return deadline != Clock::time_point::max(); }

  // Whole milliseconds until the deadline, never negative; max without one.
  std::chrono::milliseconds Left() const {
    if (!HasDeadline()) return std::chrono::milliseconds::max();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool Stopped() const { return stop.stop_requested(); }
  // Whether the deadline has passed (never without one).
  bool Expired() const { return HasDeadline() && Clock::now() >= deadline; }

  // The same stop, and the earlier of the deadline and `until`.
  CallContext Within(Clock::time_point until) const {
    return CallContext{std::min(deadline, until), stop, db_deadline};
  }
  // The same stop, and the earlier of the deadline and `span` from now.
  CallContext Within(std::chrono::milliseconds span) const {
    const Clock::time_point now = Clock::now();
    // A span past what the clock can hold leaves the deadline as it is.
    if (span >= std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::time_point::max() - now)) {
      return *this;
    }
    return Within(now + span);
  }
};

// The failure of a wait for the database past `bound`, the longest a
// statement, or all the database waits of one call, may wait.
inline std::string DatabaseTimedOut(std::chrono::milliseconds bound) {
  return fmt::format("timed out after {}s waiting for the database to answer",
                     std::chrono::duration<double>(bound).count());
}

}  // namespace tf
