/*
 * Limits the calls in flight per name by queueing start callbacks in lanes. Enter runs a callback
 * or stores it, and Leave hands the freed turn to the oldest stored one.
 */
#include "feed/call_gate.h"

#include <utility>

namespace tf::feed {

void CallGate::Enter(std::string_view name, std::function<void()> go) {
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(name);
    if (it == lanes_.end())
      it = lanes_.emplace(std::string(name), Lane{}).first;
    Lane& lane = it->second;
    if (lane.in_flight >= turns_) {
      lane.waiting.push_back(std::move(go));
      return;
    }
    ++lane.in_flight;
  }
  // Run after the lock is released: `go` may call Leave, which locks the same non-recursive mutex.
  go();
}

void CallGate::Leave(std::string_view name) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    auto it = lanes_.find(name);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    if (!lane.waiting.empty()) {
      // The turn passes on as it is: in_flight stays.
      next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
    } else if (--lane.in_flight == 0) {
      lanes_.erase(it);
    }
  }
  // Also outside the lock; a callback that calls Leave itself nests another start on this stack.
  if (next) next();
}

std::size_t CallGate::InFlight(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(name);
  return it == lanes_.end() ? 0 : it->second.in_flight;
}

std::size_t CallGate::Waiting(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = lanes_.find(name);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

}  // namespace tf::feed
