#pragma once

// How many feed requests may wait for upstreams: so many for one upstream,
// so many for all of them together, so that slow upstreams cannot hold
// every worker.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tf::feed {

// The requests of each upstream that wait for it. Thread-safe.
class Waiters {
 public:
  explicit Waiters(std::size_t total_cap) : total_cap_(total_cap) {}

  // Whether one more request of `name` may wait (and counts it): at most
  // `cap` of it and at most the total cap of all upstreams together. `all`
  // tells whether the total cap refused.
  [[nodiscard]] bool Enter(std::string_view name, std::size_t cap, bool& all);
  // Counts out a request that Enter let in.
  void Leave(std::string_view name);

 private:
  const std::size_t total_cap_;
  std::mutex mu_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t, std::less<>> counts_;
};

// One request's place among its upstream's waiters: taken at its first wait,
// given back when it goes. Not thread-safe (one per request).
class WaiterSlot {
 public:
  WaiterSlot(Waiters& waiters, std::string_view name, std::size_t cap)
      : waiters_(waiters), name_(name), cap_(cap) {}
  WaiterSlot(const WaiterSlot&) = delete;
  WaiterSlot& operator=(const WaiterSlot&) = delete;
  ~WaiterSlot();

  // Whether the request holds its place, taking it when it does not yet.
  [[nodiscard]] bool Take();
  // The last refusal came from the cap of all upstreams.
  bool all() const { return all_; }

 private:
  Waiters& waiters_;
  std::string name_;
  std::size_t cap_;
  bool held_ = false;
  bool all_ = false;
};

}  // namespace tf::feed
