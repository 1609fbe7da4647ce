#pragma once

// The pool's own keys of a connection string (pool_max_conns and the like):
// which they are, and the settings they give.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tf::store {

// The pool's own settings, taken out of the connection string.
struct PoolSettings {
  int max_conns = 4;  // ParseConnString fills in max(4, processors)
  int min_conns = 0;
  int min_idle_conns = 0;
  std::chrono::nanoseconds max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds max_conn_lifetime_jitter{0};
  std::chrono::nanoseconds max_conn_idle_time = std::chrono::minutes(30);
  std::chrono::nanoseconds health_check_period = std::chrono::minutes(1);

  friend bool operator==(const PoolSettings&, const PoolSettings&) = default;
};

// Whether `key` is one of the pool's keys.
bool IsPoolKey(std::string_view key);

// The settings that the pool keys in `raw` (key to value as written) give,
// defaults for the others; pool_max_conns defaults to the larger of 4 and
// the number of processors. Reasons quote a value as "xxxxx" when its key is
// in `hidden`. Errors, e.g.: `invalid pool_max_conns "0": must be 1 or
// more`, `invalid pool_max_conn_lifetime "5": missing unit`.
[[nodiscard]] Result<PoolSettings> ParsePoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw,
    const std::set<std::string, std::less<>>& hidden);

}  // namespace tf::store
