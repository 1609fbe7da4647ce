#include "store/pool_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include "store/mask.h"
#include "util/duration.h"
#include "util/quote.h"

namespace tf::store {
namespace {

constexpr std::array<std::string_view, 7> kPoolKeys = {
    "pool_max_conns",
    "pool_min_conns",
    "pool_min_idle_conns",
    "pool_max_conn_lifetime",
    "pool_max_conn_lifetime_jitter",
    "pool_max_conn_idle_time",
    "pool_health_check_period"};

// `shown` is the value as reasons quote it.
Result<int> ParseCount(std::string_view key, std::string_view raw,
                       std::string_view shown, int min) {
  int value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (raw.empty() || ec != std::errc() || ptr != end) {
    return Fail(fmt::format("invalid {} {}: not a whole number", key, shown));
  }
  if (value < min) {
    return Fail(
        fmt::format("invalid {} {}: must be {} or more", key, shown, min));
  }
  return value;
}

Result<std::chrono::nanoseconds> ParseSpan(std::string_view key,
                                           std::string_view raw,
                                           std::string_view shown,
                                           bool positive) {
  Result<std::chrono::nanoseconds> span = ParseDuration(raw);
  if (!span) {
    return Fail(
        fmt::format("invalid {} {}: {}", key, shown, span.error().message));
  }
  if (positive && span->count() <= 0) {
    return Fail(fmt::format("invalid {} {}: must be more than 0", key, shown));
  }
  if (span->count() < 0) {
    return Fail(fmt::format("invalid {} {}: must not be negative", key, shown));
  }
  return *span;
}

}  // namespace

bool IsPoolKey(std::string_view key) {
  return std::find(kPoolKeys.begin(), kPoolKeys.end(), key) != kPoolKeys.end();
}

Result<PoolSettings> ParsePoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw,
    const std::set<std::string, std::less<>>& hidden) {
  PoolSettings pool;
  const unsigned processors = std::thread::hardware_concurrency();
  pool.max_conns = std::max(4, static_cast<int>(std::min(processors, 1024u)));
  auto shown = [&](std::string_view key, std::string_view value) {
    return Quote(hidden.contains(key) ? kMask : value);
  };
  auto count = [&](std::string_view key, int min, int& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<int> v = ParseCount(key, it->second, shown(key, it->second), min);
    if (!v) return Fail(v.error().message);
    out = *v;
    return {};
  };
  auto span = [&](std::string_view key, bool positive,
                  std::chrono::nanoseconds& out) -> Status {
    auto it = raw.find(key);
    if (it == raw.end()) return {};
    Result<std::chrono::nanoseconds> v =
        ParseSpan(key, it->second, shown(key, it->second), positive);
    if (!v) return Fail(v.error().message);
    out = *v;
    return {};
  };
  for (Status st :
       {count("pool_max_conns", 1, pool.max_conns),
        count("pool_min_conns", 0, pool.min_conns),
        count("pool_min_idle_conns", 0, pool.min_idle_conns),
        span("pool_max_conn_lifetime", false, pool.max_conn_lifetime),
        span("pool_max_conn_lifetime_jitter", false,
             pool.max_conn_lifetime_jitter),
        span("pool_max_conn_idle_time", false, pool.max_conn_idle_time),
        span("pool_health_check_period", true, pool.health_check_period)}) {
    if (!st) return Fail(st.error().message);
  }
  return pool;
}

}  // namespace tf::store
