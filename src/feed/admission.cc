/*
 * Counts waiting requests per name and in total under one mutex; WaiterSlot matches a successful
 * Enter with one Leave.
 */
#include "feed/admission.h"

namespace tf::feed {

bool Waiters::Enter(std::string_view name, std::size_t cap, bool& all) {
  std::lock_guard lock(mu_);
  // Tested before the name's own cap, so `all` is true even when both caps are reached.
  all = total_ >= total_cap_;
  if (all) return false;
  auto it = counts_.find(name);
  if (it == counts_.end()) it = counts_.emplace(std::string(name), 0).first;
  if (it->second >= cap) return false;
  ++it->second;
  ++total_;
  return true;
}

void Waiters::Leave(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(name);
  if (it == counts_.end()) return;
  --total_;
  if (--it->second == 0) counts_.erase(it);
}

WaiterSlot::~WaiterSlot() {
  if (held_) waiters_.Leave(name_);
}

bool WaiterSlot::Take() {
  if (!held_) held_ = waiters_.Enter(name_, cap_, all_);
  return held_;
}

}  // namespace tf::feed
