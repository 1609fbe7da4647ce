/*
 * Recognises the pool's own keys in a connection string and turns their texts into settings.
 * Settings start from defaults, with the connection maximum fitted to the machine, and each known
 * key then overwrites its field if it is present and in range. Errors are built from one shared
 * prefix that quotes the value, masked when its key is hidden.
 */
#include "store/pool_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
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

}  // namespace

bool IsPoolKey(std::string_view key) {
  return std::find(kPoolKeys.begin(), kPoolKeys.end(), key) != kPoolKeys.end();
}

Result<PoolSettings> ParsePoolKeys(
    const std::map<std::string, std::string, std::less<>>& raw,
    const std::set<std::string, std::less<>>& hidden) {
  PoolSettings pool;
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency may give 0 when the count is unknown, hence the floor of 4. The cap is
  // applied while the number is still unsigned, so the cast cannot overflow: 0 gives 4, 16 gives
  // 16, 5000 gives 1024.
  pool.max_conns = std::max(4, static_cast<int>(std::min(processors, 1024u)));
  // The value of `key` when the string has it, and the start of a reason
  // about it.
  auto find = [&](std::string_view key)
      -> std::optional<std::pair<std::string_view, std::string>> {
    auto it = raw.find(key);
    if (it == raw.end()) return std::nullopt;
    // The view points into `raw`, so it holds as long as the map does.
    return std::pair(
        std::string_view(it->second),
        fmt::format("invalid {} {}", key,
                    Quote(hidden.contains(key) ? kMask : it->second)));
  };
  auto count = [&](std::string_view key, int min, int& out) -> Status {
    const auto found = find(key);
    if (!found) return {};
    const auto& [text, invalid] = *found;
    const char* end = text.data() + text.size();
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first foreign character, so "12x" is caught by `ptr != end`, and
    // "99999999999" by `ec`.
    if (text.empty() || ec != std::errc() || ptr != end) {
      return Fail(invalid + ": not a whole number");
    }
    if (value < min) {
      return Fail(fmt::format("{}: must be {} or more", invalid, min));
    }
    out = value;
    return {};
  };
  auto span = [&](std::string_view key, bool positive,
                  std::chrono::nanoseconds& out) -> Status {
    const auto found = find(key);
    if (!found) return {};
    const auto& [text, invalid] = *found;
    Result<std::chrono::nanoseconds> parsed = ParseDuration(text);
    if (!parsed) return Fail(invalid + ": " + parsed.error().message);
    if (positive && parsed->count() <= 0) {
      return Fail(invalid + ": must be more than 0");
    }
    if (parsed->count() < 0) return Fail(invalid + ": must not be negative");
    out = *parsed;
    return {};
  };
  // The braced list runs all seven parses before the loop starts; the first failure in this order
  // is reported.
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
