#pragma once

// One run of work shared by everyone who wants its result at once: the
// first caller for a key runs it, the callers that come while it runs wait
// for its result (blocking, or called back when it lands) instead of running
// it again.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tf {

// The result of one run, once it lands. Thread-safe.
template <class T>
class Flight {
 public:
  using Then = std::function<void(const T&)>;

  // Blocks until the result has landed; gives it.
  const T& Wait() {
    std::unique_lock lock(mu_);
    landed_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

  // Blocks until the result has landed, `until` has passed or a stop is
  // requested on `stop`, whichever comes first; the result, or null.
  const T* WaitUntil(std::chrono::steady_clock::time_point until,
                     std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    landed_.wait_until(lock, stop, until, [&] { return result_.has_value(); });
    return result_ ? &*result_ : nullptr;
  }

  // Calls `then` with the result: at once on this thread when it has landed,
  // else on the thread that lands it. Callbacks run in the order given.
  void OnLanded(Then then) {
    std::unique_lock lock(mu_);
    if (!result_) {
      thens_.push_back(std::move(then));
      return;
    }
    lock.unlock();
    then(*result_);
  }

  bool landed() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

  // Sets the result, wakes the waiters and runs the callbacks on this
  // thread. REQUIRES: called once.
  void Land(T result) {
    std::vector<Then> thens;
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(result));
      thens = std::move(thens_);
    }
    landed_.notify_all();
    // The result is never written again: reading it unlocked is safe.
    for (const Then& then : thens) then(*result_);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any landed_;
  std::optional<T> result_;
  std::vector<Then> thens_;
};

// The flights running now, one at most per key. Thread-safe.
template <class T>
class SingleFlight {
 public:
  struct Joined {
    std::shared_ptr<Flight<T>> flight;
    // The caller runs the work and must Land it; else it follows `flight`.
    bool leads = false;
  };

  // Joins the flight running for `key`, or starts one that the caller leads
  // when none runs.
  Joined Join(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) return Joined{it->second, false};
    auto flight = std::make_shared<Flight<T>>();
    flights_.emplace(std::string(key), flight);
    return Joined{std::move(flight), true};
  }

  // The flight running for `key`; null when none does.
  std::shared_ptr<Flight<T>> Find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? nullptr : it->second;
  }

  // Lands the flight running for `key` with `result` (see Flight::Land);
  // the next Join of `key` starts a new flight. Nothing when none runs.
  void Land(std::string_view key, T result) {
    std::shared_ptr<Flight<T>> flight;
    {
      std::lock_guard lock(mu_);
      auto it = flights_.find(key);
      if (it == flights_.end()) return;
      flight = std::move(it->second);
      flights_.erase(it);
    }
    flight->Land(std::move(result));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight<T>>, std::less<>> flights_;
};

}  // namespace tf
