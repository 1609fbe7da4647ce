#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "util/error.h"
#include "util/ip_range.h"

namespace tf {

// Where the service listens.
struct ListenAddress {
  // "localhost" (the IPv4 loopback address), an IPv4 or IPv6 address in
  // numeric form (IPv6 without its brackets), or "" for every address.
  std::string host = "localhost";
  std::uint16_t port = 8080;

  bool operator==(const ListenAddress&) const = default;
};

// The service's settings besides DBSTRING and UPSTREAM_SECRET_KEY. Every one
// is optional; the defaults are the service's behaviour without them.
struct Settings {
  ListenAddress listen;                       // LISTEN_ADDR
  log::Level log_level = log::Level::kDebug;  // LOG_LEVEL
  int upstream_concurrency = 16;              // UPSTREAM_CONCURRENCY, 1..256
  // UPSTREAM_CALLS_MAX, 1..65536: the most upstream calls in flight at once
  // in the process; later ones wait their turn.
  std::size_t upstream_calls_max = 1024;
  // FEED_CACHE_MAX_BYTES: the bound of the in-memory feed document cache;
  // 0 turns that cache off.
  std::uint64_t feed_cache_max_bytes = 134217728;
  std::chrono::milliseconds feed_timeout{30000};  // FEED_TIMEOUT
  // DB_ACQUIRE_TIMEOUT: how long a statement waits for a pooled connection
  // while all are in use; 0 waits without limit.
  std::chrono::milliseconds db_acquire_timeout{5000};
  // DB_ANSWER_TIMEOUT: how long a statement waits for the database's answer;
  // 0 waits without limit.
  std::chrono::milliseconds db_answer_timeout{30000};
  // SERVE_STALE_ON_ERROR: how old a feed may be that is served while its
  // upstream fails; 0 (the default) serves none.
  std::chrono::milliseconds serve_stale_on_error{0};
  // ADMIN_TOKEN or the content of ADMIN_TOKEN_FILE: the bearer token the
  // operator's routes require; "" when unset.
  std::string admin_token;
  // FEED_KEY or the content of FEED_KEY_FILE: the key feed URLs are keyed
  // with; "" when unset.
  std::string feed_key;
  // ALLOW_UNAUTHENTICATED=yes: a class of routes without its credential is
  // open to every peer, not to loopback peers only.
  bool allow_unauthenticated = false;
  // PUBLIC_URL without trailing "/": where the listings' URLs start.
  std::string public_url;
  // UPSTREAM_ALLOW: the only addresses the calls to WHMCS may connect to;
  // nullopt when unset (every address but link-local ones).
  std::optional<std::vector<IpRange>> upstream_allow;
};

// Gives the value of a setting, or nullopt when it is not set.
using SettingLookup =
    std::function<std::optional<std::string>(std::string_view name)>;

// Reads the settings through `lookup`; a setting that is absent or set to the
// empty text keeps its default. Accepted forms:
//   LISTEN_ADDR           host:port with host "localhost", an IPv4 address,
//                         an IPv6 address in brackets, or nothing (":8080",
//                         every address); port 1..65535
//   LOG_LEVEL             debug, info, warn or error (any letter case)
//   UPSTREAM_CONCURRENCY  a whole number from 1 to 256
//   FEED_CACHE_MAX_BYTES  a whole number of bytes, 0 or more
//   FEED_TIMEOUT          numbers with units ns, us, ms, s, m or h ("500ms",
//                         "30s", "1m30s", "1.5s"), from 1ms to 24h
//   DB_ACQUIRE_TIMEOUT    the same form, from 0 (no limit) to 24h
//   DB_ANSWER_TIMEOUT     the same form, from 0 (no limit) to 24h
//   SERVE_STALE_ON_ERROR  the same form, from 0 (off) to 24h
//   ADMIN_TOKEN           visible ASCII characters (no blanks)
//   ADMIN_TOKEN_FILE      a file holding it, one trailing line feed dropped
//   FEED_KEY              any text
//   FEED_KEY_FILE         a file holding it, as ADMIN_TOKEN_FILE
//   ALLOW_UNAUTHENTICATED yes or no (any letter case)
//   PUBLIC_URL            an http:// or https:// address with a host and
//                         neither query nor fragment
//   UPSTREAM_ALLOW        IPv4 and IPv6 addresses and CIDR ranges, separated
//                         by commas
// Fails on the first value that cannot be used, with a message that names
// the setting and quotes the value (never a credential's), e.g.
//   LISTEN_ADDR is not usable: "localhost": missing port in address
// A credential set both ways, or from a file that cannot be read or is
// empty, fails too.
[[nodiscard]] Result<Settings> ReadSettings(const SettingLookup& lookup);

// Whether a service listening on `listen` can be reached from beyond
// loopback: every address, or one outside 127.0.0.0/8 and ::1.
bool ReachesBeyondLoopback(const ListenAddress& listen);

// The start-up warnings of `settings`: one for each class of routes without
// its credential when the service listens beyond loopback, naming the
// setting that would protect it; none otherwise.
std::vector<std::string> UnprotectedWarnings(const Settings& settings);

// ReadSettings over the process environment (after .env is loaded).
[[nodiscard]] Result<Settings> ReadSettings();

}  // namespace tf
