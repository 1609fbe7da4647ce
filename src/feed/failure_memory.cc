/*
 * Remembers failed calls by upstream and ticket until a set time. Each failure is held twice, in
 * entries_ by key and in by_end_ by the time it ends, and bytes_ sums their costs; every change is
 * made to all three under the mutex. Remember makes room from the front of by_end_, while Find
 * drops an ended entry only when it is asked for that one.
 */
#include "feed/failure_memory.h"

namespace tf::feed {

FailureMemory::FailureMemory(std::chrono::nanoseconds interval,
                             std::size_t max_entries, std::size_t max_bytes)
    : interval_(interval.count()),
      max_entries_(max_entries),
      max_bytes_(max_bytes) {}

void FailureMemory::EraseLocked(
    std::map<Key, Entry, std::less<>>::iterator it) {
  // The cost and the by_end_ key are both read from the entry, so it is erased from entries_ last.
  bytes_ -= Cost(it->first, it->second);
  by_end_.erase({it->second.ends, it->first});
  entries_.erase(it);
}

std::optional<Error> FailureMemory::Find(std::string_view upstream,
                                         std::int64_t ticket, const Time& now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{std::string(upstream), ticket});
  if (it == entries_.end()) return std::nullopt;
  // The end itself is outside the interval: a failure at 100 s kept for 60 s is found at 159 s but
  // not at 160 s.
  if (now.unix_nanos >= it->second.ends) {
    EraseLocked(it);
    return std::nullopt;
  }
  return it->second.error;
}

void FailureMemory::Remember(std::string_view upstream, std::int64_t ticket,
                             const Error& error, const Time& now) {
  if (interval_ <= 0 || max_entries_ == 0) return;
  Key key{std::string(upstream), ticket};
  Entry entry{error, now.unix_nanos + interval_};
  const std::size_t cost = Cost(key, entry);
  // Refused before the loop below, which could otherwise empty the memory and still not make room.
  if (cost > max_bytes_) return;
  std::lock_guard lock(mu_);
  // The ticket's earlier failure goes first, so that it neither counts against the bounds nor
  // leaves a second end time in by_end_.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  // What has ended goes first, then what ends soonest.
  while (!by_end_.empty() &&
         (by_end_.begin()->first <= now.unix_nanos ||
          entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_)) {
    EraseLocked(entries_.find(by_end_.begin()->second));
  }
  // by_end_ takes its copy of the key before the key is moved into entries_.
  by_end_.insert({entry.ends, key});
  bytes_ += cost;
  entries_.emplace(std::move(key), std::move(entry));
}

void FailureMemory::Forget(std::string_view upstream, std::int64_t ticket) {
  std::lock_guard lock(mu_);
  // Spares building the key string when nothing is remembered.
  if (entries_.empty()) return;
  auto it = entries_.find(Key{std::string(upstream), ticket});
  if (it != entries_.end()) EraseLocked(it);
}

std::size_t FailureMemory::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t FailureMemory::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tf::feed
