#pragma once

// Memory that many threads hold at once against one bound, counted in a
// shared counter.

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace tf {

// Adds `n` to `held` unless the sum would pass `bound`; false, adding
// nothing, then. Also when `held` has passed `bound` already (by shares
// taken regardless of it).
inline bool TakeWithin(std::atomic<std::size_t>& held, std::size_t n,
                       std::size_t bound) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    if (n > bound - std::min(now, bound)) return false;
  } while (
      !held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

}  // namespace tf
