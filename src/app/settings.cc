/*
 * Turns the text of named settings into one checked Settings value and works out which warnings
 * that value deserves. ReadSettings pulls each text through a lookup, hands it to a small parser
 * and stores the result over the default, giving up at the first value that fails. The parsers
 * return a reason or nullopt, and the reader adds the setting's name and the quoted value. Nothing
 * here keeps state between calls, so the lookup alone decides where values come from.
 * UnprotectedWarnings works on the finished Settings and relies on the host spellings the address
 * parser stores.
 */
#include "app/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstdlib>
#include <expected>
#include <limits>
#include <utility>

#include "util/ascii.h"
#include "util/duration.h"
#include "util/io.h"
#include "util/quote.h"

namespace tf {
namespace {

// Empty text is no number: without that check ParseWhole would run no loop step and read "" as 0.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

// A whole decimal number without sign or blanks, or nullopt (also when it
// does not fit).
std::optional<std::uint64_t> ParseWhole(std::string_view s) {
  // Signs, blanks and hex prefixes are refused here, so the loop below can subtract '0' from each
  // character unchecked. Leading zeros pass: "007" gives 7.
  if (!AllDigits(s)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since an unsigned overflow would wrap silently. At value
    // 1844674407370955161 a next digit 5 still fits (18446744073709551615), while with 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// The reason a LISTEN_ADDR value cannot be used, or the address.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // The last colon splits host from port, because an IPv6 host holds colons itself: "[::1]:8080"
  // gives "[::1]" and "8080". The port is checked first, so "[::1]" without a port fails on the
  // port text "1]".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  ListenAddress address;
  const std::optional<std::uint64_t> port = ParseWhole(port_text);
  // The range check must come before the cast to 16 bits, which would turn 65537 into 1.
  if (!port || *port < 1 || *port > 65535) {
    return Fail(fmt::format("port {} is not a number from 1 to 65535",
                            Quote(port_text)));
  }
  address.port = static_cast<std::uint16_t>(*port);

  // Host names other than localhost are refused rather than looked up: the
  // address a name stands for can change, and a start-up that waits on DNS
  // is one more way to fail.
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return Fail(
          fmt::format("host {} lacks its closing bracket", Quote(host)));
    }
    // A host that starts with '[' and ends with ']' has at least two characters, so the
    // subtraction cannot wrap. "[]" leaves an empty text, which inet_pton refuses.
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    // inet_pton needs a terminated string, which a view into the middle of the text is not. The
    // copy then becomes the stored host, without brackets but otherwise as written.
    const std::string inner(host);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) {
      return Fail(fmt::format("{} is not an IPv6 address", Quote(host)));
    }
    address.host = inner;
    return address;
  }
  // Catches an unbracketed IPv6 address: "::1:8080" splits into "::1" and "8080", where it is
  // unclear which colon was meant to start the port.
  if (host.find(':') != std::string_view::npos) {
    return Fail(fmt::format(
        "host {} holds a colon: write an IPv6 address in brackets, as in "
        "[::1]:8080",
        Quote(host)));
  }
  if (host.empty()) {
    address.host = "";
    return address;
  }
  if (AsciiLowered(host) == "localhost") {
    // Stored in lower case whatever was written, since later code compares the host with exactly
    // "localhost".
    address.host = "localhost";
    return address;
  }
  in_addr v4{};
  const std::string name(host);
  if (inet_pton(AF_INET, name.c_str(), &v4) != 1) {
    return Fail(fmt::format(
        "host {} is not localhost, an IPv4 address or an IPv6 address in "
        "brackets",
        Quote(host)));
  }
  address.host = name;
  return address;
}

// Letter case is ignored but blanks are not trimmed, so "WARN" is accepted and "warn " is not.
std::optional<log::Level> ParseLevel(std::string_view text) {
  const std::string word = AsciiLowered(text);
  if (word == "debug") return log::Level::kDebug;
  if (word == "info") return log::Level::kInfo;
  if (word == "warn") return log::Level::kWarn;
  if (word == "error") return log::Level::kError;
  return std::nullopt;
}

// A duration setting from `min` to 24h, in whole milliseconds (a remainder
// below a millisecond is dropped); nullopt when malformed or out of range.
std::optional<std::chrono::milliseconds> ReadDuration(
    std::string_view text, std::chrono::milliseconds min) {
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  // The limits are tested on the full nanosecond value, before rounding: with a minimum of 1ms,
  // "500us" is refused instead of being raised to 1ms. With a minimum of 0 it passes and becomes
  // 1ms below, while "0s" stays 0.
  if (!d || *d > std::chrono::hours(24) || *d < min) return std::nullopt;
  // Whole milliseconds; but a span below one must not turn into 0, which
  // stands for no limit.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d),
                  std::chrono::milliseconds(d->count() > 0 ? 1 : 0));
}

// Quotes the value in full, so ReadCredential passes it only the file's path, not the credential.
Error Unusable(std::string_view name, std::string_view value,
               std::string_view reason) {
  return Error{
      fmt::format("{} is not usable: {}: {}", name, Quote(value), reason)};
}

// Bytes above 127 fail whether char is signed or not: they compare either below the blank or above
// '~'. Empty text passes, so callers rule that out themselves.
bool IsVisibleAscii(std::string_view s) {
  for (char c : s) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// A credential given as NAME or in the file NAME_FILE (read once, one
// trailing line feed dropped, as systemd's credentials are written); "" when
// neither is set. Errors never show the credential.
Result<std::string> ReadCredential(
    const std::function<std::optional<std::string>(std::string_view)>& value_of,
    std::string_view name, bool visible_ascii_only) {
  // Both names go through `value_of`, for which an empty setting is unset: an empty ADMIN_TOKEN
  // beside a set ADMIN_TOKEN_FILE is no conflict.
  const std::string file_setting = fmt::format("{}_FILE", name);
  const std::optional<std::string> value = value_of(name);
  const std::optional<std::string> path = value_of(file_setting);
  constexpr std::string_view kNotVisible =
      "holds a blank or a character other than visible ASCII";
  if (value && path) {
    return Fail(fmt::format("{} and {} are both set: set only one of them",
                            name, file_setting));
  }
  if (value) {
    if (visible_ascii_only && !IsVisibleAscii(*value)) {
      return Fail(fmt::format("{} is not usable: it {}", name, kNotVisible));
    }
    return *value;
  }
  if (!path) return std::string();
  std::expected<std::string, ReadError> text = ReadWholeFile(*path);
  if (!text) {
    return std::unexpected(Unusable(
        file_setting, *path,
        fmt::format("cannot {} it: {}", text.error().opening ? "open" : "read",
                    ErrnoText(text.error().err))));
  }
  // Only one line feed goes. A file ending in "\r\n" keeps its carriage return, which fails the
  // visible ASCII check where that is asked for and otherwise stays part of the credential. A file
  // holding just "\n" counts as empty.
  if (text->ends_with('\n')) text->pop_back();
  if (text->empty()) {
    return std::unexpected(Unusable(file_setting, *path, "the file is empty"));
  }
  if (visible_ascii_only && !IsVisibleAscii(*text)) {
    return std::unexpected(Unusable(file_setting, *path,
                                    fmt::format("the token {}", kNotVisible)));
  }
  return std::move(*text);
}

// PUBLIC_URL without its trailing slashes, or nullopt when it is not an
// absolute http or https address with a host and nothing after the path.
std::optional<std::string> ParsePublicUrl(std::string_view text) {
  // The lowered copy serves only to recognise the scheme in any letter case; the result keeps the
  // case of the original text.
  const std::string lowered = AsciiLowered(text);
  std::size_t rest = 0;
  if (lowered.starts_with("http://")) {
    rest = 7;
  } else if (lowered.starts_with("https://")) {
    rest = 8;
  } else {
    return std::nullopt;
  }
  if (!IsVisibleAscii(text) ||
      text.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view host = text.substr(rest, text.find('/', rest) - rest);
  if (host.empty()) return std::nullopt;
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Starts from the defaults and overwrites a field only once its value has parsed. Settings are
// checked in the order below, so with several bad values the first in that order is reported; a
// failure discards the whole local object.
Result<Settings> ReadSettings(const SettingLookup& lookup) {
  Settings settings;
  // An empty value counts as unset, as it does for the PG* variables: a line
  // `LOG_LEVEL=` in .env leaves the default in force.
  auto value_of = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value = lookup(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };

  if (std::optional<std::string> v = value_of("LISTEN_ADDR")) {
    Result<ListenAddress> address = ParseListenAddress(*v);
    if (!address) {
      return std::unexpected(
          Unusable("LISTEN_ADDR", *v, address.error().message));
    }
    settings.listen = std::move(*address);
  }
  if (std::optional<std::string> v = value_of("LOG_LEVEL")) {
    const std::optional<log::Level> level = ParseLevel(*v);
    if (!level) {
      return std::unexpected(
          Unusable("LOG_LEVEL", *v, "want debug, info, warn or error"));
    }
    settings.log_level = *level;
  }
  if (std::optional<std::string> v = value_of("UPSTREAM_CONCURRENCY")) {
    const std::optional<std::uint64_t> n = ParseWhole(*v);
    if (!n || *n < 1 || *n > 256) {
      return std::unexpected(Unusable("UPSTREAM_CONCURRENCY", *v,
                                      "want a whole number from 1 to 256"));
    }
    settings.upstream_concurrency = static_cast<int>(*n);
  }
  if (std::optional<std::string> v = value_of("UPSTREAM_CALLS_MAX")) {
    const std::optional<std::uint64_t> n = ParseWhole(*v);
    if (!n || *n < 1 || *n > 65536) {
      return std::unexpected(Unusable("UPSTREAM_CALLS_MAX", *v,
                                      "want a whole number from 1 to 65536"));
    }
    settings.upstream_calls_max = static_cast<std::size_t>(*n);
  }
  if (std::optional<std::string> v = value_of("FEED_CACHE_MAX_BYTES")) {
    // No upper or lower bound beyond what 64 bits hold, as 0 is a meaningful value here.
    const std::optional<std::uint64_t> n = ParseWhole(*v);
    if (!n) {
      return std::unexpected(
          Unusable("FEED_CACHE_MAX_BYTES", *v,
                   "want a whole number of bytes (0 turns the cache off)"));
    }
    settings.feed_cache_max_bytes = *n;
  }
  // A duration of at least `least`, up to 24h; `want` says what is wanted.
  auto duration_of = [&](std::string_view name, std::chrono::milliseconds least,
                         std::string_view want,
                         std::chrono::milliseconds& out) -> Status {
    // An unset duration is a success that leaves `out`, and so the default, untouched.
    std::optional<std::string> v = value_of(name);
    if (!v) return {};
    const std::optional<std::chrono::milliseconds> d = ReadDuration(*v, least);
    if (!d) return std::unexpected(Unusable(name, *v, want));
    out = *d;
    return {};
  };
  constexpr std::chrono::milliseconds kNone{0};
  // All four durations are read while this list is built, before the first one is checked. The
  // loop then reports the earliest failure in list order.
  for (Status read :
       {duration_of("FEED_TIMEOUT", std::chrono::milliseconds(1),
                    "want a duration from 1ms to 24h, such as 500ms, 30s or "
                    "1m30s",
                    settings.feed_timeout),
        duration_of("DB_ACQUIRE_TIMEOUT", kNone,
                    "want a duration up to 24h, such as 500ms or 5s (0: no "
                    "limit)",
                    settings.db_acquire_timeout),
        duration_of("DB_ANSWER_TIMEOUT", kNone,
                    "want a duration up to 24h, such as 10s or 1m (0: no "
                    "limit)",
                    settings.db_answer_timeout),
        duration_of("SERVE_STALE_ON_ERROR", kNone,
                    "want a duration up to 24h, such as 1h or 30m (0: off)",
                    settings.serve_stale_on_error)}) {
    if (!read) return std::unexpected(read.error());
  }
  // The admin token must be visible ASCII because it arrives as a bearer token in a header; the
  // feed key may be any text.
  Result<std::string> admin_token =
      ReadCredential(value_of, "ADMIN_TOKEN", /*visible_ascii_only=*/true);
  if (!admin_token) return std::unexpected(admin_token.error());
  settings.admin_token = std::move(*admin_token);
  Result<std::string> feed_key =
      ReadCredential(value_of, "FEED_KEY", /*visible_ascii_only=*/false);
  if (!feed_key) return std::unexpected(feed_key.error());
  settings.feed_key = std::move(*feed_key);
  if (std::optional<std::string> v = value_of("ALLOW_UNAUTHENTICATED")) {
    const std::string word = AsciiLowered(*v);
    if (word != "yes" && word != "no") {
      return std::unexpected(
          Unusable("ALLOW_UNAUTHENTICATED", *v, "want yes or no"));
    }
    settings.allow_unauthenticated = word == "yes";
  }
  if (std::optional<std::string> v = value_of("PUBLIC_URL")) {
    std::optional<std::string> url = ParsePublicUrl(*v);
    if (!url) {
      return std::unexpected(
          Unusable("PUBLIC_URL", *v,
                   "want an http:// or https:// address without query or "
                   "fragment, such as https://feeds.example.com"));
    }
    settings.public_url = std::move(*url);
  }
  if (std::optional<std::string> v = value_of("UPSTREAM_ALLOW")) {
    Result<std::vector<IpRange>> ranges = ParseIpRanges(*v);
    if (!ranges) {
      return std::unexpected(
          Unusable("UPSTREAM_ALLOW", *v, ranges.error().message));
    }
    settings.upstream_allow = std::move(*ranges);
  }
  return settings;
}

// Expects a host as ParseListenAddress stores it: "localhost" in lower case and IPv6 without
// brackets.
bool ReachesBeyondLoopback(const ListenAddress& listen) {
  if (listen.host.empty()) return true;
  if (listen.host == "localhost" || listen.host == "::1") return false;
  in_addr v4{};
  if (inet_pton(AF_INET, listen.host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, listen.host.c_str(), &v6) == 1) {
    return !IN6_IS_ADDR_LOOPBACK(&v6) &&
           !(IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  // A host that is no numeric address counts as reachable, so a doubtful case yields a warning
  // rather than silence.
  return true;
}

// The two credentials are judged separately, so the result holds zero, one or two lines, the admin
// one first. ALLOW_UNAUTHENTICATED changes only the wording, not whether a line appears.
std::vector<std::string> UnprotectedWarnings(const Settings& settings) {
  std::vector<std::string> out;
  if (!ReachesBeyondLoopback(settings.listen)) return out;
  const std::string_view open_to =
      settings.allow_unauthenticated
          ? "are open to every peer without a credential "
            "(ALLOW_UNAUTHENTICATED=yes)"
          : "refuse every peer beyond loopback";
  if (settings.admin_token.empty()) {
    out.push_back(fmt::format(
        "ADMIN_TOKEN is not set: registration, removal, the listings and "
        "/metrics {}",
        open_to));
  }
  if (settings.feed_key.empty()) {
    out.push_back(fmt::format("FEED_KEY is not set: the feeds {}", open_to));
  }
  return out;
}

Result<Settings> ReadSettings() {
  return ReadSettings([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name, which a string_view does not promise; the temporary string
    // lives until the call has returned.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tf
