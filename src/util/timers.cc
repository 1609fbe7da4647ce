/*
 * Runs callbacks at their deadlines on one thread, started by the first call to At. The multimap
 * orders them by instant and by_id_ finds an entry for Cancel; both change together under mu_,
 * which keeps the stored iterators valid.
 */
#include "util/timers.h"

namespace tf {

Timers::~Timers() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

Timers::Id Timers::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id = next_++;
  auto it = due_.emplace(when, std::pair(id, std::move(fn)));
  by_id_.emplace(id, it);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  // Only an earlier first deadline needs the thread awake.
  if (it == due_.begin()) changed_.notify_one();
  return id;
}

bool Timers::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  due_.erase(found->second);
  by_id_.erase(found);
  return true;
}

std::size_t Timers::Pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void Timers::Run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first > Clock::now()) {
      // Copied, because Cancel may erase this entry while the wait has the lock released.
      const Clock::time_point until = first->first;
      changed_.wait_until(lock, stop, until, [&] {
        return due_.empty() || due_.begin()->first < until;
      });
      continue;
    }
    // Both entries go before the lock does, so a Cancel from here on returns false. With mu_ free,
    // fn may itself call At or Cancel.
    std::function<void()> fn = std::move(first->second.second);
    by_id_.erase(first->second.first);
    due_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

Timers& Timers::Default() {
  static Timers* const timers = new Timers();
  return *timers;
}

}  // namespace tf
