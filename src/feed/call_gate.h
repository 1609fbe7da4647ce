#pragma once

// Turns for the calls to each upstream: at most so many in flight to one
// upstream, whichever requests make them, so that a slow or hanging upstream
// holds no more than its share of the calls in flight in all. A call that
// finds no turn waits for one, first come first served, without a thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tf::feed {

// Thread-safe.
class CallGate {
 public:
  explicit CallGate(std::size_t turns) : turns_(turns == 0 ? 1 : turns) {}

  // Runs `go` once a call to `name` may start: here at once when a turn is
  // free, else on the thread that gives one back. Whoever `go` starts gives
  // the turn back with Leave(name) once the call has ended.
  void Enter(std::string_view name, std::function<void()> go);
  // Gives a turn of `name` back: to the call that waited longest, if any.
  void Leave(std::string_view name);

  // Calls of `name` in flight (holding a turn) and waiting for one.
  std::size_t InFlight(std::string_view name) const;
  std::size_t Waiting(std::string_view name) const;

 private:
  struct Lane {
    std::size_t in_flight = 0;
    std::deque<std::function<void()>> waiting;
  };

  const std::size_t turns_;
  mutable std::mutex mu_;
  std::map<std::string, Lane, std::less<>> lanes_;
};

}  // namespace tf::feed
