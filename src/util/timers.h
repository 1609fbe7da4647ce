#pragma once

// Callbacks due at an instant, run by one thread of their own: how a wait
// that holds no thread (a request waiting for another's fetch) still ends
// at its deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tf {

// Thread-safe.
class Timers {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  Timers() = default;
  // Drops the callbacks not yet run.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` on the timers' thread once `when` has passed (at once for an
  // instant past). `fn` must not block: it hands work on.
  Id At(Clock::time_point when, std::function<void()> fn);
  // Drops the callback of `id`; false when it has run, runs now or is gone.
  bool Cancel(Id id);

  // Callbacks due now or not yet run.
  std::size_t Pending() const;

  // The process's: made on first use and never destroyed.
  static Timers& Default();

 private:
  void Run(const std::stop_token& stop);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  Id next_ = 1;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> due_;
  std::map<Id, decltype(due_)::iterator> by_id_;
  std::jthread thread_;  // started with the first callback
};

}  // namespace tf
