/*
 * Makes the validators of a response, a hash-based entity tag and a date in whole seconds, and
 * decides from a request's headers whether the client's copy is still current. The decision looks
 * at entity tags first and reads the date only when the request has no If-None-Match header.
 * Formatting and comparing dates both round down to the second, so a date sent out earlier matches
 * when it comes back.
 */
#include "http/conditional.h"

#include <openssl/evp.h>
#include <time.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "util/ascii.h"

namespace tf::http {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// The opaque part of an entity tag ("xyz" of W/"xyz"), as written.
std::string_view Opaque(std::string_view tag) {
  // Dropping the weakness mark from both sides is what makes the comparison weak: W/"abc" and
  // "abc" become equal.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Whether the If-None-Match list `value` holds `etag` or "*".
bool ListMatches(std::string_view value, std::string_view etag) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (IsSpace(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    if (value[i] == '*') return true;
    // The start is kept ahead of any "W/" so that the slice taken below is the whole tag, which
    // Opaque then strips.
    std::size_t start = i;
    if (value.compare(i, 2, "W/") == 0) i += 2;
    if (i >= value.size() || value[i] != '"') return false;  // malformed
    // The tag runs to the next quote, so a comma inside the quotes belongs to it: "a,b" is one
    // tag, not two.
    const std::size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    if (Opaque(value.substr(start, i - start)) == Opaque(etag)) return true;
  }
  return false;
}

}  // namespace

std::string StrongTag(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(),
                 nullptr) != 1) {
    // An empty tag means that hashing failed. NotModified matches it with nothing, not even "*".
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Sixteen bytes give 32 hex digits, so the tag is 34 characters long with its quotes.
  for (unsigned int i = 0; i < 16 && i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  out += '"';
  return out;
}

std::string FormatHttpDate(const Time& t) {
  std::int64_t seconds = t.unix_nanos / kNanosPerSecond;
  // Division truncates toward zero, so times before 1970 need a step down: -1 ns divides to 0 and
  // becomes second -1, which is 23:59:59 of the day before.
  if (t.unix_nanos % kNanosPerSecond < 0) --seconds;
  // Replies of one feed carry the same date over and over: each thread
  // keeps the last one it wrote.
  thread_local std::optional<std::pair<std::int64_t, std::string>> last;
  // The second alone is enough as a key because the text is always written in UTC, whatever offset
  // t carries.
  if (last && last->first == seconds) return last->second;
  const CivilTime c = ToCivil(InUtc(seconds * kNanosPerSecond));
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[c.weekday], c.day, kMonths[c.month - 1], c.year, c.hour,
                c.minute, c.second);
  last.emplace(seconds, buffer);
  return buffer;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // strptime reads day and month names in the C locale, which the service
  // never changes.
  const std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
        "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each format, so that fields filled by a failed attempt do not leak into the next
    // one.
    tm parts{};
    const char* end = strptime(s.c_str(), format, &parts);
    // strptime may stop early and still succeed; requiring the end of the string rejects trailing
    // text.
    if (end == nullptr || *end != '\0') continue;
    return static_cast<std::int64_t>(timegm(&parts));
  }
  return std::nullopt;
}

bool NotModified(const Request& r, std::string_view etag,
                 const Time& modified) {
  bool has_inm = false;
  for (const Header& h : r.headers) {
    if (!EqualsIgnoringAsciiCase(h.name, "If-None-Match")) continue;
    // Set even if the tag does not match or etag is empty: the header's presence alone rules out
    // the date check below.
    has_inm = true;
    if (!etag.empty() && ListMatches(h.value, etag)) return true;
  }
  if (has_inm) return false;
  const std::string_view since = r.HeaderValue("If-Modified-Since");
  if (since.empty()) return false;
  const std::optional<std::int64_t> at = ParseHttpDate(since);
  if (!at) return false;
  // Without rounding down, a file modified at 09.5 s would look newer than its own date of 09 s
  // and never give 304.
  std::int64_t seconds = modified.unix_nanos / kNanosPerSecond;
  if (modified.unix_nanos % kNanosPerSecond < 0) --seconds;
  return *at >= seconds;
}

}  // namespace tf::http
