#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/time.h"

namespace tf::feed {

// Failed ticket-detail calls, each remembered for `interval` from its
// failure, so that a failing upstream is asked for a ticket at most once per
// interval however often its feed is read. Bounded by `max_entries` and by
// `max_bytes` of keys and texts: the entries nearest their end go first, and
// a failure larger than the whole bound is not kept. Thread-safe.
class FailureMemory {
 public:
  explicit FailureMemory(std::chrono::nanoseconds interval,
                         std::size_t max_entries = 4096,
                         std::size_t max_bytes = std::size_t{1} << 20);

  // The failure remembered for `ticket` of `upstream` at `now`, if any.
  [[nodiscard]] std::optional<Error> Find(std::string_view upstream,
                                          std::int64_t ticket, const Time& now);

  // Remembers `error` for the ticket from `now` on (nothing when the
  // interval is 0).
  void Remember(std::string_view upstream, std::int64_t ticket,
                const Error& error, const Time& now);

  // Forgets the ticket's failure (its call has succeeded).
  void Forget(std::string_view upstream, std::int64_t ticket);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  using Key = std::pair<std::string, std::int64_t>;
  struct Entry {
    Error error;
    std::int64_t ends = 0;  // unix nanoseconds
  };

  static std::size_t Cost(const Key& key, const Entry& entry) {
    return key.first.size() + entry.error.message.size();
  }
  // REQUIRES: mu_ held.
  void EraseLocked(std::map<Key, Entry, std::less<>>::iterator it);

  const std::int64_t interval_;
  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::map<Key, Entry, std::less<>> entries_;
  std::set<std::pair<std::int64_t, Key>> by_end_;
  std::size_t bytes_ = 0;
};

}  // namespace tf::feed
